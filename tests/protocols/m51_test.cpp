// The air-conditioning controller M51: its compiled table against the list
// written by hand, every command against the emulator at a unit address,
// the three override records that share one id, and the protocol class.
#include "protocols/controllers/m51_comm.h"
#include "protocols/controllers/m51_protocol.h"
#include "tests/protocols/ctrl_link.h"
#include "tests/protocols/m51_golden.h"

#include <gtest/gtest.h>


using ctrl_test::Args;
using ctrl_test::DeviceLink;
using ctrl_test::Link;
using velox_test::hexOf;

UNIT_GOLDEN_TABLE_TEST(M51, M51_commands, m51_test::kM51)

namespace {

int m51Probe(int id, int) { return M51_probe(id); }

#define MXX_CMD CTRL_COMMAND
const ctrl_test::Command kCommands[] = {
#include "protocols/controllers/m51_cmds.def"
};

} // namespace

TEST(M51Emulator, EveryCommandGoesToTheCallersUnitAndIsAnswered)
{
    Link link("m51", m51Probe, M51_test_probe, 24);
    ASSERT_TRUE(link.ok);
    EXPECT_EQ(MXX_get_cmd_num_try(link.id), 1);
    ctrl_test::expectEveryCommand(link, kCommands, m51_test::kM51,
                                  [](const unit_test::UnitRow &) { return unsigned(Args::kInt); });
}

TEST(M51Emulator, OverrideRecordsShareAnIdAndAreToldApartBySize)
{
    Link link("m51", m51Probe, M51_test_probe, 24);
    ASSERT_TRUE(link.ok);
    M51_ctrl_mode_override_t ctrl{};
    M51_hmi_ac_override_t ac{};
    M51_hmi_fvz_override_t fvz{};
    EXPECT_EQ(M51_ctrl_set_override_mode(link.id, 0x301, &ctrl, 1), 0);
    EXPECT_EQ(M51_hmi_ac_set_override_mode(link.id, 0x302, &ac, 1), 0);
    EXPECT_EQ(M51_hmi_fvz_set_override_mode(link.id, 0x303, &fvz, 1), 0);
    // No record of 12 bytes travels under 8413: the controller refuses it.
    const unsigned char twelve[12] = {};
    EXPECT_EQ(MXX_send_cmd(link.id, 8413, 0x301, twelve, 12, nullptr, 0, nullptr, nullptr, nullptr, 200, 1), 1);
    const auto rx = link.received(8413, 4);
    ASSERT_EQ(rx.size(), 4u);
    EXPECT_EQ(rx[0].size(), 176u);
    EXPECT_EQ(rx[1].size(), 16u);
    EXPECT_EQ(rx[2].size(), 40u);
    EXPECT_EQ(link.words(8413), (std::vector<unsigned>{0x301, 0x302, 0x303, 0x301}));
}

TEST(M51Emulator, BlockReadsTakeExactlyTheLengthAsked)
{
    Link link("m51", m51Probe, M51_test_probe, 24);
    ASSERT_TRUE(link.ok);
    unsigned char buf[64] = {};
    link.setMark();
    ASSERT_EQ(M51_get_framebuffer_data(link.id, 0x10, 3, 40, buf, 1), 0);
    EXPECT_EQ(link.received(8311), std::vector<std::string>{"0300000028000000"});
    EXPECT_EQ(buf[0], uint8_t(3 * 7 + 1));
    EXPECT_EQ(buf[39], uint8_t(42 * 7 + 1));
    EXPECT_EQ(buf[40], 0);
    ASSERT_EQ(M51_dump_mem(link.id, 0x10, 0x2000, 16, buf, 1), 0);
    EXPECT_EQ(link.received(8025), std::vector<std::string>{"0020000010000000"});
    // A reply shorter than asked is not the block.
    link.setMark();
    EXPECT_EQ(M51_dump_mem(link.id, 0x10, 0, 5000, buf, 1), 255); // the emulator sends at most 4096
}

TEST(M51Protocol, TextsStatusAndParametersAtAUnit)
{
    DeviceLink<M51Protocol> link("m51", {"--stopped", "--silent-unit", "9:0:1000"});
    ASSERT_TRUE(link.ok);
    ASSERT_EQ(link.device->type(), 24);
    M51Protocol &p = *link.protocol;
    EXPECT_EQ(p.getSerial(0x21), "K0000001");
    EXPECT_EQ(p.getFwVersion(0x21), "V2.01.07");

    M51_ctrl_status_cond_t cond;
    ASSERT_TRUE(p.getStatusCond(0x21, cond));
    EXPECT_EQ(mxx_le::get_u16(cond.bytes), 0x21); // the unit that answered

    // What is set at a unit is read back there, not at another.
    M51_hmi_fvz_params_t set, got;
    for (size_t i = 0; i < sizeof set; ++i)
        set.bytes[i] = uint8_t(200 - i);
    ASSERT_TRUE(p.setParamsHMI_FVZ(0x22, set));
    ASSERT_TRUE(p.getParamsHMI_FVZ(0x22, got));
    EXPECT_EQ(std::memcmp(&set, &got, sizeof set), 0);
    ASSERT_TRUE(p.getParamsHMI_FVZ(0x23, got));
    EXPECT_NE(std::memcmp(&set, &got, sizeof set), 0);

    // Unit 9 does not answer: empty texts, records left cleared.
    EXPECT_EQ(p.getSerial(9), "");
    EXPECT_EQ(p.getFwVersion(9), "");
    M51_hmi_ac_status_t ac;
    std::memset(&ac, 0x5a, sizeof ac);
    EXPECT_FALSE(p.getStatusHMI_AC2(9, ac));
    EXPECT_EQ(hexOf(&ac, sizeof ac), std::string(360, '0'));

    // A restart is only sent: true at once, though nothing answers it.
    link.setMark();
    EXPECT_TRUE(p.restart(0x21));
    EXPECT_EQ(link.received(8021), std::vector<std::string>{""});
    EXPECT_EQ(link.words(8021), std::vector<unsigned>{0x21});

    p.unbind();
    EXPECT_FALSE(p.isBound());
    EXPECT_FALSE(p.getStatusCond(0x21, cond));
    EXPECT_EQ(p.getSerial(0x21), "");
    EXPECT_FALSE(p.restart(0x21));
}
