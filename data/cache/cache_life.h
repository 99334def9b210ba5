#pragma once
// The life of the first-response cache file: what the file is at any
// moment, and what comes next. FirstResponse tells it events; one step
// function per state (doUnchecked, doChecking, ...) returns the next state
// and what FirstResponse must do for it (start a piece of work, store the
// records held, wait for a retry). Every change of state goes through
// enter(), which checks it against the drawing below; a change the drawing
// lacks is refused in every build, logged and reported (life_refusal.h).
//
// Nothing is written into the file before its whole check has passed:
// records are stored in Checked alone and held (in order, in the side
// file) in every other state where a file is there to come back to. In
// Taking the records held go into the file on a thread of their own, and
// nothing else writes it: records handed over meanwhile are held too.
//
// Beside its state the life keeps what its states need (the damage found
// and its file, a clearing or a return of refused records due, what the
// user was told): what an event brings comes with it (Input) and is kept
// as on() takes the event's step; nothing else changes it.
//
// The records a rescue cut short at the last exit owes this cache are kept
// from Opened and handed over as Checked is first entered with StoreHeld.
//
//   Opening ──another instance writes the file──► InUse
//      │ ├──none yet, or empty: made afresh─────► Checked
//      │ ├──a rescued cache waits for its name──► NothingInPlace
//      │ ├──damage at start-up──────────────────► Rescuing
//      │ └──a clearing asked for meanwhile──────► HeldForCheck
//      ▼
//   Unchecked ──first use──► Checking ──sound──► Checked
//      │                       │  │ └─unreadable─► CheckMissed ──retry due, upload──► Checking
//      │ a clearing, records   │  └─damage──► Damaged or Rescuing
//      │ kept at the last quit │ a clearing
//      ▼                       ▼
//   HeldForCheck ◄─── (also from Checked: a store met damage, and from
//      │               CheckMissed: a clearing; and from Taking: the take
//      │               met damage)
//      ├──sound / unreadable──► Checked / CheckMissed
//      ├──damage, a run reads the file──► Damaged ──the run ends──► Rescuing
//      │ damage, no run reads it
//      ▼
//   Rescuing
//      ├──the new cache in place──────────► Checked
//      ├──not moved aside─────────────────► DamagedInPlace ──retry due, room back──► Damaged or Rescuing
//      ├──moved aside, nothing in place───► NothingInPlace
//      └──the file was replaced meanwhile─► HeldForCheck
//   Checked ──the records held go in (a take begins)──► Taking
//   Taking ──taken, or failed (tried again after a pause)──► Checked
//   any ──quit──► Closed   (once a quit begins, damage found waits in Damaged)
//
// Runs read the file in Checked, and in CheckMissed without writing marks;
// they wait for the work in Opening, Checking, HeldForCheck, Damaged,
// Rescuing and Taking; in the other states they report -4 without opening it.
#include "data/cache/cache_file.h"
#include "data/cache/cache_rescue.h"

#include <QObject>
#include <QPair>

class CacheLife
{
    Q_GADGET
public:
    enum class State {
        Opening,        // being opened
        InUse,          // another instance holds the cache: nothing stored or read
        Unchecked,      // opened, nothing written; its whole check waits for the first use
        Checking,       // the whole check of first use runs; records are held
        CheckMissed,    // the check could not read the file: records held, checked again after a pause
        Checked,        // the whole check passed (or the file was started afresh): records are stored
        Taking,         // the records held go into the file on a thread: records handed over are held
        HeldForCheck,   // checked before a clearing, after damage, before records kept at the last quit
        Damaged,        // damage found; rescued once no run reads the file
        Rescuing,       // the rescue runs
        DamagedInPlace, // the rescue could not move it aside: left untouched, tried again later
        NothingInPlace, // moved aside, the new cache could not take its name: none until the next start
        Closed,         // quit
    };
    Q_ENUM(State)

    // What a piece of work on the file found or did.
    enum class Outcome {
        Sound,          // the check found no damage
        Unreadable,     // the check could not read the file: no pass
        Damaged,        // the check found damage (and rescued nothing)
        Rescued,        // a new cache took the damaged file's place
        NotMovedAside,  // the damaged file is where it was
        NothingInPlace, // the damaged file is aside, nothing has its name
        Replaced,       // the file is no longer the one the damage was found in
        Stopped,        // quitting stopped it: the file is as it was
    };
    Q_ENUM(Outcome)

    enum class Event {
        // Opening only: what the start found.
        OpenedInUse,     // another instance holds the lock
        OpenedFresh,     // no file, or an empty one: made afresh
        OpenedBlocked,   // a rescued cache waits for a name something else has
        OpenedDamaged,   // the quick look at start-up found damage
        Opened,          // a file with content, not looked at whole yet
        FirstUse,        // a store, an upload, a clearing of a file not checked
        CheckOwed,       // records kept at the last quit (or a rescue to redo) wait for a check
        StoreMetDamage,  // SQLite reported damage to a store
        ClearingAsked,   // the user asked for a clearing while the file is not checked
        RescueBegan,     // the check of a piece found damage and rescues it now
        PieceEnded,      // a piece of work ended, with its outcome
        RunEnded,        // an upload run ended
        UploadAsked,     // an upload was asked for: a missed check is tried again
        RetryDue,        // a back-off's timer went off
        RoomBack,        // what the rescue lacked (room, the right to write) is back
        TakeBegan,       // the records held (and those an earlier run left) go into the file
        Taken,           // they are in (committed)
        TakeFailed,      // they are not (a passing failure): tried again after a pause
        // Kept beside the state, which they do not change.
        PutBackAsked,    // records the server refused go back once the file is written again
        PutBackDone,     // they are back
        DamageTold,      // the user was told of a damaged file left in place
        CheckMissTold,   // the user was told that the check keeps missing
        Quitting,        // a quit begins: what ends meanwhile is taken, but no rescue starts
        Quit,            // the quit's last step
    };
    Q_ENUM(Event)

