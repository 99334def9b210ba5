// The M30 command set against the emulator's M30 personality over TCP: every
// command sends its request with its time-out in the word and takes its
// answer; the transmit-buffer transfer end to end.
#include "comm/comm.h"
#include "mxx/m17_comm.h"
#include "mxx/mxx_comm.h"
#include "protocols/handheld/handheld_tx.h"
#include "protocols/handheld/m30_comm.h"
#include "tests/emulator/emulator_process.h"
#include "tests/protocols/command_args.h"
#include "tests/protocols/m30_golden.h"
#include "tests/protocols/model_link.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

using handheld_test::Args;
using handheld_test::Command;
using handheld_test::counting;
using velox_test::hexOf;

namespace {

// An identified connection to the emulator playing an M30.
struct M30Link : handheld_test::Link {
    // Passes the model name, a probe of M30_probe, the test probe, the protocol type 12, the
    // emulator's arguments and whether the emulator runs measuring. The events test below needs
    // measuring set to true.
    explicit M30Link(std::vector<std::string> args, bool measuring = false)
        : ModelLink("m30", handheld_test::probeOf<M30_probe>, M30_test_probe, 12, std::move(args), measuring)
    {
    }
};

// MXX_CMD is defined so that each entry of m30_cmds.def expands through HANDHELD_TEST_COMMAND into
// one Command of kCommands.
#define MXX_CMD HANDHELD_TEST_COMMAND
const Command kCommands[] = {
#include "protocols/handheld/m30_cmds.def"
};

// Searches the golden table linearly by command name. It returns null for an unknown name, and the
// caller turns that into a failed assertion.
const mxx_test::GoldenRow *golden(const char *name)
{
    for (const mxx_test::GoldenRow &g : m30_test::kM30)
        if (std::strcmp(g.name, name) == 0)
            return &g;
    return nullptr;
}

} // namespace

TEST(M30Emulator, EveryCommandIsAnsweredByTheM30)
{
    M30Link link({});
    ASSERT_TRUE(link.ok);
    // The .def file must hold exactly 99 entries, and each of them must be found in the golden
    // table below.
    ASSERT_EQ(std::size(kCommands), 99u);
    for (const Command &c : kCommands) {
        SCOPED_TRACE(c.name);
        const mxx_test::GoldenRow *g = golden(c.name);
        ASSERT_NE(g, nullptr);
        // setMark starts a fresh window, so received and words see only the frames this command
        // sends.
        link.setMark();
        Args args;
        const int rc = c.call(link.id, args);
        const auto rx = link.received(g->id);
        ASSERT_EQ(rx.size(), 1u);
        // The frame's word carries the command's golden time-out masked to its low 16 bits. A
        // 70000 ms time-out, for example, would travel as 4464.
        EXPECT_EQ(link.words(g->id), std::vector<unsigned>{unsigned(g->timeout_ms) & 0xffffu});
        // The one request given by value carries the plain int 1.
        EXPECT_EQ(rx[0], g->id == 8410 ? "01000000" : counting(g->request));
        if (g->id == 8412) {
            // Not this transfer's buffer word: refused, its status passed on.
            EXPECT_EQ(rc, 1);
            EXPECT_EQ(args.status, 3);
            continue;
        }
        EXPECT_EQ(rc, 0);
        // A status left at -7 is accepted. Any other status must be 0.
        if (args.status != -7) {
            EXPECT_EQ(args.status, 0);
        }
        // For a command with a reply, the reply size must equal the golden size, and replyFilled
        // must see data written into the reply.
        if (g->reply > 0) {
            ASSERT_EQ(args.reply_size, size_t(g->reply));
            EXPECT_TRUE(args.replyFilled()) << "no reply data taken";
        }
    }
}

