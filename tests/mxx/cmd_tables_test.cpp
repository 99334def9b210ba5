// The compiled command descriptors against tables written by hand from the
// command lists, and the lookup of rows and events that share an id.
#include "mxx/m17_comm.h"
#include "mxx/m40_comm.h"
#include "mxx/m41_comm.h"
#include "tests/mxx/golden_table.h"

#include <gtest/gtest.h>

namespace {

// Rows written by hand for each controller; GOLDEN_TABLE_TEST compares them with the compiled M17
// table. M17_write_ext_flash is the one row marked true, and its request_max is checked as 65534
// further down.
const mxx_test::GoldenRow kM17[] = {
    {"M17_get_fw_version", 8001, 0, 0, 8, 1000},
    {"M17_get_time", 8002, 0, 0, 24, 1000},
    {"M17_set_time", 8003, 0, 24, 0, 1000},
    {"M17_get_serial", 8007, 0, 0, 8, 100},
    {"M17_get_model_rev", 8008, 0, 0, 4, 1000},
    {"M17_restart", 8021, 0, 0, 0, 1000},
    {"M17_erase_ext_flash", 8100, 0, 0, 0, 180000},
    {"M17_read_ext_flash", 8101, 0, 2, 64, 1000},
    {"M17_write_ext_flash", 8102, 0, 2, 0, 10000, true},
    {"M17_flash_FW", 8103, 0, 8, 0, 50000},
    {"M17_set_serial", 8104, 0, 8, 0, 1500},
    {"M17_set_model_rev", 8105, 0, 4, 0, 1000},
};

const mxx_test::GoldenRow kM40[] = {
    {"M40_get_spect_id", 8009, 0, 0, 4, 1000},
    {"M40_get_spect", 8010, 0, 4, 3780, 1000},
    {"M40_start_meas", 8011, 0, 4, 0, 1000},
    {"M40_stop_meas", 8012, 0, 0, 0, 1000},
    {"M40_get_hv", 8013, 0, 4, 4, 1000},
    {"M40_set_hv", 8014, 0, 8, 0, 1000},
    {"M40_get_gain", 8015, 0, 4, 4, 1000},
    {"M40_set_gain", 8016, 0, 8, 0, 1000},
    {"M40_bgstab_enable", 8017, 0, 4, 0, 1000},
    {"M40_logging_enable", 8018, 0, 4, 0, 1000},
    {"M40_get_log_info", 8022, 0, 0, 20, 5000},
    {"M40_get_spect_log_entry", 8023, 0, 8, 7736, 4000},
    {"M40_get_stab_log_entry", 8024, 0, 8, 7584, 5000},
    {"M40_reset_log", 8025, 0, 8, 0, 1000},
    {"M40_loopback", 8026, 0, 4, 0, 1000},
    {"M40_get_log_group_info", 8027, 0, 4, 384, 10000},
    {"M40_get_params", 8201, 0, 0, 132, 1000},
    {"M40_set_params", 8202, 0, 132, 0, 2000},
    {"M40_get_status", 8203, 0, 0, 264, 1000},
};

// The modem's single row reuses id 8018, which M40_logging_enable also has; the two lists are
// separate tables, so they do not meet.
const mxx_test::GoldenRow kM41[] = {
    {"M41_transmit_airframe", 8018, 0, 0, 0, 1000, true},
};

} // namespace

GOLDEN_TABLE_TEST(M17, M17_commands, kM17)
GOLDEN_TABLE_TEST(M40, M40_commands, kM40)
GOLDEN_TABLE_TEST(M41, M41_commands, kM41)

namespace {

// Rows sharing ids as the addressed controllers have them: the parameter
// commands by unit kind, a fixed unit address, two status requests that
// differ by time-out only, and a request whose size tells it apart.
#define MXX_CMD_TEST_ROWS(X)                                                                                      \
    X(T_hmi_params, 8201, 0, 200, 0, BUF(p, 8), UNIT(unit))                                                       \
    X(T_heater_params, 8201, 0, 200, 0, BUF(p, 108), UNIT(unit))                                                  \
    X(T_cond_params, 8201, 5, 200, 0, BUF(p, 120))                                                                \
    X(T_status, 8200, 0, 100, 0, BUF(p, 20), I32(v))                                                              \
    X(T_status_wait, 8200, 0, 5000, 0, BUF(p, 20), I32(v))                                                        \
    X(T_short, 8300, 0, 100, 0, NONE, I32(v))                                                                     \
    X(T_long, 8300, 0, 100, 0, NONE, I32(v), I32(w))                                                              \
    X(T_var, 8301, 0, 100, 0, NONE, U16(a), LEN16(n), VAR(d, n, 4, -2))
// Every test row is expanded with MXX_CMD_ROW in the listed order; the order matters, since ties
// go to the first matching row and the descriptor test reads T_var as kShared[7].
const MXX_cmd_def kShared[] = {MXX_CMD_TEST_ROWS(MXX_CMD_ROW)};

// One lookup case: request and reply are data sizes, and a reply of -1 leaves the reply size out
// of the choice, as the cases below show.
struct MatchCase {
    const char *what;
    unsigned id, word;
    int request, reply;
    const char *row; // nullptr: none
};

// Traced cases: 8201 with word 5 picks T_cond_params, whose fixed unit is 5. Word 7 picks the
// first by-unit row, or the heater row when the reply is 108. For 8200 the word is matched against
// the 100 and 5000 time-outs. For 8301 the fixed part is 4 bytes and the variable part adds up to
// 4, so 4 to 8 match and 9 does not.
const MatchCase kMatch[] = {
    {"fixed unit address wins", 8201, 5, 0, -1, "T_cond_params"},
    {"another unit: the first by-unit row", 8201, 7, 0, -1, "T_hmi_params"},
    {"another unit, heater size", 8201, 7, 0, 108, "T_heater_params"},
    {"fixed address with another reply size", 8201, 5, 0, 8, "T_hmi_params"},
    {"no row has that reply size", 8201, 7, 0, 50, nullptr},
    {"time-out 100 in the word", 8200, 100, 4, -1, "T_status"},
    {"time-out 5000 in the word", 8200, 5000, 4, -1, "T_status_wait"},
    {"word of neither: the first", 8200, 1, 4, -1, "T_status"},
    {"request of another size", 8200, 100, 3, -1, nullptr},
    {"4-byte request", 8300, 100, 4, -1, "T_short"},
    {"8-byte request", 8300, 100, 8, -1, "T_long"},
    {"variable part empty", 8301, 100, 4, -1, "T_var"},
    {"variable part at its limit", 8301, 100, 8, -1, "T_var"},
    {"variable part above its limit", 8301, 100, 9, -1, nullptr},
    {"unknown id", 8302, 100, 0, -1, nullptr},
};

class CmdMatch : public ::testing::TestWithParam<MatchCase>
{
};

} // namespace

