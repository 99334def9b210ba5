// The motor drive M55: its compiled table against the list written by hand,
// every command against the emulator, the direct control request's bytes,
// the status read in its two forms and the status events.
#include "protocols/controllers/m55_comm.h"
#include "protocols/controllers/m55_protocol.h"
#include "tests/protocols/ctrl_link.h"
#include "tests/protocols/m55_golden.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <gtest/gtest.h>


using ctrl_test::Args;
using ctrl_test::DeviceLink;
using ctrl_test::Link;
using velox_test::hexOf;

UNIT_GOLDEN_TABLE_TEST(M55, M55_commands, m55_test::kM55)

namespace {

// Adapts M55_probe to the probe signature that Link takes; the second argument is ignored.
int m55Probe(int id, int) { return M55_probe(id); }

// Each entry of the .def file expands through CTRL_COMMAND into a ctrl_test::Command, one per
// compiled M55 command.
#define MXX_CMD CTRL_COMMAND
const ctrl_test::Command kCommands[] = {
#include "protocols/controllers/m55_cmds.def"
};

std::string hexOfRecord(const void *p, size_t n) { return hexOf(p, n); }

} // namespace

TEST(M55Emulator, EveryCommandCarriesItsTimeOutAndIsAnswered)
{
    // The lambda gives the word expected for each command, for example 100 for get_status and 2000
    // for write_params.
    Link link("m55", m55Probe, M55_test_probe, 22);
    ASSERT_TRUE(link.ok);
    // Unit address 0: the word carries the time-out.
    ctrl_test::expectEveryCommand(link, kCommands, m55_test::kM55,
                                  [](const unit_test::UnitRow &g) { return unsigned(g.timeout_ms); });
}