TEST(M30Emulator, RequestsBuiltFromRecordsGiveTheWireBytes)
{
    M30Link link({});
    ASSERT_TRUE(link.ok);
    handheld_tx_info info;
    M30_inhibition inhibition;
    // Records go out little-endian: first = 1 becomes 0100 and second = 0x0203 becomes 0302,
    // giving 01000302.
    inhibition.first = 1;
    inhibition.second = 0x0203;
    M30_delete_record del;
    del.first = 1;
    // The delete record's fields span 4, 4, 2 and 2 bytes, so -1 travels as ffffffff and 0xfffe as
    // feff.
    del.second = -1;
    del.third = 2;
    del.fourth = 0xfffe;
    M30_event_filter filter;
    // The filter record is zeroed first, so the four bytes after the filter word go out as zeros.
    std::memset(&filter, 0, sizeof filter);
    filter.filter = 0x01020304;
    handheld_text<8> serial;
    // put_text writes C12 into the 8-byte field and the rest goes out as zeros: 433132 followed by
    // ten zero digits.
    mxx_le::put_text(serial.text, 8, "C12");
    le_u32 leds;
    // 513 is 0x0201, which goes out as 01020000.
    leds = 513;
    struct Case {
        const char *what;
        unsigned id;
        std::function<int(int)> call;
        const char *data;
    } cases[] = {
        {"tx_buff_info(0): four zero bytes", 8410, [&](int h) { return M30_tx_buff_info(h, 0, &info, 1); },
         "00000000"},
        {"inhibition pair", 8018, [&](int h) { return M30_set_inhibition(h, &inhibition, 1); }, "01000302"},
        {"delete record", 8312, [&](int h) { return M30_delete_record_id(h, &del, 1); }, "01000000ffffffff0200feff"},
        {"event filter", 8016, [&](int h) { return M30_set_event_filter(h, &filter, 1); }, "0403020100000000"},
        {"gui serial text", 8011, [&](int h) { return M30_set_gui_serial(h, &serial, 1); }, "4331320000000000"},
        {"indicator word", 8301, [&](int h) { return M30_set_leds(h, &leds, 1); }, "01020000"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        link.setMark();
        EXPECT_EQ(c.call(link.id), 0);
        // Each call must send exactly one frame of its id, carrying the hex data given.
        EXPECT_EQ(link.received(c.id), std::vector<std::string>{c.data});
    }
    // What was set is read back.
    M30_inhibition got;
    ASSERT_EQ(M30_get_inhibition(link.id, &got, 1), 0);
    EXPECT_EQ(got.first.get(), 1);
    EXPECT_EQ(got.second.get(), 0x0203);
    EXPECT_EQ(M30_tx_buff_info(link.id, 0, &info, 1), 0);
    // The info answer's first field reads 20000. This is the same byte count the default transfer
    // below moves.
    EXPECT_EQ(info.first.get(), 20000u);
}

TEST(M30Emulator, ServiceSerialAndModelSerialShareAnId)
{
    M30Link link({});
    ASSERT_TRUE(link.ok);
    // 8007 with the service set's time-out: the 8-byte serial text.
    char serial[9];
    // M17_get_serial and M30_get_serial_number both use id 8007. The emulator tells them apart
    // only by the time-out carried in the frame's word.
    ASSERT_EQ(M17_get_serial(link.id, serial, 1), 0);
    EXPECT_STREQ(serial, "C0000001");
    // 8007 with M30's own time-out: its 4-byte answer.
    le_u32 number;
    ASSERT_EQ(M30_get_serial_number(link.id, &number, 1), 0);
    EXPECT_EQ(number.b[0], 'C');
}

namespace {

// One transfer scenario: the emulator arguments, the buffer capacity, the expected return value
// and total, the offsets the chunk requests must carry in order, and the three outputs.
struct TransferCase {
    const char *what;
    std::vector<std::string> args;
    int capacity;
    int result;
    int total;
    std::vector<uint32_t> offsets; // of the chunk requests, in order
    int out1, out2, out3;
};

} // namespace

TEST(M30Emulator, TransmitBufferTransfer)
{
    // With the defaults the emulator holds 20000 bytes in chunks of up to 8170. Requests go out at
    // 0, 8170 and 16340, and a last one at 20000 gets the empty chunk that ends the transfer. With
    // a capacity of 10000, two chunks are asked for before HANDHELD_TX_OVERFLOW, and the total is
    // 0.
    const TransferCase cases[] = {
        {"three chunks and the empty one", {}, 30000, 0, 20000, {0, 8170, 16340, 20000}, 6, 9, 20000},
        {"first chunk empty", {"--tx-bytes", "0"}, 30000, 0, 0, {0}, 6, 9, 0},
        {"small chunks", {"--tx-bytes", "2500", "--tx-chunk", "1000"}, 30000, 0, 2500, {0, 1000, 2000, 2500},
         6, 9, 2500},
        {"a length above the chunk's data is taken as the data",
         {"--tx-bytes", "9000", "--tx-claim", "60000"}, 30000, 0, 9000, {0, 8170, 9000}, 6, 9, 9000},
        {"more data than room", {}, 10000, HANDHELD_TX_OVERFLOW, 0, {0, 8170}, 6, 9, 20000},
        {"chunk refused", {"--fault", "refuse:8412:1"}, 30000, 1, 0, {0}, 6, 9, 20000},
        {"chunk answered by an error frame", {"--fault", "error:8412:1:4"}, 30000, 1, 0, {0}, 6, 9, 20000},
        {"info refused", {"--fault", "error:8410:1"}, 30000, 1, 0, {}, 0, 0, 0},
        {"prepare refused", {"--fault", "refuse:8411:1"}, 30000, 1, 0, {}, 0, 0, 0},
    };
    for (const TransferCase &c : cases) {
        SCOPED_TRACE(c.what);
        M30Link link(c.args);
        ASSERT_TRUE(link.ok);
        link.setMark();
        // The buffer is 16 bytes larger than the given capacity and is filled with 0xcc, so a
        // write past the data shows up.
        std::vector<unsigned char> buffer(size_t(c.capacity) + 16, 0xcc);
        int out1 = -1, out2 = -1, out3 = -1, total = -1;
        EXPECT_EQ(M30_tx_buff_download(link.id, 5, 7, 1, 2, 3, 4, &out1, &out2, &out3, buffer.data(), c.capacity,
                                       &total),
                  c.result);
        EXPECT_EQ(total, c.total);
        EXPECT_EQ(out1, c.out1);
        EXPECT_EQ(out2, c.out2);
        EXPECT_EQ(out3, c.out3);
        // Each chunk request is the offset as a little-endian u32, then the buffer word from the
        // info answer, then 7, the download call's second argument.
        const std::string word = "0100ed5e"; // the buffer word the info answer gave
        std::vector<std::string> expected;
        for (uint32_t o : c.offsets) {
            const unsigned char le[4] = {uint8_t(o), uint8_t(o >> 8), uint8_t(o >> 16), uint8_t(o >> 24)};
            expected.push_back(hexOf(le, 4) + word + "07000000");
        }
        EXPECT_EQ(link.received(8412, expected.size()), expected);
        // When prepare was reached, its request holds the six arguments 5, 7, 1, 2, 3 and 4 as
        // little-endian u32 values, followed by 44 zero bytes.
        if (c.out1 != 0) {
            EXPECT_EQ(link.received(8411), std::vector<std::string>{"0500000007000000010000000200000003000000"
                                                                    "04000000" + std::string(88, '0')});
        }
        // The emulator's byte i is i * 7 + 3 + (i >> 8), cut to 8 bits. Only the first total bytes
        // are checked, and the first mismatch ends the loop with a single failure.
        for (int i = 0; i < c.total; ++i)
            if (buffer[size_t(i)] != uint8_t(uint32_t(i) * 7u + 3u + (uint32_t(i) >> 8))) {
                ADD_FAILURE() << "byte " << i;
                break;
            }
        if (c.result == 0) {
            EXPECT_EQ(buffer[size_t(c.total)], 0xcc); // nothing written past the data
        }
        if (c.out1 == 0) { // info or prepare failed: no chunk asked for
            EXPECT_TRUE(link.emu->received(8412, link.mark).empty());
        }
    }
}

namespace {

std::mutex g_events_lock;
// g_events is global and every access goes through g_events_lock, so the waiting test can read it
// while hooked events append to it.
std::vector<std::pair<unsigned, int>> g_events; // (frame id, data bytes)

// Records the id and data size of each hooked frame and returns 0 for every frame.
int recordEvent(int, MXX_connection *, const MXX_frame *f, void *)
{
    std::lock_guard<std::mutex> lock(g_events_lock);
    g_events.push_back({MXX_frame_id(f), MXX_frame_data_size(f)});
    return 0;
}

} // namespace

TEST(M30Emulator, SendsItsEventsWhileMeasuring)
{
    {
        std::lock_guard<std::mutex> lock(g_events_lock);
        g_events.clear();
    }
    M30Link link({"--cadence-ms", "20"}, true);
    ASSERT_TRUE(link.ok);
    MXX_hook_async_event(link.id, 10007, recordEvent);
    MXX_hook_async_event(link.id, 10004, recordEvent);
    auto count = [](unsigned id) {
        std::lock_guard<std::mutex> lock(g_events_lock);
        return std::count_if(g_events.begin(), g_events.end(), [id](const auto &e) { return e.first == id; });
    };
    // Waits until at least three frames of each id have come. Every frame seen must then have the
    // size of its id: 372 bytes for 10007 and 4 for 10004.
    ASSERT_TRUE(velox_test::waitFor([&] { return count(10007) >= 3 && count(10004) >= 3; }));
    std::lock_guard<std::mutex> lock(g_events_lock);
    for (const auto &e : g_events)
        EXPECT_EQ(e.second, e.first == 10007 ? 372 : 4) << e.first;
}

TEST(M30Emulator, RefusalsReachTheCallerWithTheirStatus)
{
    // Each fault fires once. 8345 gets an error frame with status 6, 8353 gets a refusal with
    // status 9, and 8201 gets an error frame with status 4.
    M30Link link({"--fault", "error:8345:1:6", "--fault", "refuse:8353:1:9", "--fault", "error:8201:1:4"});
    ASSERT_TRUE(link.ok);
    M30_calibration_method_name names;
    int status = -7;
    EXPECT_EQ(M30_get_calibration_method_names(link.id, &names, &status, 1), 1); // error frame
    EXPECT_EQ(status, 6);
    M30_calib_spect_selector selector;
    std::memset(&selector, 0, sizeof selector);
    M30_calib_spectrum spectrum;
    status = -7;
    EXPECT_EQ(M30_download_calibration_spectrum(link.id, &selector, &spectrum, &status, 1), 1); // reply, status 9
    EXPECT_EQ(status, 9);
    M30_params params;
    EXPECT_EQ(M30_get_params(link.id, &params, 1), 1);
    // Only the first get_params meets the 8201 fault.
    EXPECT_EQ(M30_get_params(link.id, &params, 1), 0); // the fault was once
    EXPECT_EQ(M30_get_params(-1, &params, 1), -1);     // an unbound protocol's handle
    // A null record for set_params is rejected with MXX_E_REQUEST.
    EXPECT_EQ(M30_set_params(link.id, nullptr, 1), MXX_E_REQUEST);
    // Not waiting: sent, nothing read.
    link.setMark();
    EXPECT_EQ(M30_welcome(link.id, 0), 0);
    // With a wait of 0, welcome returns 0 without reading an answer. The one frame it sends
    // carries no data.
    EXPECT_EQ(link.received(8401), std::vector<std::string>{""});
}
