// M30's compiled command descriptors against its command list, written by hand.
#include "protocols/handheld/m30_comm.h"
#include "tests/protocols/handheld_events_golden.h"
#include "tests/protocols/m30_golden.h"

using m30_test::kM30;

GOLDEN_TABLE_TEST(M30, M30_commands, kM30)

TEST(M30Table, NinetyNineCommands)
{
    EXPECT_EQ(std::size(kM30), 99u);
}

TEST(M30Table, EventsInTheirHookOrderWithTheirSizes)
{
    handheld_test::expectHandheldEvents(M30_events, 12, 676, 1383);
}