TEST(M55Requests, DirectControlForms)
{
    // The 28-byte request as hex. It holds a 16-bit 1 for the two-value form and 0 for the
    // three-value form, then floats at bytes 4, 8 and 12 or at 16 and 20 (2.5 is 00002040, 1.5 is
    // 0000c03f). The int goes as 16 bits at 24, so 0x12345 is kept as 0x2345 (4523). Every other
    // byte is zero.
    struct Case {
        const char *what;
        std::function<void(M55_direct_ctrl_req_t *)> build;
        const char *bytes;
    } cases[] = {
        {"two values: second at 16, first at 20", [](M55_direct_ctrl_req_t *r) { M55_direct_ctrl_two(r, 7, 1.5f, 2.5f); },
         "0100" "0000" "00000000" "00000000" "00000000" "00002040" "0000c03f" "0700" "0000"},
        {"three values at 4, 8, 12; the int cut to 16 bits",
         [](M55_direct_ctrl_req_t *r) { M55_direct_ctrl_three(r, 0x12345, 1.0f, -2.0f, 0.5f); },
         "0000" "0000" "0000803f" "000000c0" "0000003f" "00000000" "00000000" "4523" "0000"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        M55_direct_ctrl_req_t r;
        std::memset(static_cast<void *>(&r), 0xee, sizeof r); // padding must be cleared
        c.build(&r);
        EXPECT_EQ(hexOfRecord(&r, sizeof r), c.bytes);
    }
}

TEST(M55Protocol, StatusReadWaitsOnlyWithoutAValue)
{
    DeviceLink<M55Protocol> link("m55");
    ASSERT_TRUE(link.ok);
    M55Protocol &p = *link.protocol;
    M55_status_t st;

    // Value 0: read and waited for; the drive's record arrives.
    link.setMark();
    // Value 0 sends an empty request under get_status's 100 ms time-out and fills st from the
    // reply.
    ASSERT_TRUE(p.getStatus(st, 0));
    EXPECT_EQ(link.received(8200), std::vector<std::string>{""});
    EXPECT_EQ(link.words(8200), std::vector<unsigned>{100});
    EXPECT_NE(hexOfRecord(&st, sizeof st), std::string(496, '0'));

    // Another value: sent with it and its own time-out, not waited for.
    link.setMark();
    std::memset(static_cast<void *>(&st), 0x5a, sizeof st);
    // A non-zero value is sent as a little-endian word (500 is f4010000) under get_status_wait's
    // 1000 ms time-out. No reply is taken, yet the record is cleared to its 248 zero bytes, 496
    // hex digits.
    EXPECT_TRUE(p.getStatus(st, 500));
    EXPECT_EQ(hexOfRecord(&st, sizeof st), std::string(496, '0'));
    EXPECT_EQ(link.received(8200), std::vector<std::string>{"f4010000"});
    EXPECT_EQ(link.words(8200), std::vector<unsigned>{1000});
}

TEST(M55Protocol, SilentDriveFailsTheReadAndLeavesTheRecordCleared)
{
    // The emulator stays silent on 8200, so the read times out; st, filled with 0x5a, still comes
    // back as zeros.
    DeviceLink<M55Protocol> link("m55", {"--stopped", "--fault", "silent:8200"});
    ASSERT_TRUE(link.ok);
    M55_status_t st;
    std::memset(static_cast<void *>(&st), 0x5a, sizeof st);
    EXPECT_FALSE(link.protocol->getStatus(st, 0));
    EXPECT_EQ(hexOfRecord(&st, sizeof st), std::string(496, '0'));
}

TEST(M55Protocol, DirectControlCopiesTheReplyOnlyOnSuccess)
{
    // The emulator refuses the first 8311 once. The failure leaves rsp as it was, checked at its
    // first and 56th byte.
    DeviceLink<M55Protocol> link("m55", {"--stopped", "--fault", "error:8311:1"});
    ASSERT_TRUE(link.ok);
    M55Protocol &p = *link.protocol;
    M55_direct_ctrl_rsp_t rsp;
    std::memset(static_cast<void *>(&rsp), 0x5a, sizeof rsp);
    EXPECT_FALSE(p.directCtrl(7, 1.5f, 2.5f, &rsp)); // refused once
    EXPECT_EQ(rsp.bytes[0], 0x5a);
    EXPECT_EQ(rsp.bytes[55], 0x5a);

    link.setMark();
    ASSERT_TRUE(p.directCtrl(7, 1.5f, 2.5f, &rsp));
    // The same bytes as the two-value case of DirectControlForms: 1, twelve zero bytes, 2.5 and
    // 1.5, then 7.
    const std::string sent = "01000000" "000000000000000000000000" "000020400000c03f" "07000000";
    EXPECT_EQ(link.received(8311), std::vector<std::string>{sent});
    EXPECT_EQ(hexOfRecord(rsp.bytes, 28), sent); // this emulator echoes the request
    // A null reply pointer still gives true.
    EXPECT_TRUE(p.directCtrl(1, 1.0f, 2.0f, 3.0f, nullptr));
}

TEST(M55Protocol, CaptureDownload)
{
    DeviceLink<M55Protocol> link("m55");
    ASSERT_TRUE(link.ok);
    M55Protocol &p = *link.protocol;
    // Without a buffer: only sent.
    link.setMark();
    // Offset 16 and length 100 go as two little-endian words, 10000000 and 64000000.
    EXPECT_TRUE(p.downloadCapture(16, 100, nullptr, nullptr));
    EXPECT_EQ(link.received(8323), std::vector<std::string>{"1000000064000000"});
    // With one: the bytes received and their count.
    unsigned char buf[300] = {};
    int got = -1;
    // The emulator's byte at position n is n*7+1 cut to 8 bits, counted from the offset. So buf[0]
    // is 2*7+1 = 15, buf[199] is 201*7+1 = 1408, kept as 128, and buf[200] stays 0 because exactly
    // 200 bytes are copied.
    ASSERT_TRUE(p.downloadCapture(2, 200, buf, &got));
    EXPECT_EQ(got, 200);
    EXPECT_EQ(buf[0], uint8_t(2 * 7 + 1));
    EXPECT_EQ(buf[199], uint8_t(201 * 7 + 1));
    EXPECT_EQ(buf[200], 0);
}

TEST(M55Protocol, ParametersWrittenAreReadBack)
{
    DeviceLink<M55Protocol> link("m55");
    ASSERT_TRUE(link.ok);
    M55Protocol &p = *link.protocol;
    M55_params_t set, got;
    for (size_t i = 0; i < sizeof set; ++i)
        set.bytes[i] = uint8_t(255 - i);
    ASSERT_TRUE(p.setParams(set));
    ASSERT_TRUE(p.getParams(got));
    EXPECT_EQ(std::memcmp(&set, &got, sizeof set), 0);
    EXPECT_TRUE(p.writeParams());
    EXPECT_TRUE(p.setExtCtrlMode(2));
    EXPECT_TRUE(p.setVelRegMode(1));
    EXPECT_TRUE(p.setVelocity(12.5f));
    EXPECT_TRUE(p.setPress(3.0f));
    EXPECT_TRUE(p.startMotor());
    EXPECT_TRUE(p.stopMotor());
    EXPECT_TRUE(p.resetFault());
    EXPECT_TRUE(p.startCapture(4));
    EXPECT_TRUE(p.stopCapture());
    link.setMark();
    EXPECT_TRUE(p.setVelocity(-1.0f));
    // -1.0f goes as its IEEE float bits, little-endian.
    EXPECT_EQ(link.received(8304), std::vector<std::string>{"000080bf"});

    // After unbind every call fails, reads included.
    p.unbind();
    EXPECT_FALSE(p.isBound());
    EXPECT_FALSE(p.startMotor());
    EXPECT_FALSE(p.getParams(got));
    M55_status_t st;
    EXPECT_FALSE(p.getStatus(st, 3));
}

TEST(M55Protocol, StatusEventsReachStatusChanged)
{
    DeviceLink<M55Protocol> link("m55", {"--cadence-ms", "20"});
    ASSERT_TRUE(link.ok);
    QSignalSpy spy(link.protocol.get(), &M55Protocol::statusChanged);
    // Waits for two statusChanged signals from the 20 ms cadence; consecutive counters show that
    // no event was lost between them.
    ASSERT_TRUE(velox_test::waitFor([&] { return spy.count() >= 2; }));
    const auto first = spy.at(0).at(0).value<std::shared_ptr<M55_status_t>>();
    const auto second = spy.at(1).at(0).value<std::shared_ptr<M55_status_t>>();
    ASSERT_TRUE(first && second);
    // The emulator counts its status events in the first word.
    EXPECT_EQ(mxx_le::get_u32(second->bytes), mxx_le::get_u32(first->bytes) + 1);
}

TEST(M55Protocol, ShortStatusFrameGivesAWholeRecordAndOtherPayloadsAreRefused)
{
    M55Protocol p;
    QSignalSpy spy(&p, &M55Protocol::statusChanged);
    // 4 data bytes where the record has 248: the rest of the record is zero.
    int type = 0;
    // Decoding id 9001 with 4 data bytes reports device type 22 and still yields a full 248-byte
    // record, with the 244 bytes after the data set to zero.
    QVariant payload = ctrl_test::decode(detail::M55EventStatus, 9001, {0x11, 0x22, 0x33, 0x44}, &type);
    EXPECT_EQ(type, 22);
    ASSERT_TRUE(p.receiveData(payload));
    ASSERT_EQ(spy.count(), 1);
    const auto st = spy.at(0).at(0).value<std::shared_ptr<M55_status_t>>();
    ASSERT_TRUE(st);
    EXPECT_EQ(hexOfRecord(st->bytes, sizeof st->bytes), "11223344" + std::string(488, '0'));

    QVariant other = QVariant::fromValue(QString("status"));
    // A payload that is not an M55 status record is refused and emits nothing.
    EXPECT_FALSE(p.receiveData(other));
    EXPECT_EQ(spy.count(), 1);
}

TEST(M55Protocol, PayloadTypeIsKnownUnderItsSignalName)
{
    const M55Protocol p;
    // The status payload type is also registered under its std::tr1 name, which maps to the same
    // metatype id.
    EXPECT_EQ(QMetaType::type("std::tr1::shared_ptr<M55_status_t>"), qMetaTypeId<std::shared_ptr<M55_status_t>>());
}
