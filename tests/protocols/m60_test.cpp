// The DSP and stepper controller M60: its compiled table against the list
// written by hand, every command against the emulator, the ids both board
// kinds serve reaching the board at the unit, the request bytes of names,
// files, moves and counters, and the four events.
#include "protocols/controllers/m60_comm.h"
#include "protocols/controllers/m60_protocol.h"
#include "tests/protocols/ctrl_link.h"
#include "tests/protocols/m60_golden.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

using ctrl_test::Args;
using ctrl_test::DeviceLink;
using ctrl_test::Link;
using unit_test::kCaller;
using velox_test::hexOf;

// The golden-table check compares the command table compiled from the M60 sources with
// m60_test::kM60, the list written by hand that the emulator test below also walks row by row.
UNIT_GOLDEN_TABLE_TEST(M60, M60_commands, m60_test::kM60)

namespace {

// Adapts M60_probe to the two-argument probe shape that Link takes; the second argument is
// ignored.
int m60Probe(int id, int) { return M60_probe(id); }

// Both macro names expand to CTRL_COMMAND, so every row of m60_cmds.def, with arguments or
// without, becomes one ctrl_test::Command entry of kCommands.
#define MXX_CMD CTRL_COMMAND
#define MXX_CMD_ARGS CTRL_COMMAND
const ctrl_test::Command kCommands[] = {
#include "protocols/controllers/m60_cmds.def"
};

// Opens the emulator as model "m60" with the regular probe and the test probe; 26 is the device
// type the link expects, the same value the protocol and probe tests check. When no arguments are
// given, the emulator is started with "--stopped".
struct M60Link : Link {
    M60Link(std::vector<std::string> args = {"--stopped"}) : Link("m60", m60Probe, M60_test_probe, 26, args) {}
};

// n copies of c; n is cast to size_t, so it must not be negative.
std::string text(int n, char c) { return std::string(size_t(n), c); }
// Hex spelling of raw bytes, in the same form link.request returns, so a request can be compared
// with a text built by text().
std::string hexText(const std::string &s) { return hexOf(s.data(), s.size()); }

} // namespace

TEST(M60Emulator, EveryCommandGoesToItsBoardAndIsAnswered)
{
    M60Link link;
    ASSERT_TRUE(link.ok);
    // Once the link is up the connection makes 8 tries per command; the later tests lower this to
    // 1 so that a single refusal shows in the return code.
    EXPECT_EQ(MXX_get_cmd_num_try(link.id), 8);
    // The first lambda gives the unit word each row's request must carry: rows whose unit is
    // kCaller expect Args::kInt, the value the test arguments pass for it, and every other row its
    // fixed unit. The second lambda drops 8401..8403, whose unit is chosen by the caller.
    ctrl_test::expectEveryCommand(
        link, kCommands, m60_test::kM60,
        [](const unit_test::UnitRow &g) { return unsigned(g.unit == kCaller ? Args::kInt : g.unit); },
        // Unit 7 holds no DSP or stepper board: the shared ids have a test of their own.
        [](const unit_test::UnitRow &g) { return g.id < 8401 || g.id > 8403; });
}

