// M52's compiled command descriptors against its command list, written by
// hand, and its event rows against the event table.
#include "protocols/handheld/m52_cmds.h"
#include "protocols/handheld/m52_comm.h"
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
    // id, record size (4 for scalars, the head for the spectrum), kind
    const struct {
        unsigned id;
        int size;
        int kind;
    } expected[] = {
        {10002, 126, MXX_EV_SPECTRUM}, {10003, 8, MXX_EV_RECORD},    {10005, 50, MXX_EV_RECORD},
        {10004, 4, MXX_EV_SCALAR},     {10006, 8220, MXX_EV_RECORD}, {10007, 372, MXX_EV_RECORD},
        {10010, 4, MXX_EV_SCALAR},     {10011, 4, MXX_EV_SCALAR},    {10012, 20, MXX_EV_RECORD},
        {10013, 4, MXX_EV_SCALAR},     {10014, 688, MXX_EV_RECORD},  {10017, 688, MXX_EV_RECORD},
        {10009, 1463, MXX_EV_RECORD},  {10015, 4, MXX_EV_SCALAR},    {10016, 259, MXX_EV_RECORD},
        {10018, 4, MXX_EV_SCALAR},
    };
    ASSERT_EQ(std::size(M52_events), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(M52_events[i].name);
        EXPECT_EQ(M52_events[i].id, expected[i].id);
        EXPECT_EQ(M52_events[i].size, expected[i].size);
        EXPECT_EQ(M52_events[i].kind, expected[i].kind);
        EXPECT_EQ(M52_events[i].device_type, 23);
    }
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
