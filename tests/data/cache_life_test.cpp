// The cache file's life on its own: its drawing against its table, the
// step each state takes on each event, a change the drawing lacks refused
// in every build, and the back-off of a check that could not run.
#include "data/cache/cache_life.h"
#include "data/cache/life_refusal.h"

#include <gtest/gtest.h>

#include <QMetaEnum>

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using S = CacheLife::State;
using E = CacheLife::Event;
using O = CacheLife::Outcome;
using A = CacheLife::Action;

const char *name(S s)
{
    return QMetaEnum::fromType<S>().valueToKey(int(s));
}

// A change of state either life refuses (the cache file's, the side
// file's) fails the test that asks for it, in every test of this program.
class FailOnRefusal : public ::testing::Environment
{
public:
    void SetUp() override { LifeRefusal::setHook(&refused); }
    static void refused(const char *life, const char *from, const char *to, const char *why)
    {
        ADD_FAILURE() << life << ": change of state refused: " << from << " -> " << to << " (" << why << ")";
    }
};
const auto *const failOnRefusal = ::testing::AddGlobalTestEnvironment(new FailOnRefusal);

const std::vector<S> &allStates()
{
    static const std::vector<S> states{S::Opening,      S::InUse,   S::Unchecked, S::Checking,
                                       S::CheckMissed,  S::Checked, S::HeldForCheck, S::Damaged,
                                       S::Rescuing,     S::DamagedInPlace, S::NothingInPlace, S::Taking,
                                       S::Closed};
    return states;
}

CacheLife::Input damageFound(E event, O outcome = O::Damaged, bool runReads = false)
{
    CacheLife::Input in{event, outcome, runReads};
    in.damage.state = CacheCheck::State::Damaged;
    in.damagedNode = {8, 42};
    return in;
}

// Brings a life to a state along drawn edges; damage comes with the event
// that finds it, where the state needs it.
CacheLife lifeIn(S target)
{
    CacheLife life;
    const std::vector<std::vector<S>> paths{
        {S::InUse},
        {S::Unchecked},
        {S::Unchecked, S::Checking},
        {S::Unchecked, S::Checking, S::CheckMissed},
        {S::Checked},
        {S::Checked, S::Taking},
        {S::Unchecked, S::HeldForCheck},
        {S::Unchecked, S::Checking, S::Damaged},
        {S::Rescuing},
        {S::Rescuing, S::DamagedInPlace},
        {S::NothingInPlace},
        {S::Closed},
    };
    if (target == S::Opening)
        return life;
    for (const auto &path : paths)
        if (path.back() == target) {
            for (S s : path) {
                if (s != S::Rescuing && s != S::Damaged) {
                    EXPECT_TRUE(life.enter(s, "test"));
                    continue;
                }
                CacheLife::Step step;
                EXPECT_TRUE(life.on(damageFound(s == S::Rescuing ? E::OpenedDamaged : E::PieceEnded, O::Damaged,
                                                true),
                                    &step));
                EXPECT_EQ(step.next, s);
            }
            return life;
        }
    ADD_FAILURE() << "no path to " << name(target);
    return life;
}

