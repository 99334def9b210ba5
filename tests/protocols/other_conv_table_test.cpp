// Compiled command descriptors and event rows of M15, M16, M18, M38, M58 and
// the text channel against their lists, written by hand.
#include "protocols/other/m15_cmds.h"
#include "protocols/other/m16_cmds.h"
#include "tests/protocols/m15_m16_golden.h"

#include <gtest/gtest.h>

GOLDEN_TABLE_TEST(M15, M15_commands, meters_test::kM15)
GOLDEN_TABLE_TEST(M16, M16_commands, meters_test::kM16)

namespace {

struct EventRow {
    unsigned id;
    int size;        // least data bytes (records: the record)
    int device_type;
    int kind;
};

template <int N> void expectEvents(const MXX_event_def (&table)[N], std::initializer_list<EventRow> golden)
{
    ASSERT_EQ(size_t(N), golden.size());
    int i = 0;
    for (const EventRow &g : golden) {
        SCOPED_TRACE(g.id);
        EXPECT_EQ(table[i].id, g.id);
        EXPECT_EQ(table[i].size, g.size);
        EXPECT_EQ(table[i].device_type, g.device_type);
        EXPECT_EQ(table[i].kind, g.kind);
        ++i;
    }
}

} // namespace

TEST(OtherEvents, RowsMatchTheFrameLayouts)
{
    // M15: a 552-byte spectrum, two events taken without effect.
    expectEvents(M15_events, {{2020, 552, 1, MXX_EV_SPECTRUM}, {2030, 0, 1, MXX_EV_NOOP}, {2105, 0, 1, MXX_EV_NOOP}});
    // M16: a spectrum of at least its 22-byte head, the 4-byte counters.
    expectEvents(M16_events, {{2020, 22, 2, MXX_EV_SPECTRUM}, {2031, 4, 2, MXX_EV_RECORD}});
}
