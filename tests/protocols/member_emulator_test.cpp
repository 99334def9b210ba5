// The members' command sets against the emulator playing each member over
// TCP: every command sends its request with its time-out in the word and
// takes its answer; the requests the members build differently from M30; the
// transfer rules of each member; the events each member sends.
#include "mxx/mxx_comm.h"
#include "protocols/handheld/handheld_tx.h"
#include "protocols/handheld/m28_comm.h"
#include "protocols/handheld/m34_comm.h"
#include "protocols/handheld/m36_comm.h"
#include "protocols/handheld/m56_comm.h"
#include "tests/protocols/command_args.h"
#include "tests/protocols/member_golden.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

using handheld_test::Args;
using handheld_test::Command;
using handheld_test::counting;
using handheld_test::Link;
using handheld_test::probeOf;
using velox_test::hexOf;

namespace {

// HANDHELD_TEST_COMMAND turns each row of a command list into one Command with its name and a call
// taking a link id and Args.
#define MXX_CMD HANDHELD_TEST_COMMAND
const Command kM34[] = {
#include "protocols/handheld/m34_cmds.def"
};
#define MXX_CMD HANDHELD_TEST_COMMAND
const Command kM28[] = {
#include "protocols/handheld/m28_cmds.def"
};
// M3656_PREFIX selects the function prefix inside m36_cmds.def: the same list yields M36_ calls
// here and M56_ calls below, so it is undefined before it is set again.
#define M3656_PREFIX M36
#define MXX_CMD HANDHELD_TEST_COMMAND
const Command kM36[] = {
#include "protocols/handheld/m36_cmds.def"
};
#undef M3656_PREFIX
#define M3656_PREFIX M56
#define MXX_CMD HANDHELD_TEST_COMMAND
const Command kM56[] = {
#include "protocols/handheld/m36_cmds.def"
};
#undef M3656_PREFIX

// Binds a member's model name, probes, device type, generated commands and golden rows, so that
// each test can run every member through one loop.
struct Member {
    const char *model;
    MXX_probe_fn probe;
    Link::Test test;
    int type;
    const Command *commands;
    size_t count;
    const std::vector<mxx_test::GoldenRow> &golden;
    // For these ids the request is sent as the int 1, "01000000", rather than as the counting
    // pattern of the golden request.
    std::vector<unsigned> by_value; // ids whose request is a plain int
    // The member's tx_buff_download, called by TransferRules in the same argument order for every
    // member.
    int (*download)(int, int, unsigned, int, int, int, int, int *, int *, int *, void *, int, int *);
};

// Built once and kept in a fixed order that other tests index: [0] m34, [1] m28, [2] m36, [3] m56.
const std::vector<Member> &members()
{
    static const std::vector<Member> m = {
        {"m34", probeOf<M34_probe>, M34_test_probe, 14, kM34, std::size(kM34), member_test::m34List(), {8410},
         M34_tx_buff_download},
        {"m28", probeOf<M28_probe>, M28_test_probe, 11, kM28, std::size(kM28), member_test::m28List(),
         {8410, 8480}, M28_tx_buff_download},
        {"m36", probeOf<M36_probe>, M36_test_probe, 15, kM36, std::size(kM36), member_test::m36List(), {8410},
         M36_tx_buff_download},
        {"m56", probeOf<M56_probe>, M56_test_probe, 21, kM56, std::size(kM56), member_test::m56List(), {8410},
         M56_tx_buff_download},
    };
    return m;
}

// measuring is passed on to Link; only SendsItsEventsWhileMeasuring sets it.
std::unique_ptr<Link> linkTo(const Member &m, std::vector<std::string> args = {}, bool measuring = false)
{
    return std::make_unique<Link>(m.model, m.probe, m.test, m.type, std::move(args), measuring);
}

// n zero bytes spelled as 2n hex digits.
std::string zeros(int n) { return std::string(size_t(n) * 2, '0'); }

} // namespace

