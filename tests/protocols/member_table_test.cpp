// The members' compiled command descriptors against their lists written by
// hand as differences from M30's; the differences have the size the members'
// documentation gives them; identification by the serial's letter.
#include "mxx/mxx_frame.h"
#include "protocols/handheld/m28_comm.h"
#include "protocols/handheld/m34_comm.h"
#include "protocols/handheld/m36_comm.h"
#include "protocols/handheld/m56_comm.h"
#include "tests/protocols/member_golden.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>

using namespace member_test;

// Each line sets up one member's table test, which pairs the member's compiled command array with
// its hand-written list. M56 gets a test here but has no case in the delta table below.
GOLDEN_TABLE_TEST(M34, M34_commands, m34List())
GOLDEN_TABLE_TEST(M28, M28_commands, m28List())
GOLDEN_TABLE_TEST(M36, M36_commands, m36List())
GOLDEN_TABLE_TEST(M56, M56_commands, m56List())

TEST(MemberDelta, SizesAndEveryM30RowAccountedForOnce)
{
    // Expected sizes of each part of a member's delta from M30. total is the member's own row
    // count, which is kept + changed + renamed + added. The removed rows belong to M30 and are not
    // part of it.
    struct Case {
        const char *model;
        const MemberDelta &delta;
        size_t kept, changed, renamed, added, removed, total;
    } cases[] = {
        {"M34", m34Delta(), 68, 13, 0, 10, 18, 91},
        {"M28", m28Delta(), 37, 16, 3, 18, 43, 74},
        {"M36", m36Delta(), 63, 14, 0, 2, 22, 79},
    };
    // M30's ids form a set, and the 99 checked below confirms they are distinct. The split check
    // compares against this set. Worked for M34: 68 kept + 13 changed + 0 renamed + 18 removed =
    // 99.
    std::set<unsigned> m30;
    for (const GoldenRow &r : m30_test::kM30)
        m30.insert(r.id);
    ASSERT_EQ(m30.size(), 99u);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.model);
        const MemberDelta &d = c.delta;
        EXPECT_EQ(d.kept.size(), c.kept);
        EXPECT_EQ(d.changed.size(), c.changed);
        EXPECT_EQ(d.renamed.size(), c.renamed);
        EXPECT_EQ(d.added.size(), c.added);
        EXPECT_EQ(d.removed.size(), c.removed);
        // This checks the case table itself. For M28, 37 + 16 + 3 + 18 = 74.
        EXPECT_EQ(c.kept + c.changed + c.renamed + c.added, c.total);
        // Kept, changed, renamed and removed split M30's ids without overlap.
        std::multiset<unsigned> seen(d.kept.begin(), d.kept.end());
        seen.insert(d.removed.begin(), d.removed.end());
        for (const auto *part : {&d.changed, &d.renamed})
            for (const GoldenRow &r : *part)
                seen.insert(r.id);
        EXPECT_EQ(seen, std::multiset<unsigned>(m30.begin(), m30.end()));
        // An added row is new, or takes the id of a removed one.
        for (const GoldenRow &r : d.added)
            EXPECT_TRUE(!m30.count(r.id) ||
                        std::find(d.removed.begin(), d.removed.end(), r.id) != d.removed.end())
                << r.name;
    }
    // The compiled arrays must have the totals above. M56 has 79, like M36.
    EXPECT_EQ(std::size(M34_commands), 91u);
    EXPECT_EQ(std::size(M28_commands), 74u);
    EXPECT_EQ(std::size(M36_commands), 79u);
    EXPECT_EQ(std::size(M56_commands), 79u);
}

// The connect-code row of 8429: M30's record becomes a 255-byte text under
// another name in every member.
TEST(MemberDelta, ConnectCodeRowBecomesThePassphrase)
{
    for (const MXX_cmd_def *c : {MXX_cmd_find(M34_commands, 8429), MXX_cmd_find(M28_commands, 8429),
                                 MXX_cmd_find(M36_commands, 8429), MXX_cmd_find(M56_commands, 8429)}) {
        ASSERT_NE(c, nullptr);
        // Adding 3 skips the three-letter model prefix in each name, so all four members are
        // compared on the same suffix.
        EXPECT_STREQ(c->name + 3, "_set_passphrase");
        // The request is 255 bytes with no reply payload.
        EXPECT_EQ(c->request, 255);
        EXPECT_EQ(c->reply, 0);
        EXPECT_EQ(c->timeout_ms, 1000);
    }
}

