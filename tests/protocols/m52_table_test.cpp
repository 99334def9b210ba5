// M52's compiled command descriptors against its command list, written by
// hand, and its event rows against the event table.
#include "protocols/handheld/m52_comm.h"
#include "tests/protocols/handheld_events_golden.h"
#include "tests/protocols/m52_golden.h"

#include <gtest/gtest.h>

#include <memory>

using m52_test::kM52;

GOLDEN_TABLE_TEST(M52, M52_commands, kM52)

TEST(M52Table, NinetyEightCommands)
{
    EXPECT_EQ(kM52.size(), 98u);
}

TEST(M52Table, EventsInTheirHookOrderWithTheirSizes)
{
    handheld_test::expectHandheldEvents(M52_events, 23, 688, 1463);
}

TEST(M52Table, IdentifiesByLetterL)
{
    const struct {
        unsigned id;
        char letter;
        int result;
    } cases[] = {{9007, 'L', 1}, {9007, 'C', 0}, {9008, 'L', 0}};
    for (const auto &c : cases) {
        auto frame = std::make_unique<MXX_frame>();
        const unsigned char data[] = {uint8_t(c.letter), '0', '5', '2'};
        ASSERT_GT(MXX_frame_build(frame->raw, int(sizeof frame->raw), c.id, 0, 0, data, 4), 0);
        int type = 0;
        EXPECT_EQ(M52_test_probe(-1, frame.get(), &type, 0), c.result);
        EXPECT_EQ(type, 23); // written whatever the frame
    }
}
