// The M23 transfer's command descriptors and its event, against rows written
// by hand from its command list.
#include "protocols/files/m23_comm.h"
#include "tests/mxx/golden_table.h"

namespace {

// name, id, word, request (fixed part), reply, time-out (0: the caller's), variable.
const mxx_test::GoldenRow kM23[] = {
    {"M23_data_buff_info", 8402, 0, 44, 28, 250},
    {"M23_file_info", 8402, 0, 44, 28, 5500},
    {"M23_file_op", 8402, 0, 44, 28, 0},
    {"M23_write_chunk", 8403, 0, 8, 0, 0, true},
    {"M23_read_chunk", 8404, 0, 8, 65523, 0},
    {"M23_get_status_info", 8405, 0, 0, 8, 1000},
};

} // namespace

GOLDEN_TABLE_TEST(M23, M23_commands, kM23)

TEST(M23Table, StatusEventIsTheEightByteRecordOfType7)
{
    ASSERT_EQ(std::size(M23_events), 1u);
    EXPECT_EQ(M23_events[0].id, 9405);
    EXPECT_EQ(M23_events[0].size, 8);
    EXPECT_EQ(M23_events[0].device_type, 7);
    // A longer frame's first 8 bytes: devices that add fields keep working.
    EXPECT_EQ(M23_events[0].policy, MXX_EV_PREFIX);
    // The answer to 8405 has the event's id and size.
    EXPECT_EQ(M23_commands[M23_get_status_info_row].id + 1000, M23_events[0].id);
    EXPECT_EQ(M23_commands[M23_get_status_info_row].reply, M23_events[0].size);
}