// The drawing in cache_life.h, copied from it by hand as the steps it
// draws: each edge with an event that takes it, and steps that stay. Once a
// quit begins (quitting), what ends is taken, but damage found waits in
// Damaged: no rescue starts.
struct DrawnStep {
    S from;
    E event;
    O outcome;
    bool runReads;
    bool quitting;
    S next;
    A action;
    bool clearDue = false; // a clearing was asked for before the event
};
const std::vector<DrawnStep> &drawing()
{
    static const std::vector<DrawnStep> steps = [] {
        std::vector<DrawnStep> drawn{
            // What the start found.
            {S::Opening, E::OpenedInUse, O::Stopped, false, false, S::InUse, A::None},
            {S::Opening, E::OpenedFresh, O::Stopped, false, false, S::Checked, A::StoreHeld},
            {S::Opening, E::OpenedBlocked, O::Stopped, false, false, S::NothingInPlace, A::None},
            {S::Opening, E::OpenedDamaged, O::Stopped, false, false, S::Rescuing, A::StartRescue},
            {S::Opening, E::Opened, O::Stopped, false, false, S::Unchecked, A::None},
            {S::Opening, E::Opened, O::Stopped, false, false, S::HeldForCheck, A::StartCheckThenRescue, true},
            // Nothing is written before the check: the first use checks.
            {S::Unchecked, E::FirstUse, O::Stopped, false, false, S::Checking, A::StartCheck},
            {S::Unchecked, E::UploadAsked, O::Stopped, false, false, S::Checking, A::StartCheck},
            {S::Unchecked, E::ClearingAsked, O::Stopped, false, false, S::HeldForCheck, A::StartCheckThenRescue},
            {S::Unchecked, E::CheckOwed, O::Stopped, false, false, S::HeldForCheck, A::StartCheckThenRescue},
            {S::Unchecked, E::RetryDue, O::Stopped, false, false, S::Unchecked, A::None},
            // The check of first use.
            {S::Checking, E::FirstUse, O::Stopped, false, false, S::Checking, A::None},
            {S::Checking, E::ClearingAsked, O::Stopped, false, false, S::HeldForCheck, A::None},
            {S::Checking, E::PieceEnded, O::Sound, false, false, S::Checked, A::StoreHeld},
            {S::Checking, E::PieceEnded, O::Unreadable, false, false, S::CheckMissed, A::CheckNotRun},
            {S::Checking, E::PieceEnded, O::Damaged, false, false, S::Rescuing, A::StartRescue},
            {S::Checking, E::PieceEnded, O::Damaged, true, false, S::Damaged, A::None},
            {S::Checking, E::PieceEnded, O::Stopped, false, false, S::Checking, A::None},
            {S::Checking, E::PieceEnded, O::Damaged, false, true, S::Damaged, A::None},
            {S::Checking, E::PieceEnded, O::Sound, false, true, S::Checked, A::StoreHeld},
            // A check that could not run: tried again on a timer or an upload,
            // never on each record.
            {S::CheckMissed, E::FirstUse, O::Stopped, false, false, S::CheckMissed, A::None},
            {S::CheckMissed, E::RetryDue, O::Stopped, false, false, S::Checking, A::StartCheck},
            {S::CheckMissed, E::UploadAsked, O::Stopped, false, false, S::Checking, A::StartCheck},
            {S::CheckMissed, E::ClearingAsked, O::Stopped, false, false, S::HeldForCheck, A::StartCheckThenRescue},
            {S::Checked, E::StoreMetDamage, O::Stopped, false, false, S::HeldForCheck, A::StartCheckThenRescue},
            {S::Checked, E::FirstUse, O::Stopped, false, false, S::Checked, A::None},
            // The take of the records held runs on a thread: records handed
            // over meanwhile are held, and go in with the take that follows.
            {S::Checked, E::TakeBegan, O::Stopped, false, false, S::Taking, A::None},
            {S::Taking, E::Taken, O::Stopped, false, false, S::Checked, A::StoreHeld},
            {S::Taking, E::TakeFailed, O::Stopped, false, false, S::Checked, A::None},
            {S::Taking, E::StoreMetDamage, O::Stopped, false, false, S::HeldForCheck, A::StartCheckThenRescue},
            {S::Taking, E::FirstUse, O::Stopped, false, false, S::Taking, A::None},
            {S::Taking, E::ClearingAsked, O::Stopped, false, false, S::Taking, A::None},
            {S::HeldForCheck, E::RescueBegan, O::Stopped, false, false, S::Rescuing, A::None},
            {S::HeldForCheck, E::PieceEnded, O::Sound, false, false, S::Checked, A::StoreHeld},
            {S::HeldForCheck, E::PieceEnded, O::Unreadable, false, false, S::CheckMissed, A::CheckNotRun},
            {S::HeldForCheck, E::PieceEnded, O::Damaged, true, false, S::Damaged, A::None},
            {S::HeldForCheck, E::PieceEnded, O::Damaged, false, true, S::Damaged, A::None},
            // A rescue's end met before its beginning was told: Rescuing's step.
            {S::HeldForCheck, E::PieceEnded, O::Rescued, false, false, S::Rescuing, A::None},
            {S::Damaged, E::RunEnded, O::Stopped, true, false, S::Damaged, A::None},
            {S::Damaged, E::RunEnded, O::Stopped, false, false, S::Rescuing, A::StartRescue},
            {S::Damaged, E::RunEnded, O::Stopped, false, true, S::Damaged, A::None},
            {S::Rescuing, E::PieceEnded, O::Rescued, false, false, S::Checked, A::StoreHeld},
            {S::Rescuing, E::PieceEnded, O::NotMovedAside, false, false, S::DamagedInPlace, A::RescueNotMoved},
            {S::Rescuing, E::PieceEnded, O::NotMovedAside, false, true, S::DamagedInPlace, A::RescueNotMoved},
            {S::Rescuing, E::PieceEnded, O::NothingInPlace, false, false, S::NothingInPlace, A::None},
            {S::Rescuing, E::PieceEnded, O::Replaced, false, false, S::HeldForCheck, A::StartCheckThenRescue},
            {S::DamagedInPlace, E::FirstUse, O::Stopped, false, false, S::DamagedInPlace, A::None},
            {S::DamagedInPlace, E::RetryDue, O::Stopped, false, false, S::Rescuing, A::StartRescue},
            {S::DamagedInPlace, E::RoomBack, O::Stopped, true, false, S::Damaged, A::None},
            {S::DamagedInPlace, E::RetryDue, O::Stopped, false, true, S::Damaged, A::None},
            {S::NothingInPlace, E::RetryDue, O::Stopped, false, false, S::NothingInPlace, A::None},
            {S::InUse, E::FirstUse, O::Stopped, false, false, S::InUse, A::None},
        };
        // "any ──quit──► Closed", whether or not a quit began.
        for (S s : allStates())
            if (s != S::Closed)
                for (bool quitting : {false, true})
                    drawn.push_back({s, E::Quit, O::Stopped, false, quitting, S::Closed, A::None});
        return drawn;
    }();
    return steps;
}