TEST(M60Emulator, SharedIdsReachTheBoardAtTheUnit)
{
    M60Link link;
    ASSERT_TRUE(link.ok);
    // With one try, a refused call or a reply of the wrong size fails at once instead of being
    // retried, so each case expected to fail shows a non-zero return.
    MXX_set_cmd_num_try(link.id, 1); // a refusal or a reply of the wrong size once
    M60_status_dsp dsp;
    M60_status_stepper stepper;
    M60_params_dsp pdsp;
    M60_params_stepper pstep;
    // Each case gives the id expected on the wire, the unit word its request must carry, the call,
    // and whether it should succeed; the failing cases still send their request.
    struct Case {
        const char *what;
        unsigned id, unit;
        std::function<int(int)> call;
        bool ok;
    } cases[] = {
        {"DSP status at DSP board 4", 8401, 4, [&](int h) { return M60_get_status_dsp(h, 4, &dsp, 1); }, true},
        {"stepper status at stepper board 5", 8401, 5, [&](int h) { return M60_get_status_stepper(h, 5, &stepper, 1); },
         true},
        {"stepper status asked of DSP board 4", 8401, 4,
         [&](int h) { return M60_get_status_stepper(h, 4, &stepper, 1); }, false},
        {"DSP status asked of stepper board 6", 8401, 6, [&](int h) { return M60_get_status_dsp(h, 6, &dsp, 1); },
         false},
        {"DSP parameters at 3", 8402, 3, [&](int h) { return M60_get_params_dsp(h, 3, &pdsp, 1); }, true},
        {"stepper parameters at 6", 8402, 6, [&](int h) { return M60_get_params_stepper(h, 6, &pstep, 1); }, true},
        {"DSP parameters written to 3", 8403, 3, [&](int h) { return M60_set_params_dsp(h, 3, &pdsp, 1); }, true},
        {"stepper parameters written to 5", 8403, 5, [&](int h) { return M60_set_params_stepper(h, 5, &pstep, 1); },
         true},
        {"stepper parameters written to DSP board 3", 8403, 3,
         [&](int h) { return M60_set_params_stepper(h, 3, &pstep, 1); }, false},
        {"no board at unit 9", 8401, 9, [&](int h) { return M60_get_status_dsp(h, 9, &dsp, 1); }, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Sets the mark so that received() and words() below see only the request of this case.
        link.setMark();
        EXPECT_EQ(c.call(link.id) == 0, c.ok);
        // Even a refused call must have sent its request, and that request's first word must be
        // the unit asked for; this is how the case proves the call went to that board and to no
        // other.
        ASSERT_FALSE(link.received(c.id).empty());
        EXPECT_EQ(link.words(c.id).front(), c.unit);
    }
    // The records come from the board that answered.
    ASSERT_EQ(M60_get_status_dsp(link.id, 3, &dsp, 1), 0);
    // The emulator answers with the unit in the first u16 of each record, so 3 here and 6 below
    // show that the record came from the board that was asked.
    EXPECT_EQ(mxx_le::get_u16(dsp.bytes), 3);
    ASSERT_EQ(M60_get_status_stepper(link.id, 6, &stepper, 1), 0);
    EXPECT_EQ(mxx_le::get_u16(stepper.bytes), 6);
}

TEST(M60Protocol, RequestBytes)
{
    // Drives M60Protocol through a device instead of the C calls; the device type must be the same
    // 26 that M60Link uses.
    DeviceLink<M60Protocol> link("m60");
    ASSERT_TRUE(link.ok);
    ASSERT_EQ(link.device->type(), 26);
    M60Protocol &p = *link.protocol;
    // 70 bytes exceeds both name limits, so the cut to 63 bytes by createDir and to 62 bytes by
    // openFile both show in the requests.
    const std::string name70 = text(70, 'n');
    // 1.0f, 2.0f and 3.0f are expected as the little-endian IEEE words 0000803f, 00000040 and
    // 00004040; getHvDsp reads them back from unit 4 below.
    float hv[3] = {1.0f, 2.0f, 3.0f};
    const unsigned char page_data[3] = {0xaa, 0xbb, 0xcc};
    // Each case holds the id, the call, the unit word and the expected request payload in hex. For
    // example, setStabCounter(3, 10, 7) must send 10 and then 7 * 20 = 140, spelled "0a000000" and
    // "8c000000", with unit word 3.
    struct Case {
        const char *what;
        unsigned id;
        std::function<bool()> call;
        unsigned unit;
        std::string bytes;
    } cases[] = {
        // No two neighbours share an id: a copy sent again after a time-out
        // cannot reach the next case's lines.
        {"stabilisation counter: the second times 20", 8416, [&] { return p.setStabCounter(3, 10, 7); }, 3,
         "0a0000008c000000"},
        {"a name of 70 bytes: its first 63, no zero", 8501, [&] { return p.createDir(1, QString::fromStdString(name70)); },
         1, hexText(text(63, 'n'))},
        {"event mask to the mainboard", 8412, [&] { return p.setEvents(5); }, 2, "05000000"},
        {"a name of 10 bytes: 11 with its zero", 8501, [&] { return p.createDir(1, "0123456789"); }, 1,
         hexText("0123456789") + "00"},
        {"open: mode byte, name, zero", 8503, [&] { return p.openFile(3, "a.txt", 0x102); }, 3, "02612e74787400"},
        {"names are UTF-8", 8508, [&] { return p.removeFile(4, QString::fromUtf8("\xc3\xa9t\xc3\xa9")); }, 4,
         "c3a974c3a900"},
        {"open: a long name cut to 62 bytes", 8503, [&] { return p.openFile(3, QString::fromStdString(name70), 1); }, 3,
         "01" + hexText(text(62, 'n')) + "00"},
        {"high voltage: three f32", 8405, [&] { return p.setHvDsp(4, hv); }, 4, "0000803f0000004000004040"},
        {"firmware flash: the bool as 1", 8103, [&] { return p.flashFW(3, true, 9); }, 3, "0100000009000000"},
        {"flash page and its data", 8102, [&] { return p.writeExtFlash(3, 0x0102, page_data, 3, nullptr); }, 3,
         "0201aabbcc"},
        {"seek", 8507, [&] { return p.seekFile(5, -2); }, 5, "feffffff"},
    };
    // More worked payloads: openFile with mode 0x102 sends only its low byte 02 before the name;
    // seekFile(-2) sends the two's complement feffffff; writeExtFlash with page 0x0102 sends the
    // u16 as "0201" followed by the three data bytes and no length.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        link.setMark();
        // Every call in the table must report success before its bytes are checked.
        EXPECT_TRUE(c.call());
        EXPECT_EQ(link.request(c.id), c.bytes);
        // The request word must be the unit each case names, for example 2 for the event mask sent
        // to the mainboard.
        EXPECT_EQ(link.requestWord(c.id), c.unit);
    }

    // The move sends the low half of the value and takes the reply whole.
    unsigned long long value = (1ull << 32) | 2u;
    // value is 0x1_00000002, so only its low half 2 is sent after 1.5f, -1.0f and the 9; the reply
    // then overwrites all 64 bits, giving 9 in the high half and 2 in the low half.
    link.setMark();
    ASSERT_TRUE(p.stepperMoveTo(5, 1.5f, -1.0f, 9, &value));
    EXPECT_EQ(link.request(8418), "0000c03f000080bf0900000002000000");
    EXPECT_EQ(value, (9ull << 32) | 2u); // this emulator answers third and the low half

    // What is set is read back from the same board.
    float got[3] = {};
    // Reads from unit 4 the three floats that setHvDsp wrote there in the table above; only the
    // first and last are checked.
    ASSERT_TRUE(p.getHvDsp(4, got));
    EXPECT_EQ(got[0], 1.0f);
    EXPECT_EQ(got[2], 3.0f);
    int info = 0;
    // "abc" plus its closing zero makes a 4-byte name request, and the emulator answers with that
    // size.
    ASSERT_TRUE(p.fileInfo(3, "abc", &info));
    EXPECT_EQ(info, 4); // the emulator answers the name's request size
}