    // Device and inode: tells a file from the one that took its name.
    using FileNode = QPair<quint64, quint64>;

    struct Input {
        Event event;
        Outcome outcome = Outcome::Stopped; // PieceEnded
        bool runReads = false;              // an upload run reads the file
        // OpenedDamaged, RescueBegan, PieceEnded: the damage found (kept
        // when it is damage) and the file it was found in.
        CacheCheck damage = {};
        FileNode damagedNode = {};
        // PieceEnded, NotMovedAside: what the rescue lacked that can be
        // seen coming back (room, the right to write), or None.
        CacheRescue::Failure lacked = CacheRescue::Failure::None;
        // Opened: rescued caches (a rescue cut short, finished at this
        // start) whose records wait for this cache's whole check.
        QStringList cutTakeOwed = {};
    };

    // What FirstResponse does once the state has changed.
    enum class Action {
        None,
        StartCheck,           // the whole check (of first use, or again)
        StartCheckThenRescue, // the whole check, then the rescue of damage it finds
        StartRescue,          // the rescue of the damage found
        StoreHeld,            // the file passed (or is new): upgrade it, then clear and store what waited
        RescueNotMoved,       // the rescue left the file in place: tried again after a pause
        CheckNotRun,          // the check could not run: tried again after a pause
    };
    Q_ENUM(Action)

    struct Step {
        State next;
        Action action = Action::None;
        const char *why = "";
        // StoreHeld: the clearing that was due is done first (Checked has
        // none due).
        bool clearing = false;
        // StoreHeld: the rescued caches whose records now go into the file,
        // before the clearing (owed since the file was opened).
        QStringList cutTakes = {};
    };

    CacheLife() = default;

    State state() const { return m_state; }
    // The step the state takes on the event (the state itself when the
    // event changes nothing, or when the state does not hold what it
    // needs: reported as a refusal from the state to itself). Reads, but
    // changes nothing.
    Step next(const Input &in) const;
    // Takes the event's step: what the event brings is kept, then the
    // state changes (through enter). False when the change was refused;
    // else the step taken (its next is the state itself when that stays).
    bool on(const Input &in, Step *taken);
    // Changes the state; refused (false, logged, reported to the seam)
    // when the drawing has no such edge.
    bool enter(State next, const char *why);
    static bool transitionAllowed(State from, State to);

    // Records go into the file (Checked).
    bool storing() const { return m_state == State::Checked; }
    // Records handed over are held (in the side file): every state after
    // the first use but Checked in which a cache is or will be there.
    bool holdingRecords() const;
    // Runs wait for the work on the file these states are.
    bool waitsForWork() const;
    // From the beginning of a quit (Quitting) on.
    bool quitting() const { return m_quitting || m_state == State::Closed; }

    // The damage found (Damaged, Rescuing, DamagedInPlace) and the file it
    // is about.
    const CacheCheck &damage() const { return m_damage; }
    FileNode damagedNode() const { return m_damagedNode; }
    // A clearing waits for the file to pass its check or be rescued: it is
    // done as Checked is entered (Step::clearing).
    bool clearDue() const { return m_clearDue; }
    // The return of records the server refused (in an earlier session, or
    // since) waits for the file to be written again.
    bool putBackDue() const { return m_putBackDue; }
    // DamagedInPlace: the damage was told; what the rescue lacked that can
    // be seen coming back, or None.
    bool damageTold() const { return m_damageTold; }
    CacheRescue::Failure rescueLacked() const { return m_rescueLacked; }

    // Back-offs. The rescue of a file left in place: 2, 4, 8 ... 60
    // minutes. A check that could not run: 30 s doubling to 10 minutes,
    // and the user is told once it missed CHECK_MISSES_TOLD times in turn.
    static constexpr int CHECK_MISSES_TOLD = 3;
    int rescuePauseMs();
    int checkPauseMs();
    int checkMisses() const { return m_checkMisses; }
    bool checkMissTold() const { return m_checkMissTold; }
    // Test seam: the first pause of a check that could not run.
    static void setFirstCheckPauseMs(int ms);

private:
    Step doOpening(const Input &in) const;
    Step doUnchecked(const Input &in) const;
    Step doChecking(const Input &in) const;
    Step doCheckMissed(const Input &in) const;
    Step doChecked(const Input &in) const;
    Step doHeldForCheck(const Input &in) const;
    Step doDamaged(const Input &in) const;
    Step doRescuing(const Input &in) const;
    Step doDamagedInPlace(const Input &in) const;
    Step doTaking(const Input &in) const;
    // What a check's outcome leads to, from Checking or HeldForCheck.
    Step checkEnded(const Input &in) const;
    // Damage found: rescued at once, or once no run reads the file (and
    // not at quit).
    Step damageFound(const Input &in, const char *why) const;
    // What the file is in each state, checked on every entry.
    bool invariantsHold(State s) const;
    // What the event brings, kept as its step is taken.
    void keep(const Input &in);

    State m_state = State::Opening;
    int m_rescueMinutes = 2;
    int m_checkMisses = 0;
    CacheCheck m_damage;
    FileNode m_damagedNode;
    bool m_clearDue = false;
    QStringList m_cutTakeOwed;
    // Records refused in an earlier session go back once in each.
    bool m_putBackDue = true;
    bool m_damageTold = false;
    CacheRescue::Failure m_rescueLacked = CacheRescue::Failure::None;
    bool m_checkMissTold = false;
    bool m_quitting = false;
};