// The table the code runs has the drawing's edges, and no other.
TEST(CacheLifeTest, DrawingAndTableHaveTheSameEdges)
{
    std::set<std::pair<S, S>> drawn;
    for (const DrawnStep &c : drawing())
        if (c.next != c.from)
            drawn.insert({c.from, c.next});
    for (S from : allStates())
        for (S to : allStates()) {
            const bool inTable = CacheLife::transitionAllowed(from, to);
            const bool inDrawing = drawn.count({from, to}) > 0;
            EXPECT_EQ(inTable, inDrawing) << name(from) << " -> " << name(to) << ": "
                                          << (inTable ? "allowed but not drawn" : "drawn but not allowed");
        }
}

TEST(CacheLifeTest, EachStateTakesItsStepOnEachEvent)
{
    for (const DrawnStep &c : drawing()) {
        SCOPED_TRACE(std::string(c.quitting ? "quitting: " : "") + name(c.from) + " on " +
                     QMetaEnum::fromType<E>().valueToKey(int(c.event)));
        CacheLife life = lifeIn(c.from);
        ASSERT_EQ(life.state(), c.from);
        CacheLife::Step step;
        if (c.clearDue) {
            ASSERT_TRUE(life.on({E::ClearingAsked}, &step));
        }
        if (c.quitting) {
            EXPECT_FALSE(life.quitting());
            ASSERT_TRUE(life.on({E::Quitting}, &step));
            EXPECT_STREQ(name(step.next), name(c.from));
        }
        const CacheLife::Input in = c.outcome == O::Damaged ? damageFound(c.event, c.outcome, c.runReads)
                                                            : CacheLife::Input{c.event, c.outcome, c.runReads};
        step = life.next(in);
        EXPECT_STREQ(name(step.next), name(c.next));
        EXPECT_EQ(int(step.action), int(c.action));
        if (c.quitting) {
            ASSERT_TRUE(life.on(in, &step));
            EXPECT_TRUE(life.quitting()) << "a quit once begun stays";
        }
    }
    EXPECT_TRUE(lifeIn(S::Closed).quitting());

    // A clearing asked for during a take that then fails is done as
    // Checked is entered, never left due there.
    CacheLife taking = lifeIn(S::Taking);
    CacheLife::Step step;
    ASSERT_TRUE(taking.on({E::ClearingAsked}, &step));
    EXPECT_STREQ(name(step.next), name(S::Taking));
    EXPECT_TRUE(taking.clearDue());
    const CacheLife::Step failed = taking.next({E::TakeFailed});
    EXPECT_STREQ(name(failed.next), name(S::Checked));
    EXPECT_EQ(int(failed.action), int(A::StoreHeld));
    ASSERT_TRUE(taking.on({E::TakeFailed}, &step));
    EXPECT_EQ(int(step.action), int(A::StoreHeld));
    EXPECT_TRUE(step.clearing);
    EXPECT_FALSE(taking.clearDue());

    // A clearing asked for during the start's pass waits in Opening for its
    // end: a file opened is checked for it, one being rescued is cleared once
    // its successor is in place, and one made afresh holds nothing to clear.
    const struct {
        E end;
        S next;
        A action;
        bool stillDue;
    } ends[] = {
        {E::Opened, S::HeldForCheck, A::StartCheckThenRescue, true},
        {E::OpenedDamaged, S::Rescuing, A::StartRescue, true},
        {E::OpenedBlocked, S::NothingInPlace, A::None, true},
        {E::OpenedFresh, S::Checked, A::StoreHeld, false},
    };
    for (const auto &c : ends) {
        SCOPED_TRACE(QMetaEnum::fromType<E>().valueToKey(int(c.end)));
        CacheLife opening;
        ASSERT_TRUE(opening.on({E::ClearingAsked}, &step));
        EXPECT_STREQ(name(step.next), name(S::Opening));
        EXPECT_TRUE(opening.clearDue());
        ASSERT_TRUE(opening.on(c.end == E::OpenedDamaged ? damageFound(c.end) : CacheLife::Input{c.end}, &step));
        EXPECT_STREQ(name(step.next), name(c.next));
        EXPECT_EQ(int(step.action), int(c.action));
        EXPECT_FALSE(step.clearing) << "nothing is cleared before a check";
        EXPECT_EQ(opening.clearDue(), c.stillDue);
    }
}

