#pragma once
// The one seam both lives of the cache report a refused change to: the
// cache file's (CacheLife) and the side file's (HeldRecords). A life
// refuses a change its drawing lacks, one into a state whose needs do not
// hold, and a step its state cannot take; the refusal is logged here, in
// every build, and handed to the hook a test sets. The state stays.
#include <QByteArray>
#include <QMetaEnum>

namespace LifeRefusal {

// life: whose ("first response cache", "first response side file"); from,
// to: the states' names (the same one for a step refused in its state).
using Hook = void (*)(const char *life, const char *from, const char *to, const char *why);

// Test seam: sets the hook (nullptr: none) and returns the one it replaces.
Hook setHook(Hook hook);

// Logs the refusal and hands it to the hook.
void refused(const char *life, const char *from, const char *to, const char *why);

template <typename State>
void refused(const char *life, State from, State to, const char *why)
{
    const QMetaEnum states = QMetaEnum::fromType<State>();
    refused(life, states.valueToKey(int(from)), states.valueToKey(int(to)), why);
}

// Whether a life may step from `from` to `to` (why: the step's reason):
// only where its drawing has the change (drawn) and what `to` needs holds;
// else the step is refused, and false.
template <typename State>
bool mayEnter(const char *life, State from, State to, bool drawn, bool needsHold, const char *why)
{
    if (!drawn)
        refused(life, from, to, why);
    else if (!needsHold)
        refused(life, from, to, QByteArray(why).append(": what the state needs does not hold").constData());
    return drawn && needsHold;
}

} // namespace LifeRefusal
