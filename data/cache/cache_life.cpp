#include "data/cache/cache_life.h"

#include "data/cache/life_refusal.h"

#include <QDebug>

#include <atomic>
#include <utility>

namespace {
// Its name in the log and at the seam of refusals.
const char *const kLife = "first response cache";
std::atomic<int> firstCheckPauseMs{30 * 1000};
} // namespace

void CacheLife::setFirstCheckPauseMs(int ms)
{
    firstCheckPauseMs.store(ms);
}

// The edges of the drawing in the header, and no other.
bool CacheLife::transitionAllowed(State from, State to)
{
    using S = State;
    if (to == S::Closed)
        return from != S::Closed;
    switch (from) {
    case S::Opening:
        return to == S::InUse || to == S::Unchecked || to == S::Checked || to == S::Rescuing ||
               to == S::NothingInPlace || to == S::HeldForCheck;
    case S::Unchecked:
        return to == S::Checking || to == S::HeldForCheck;
    case S::Checking:
        return to == S::Checked || to == S::CheckMissed || to == S::HeldForCheck || to == S::Damaged ||
               to == S::Rescuing;
    case S::CheckMissed:
        return to == S::Checking || to == S::HeldForCheck;
    case S::Checked:
        return to == S::HeldForCheck || to == S::Taking;
    case S::Taking:
        return to == S::Checked || to == S::HeldForCheck;
    case S::HeldForCheck:
        return to == S::Checked || to == S::CheckMissed || to == S::Damaged || to == S::Rescuing;
    case S::Damaged:
        return to == S::Rescuing;
    case S::Rescuing:
        return to == S::Checked || to == S::DamagedInPlace || to == S::NothingInPlace || to == S::HeldForCheck;
    case S::DamagedInPlace:
        return to == S::Damaged || to == S::Rescuing;
    case S::InUse:
    case S::NothingInPlace:
    case S::Closed:
        return false;
    }
    return false;
}

bool CacheLife::holdingRecords() const
{
    using S = State;
    // Unchecked holds nothing: the first record handed over is its first
    // use, which makes it Checking.
    return m_state == S::Checking || m_state == S::CheckMissed ||
           m_state == S::HeldForCheck || m_state == S::Damaged || m_state == S::Rescuing ||
           m_state == S::DamagedInPlace || m_state == S::NothingInPlace || m_state == S::Taking;
}

bool CacheLife::waitsForWork() const
{
    using S = State;
    return m_state == S::Opening || m_state == S::Checking || m_state == S::HeldForCheck || m_state == S::Damaged ||
           m_state == S::Rescuing || m_state == S::Taking;
}

bool CacheLife::invariantsHold(State s) const
{
    using S = State;
    switch (s) {
    case S::Damaged:
    case S::Rescuing:
    case S::DamagedInPlace:
        return isDamage(m_damage);
    case S::Unchecked:
    case S::InUse:
        return !m_clearDue;
    case S::Opening: // a clearing asked for during the start's pass waits for its end
    case S::Checked:
    case S::Taking:
    case S::CheckMissed:
    case S::Checking:
    case S::HeldForCheck:
    case S::NothingInPlace:
    case S::Closed:
        return true;
    }
    return false;
}

bool CacheLife::enter(State next, const char *why)
{
    const State from = m_state;
    if (!LifeRefusal::mayEnter(kLife, from, next, transitionAllowed(from, next), invariantsHold(next), why))
        return false;
    qDebug() << "first response cache:" << from << "->" << next << why;
    m_state = next;
    if (next == State::CheckMissed)
        ++m_checkMisses;
    // A pass ends the back-off of a missed check; a rescue that took its
    // place ends that of the rescue.
    if (next == State::Checked) {
        m_checkMisses = 0;
        m_checkMissTold = false;
        if (from == State::Rescuing) {
            m_rescueMinutes = 2;
            m_damageTold = false;
        }
    }
    return true;
}

int CacheLife::rescuePauseMs()
{
    const int minutes = m_rescueMinutes;
    m_rescueMinutes = qMin(2 * m_rescueMinutes, 60);
    return minutes * 60 * 1000;
}

int CacheLife::checkPauseMs()
{
    const int first = firstCheckPauseMs.load();
    // 1, 2, 4 ... times the first pause, at most ten minutes (and the
    // first pause itself, when a test makes it longer).
    qint64 pause = first;
    for (int i = 1; i < m_checkMisses && pause < 10 * 60 * 1000; ++i)
        pause *= 2;
    return int(qMax<qint64>(first, qMin<qint64>(pause, 10 * 60 * 1000)));
}