// The records a rescue cut short at the last exit owes this cache come
// with the opening and are handed over once, as the file first takes
// records after its check: a sound one, or the new cache a rescue of the
// damage it found put in place.
TEST(CacheLifeTest, RecordsACutRescueOwesGoInOnceTheFileIsChecked)
{
    const QStringList owed{"/c/firstResponse.sqlite.rescued-1", "/c/firstResponse.sqlite.rescued-2"};
    struct Expected {
        CacheLife::Input in;
        S next;
        QStringList cutTakes;
    };
    CacheLife::Input opened{E::Opened};
    opened.cutTakeOwed = owed;
    const std::vector<std::vector<Expected>> lives{
        {{opened, S::Unchecked, {}},
         {{E::CheckOwed}, S::HeldForCheck, {}},
         {{E::PieceEnded, O::Sound}, S::Checked, owed},
         {{E::StoreMetDamage}, S::HeldForCheck, {}},
         {{E::PieceEnded, O::Sound}, S::Checked, {}}},
        {{opened, S::Unchecked, {}},
         {{E::CheckOwed}, S::HeldForCheck, {}},
         {damageFound(E::PieceEnded), S::Rescuing, {}},
         {damageFound(E::PieceEnded, O::Rescued), S::Checked, owed}},
    };
    for (const auto &events : lives) {
        CacheLife life;
        for (const Expected &e : events) {
            SCOPED_TRACE(QMetaEnum::fromType<E>().valueToKey(int(e.in.event)));
            CacheLife::Step step;
            ASSERT_TRUE(life.on(e.in, &step));
            EXPECT_STREQ(name(step.next), name(e.next));
            EXPECT_EQ(step.cutTakes, e.cutTakes);
        }
    }
}