// M36 and M56 are one design: row for row the same but for the prefix.
TEST(MemberDelta, M56IsM36UnderItsOwnPrefix)
{
    // Asserted first because the loop indexes both arrays with the same i.
    ASSERT_EQ(std::size(M36_commands), std::size(M56_commands));
    for (size_t i = 0; i < std::size(M36_commands); ++i) {
        const MXX_cmd_def &a = M36_commands[i], &b = M56_commands[i];
        EXPECT_STREQ(a.name + 3, b.name + 3);
        // Taking the first 3 characters of the name checks the prefix that the suffix comparison
        // above skipped.
        EXPECT_EQ(std::string(b.name, 3), "M56");
        EXPECT_EQ(a.id, b.id);
        EXPECT_EQ(a.request, b.request);
        EXPECT_EQ(a.reply, b.reply);
        EXPECT_EQ(a.timeout_ms, b.timeout_ms);
        EXPECT_EQ(a.flags, b.flags);
    }
    ASSERT_EQ(std::size(M36_events), std::size(M56_events));
    for (size_t i = 0; i < std::size(M36_events); ++i) {
        // 15 and 21 are the same device types that the identification test expects from M36's and
        // M56's probes.
        EXPECT_EQ(M36_events[i].device_type, 15);
        EXPECT_EQ(M56_events[i].device_type, 21);
        EXPECT_EQ(std::string(M56_events[i].name), "M56" + std::string(M36_events[i].name + 3));
    }
}

// The event ids each member sends, in the order its protocol hooks them, and
// the record sizes (scalars carry a u32; spectra their header at least).
TEST(MemberEvents, IdsAndSizes)
{
    struct Ev {
        unsigned id;
        int size;
    };
    struct Case {
        const char *model;
        const MXX_event_def *events;
        size_t count;
        int type;
        std::vector<Ev> expected;
    } cases[] = {
        {"M34", M34_events, std::size(M34_events), 14,
         {{10002, 126}, {10003, 8}, {10005, 42}, {10004, 4}, {10006, 8220}, {10007, 364}, {10010, 4},
          {10011, 4}, {10012, 20}, {10013, 638}, {10014, 676}, {10009, 1383}, {10015, 4}, {10016, 259}}},
        {"M28", M28_events, std::size(M28_events), 11,
         {{10002, 228}, {10008, 228}, {10003, 8}, {10005, 42}, {10004, 4}, {10006, 8220}, {10007, 356},
          {10010, 4}, {10011, 4}, {10012, 20}, {10013, 638}, {10014, 4}, {10015, 12}}},
        {"M36", M36_events, std::size(M36_events), 15,
         {{10002, 126}, {10005, 62}, {10006, 8220}, {10007, 200}, {10012, 20}, {10013, 638}, {10014, 676},
          {10009, 1383}, {10015, 4}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.model);
        // Asserted before the loop because the loop indexes expected up to count.
        ASSERT_EQ(c.count, c.expected.size());
        for (size_t i = 0; i < c.count; ++i) {
            // The position is printed because these ids are checked in order, not as a set. M28's
            // ids, for example, do not run in numeric order.
            EXPECT_EQ(c.events[i].id, c.expected[i].id) << i;
            EXPECT_EQ(c.events[i].size, c.expected[i].size) << c.events[i].name;
            EXPECT_EQ(c.events[i].device_type, c.type);
        }
    }
    // These look up events by id without a null check, so the ids must be present in the member's
    // table.
    EXPECT_STREQ(MXX_event_find(M28_events, 10014)->label, "message");
    EXPECT_EQ(MXX_event_find(M28_events, 10015)->kind, MXX_EV_RECORD);
    EXPECT_EQ(MXX_event_find(M34_events, 10013)->kind, MXX_EV_RECORD);
}

// Each probe test accepts a frame only when its id is 9007 and its one-byte payload is the
// member's own serial letter. Every letter is tried with both ids against every model, so each
// model accepts exactly one of the twelve frames.
TEST(MemberIdentification, SerialLetterDecides)
{
    using Test = int (*)(int, const MXX_frame *, int *, int);
    struct Case {
        const char *model;
        Test test;
        char letter;
        int type;
    } cases[] = {
        {"M28", M28_test_probe, 'B', 11},
        {"M34", M34_test_probe, 'E', 14},
        {"M36", M36_test_probe, 'F', 15},
        {"M56", M56_test_probe, 'J', 21},
    };
    for (const Case &c : cases) {
        for (char letter : {'B', 'C', 'E', 'F', 'J', 'L'})
            for (unsigned id : {9007u, 9008u}) {
                SCOPED_TRACE(std::string(c.model) + " letter " + letter + " id " + std::to_string(id));
                MXX_frame frame;
                // The frame is zeroed so that no bytes from earlier iterations remain after the
                // build.
                std::memset(&frame, 0, sizeof frame);
                // A positive return is the built frame's length. The letter is the whole payload.
                ASSERT_GT(MXX_frame_build(frame.raw, sizeof frame.raw, id, 0, 0, &letter, 1), 0);
                int type = -1;
                EXPECT_EQ(c.test(-1, &frame, &type, 0), letter == c.letter && id == 9007 ? 1 : 0);
                // The device type is written even when the frame is refused.
                EXPECT_EQ(type, c.type); // stored whatever the frame shows
            }
    }
}
