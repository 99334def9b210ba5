/*
 * Logs each refused change of state at critical level, then hands it to the hook a test last set.
 */
#include "data/cache/life_refusal.h"

#include <QDebug>

#include <atomic>

namespace {
std::atomic<LifeRefusal::Hook> hook{nullptr};
} // namespace

LifeRefusal::Hook LifeRefusal::setHook(Hook next)
{
    return hook.exchange(next);
}

void LifeRefusal::refused(const char *life, const char *from, const char *to, const char *why)
{
    qCritical().nospace() << life << ": change of state refused: " << from << " -> " << to << " (" << why << ")";
    // Loaded once into h, so the hook checked for null is the one called.
    if (const Hook h = hook.load())
        h(life, from, to, why);
}