// What the life keeps beside its state comes with the events that bring
// it, and is changed by its steps alone: one file's life, event by event.
TEST(CacheLifeTest, WhatAnEventBringsIsKeptByTheLifesStep)
{
    using F = CacheRescue::Failure;
    CacheLife life;
    CacheLife::Step step;
    auto on = [&](const CacheLife::Input &in) {
        EXPECT_TRUE(life.on(in, &step)) << QMetaEnum::fromType<E>().valueToKey(int(in.event));
        return step.next;
    };
    // Records refused in an earlier session go back once the file is
    // written: due from the start, until done; asked for again later.
    EXPECT_TRUE(life.putBackDue());
    EXPECT_EQ(on({E::Opened}), S::Unchecked);
    EXPECT_EQ(on({E::PutBackDone}), S::Unchecked);
    EXPECT_FALSE(life.putBackDue());
    EXPECT_EQ(on({E::PutBackAsked}), S::Unchecked);
    EXPECT_TRUE(life.putBackDue());

    // A clearing asked for before the check waits for it, and is handed
    // over as Checked is entered.
    EXPECT_EQ(on({E::ClearingAsked}), S::HeldForCheck);
    EXPECT_TRUE(life.clearDue());
    EXPECT_EQ(on({E::PieceEnded, O::Unreadable}), S::CheckMissed);
    EXPECT_TRUE(life.clearDue());
    EXPECT_EQ(on({E::CheckMissTold}), S::CheckMissed);
    EXPECT_TRUE(life.checkMissTold());
    EXPECT_EQ(on({E::RetryDue}), S::Checking);
    EXPECT_EQ(on({E::PieceEnded, O::Sound}), S::Checked);
    EXPECT_TRUE(step.clearing);
    EXPECT_FALSE(life.clearDue());
    EXPECT_FALSE(life.checkMissTold()) << "a pass ends the missed checks";
    // In Checked the clearing is done at once: none is due.
    EXPECT_EQ(on({E::ClearingAsked}), S::Checked);
    EXPECT_FALSE(life.clearDue());

    // The damage a check finds, and the file it was found in, is what the
    // rescue works on.
    EXPECT_EQ(on({E::StoreMetDamage}), S::HeldForCheck);
    EXPECT_FALSE(isDamage(life.damage()));
    EXPECT_EQ(on(damageFound(E::RescueBegan)), S::Rescuing);
    EXPECT_TRUE(isDamage(life.damage()));
    EXPECT_EQ(life.damagedNode(), (CacheLife::FileNode{8, 42}));
    // Left in place: what the rescue lacked, and that it was told, stay
    // through its retries.
    CacheLife::Input notMoved = damageFound(E::PieceEnded, O::NotMovedAside);
    notMoved.lacked = F::NoRoom;
    EXPECT_EQ(on(notMoved), S::DamagedInPlace);
    EXPECT_EQ(int(step.action), int(A::RescueNotMoved));
    EXPECT_EQ(life.rescueLacked(), F::NoRoom);
    EXPECT_FALSE(life.damageTold());
    EXPECT_EQ(on({E::DamageTold}), S::DamagedInPlace);
    EXPECT_EQ(on({E::RoomBack}), S::Rescuing);
    EXPECT_EQ(int(step.action), int(A::StartRescue));
    EXPECT_TRUE(life.damageTold());
    notMoved.lacked = F::None;
    EXPECT_EQ(on(notMoved), S::DamagedInPlace);
    EXPECT_EQ(life.rescueLacked(), F::None) << "looked at again at each end";
    EXPECT_TRUE(life.damageTold()) << "told once however often it is tried";
    EXPECT_EQ(on({E::RetryDue}), S::Rescuing);
    EXPECT_EQ(on(damageFound(E::PieceEnded, O::Rescued)), S::Checked);
    EXPECT_FALSE(life.damageTold()) << "a new cache in place: damage to come is told again";
    EXPECT_TRUE(life.putBackDue()) << "only the return of refused records ends it";
}

// Records go into the file in Checked alone; they are held in every state
// after the first use that has, or will have, a cache to go into; runs wait
// for the work on the file.
TEST(CacheLifeTest, RecordsAreStoredOnlyOnceTheFileHasPassedItsCheck)
{
    const struct {
        S state;
        bool storing, holding, waits;
    } states[] = {
        {S::Opening, false, false, true},        {S::InUse, false, false, false},
        {S::Unchecked, false, false, false},     {S::Checking, false, true, true},
        {S::CheckMissed, false, true, false},    {S::Checked, true, false, false},
        {S::HeldForCheck, false, true, true},    {S::Damaged, false, true, true},
        {S::Rescuing, false, true, true},        {S::DamagedInPlace, false, true, false},
        {S::NothingInPlace, false, true, false}, {S::Taking, false, true, true},
        {S::Closed, false, false, false},
    };
    for (const auto &c : states) {
        SCOPED_TRACE(name(c.state));
        const CacheLife life = lifeIn(c.state);
        ASSERT_EQ(life.state(), c.state);
        EXPECT_EQ(life.storing(), c.storing);
        EXPECT_EQ(life.holdingRecords(), c.holding);
        EXPECT_EQ(life.waitsForWork(), c.waits);
    }
}