TEST_P(CmdMatch, FindsTheRowThatFitsTheFrame)
{
    const MatchCase &c = GetParam();
    // MXX_cmd_match returns nullptr when no row fits, which is what a case with no row name
    // expects.
    const MXX_cmd_def *row = MXX_cmd_match(kShared, c.id, c.word, c.request, c.reply);
    if (!c.row) {
        EXPECT_EQ(row, nullptr) << c.what;
    } else {
        ASSERT_NE(row, nullptr) << c.what;
        EXPECT_STREQ(row->name, c.row) << c.what;
    }
}

INSTANTIATE_TEST_SUITE_P(SharedIds, CmdMatch, ::testing::ValuesIn(kMatch));

// T_var's request of 4 is U16 plus LEN16; request_max of 8 is that plus the VAR limit of 4;
// limit_error is -2, the VAR's last argument. Row 0 uses UNIT(unit), hence the caller-unit flag.
TEST(CmdMatch, VariablePartLimitAndErrorAreInTheDescriptor)
{
    const MXX_cmd_def &v = kShared[7];
    EXPECT_EQ(v.request, 4);
    EXPECT_EQ(v.request_max, 8);
    EXPECT_EQ(v.limit_error, -2);
    EXPECT_TRUE(v.flags & MXX_CMD_VAR_REQUEST);
    EXPECT_TRUE(kShared[0].flags & MXX_CMD_CALLER_UNIT);
    // The page number and at most what a frame carries.
    EXPECT_EQ(M17_commands[M17_write_ext_flash_row].request_max, 65534);
}

namespace {

// Expected result of MXX_event_take: the number of bytes taken, or -1 when the frame is refused.
struct TakeCase {
    const char *what;
    MXX_event_def ev;
    int data_size;
    int taken;
};

// Exact takes only a frame of exactly 12 bytes. Prefix takes the first 12 of a 16-byte frame and
// refuses 11. Zero-fill takes what is there up to 248: 100 gives 100, 0 gives 0, 300 gives 248.
const TakeCase kTake[] = {
    {"exact, right size", {"e", 9000, 12, 1, MXX_EV_EXACT}, 12, 12},
    {"exact, one byte more", {"e", 9000, 12, 1, MXX_EV_EXACT}, 13, -1},
    {"exact, one byte less", {"e", 9000, 12, 1, MXX_EV_EXACT}, 11, -1},
    {"prefix, longer frame", {"p", 9000, 12, 1, MXX_EV_PREFIX}, 16, 12},
    {"prefix, right size", {"p", 9000, 12, 1, MXX_EV_PREFIX}, 12, 12},
    {"prefix, shorter frame", {"p", 9000, 12, 1, MXX_EV_PREFIX}, 11, -1},
    {"zero-fill, shorter frame", {"z", 9000, 248, 1, MXX_EV_ZERO_FILL}, 100, 100},
    {"zero-fill, empty frame", {"z", 9000, 248, 1, MXX_EV_ZERO_FILL}, 0, 0},
    {"zero-fill, longer frame", {"z", 9000, 248, 1, MXX_EV_ZERO_FILL}, 300, 248},
};

} // namespace

TEST(EventTake, SizePolicies)
{
    for (const TakeCase &c : kTake)
        EXPECT_EQ(MXX_event_take(c.ev, c.data_size), c.taken) << c.what;
}

TEST(EventTake, ReplyIdsThatAreEventIdsAreToldApartBySize)
{
    // On the modem, 9001 and 9002 are events and the replies to 8001 and 8002.
    EXPECT_NE(MXX_event_match(M41_events, 9001, 6), nullptr);
    // Eight bytes is not the event's size, so this 9001 frame is left to the reply path.
    EXPECT_EQ(MXX_event_match(M41_events, 9001, 8), nullptr);  // firmware version text
    EXPECT_EQ(MXX_event_match(M41_events, 9002, 24), nullptr); // clock record
    // Only the event's size, 2224 bytes, makes 9002 match the modem's event row.
    EXPECT_STREQ(MXX_event_match(M41_events, 9002, 2224)->name, "M41_event_frame");
}