TEST(M60Protocol, ReadFileCopiesNoMoreThanAskedAnnouncedOrArrived)
{
    // Besides "--stopped", unit 9 is made to give no answer in the cases below, and the fault
    // argument makes the eraseExtFlash call at the end fail.
    DeviceLink<M60Protocol> link("m60", {"--stopped", "--silent-unit", "9:0:100", "--fault", "error:8100"});
    ASSERT_TRUE(link.ok);
    // One try, so the silent unit fails after a single request, as the check on 8505 in the loop
    // expects.
    MXX_set_cmd_num_try(link.device->connId(), 1);
    M60Protocol &p = *link.protocol;
    // extra is the count the emulator announces and len is what readFile may copy. got must report
    // the announced count while copied is capped by len and by the reply: announcing 100 with 10
    // asked gives got 100 and copied 10, while announcing 5000 of 6000 gives got 5000 but only the
    // 4092 data bytes the reply holds.
    struct Case {
        const char *what;
        int unit, extra, len; // this emulator announces extra bytes (len when 0)
        bool ok;
        int got, copied;
    } cases[] = {
        {"announces 5000 of 6000: only what the reply holds", 3, 5000, 6000, true, 5000, 4092},
        {"announces 100, 10 asked", 3, 100, 10, true, 100, 10},
        {"announces 20, 50 asked", 3, 20, 50, true, 20, 20},
        {"no answer", 9, 0, 50, false, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The 0xee fill marks every byte that readFile did not write.
        std::vector<unsigned char> buf(6000, 0xee);
        int got = -1;
        link.setMark();
        EXPECT_EQ(p.readFile(c.unit, buf.data(), c.extra, c.len, &got), c.ok);
        EXPECT_EQ(got, c.got);
        // This emulator's data bytes are i * 3 + 1, from offset 4 of the reply.
        size_t copied = 0;
        // Counts the leading bytes that follow the emulator pattern i * 3 + 1, which is how much
        // readFile actually copied.
        while (copied < buf.size() && buf[copied] == uint8_t(copied * 3 + 1))
            ++copied;
        EXPECT_EQ(copied, size_t(c.copied));
        // The byte right after the copy must still hold the fill, so nothing beyond the copied
        // count was written.
        EXPECT_EQ(buf[copied], 0xee);
        // Exactly one 8505 request is sent per call, including the call to silent unit 9, because
        // only one try is allowed.
        EXPECT_EQ(link.received(8505).size(), 1u);
    }

    // Starts at 77 so that the reset to 0 on a refused call can be seen.
    int answer = 77;
    link.setMark();
    EXPECT_FALSE(p.eraseExtFlash(3, answer)); // refused
    EXPECT_EQ(answer, 0);
    // Silent unit 9 yields an empty serial rather than a failure code.
    EXPECT_EQ(p.getSerial(9), "");
    EXPECT_EQ(p.getSerial(3), "O0000001");
    // Restart is only sent.
    EXPECT_TRUE(p.restart(9));

    // Writes above 4096 data bytes are not sent.
    std::vector<unsigned char> data(4097, 1);
    int written = 0;
    // 4096 data bytes is the largest write that is sent; written reports all of them.
    EXPECT_TRUE(p.writeFile(3, data.data(), 0, 4096, &written));
    EXPECT_EQ(written, 4096);
    link.setMark();
    // 4097 bytes is refused before any frame goes out: after the mark, no 8506 request is seen.
    EXPECT_FALSE(p.writeFile(3, data.data(), 0, 4097, &written));
    EXPECT_TRUE(link.received(8506).empty());
}

TEST(M60Protocol, EventsReachTheirSignals)
{
    // No "--stopped" here, and a 20 ms cadence, so the emulator keeps sending events to the bound
    // protocol.
    DeviceLink<M60Protocol> link("m60", {"--cadence-ms", "20"});
    ASSERT_TRUE(link.ok);
    M60Protocol &p = *link.protocol;
    QSignalSpy dsp(&p, &M60Protocol::statusDspData), mb(&p, &M60Protocol::statusMbData),
        spectra(&p, &M60Protocol::spectraData), steppers(&p, &M60Protocol::statusSteppersData);
    // Waits until each of the four signals has fired at least twice.
    ASSERT_TRUE(velox_test::waitFor(
        [&] { return dsp.count() > 1 && mb.count() > 1 && spectra.count() > 1 && steppers.count() > 1; }));
    // Each event arrives as a shared_ptr inside the first signal argument; the spectrum record is
    // 9116 bytes.
    const auto s = spectra.at(0).at(0).value<std::shared_ptr<M60_spect_event>>();
    ASSERT_TRUE(s);
    EXPECT_EQ(sizeof s->bytes, 9116u);
    EXPECT_TRUE(dsp.at(0).at(0).value<std::shared_ptr<M60_status_dsp>>());
    EXPECT_TRUE(mb.at(0).at(0).value<std::shared_ptr<M60_status_mb>>());
    EXPECT_TRUE(steppers.at(0).at(0).value<std::shared_ptr<M60_status_steppers>>());

    // An int is none of the payload types, so receiveData refuses it.
    QVariant other(5);
    EXPECT_FALSE(p.receiveData(other));
    // After unbind the protocol reports that it is not bound, and getStatusMB returns false.
    p.unbind();
    EXPECT_FALSE(p.isBound());
    M60_status_mb st;
    EXPECT_FALSE(p.getStatusMB(st));
}

TEST(M60Identification, ProbeTestSetsEightTriesWhateverTheFrame)
{
    M60Link link;
    ASSERT_TRUE(link.ok);
    // Tries are lowered to 1 first, so the 8 checked at the end can only have been set by
    // M60_test_probe.
    MXX_set_cmd_num_try(link.id, 1);
    auto frame = std::make_unique<MXX_frame>();
    const unsigned char data[1] = {'O'};
    // Builds a frame with id 9001, zeros in the two header fields and one data byte; a positive
    // return is the built size.
    ASSERT_GT(MXX_frame_build(frame->raw, int(sizeof frame->raw), 9001, 0, 0, data, 1), 0);
    int type = 0;
    // Whatever the frame holds, the test probe returns 0, reports type 26 and sets the tries back
    // to 8.
    EXPECT_EQ(M60_test_probe(link.id, frame.get(), &type, 0), 0);
    EXPECT_EQ(type, 26);
    EXPECT_EQ(MXX_get_cmd_num_try(link.id), 8);
}

TEST(M60Protocol, PayloadTypesAreKnownUnderTheirSignalNames)
{
    // The lookups run only after an M60Protocol has been built.
    const M60Protocol p;
    const std::pair<const char *, int> names[] = {
        {"std::tr1::shared_ptr<M60_status_dsp>", qMetaTypeId<std::shared_ptr<M60_status_dsp>>()},
        {"std::tr1::shared_ptr<M60_status_mb>", qMetaTypeId<std::shared_ptr<M60_status_mb>>()},
        {"std::tr1::shared_ptr<M60_spect_event>", qMetaTypeId<std::shared_ptr<M60_spect_event>>()},
        {"std::tr1::shared_ptr<M60_status_steppers>", qMetaTypeId<std::shared_ptr<M60_status_steppers>>()},
    };
    // Each std::tr1 spelling must resolve to the same id that qMetaTypeId gives for the
    // std::shared_ptr type, so queued signal arguments looked up by name find the right type.
    for (const auto &[name, id] : names)
        EXPECT_EQ(QMetaType::type(name), id) << name;
}