// A change the drawing lacks, or into a state whose needs do not hold, is
// refused in every build: the state stays, and the seam hears of it; so is
// a step from a state that does not hold what it needs.
TEST(CacheLifeTest, ForbiddenChangeIsRefusedAndReported)
{
    static std::vector<std::vector<std::string>> refusals;
    const LifeRefusal::Hook before = LifeRefusal::setHook(
        [](const char *life, const char *from, const char *to, const char *) { refusals.push_back({life, from, to}); });
    auto restore = [before] { LifeRefusal::setHook(before); };

    CacheLife life = lifeIn(S::Unchecked);
    EXPECT_FALSE(life.enter(S::Checked, "stores into a file never checked"));
    EXPECT_EQ(life.state(), S::Unchecked);
    CacheLife closed = lifeIn(S::Closed);
    EXPECT_FALSE(closed.enter(S::Closed, "quit twice"));
    // Rescuing with no damage noted has nothing to rescue, also when the
    // event that leads there brings none.
    CacheLife noDamage;
    EXPECT_FALSE(noDamage.enter(S::Rescuing, "no damage"));
    EXPECT_EQ(noDamage.state(), S::Opening);
    CacheLife::Step step;
    EXPECT_FALSE(noDamage.on({E::OpenedDamaged}, &step));
    EXPECT_EQ(noDamage.state(), S::Opening);
    // A clearing still due in Checked (entered without the step that hands
    // it over): the life is broken and takes no step.
    CacheLife checked = lifeIn(S::HeldForCheck);
    ASSERT_TRUE(checked.on({E::ClearingAsked}, &step));
    ASSERT_TRUE(checked.enter(S::Checked, "not the step's"));
    EXPECT_EQ(checked.next({E::StoreMetDamage}).next, S::Checked);
    restore();
    const char *const cache = "first response cache";
    const std::vector<std::vector<std::string>> expected{{cache, "Unchecked", "Checked"},
                                                         {cache, "Closed", "Closed"},
                                                         {cache, "Opening", "Rescuing"},
                                                         {cache, "Opening", "Rescuing"},
                                                         {cache, "Checked", "Checked"}};
    EXPECT_EQ(refusals, expected);
}

// A check that could not run is tried again after 30 s, then after a pause
// that doubles up to ten minutes; a pass starts the count anew.
TEST(CacheLifeTest, MissedCheckIsTriedAgainAfterAPauseThatGrows)
{
    CacheLife life = lifeIn(S::Checking);
    std::vector<int> pauses;
    for (int miss = 0; miss < 8; ++miss) {
        ASSERT_TRUE(life.enter(S::CheckMissed, "missed"));
        pauses.push_back(life.checkPauseMs() / 1000);
        ASSERT_TRUE(life.enter(S::Checking, "retry due"));
    }
    EXPECT_EQ(pauses, (std::vector<int>{30, 60, 120, 240, 480, 600, 600, 600}));
    EXPECT_EQ(life.checkMisses(), 8);
    ASSERT_TRUE(life.enter(S::Checked, "passed"));
    EXPECT_EQ(life.checkMisses(), 0);
    ASSERT_TRUE(life.enter(S::HeldForCheck, "damage"));
    ASSERT_TRUE(life.enter(S::CheckMissed, "missed"));
    EXPECT_EQ(life.checkPauseMs(), 30 * 1000);
}

// The rescue of a file left in place: 2, 4, 8 ... 60 minutes.
TEST(CacheLifeTest, RescueRetryPauseDoublesToAnHour)
{
    CacheLife life = lifeIn(S::DamagedInPlace);
    std::vector<int> minutes;
    for (int i = 0; i < 7; ++i)
        minutes.push_back(life.rescuePauseMs() / 60000);
    EXPECT_EQ(minutes, (std::vector<int>{2, 4, 8, 16, 32, 60, 60}));
}

} // namespace