TEST(MemberEmulator, EveryCommandIsAnsweredByTheMember)
{
    for (const Member &m : members()) {
        SCOPED_TRACE(m.model);
        auto link = linkTo(m);
        ASSERT_TRUE(link->ok);
        // Every row but the one-buffer query (M34's 8554, below) has a generated function.
        EXPECT_EQ(m.count + (m.type == 14 ? 1 : 0), m.golden.size());
        for (const Command *c = m.commands; c != m.commands + m.count; ++c) {
            SCOPED_TRACE(c->name);
            // The golden row with this name gives the id, time-out, request layout and reply size
            // that the checks below expect.
            const mxx_test::GoldenRow *g = member_test::rowNamed(m.golden, c->name);
            ASSERT_NE(g, nullptr);
            link->setMark();
            Args args;
            const int rc = c->call(link->id, args);
            const auto rx = link->received(g->id);
            // Exactly one request per call, so no command is retried against the emulator.
            ASSERT_EQ(rx.size(), 1u);
            // The single word of the request is the row's time-out cut to its low 16 bits.
            EXPECT_EQ(link->words(g->id), std::vector<unsigned>{unsigned(g->timeout_ms) & 0xffffu});
            const bool by_value = std::count(m.by_value.begin(), m.by_value.end(), g->id) > 0;
            // Requests that are not sent by value must hold the counting pattern laid out as the
            // golden request describes.
            EXPECT_EQ(rx[0], by_value ? "01000000" : counting(g->request));
            if (g->id == 8412) {
                // 8412 is sent but refused with 1, as its word is not this transfer's buffer word,
                // so the status and reply checks are skipped.
                EXPECT_EQ(rc, 1); // not this transfer's buffer word: refused
                continue;
            }
            EXPECT_EQ(rc, 0);
            // -7 is taken to mean the call left the status untouched; any value it did write must
            // be 0.
            if (args.status != -7) {
                EXPECT_EQ(args.status, 0); // a status byte or M28's prepare word
            }
            // Rows with a reply must record exactly the golden reply size and fill the reply
            // buffer with data.
            if (g->reply > 0) {
                ASSERT_EQ(args.reply_size, size_t(g->reply));
                EXPECT_TRUE(args.replyFilled()) << "no reply data taken";
            }
        }
    }
}