// One loop over the states: each step function takes the event and
// returns the next state. What the state needs is checked first, as on
// every entry; a life found broken is reported and takes no step.
CacheLife::Step CacheLife::next(const Input &in) const
{
    using S = State;
    // In Checked a clearing due is done as the state is entered.
    if (!invariantsHold(m_state) || (m_state == S::Checked && m_clearDue)) {
        LifeRefusal::refused(kLife, m_state, m_state, "the state does not hold what it needs");
        return {m_state};
    }
    if (in.event == Event::Quit)
        return {S::Closed, Action::None, "quit"};
    switch (m_state) {
    case S::Opening: return doOpening(in);
    case S::Unchecked: return doUnchecked(in);
    case S::Checking: return doChecking(in);
    case S::CheckMissed: return doCheckMissed(in);
    case S::Checked: return doChecked(in);
    case S::HeldForCheck: return doHeldForCheck(in);
    case S::Damaged: return doDamaged(in);
    case S::Rescuing: return doRescuing(in);
    case S::DamagedInPlace: return doDamagedInPlace(in);
    case S::Taking: return doTaking(in);
    case S::InUse:
    case S::NothingInPlace:
    case S::Closed:
        break; // until the next start
    }
    return {m_state};
}

bool CacheLife::on(const Input &in, Step *taken)
{
    const State from = m_state;
    Step step = next(in);
    keep(in);
    // Checked does the clearing due as it is entered.
    const bool clearing = step.next == State::Checked && from != State::Checked && m_clearDue;
    if (step.next != from && !enter(step.next, step.why))
        return false;
    if (clearing) {
        m_clearDue = false;
        step.clearing = true;
    }
    if (step.action == Action::StoreHeld)
        step.cutTakes = std::exchange(m_cutTakeOwed, {});
    // What the rescue that left the file in place lacked: looked at again
    // at each such end.
    if (step.next == State::DamagedInPlace && from != State::DamagedInPlace)
        m_rescueLacked = in.lacked;
    *taken = step;
    return true;
}

void CacheLife::keep(const Input &in)
{
    switch (in.event) {
    case Event::OpenedDamaged:
    case Event::RescueBegan:
    case Event::PieceEnded:
        if (isDamage(in.damage)) {
            m_damage = in.damage;
            m_damagedNode = in.damagedNode;
        }
        break;
    // In Checked the clearing is done at once: none is due there.
    case Event::ClearingAsked: m_clearDue = m_clearDue || m_state != State::Checked; break;
    // One made afresh holds nothing a clearing asked for meanwhile would clear.
    case Event::OpenedFresh: m_clearDue = false; break;
    case Event::Opened: m_cutTakeOwed = in.cutTakeOwed; break;
    case Event::PutBackAsked: m_putBackDue = true; break;
    case Event::PutBackDone: m_putBackDue = false; break;
    case Event::DamageTold: m_damageTold = true; break;
    case Event::CheckMissTold: m_checkMissTold = true; break;
    case Event::Quitting: m_quitting = true; break;
    default: break;
    }
}

CacheLife::Step CacheLife::damageFound(const Input &in, const char *why) const
{
    if (in.runReads || m_quitting)
        return {State::Damaged, Action::None, why};
    return {State::Rescuing, Action::StartRescue, why};
}

CacheLife::Step CacheLife::doOpening(const Input &in) const
{
    switch (in.event) {
    case Event::OpenedInUse: return {State::InUse, Action::None, "another instance holds its lock"};
    case Event::OpenedFresh: return {State::Checked, Action::StoreHeld, "made afresh: nothing in it to check"};
    case Event::OpenedBlocked:
        return {State::NothingInPlace, Action::None, "a rescued cache waits for a name that something else has"};
    case Event::OpenedDamaged: return {State::Rescuing, Action::StartRescue, "damage seen at start-up"};
    case Event::Opened:
        if (m_clearDue)
            return {State::HeldForCheck, Action::StartCheckThenRescue, "opened: a clearing waits for a check"};
        return {State::Unchecked, Action::None, "opened"};
    default: return {m_state};
    }
}

CacheLife::Step CacheLife::doUnchecked(const Input &in) const
{
    switch (in.event) {
    case Event::FirstUse:
    case Event::UploadAsked: return {State::Checking, Action::StartCheck, "first use"};
    case Event::ClearingAsked:
    case Event::CheckOwed: return {State::HeldForCheck, Action::StartCheckThenRescue, "records wait for a check"};
    default: return {m_state};
    }
}

CacheLife::Step CacheLife::doChecking(const Input &in) const
{
    switch (in.event) {
    // The check under way is the one before it.
    case Event::ClearingAsked: return {State::HeldForCheck, Action::None, "a clearing waits for the check"};
    case Event::PieceEnded: return checkEnded(in);
    default: return {m_state};
    }
}

CacheLife::Step CacheLife::doCheckMissed(const Input &in) const
{
    switch (in.event) {
    case Event::RetryDue:
    case Event::UploadAsked: return {State::Checking, Action::StartCheck, "checked again"};
    case Event::ClearingAsked:
        return {State::HeldForCheck, Action::StartCheckThenRescue, "a clearing waits for a check"};
    default: return {m_state};
    }
}

CacheLife::Step CacheLife::doChecked(const Input &in) const
{
    switch (in.event) {
    case Event::StoreMetDamage:
        return {State::HeldForCheck, Action::StartCheckThenRescue, "a store met damage"};
    case Event::TakeBegan: return {State::Taking, Action::None, "the records held go in"};
    default: return {m_state};
    }
}

// Records handed over meanwhile are held: they go in with the take that
// follows (StoreHeld), as does a clearing asked for meanwhile.
CacheLife::Step CacheLife::doTaking(const Input &in) const
{
    switch (in.event) {
    case Event::Taken: return {State::Checked, Action::StoreHeld, "the records held are in"};
    // A clearing asked for meanwhile is done as Checked is entered.
    case Event::TakeFailed:
        return {State::Checked, m_clearDue ? Action::StoreHeld : Action::None,
                "the records held are not in: tried again later"};
    case Event::StoreMetDamage:
        return {State::HeldForCheck, Action::StartCheckThenRescue, "the take met damage"};
    default: return {m_state};
    }
}

CacheLife::Step CacheLife::doHeldForCheck(const Input &in) const
{
    switch (in.event) {
    case Event::RescueBegan: return {State::Rescuing, Action::None, "the check found damage"};
    case Event::PieceEnded:
        switch (in.outcome) {
        case Outcome::Rescued:
        case Outcome::NotMovedAside:
        case Outcome::NothingInPlace:
        case Outcome::Replaced:
            // Its beginning was told by an event that quitting does not
            // wait for: the rescue's end is taken as Rescuing takes it.
            return {State::Rescuing, Action::None, "the check found damage"};
        default: return checkEnded(in);
        }
    default: return {m_state};
    }
}

CacheLife::Step CacheLife::checkEnded(const Input &in) const
{
    switch (in.outcome) {
    case Outcome::Sound: return {State::Checked, Action::StoreHeld, "the whole check passed"};
    case Outcome::Unreadable: return {State::CheckMissed, Action::CheckNotRun, "the check could not read the file"};
    case Outcome::Damaged: return damageFound(in, "the check found damage");
    default: return {m_state}; // stopped at quit: what the file is stays unknown
    }
}

CacheLife::Step CacheLife::doDamaged(const Input &in) const
{
    if (in.event == Event::RunEnded && !in.runReads && !m_quitting)
        return {State::Rescuing, Action::StartRescue, "no run reads the file"};
    return {m_state};
}

CacheLife::Step CacheLife::doRescuing(const Input &in) const
{
    if (in.event != Event::PieceEnded)
        return {m_state};
    switch (in.outcome) {
    // A fresh file, written by the rescue: nothing in it is unchecked.
    case Outcome::Rescued: return {State::Checked, Action::StoreHeld, "the new cache is in place"};
    case Outcome::NotMovedAside:
        return {State::DamagedInPlace, Action::RescueNotMoved, "the rescue could not move it aside"};
    // Neither opened again nor created afresh: the next start puts the new
    // cache under the name.
    case Outcome::NothingInPlace:
        return {State::NothingInPlace, Action::None, "moved aside, the new cache could not take its name"};
    // The damage was found in a file since replaced: the one there now is
    // checked before records go into it.
    case Outcome::Replaced:
        return {State::HeldForCheck, Action::StartCheckThenRescue, "the file was replaced: checked anew"};
    default: return {m_state};
    }
}

CacheLife::Step CacheLife::doDamagedInPlace(const Input &in) const
{
    if (in.event == Event::RetryDue || in.event == Event::RoomBack)
        return damageFound(in, "the rescue is tried again");
    return {m_state};
}