TEST(MemberEmulator, RequestsTheMembersBuildDifferently)
{
    const Member &m34 = members()[0], &m28 = members()[1], &m36 = members()[2];
    auto l34 = linkTo(m34);
    auto l28 = linkTo(m28);
    auto l36 = linkTo(m36);
    ASSERT_TRUE(l34->ok && l28->ok && l36->ok);

    // Every struct is zeroed first, so its padding and unused fields appear as zero bytes in the
    // expected hex.
    handheld_i32_padded padded;
    std::memset(&padded, 0, sizeof padded);
    padded.value = 1;
    M34_current_hole hole;
    std::memset(&hole, 0, sizeof hole);
    hole.first = 2;
    hole.second = 5;
    hole.depth = 1.5f;
    le_i32 filter;
    filter = 3;
    le_f32 depth;
    depth = -2.0f;
    handheld_text<255> pass;
    mxx_le::put_text(pass.text, 255, "abc");
    handheld_text<64> file;
    mxx_le::put_text(file.text, 64, "p.txt");
    M28_acc_spectrum_start start;
    start.value = 600u;
    start.first = 3;
    M36_store_1s_request one;
    std::memset(&one, 0, sizeof one);
    // uint16_t(65537) wraps to 1, so the request starts with "0100".
    one.value = uint16_t(65537);
    M36_calib_log log;
    std::memset(&log, 0, sizeof log);
    log.marker = -1;
    log.value = 2;
    mxx_le::put_text(log.name, 256, "cal");
    M30_calib_spect_selector selector; // the pair's saveCalibSpect: u16 at 0, name, 18..21 zero
    std::memset(&selector, 0, sizeof selector);
    selector.first = 7;
    mxx_le::put_text(selector.name, 16, "abc");
    // st starts at -7, the same untouched value the first test uses.
    int st = -7;

    // Each case must send exactly one request, with this hex payload, under its id. For example,
    // 600 = 0x258 and 3 give "58020000" and "0300" for M28's u32-then-u16 start, and the M36 log
    // puts 0, -1 and 2 in 12 bytes, then 16 zero bytes, so the name begins at offset 28.
    struct Case {
        const char *what;
        Link *link;
        unsigned id;
        std::function<int(int)> call;
        std::string data;
    } cases[] = {
        {"M34 gps power: i32 and four zero bytes", l34.get(), 8205,
         [&](int h) { return M34_set_gps_power(h, &padded, 1); }, "0100000000000000"},
        {"M34 event filter: 4 bytes", l34.get(), 8016, [&](int h) { return M34_set_event_filter(h, &filter, 1); },
         "03000000"},
        {"M34 current hole", l34.get(), 8545, [&](int h) { return M34_set_current_hole(h, &hole, 1); },
         "0200000005000000" "0000c03f" + zeros(28)},
        {"M34 assay depth", l34.get(), 8546, [&](int h) { return M34_set_assay_depth(h, &depth, 1); }, "000000c0"},
        {"M34 passphrase", l34.get(), 8429, [&](int h) { return M34_set_passphrase(h, &pass, 1); },
         "616263" + zeros(252)},
        {"M34 start of the assay spectrum", l34.get(), 8309,
         [&](int h) { return M34_start_assay_acc_spectrum(h, &filter, 1); }, "03000000"},
        {"M34 calibration spectrum selector", l34.get(), 8350,
         [&](int h) { return M34_save_calibration_spect(h, &selector, &st, 1); },
         "0700" "616263" + zeros(13) + zeros(4)},
        {"M28 accumulated spectrum: u32 then u16", l28.get(), 8307,
         [&](int h) { return M28_start_accumulated_spectrum(h, &start, 1); }, "580200000300"},
        {"M28 accumulated spectrum through the helper", l28.get(), 8307,
         [&](int h) { return M28_start_accumulated(h, 3, 600, 1); }, "580200000300"},
        {"M28 params file name", l28.get(), 8485,
         [&](int h) {
             // The answer is not checked; only the request bytes matter here.
             le_i32 answer;
             return M28_upload_params_from_file(h, &file, &answer, 1);
         },
         "702e747874" + zeros(59)},
        {"M28 survey: i32 and four zero bytes", l28.get(), 8311,
         [&](int h) { return M28_record_survey(h, &padded, 1); }, "0100000000000000"},
        {"M36 one-second spectrum of 65537", l36.get(), 8570, [&](int h) { return M36_store_1s_spect(h, &one, 1); },
         "0100" + zeros(64)},
        {"M36 calibration log: the name at 28", l36.get(), 8320, [&](int h) { return M36_save_calib_log(h, &log, 1); },
         "00000000ffffffff02000000" + zeros(16) + "63616c" + zeros(253)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        c.link->setMark();
        EXPECT_EQ(c.call(c.link->id), 0);
        EXPECT_EQ(c.link->received(c.id), std::vector<std::string>{c.data});
    }
    // M28_list_file sends its selector as a 4-byte little-endian int to 8480, which is why 8480 is
    // among M28's by-value ids.
    for (int selector_value : {0, 1, 2}) {
        l28->setMark();
        M28_list_files files;
        EXPECT_EQ(M28_list_file(l28->id, selector_value, &files, 1), 0);
        const unsigned char le[4] = {uint8_t(selector_value), 0, 0, 0};
        EXPECT_EQ(l28->received(8480), std::vector<std::string>{hexOf(le, 4)});
    }
    // Read back: only the first i32 of the 8-byte answer counts.
    handheld_i32_padded got;
    // Filled with 0xaa so that only the first i32 of the 8-byte answer can be the value 1.
    std::memset(&got, 0xaa, sizeof got);
    ASSERT_EQ(M34_get_gps_power(l34->id, &got, 1), 0);
    EXPECT_EQ(got.value.get(), 1);
}

TEST(MemberEmulator, M28StartsTheAccumulatedSpectrumFromItsParameters)
{
    auto link = linkTo(members()[1]);
    ASSERT_TRUE(link->ok);
    // M28_params is held on the heap and zeroed; only its first byte, 120, is set.
    auto params = std::make_unique<M28_params>();
    std::memset(params.get(), 0, sizeof *params);
    params->bytes[0] = 120;
    ASSERT_EQ(M28_set_params(link->id, params.get(), 1), 0);
    link->setMark();
    // A start value of -1 makes the call read the parameters first (one 8201 request) and send
    // their 120 = 0x78 as the u32, followed by 3 as the u16.
    EXPECT_EQ(M28_start_accumulated(link->id, 3, -1, 1), 0);
    EXPECT_EQ(link->received(8201).size(), 1u);
    EXPECT_EQ(link->received(8307), std::vector<std::string>{"780000000300"});
}

TEST(MemberEmulator, M28SendsTheStartEvenWhenTheParametersCannotBeRead)
{
    // The first 8201 request is answered with an error.
    auto link = linkTo(members()[1], {"--fault", "error:8201:1"});
    ASSERT_TRUE(link->ok);
    link->setMark();
    // The call still succeeds and sends the start, with 0 in place of the unread value.
    EXPECT_EQ(M28_start_accumulated(link->id, 3, -1, 1), 0);
    EXPECT_EQ(link->received(8307), std::vector<std::string>{"000000000300"});
}

TEST(MemberEmulator, M34PalletHoleQueryUsesOneBuffer)
{
    // The first 8554 query is answered with an error; the next one is answered normally.
    auto link = linkTo(members()[0], {"--fault", "error:8554:1"});
    ASSERT_TRUE(link->ok);
    M34_pallet_hole_query query;
    std::memset(&query, 0, sizeof query);
    query.first = 4;
    query.second = 6;
    link->setMark();
    // The request is built from the query struct and the answer goes back into that same struct,
    // so a refused query leaves first at 4 and status at 0.
    EXPECT_EQ(M34_get_current_pallet_hole(link->id, &query, 1), 1); // refused: the request stays
    EXPECT_EQ(link->received(8554), std::vector<std::string>{"0400000006000000" + zeros(32)});
    EXPECT_EQ(query.first.get(), 4);
    EXPECT_EQ(query.status.get(), 0);
    EXPECT_EQ(M34_get_current_pallet_hole(link->id, &query, 1), 0);
    // The second query succeeds: 4 * 10 + 6 = 46.
    EXPECT_EQ(query.status.get(), 46); // the emulator's answer: first * 10 + second
    // Without a buffer there is nothing to send, so the call fails with MXX_E_REQUEST before any
    // request is made.
    EXPECT_EQ(M34_get_current_pallet_hole(link->id, nullptr, 1), MXX_E_REQUEST);
}

namespace {

// One download scenario: the member, its emulator arguments, the expected result, the expected
// total and the expected first output.
struct TransferCase {
    const char *what;
    const char *model;
    std::vector<std::string> args;
    int result, total, out1;
};

} // namespace

// total starts at 42: the members clear it only once prepare succeeded.
TEST(MemberEmulator, TransferRules)
{
    // Failures before the chunks keep total at 42 and leave out1 at 0; a failure during the chunks
    // sets total to 0 and keeps the outputs; a successful download reports the bytes received, for
    // example 2500 read in chunks of 1000.
    const TransferCase cases[] = {
        {"M34 three chunks", "m34", {}, 0, 20000, 6},
        {"M34 prepare refused: total kept", "m34", {"--fault", "refuse:8411:1"}, 1, 42, 0},
        {"M34 info refused: total kept", "m34", {"--fault", "error:8410:1"}, 1, 42, 0},
        {"M34 chunk refused: total 0, outputs kept", "m34", {"--fault", "refuse:8412:1"}, 1, 0, 6},
        {"M28 first chunk empty", "m28", {"--tx-bytes", "0"}, 0, 0, 6},
        {"M28 non-zero prepare word fails", "m28", {"--prepare-word", "5"}, 1, 42, 0},
        {"M28 chunk answered by an error frame", "m28", {"--fault", "error:8412:1:4"}, 1, 0, 6},
        {"M36 small chunks", "m36", {"--tx-bytes", "2500", "--tx-chunk", "1000"}, 0, 2500, 6},
        {"M36 a non-zero prepare word is no failure", "m36", {"--prepare-word", "5"}, 0, 20000, 6},
        {"M56 prepare refused: total kept", "m56", {"--fault", "refuse:8411:1"}, 1, 42, 0},
        {"M56 three chunks", "m56", {}, 0, 20000, 6},
    };
    for (const TransferCase &c : cases) {
        SCOPED_TRACE(c.what);
        // Looks up the member by its model name; the loop keeps the last match.
        const Member *m = nullptr;
        for (const Member &x : members())
            if (std::string(x.model) == c.model)
                m = &x;
        ASSERT_NE(m, nullptr);
        auto link = linkTo(*m, c.args);
        ASSERT_TRUE(link->ok);
        // 30000 bytes of 0xcc leave room for the largest expected total of 20000.
        std::vector<unsigned char> buffer(30000, 0xcc);
        // The outputs start at -1 and total at 42, so every value a download writes can be told
        // apart from one it left alone.
        int out1 = -1, out2 = -1, out3 = -1, total = 42;
        EXPECT_EQ(m->download(link->id, 5, 7, 1, 2, 3, 4, &out1, &out2, &out3, buffer.data(), int(buffer.size()),
                              &total),
                  c.result);
        EXPECT_EQ(total, c.total);
        EXPECT_EQ(out1, c.out1);
        // out2 is expected to be 9 whenever out1 was set, and 0 otherwise.
        EXPECT_EQ(out2, c.out1 ? 9 : 0);
        // On success each received byte i must equal i * 7 + 3 + (i >> 8), cut to 8 bits; for i =
        // 256 that is 1796, so byte 4. Only the first mismatch is reported.
        for (int i = 0; c.result == 0 && i < c.total; ++i)
            if (buffer[size_t(i)] != uint8_t(uint32_t(i) * 7u + 3u + (uint32_t(i) >> 8))) {
                ADD_FAILURE() << "byte " << i;
                break;
            }
    }
}

namespace {

// Guards g_events, which recordEvent fills and the waiting test reads.
std::mutex g_events_lock;
std::map<unsigned, std::vector<int>> g_events; // frame id -> data sizes

// Hook for every async event id: stores the frame's data size under its id and returns 0.
int recordEvent(int, MXX_connection *, const MXX_frame *f, void *)
{
    std::lock_guard<std::mutex> lock(g_events_lock);
    g_events[MXX_frame_id(f)].push_back(MXX_frame_data_size(f));
    return 0;
}

} // namespace

TEST(MemberEmulator, SendsItsEventsWhileMeasuring)
{
    // Data sizes written by hand: records, u32 scalars, spectra of 1024 channels.
    const std::map<std::string, std::map<unsigned, int>> expected = {
        {"m34",
         {{10002, 4222}, {10003, 8}, {10005, 42}, {10004, 4}, {10006, 8220}, {10007, 364}, {10010, 4},
          {10011, 4}, {10012, 20}, {10013, 638}, {10014, 676}, {10009, 1383}, {10015, 4}, {10016, 259}}},
        {"m28",
         {{10002, 4324}, {10008, 4324}, {10003, 8}, {10005, 42}, {10004, 4}, {10006, 8220}, {10007, 356},
          {10010, 4}, {10011, 4}, {10012, 20}, {10013, 638}, {10014, 4}, {10015, 12}}},
        {"m56",
         {{10002, 4222}, {10005, 62}, {10006, 8220}, {10007, 200}, {10012, 20}, {10013, 638}, {10014, 676},
          {10009, 1383}, {10015, 4}}},
    };
    for (const Member &m : members()) {
        auto it = expected.find(m.model);
        if (it == expected.end())
            continue;
        SCOPED_TRACE(m.model);
        {
            std::lock_guard<std::mutex> lock(g_events_lock);
            // Cleared before each member, so the sizes come from this member's link only.
            g_events.clear();
        }
        auto link = linkTo(m, {"--cadence-ms", "20"}, true);
        ASSERT_TRUE(link->ok);
        // Hooks every id from 10002 to 10018; the expected maps name the ids that must arrive.
        for (unsigned id = 10002; id <= 10018; ++id)
            MXX_hook_async_event(link->id, id, recordEvent);
        // Waits until exactly the expected number of distinct ids has arrived and each of them at
        // least twice.
        ASSERT_TRUE(velox_test::waitFor([&] {
            std::lock_guard<std::mutex> lock(g_events_lock);
            return g_events.size() == it->second.size() &&
                   std::all_of(g_events.begin(), g_events.end(), [](const auto &e) { return e.second.size() >= 2; });
        }));
        std::lock_guard<std::mutex> lock(g_events_lock);
        for (const auto &[id, sizes] : g_events) {
            // An id outside the expected map fails at once; every size recorded for an id must
            // match its hand-written size.
            ASSERT_TRUE(it->second.count(id)) << id;
            for (int s : sizes)
                EXPECT_EQ(s, it->second.at(id)) << id;
        }
    }
}
