// The log instruments M20 and M21: command tables against rows written by
// hand, request bytes, the read and memory answers taken apart, M21's
// piecewise reads staying inside their bounds, and the live record events.
#include "comm/comm.h"
#include "mxx/mxx_device.h"
#include "protocols/files/m20_comm.h"
#include "protocols/files/m20_protocol.h"
#include "protocols/files/m21_comm.h"
#include "protocols/files/m21_protocol.h"
#include "tests/emulator/log_personality.h"
#include "tests/mxx/golden_table.h"
#include "tests/protocols/files_link.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

using files_test::FilesLink;

namespace {

// Checks the M20 and M21 log instruments at three levels: command tables against rows written
// here, answer parsers fed buffers built in the test, and protocol objects bound to a FilesLink
// whose emulator logs each request as hex. Link steps call setMark first so received, lines and
// reads see only what that step sent, then poll with waitFor before comparing. The live-record
// test instead starts its own emulator and registers a protocol on a connected device. kM20 holds
// M20's expected rows; Memory_Usage sits at 8016, outside the 82xx block.
const mxx_test::GoldenRow kM20[] = {
    {"M20_Get_Params", 8201, 0, 0, 4096, 2000},
    {"M20_Set_Params", 8202, 0, 96, 0, 2000},
    {"M20_Get_Status", 8203, 0, 0, 20, 2000},
    {"M20_Get_Meas_Log_Entry_List", 8204, 0, 4, 640, 5000},
    {"M20_Get_Meas_Log_Entry", 8205, 0, 8, 828, 5000},
    {"M20_Clear_Logs", 8206, 0, 4, 0, 2000},
    {"M20_Get_Note_Info", 8207, 0, 4, 4, 2000},
    {"M20_Get_Note", 8208, 0, 12, 4000, 2000},
    {"M20_Delete_Entry", 8209, 0, 8, 0, 2000},
    {"M20_Write_File", 8210, 0, 40, 0, 2000, true},
    {"M20_Read_File", 8211, 0, 40, 4000, 2000},
    {"M20_Measure", 8212, 0, 0, 4, 2000},
    {"M20_Memory_Usage", 8016, 0, 0, 2048, 2000},
    {"M20_Send_Event", 8022, 0, 4, 0, 2000},
    {"M20_Set_State", 8023, 0, 4, 0, 2000},
    {"M20_Get_State", 8024, 0, 0, 4, 2000},
    {"M20_set_model_rev", 8105, 0, 4, 0, 2000},
    {"M20_get_model_rev", 8008, 0, 0, 4, 2000},
};

// M21 keeps M20's ids for the commands they share but waits 800 on most of them and 300000 on
// Clear_Logs; the link test later sees that time-out cut to 16 bits.
const mxx_test::GoldenRow kM21[] = {
    {"M21_Get_Params", 8201, 0, 0, 4319, 800},
    {"M21_Set_Params", 8202, 0, 319, 0, 800},
    {"M21_Get_Status", 8203, 0, 0, 20, 800},
    {"M21_Get_Meas_Log_Entry_List", 8204, 0, 4, 160, 800},
    {"M21_Clear_Logs", 8206, 0, 4, 0, 300000},
    {"M21_File_Info", 8209, 0, 40, 40, 800},
    {"M21_Write_File", 8210, 0, 40, 0, 800, true},
    {"M21_Read_File", 8211, 0, 40, 4000, 800},
    {"M21_Measure", 8212, 0, 0, 4, 800},
    {"M21_Get_Screen", 8213, 0, 0, 1060, 800},
    {"M21_Memory_Usage", 8016, 0, 0, 2048, 800},
    {"M21_Send_Event", 8022, 0, 4, 0, 800},
    {"M21_Set_State", 8023, 0, 4, 0, 800},
    {"M21_Get_State", 8024, 0, 0, 4, 800},
};

std::string zeros(int n) { return std::string(size_t(n) * 2, '0'); }
std::string hexOfText(const std::string &s) { return velox_test::hexOf(s.data(), s.size()); }

// (offset, length) of every 8211 request since the mark.
std::vector<std::pair<int, int>> reads(const FilesLink &link)
{
    std::vector<std::pair<int, int>> out;
    for (const auto &[offset, length] : files_test::pieces(link, 8211, 64))
        out.emplace_back(int(offset), int(length));
    return out;
}

} // namespace

GOLDEN_TABLE_TEST(M20, M20_commands, kM20)
GOLDEN_TABLE_TEST(M21, M21_commands, kM21)

TEST(M20Table, LiveRecordEventsTakeTheirPrefix)
{
    // Both models report live records under event id 9302 with the prefix policy; they differ only
    // in record size and in device type, and those types (5 and 10) are the ones the link tests
    // see.
    for (const MXX_event_def *ev : {&M20_events[0], &M21_events[0]}) {
        EXPECT_EQ(ev->id, 9302);
        EXPECT_EQ(ev->policy, MXX_EV_PREFIX);
    }
    EXPECT_EQ(M20_events[0].size, 12);
    EXPECT_EQ(M20_events[0].device_type, 5);
    EXPECT_EQ(M21_events[0].size, 16);
    EXPECT_EQ(M21_events[0].device_type, 10);
}

TEST(M20Answers, ReadAnswerCopiesNoMoreThanArrivedAskedOrAllowed)
{
    // Each reply is a 4-byte little-endian stated length followed by data bytes 1, 2, 3 and so on;
    // dst starts as 0xee so the byte after the copied count shows nothing more was written. Stated
    // 100 with 50 arrived and room 450 gives got 50; stated 5000 with 3996 arrived and room 4000
    // gives 3996. A negative stated length comes back in got as it is, with nothing copied.
    struct Case {
        const char *what;
        int32_t n;     // the length the answer states
        int data;      // data bytes that arrived behind it
        int room;      // what the caller asked
        int got;
        int copied;
    } cases[] = {
        {"Whole", 10, 10, 450, 10, 10},
        {"Empty", 0, 0, 450, 0, 0},
        {"NegativeHandedBack", -5, 0, 450, -5, 0},
        {"StatesMoreThanArrived", 100, 50, 450, 50, 50},
        {"StatesMoreThanAsked", 100, 100, 20, 20, 20},
        {"AboveTheAnswersRoom", 5000, 3996, 4000, 3996, 3996},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<unsigned char> reply(4 + size_t(c.data));
        mxx_le::put_u32(reply.data(), uint32_t(c.n));
        for (int i = 0; i < c.data; ++i)
            reply[size_t(4 + i)] = uint8_t(i + 1);
        std::vector<unsigned char> dst(5000, 0xee);
        int got = 12345;
        M20_take_read_reply(reply.data(), int(reply.size()), dst.data(), c.room, &got);
        EXPECT_EQ(got, c.got);
        for (int i = 0; i < c.copied; ++i)
            ASSERT_EQ(dst[size_t(i)], uint8_t(i + 1));
        EXPECT_EQ(dst[size_t(c.copied)], 0xee);
    }
}

TEST(M20Answers, MemoryMapIsTextUpToItsEndThenZeros)
{
    // The reply is 2048 'x' bytes with a used count of 777 and the text "abc\0def" after it; with
    // len 8 the map must read "abc" and five zeros, so the text stops at its first zero and the
    // rest is padded rather than taken from "def".
    std::vector<unsigned char> reply(2048, 'x');
    mxx_le::put_u32(reply.data(), 777);
    std::memcpy(reply.data() + 4, "abc\0def", 7);
    char map[10];
    std::memset(map, 1, sizeof map);
    uint32_t used = 0;
    M20_take_memory_usage(reply.data(), int(reply.size()), &used, map, 8);
    EXPECT_EQ(used, 777u);
    EXPECT_EQ(std::string(map, 8), std::string("abc\0\0\0\0\0", 8));
    EXPECT_EQ(map[8], 1) << "written past len";
    // A text without an end fills len bytes and stops there.
    std::memset(map, 1, sizeof map);
    // A reply length of 7 leaves only "abc" after the 4-byte count, with no zero byte, yet the
    // 5-byte map still ends in two zeros.
    M20_take_memory_usage(reply.data() + 0, 4 + 3, &used, map, 5);
    EXPECT_EQ(std::string(map, 5), std::string("abc\0\0", 5));
}

TEST(M21Files, NamesOfEachKind)
{
    // Type 0 with n -1 names the last measurement; other numbers get at least four digits (7
    // becomes 0007, 12345 stays whole), types 2 and 3 both map to aux files, and types outside 0
    // to 3 give an empty name.
    const std::tuple<int, int, const char *> cases[] = {
        {0, -1, "meas/last.dat"}, {0, 7, "meas/meas0007.dat"}, {1, 12345, "notes/rec12345.wav"},
        {2, 3, "aux/aux0003.dat"}, {3, 2, "aux/aux0002.dat"}, {4, 1, ""}, {-1, 1, ""},
    };
    for (const auto &[type, n, name] : cases)
        EXPECT_EQ(M21Protocol::filename(M21Protocol::FileType(type), n), QString(name)) << type << " " << n;
}

TEST(M21Link, RequestsPiecewiseReadsAndDeletion)
{
    FilesLink link("m21", M21_test_probe, {});
    ASSERT_TRUE(link.ok);
    ASSERT_EQ(link.type, 10);
    M21Protocol p;
    p.bind(link.id, nullptr);

    // Writes: the name in 32 bytes, mode, length, data; a 32-byte name has no end.
    const std::string name32(32, 'n');
    const unsigned char three[] = {0xaa, 0xbb, 0xcc};
    link.setMark();
    ASSERT_EQ(M21_Write_File(link.id, "abc", 2, three, 3, 1), 0);
    ASSERT_EQ(M21_Write_File(link.id, (name32 + "tail").c_str(), 0, nullptr, 0, 1), 0);
    std::vector<unsigned char> big(4057, 1);
    EXPECT_EQ(M21_Write_File(link.id, "big", 0, big.data(), 4057, 1), MXX_E_REQUEST);
    ASSERT_TRUE(velox_test::waitFor([&] { return link.received(8210).size() == 2; }));
    // The first request is "abc" padded to 32 bytes, then mode 2 and length 3 as little-endian
    // words, then the data; the second keeps only the first 32 'n' characters with no zero after
    // them. The 4057-byte write was refused with MXX_E_REQUEST before sending, since only two 8210
    // requests arrive.
    EXPECT_EQ(link.received(8210), (std::vector<std::string>{"616263" + zeros(29) + "02000000" "03000000" "aabbcc",
                                                              hexOfText(name32) + "00000000" "00000000"}));
    int info = 0;
    link.setMark();
    ASSERT_TRUE(p.fileInfo("big.bin", info));
    EXPECT_EQ(info, 1000);
    ASSERT_TRUE(velox_test::waitFor([&] { return !link.received(8209).empty(); }));
    // The 8209 request is the name padded to 32 bytes plus 8 zero bytes, 40 in all as the table's
    // request size says, and fileInfo reports the emulator's 1000-byte size.
    EXPECT_EQ(link.received(8209), std::vector<std::string>{hexOfText("big.bin") + zeros(25) + zeros(8)});

    // Reads go in pieces of at most 450 bytes and the last piece asks only what remains of count,
    // so 1000 from offset 0 is 450, 450, 100. From offset 900 the 1000-byte file yields 100 of the
    // 300 asked; the next request asks the remaining 200 at offset 1000 and gets nothing, which
    // ends the read with got 100.
    struct Read {
        const char *what;
        int offset, count;
        bool ok;
        int got;
        std::vector<std::pair<int, int>> pieces;
    } cases[] = {
        {"PiecesNeverReachPastCount", 0, 1000, true, 1000, {{0, 450}, {450, 450}, {900, 100}}},
        {"FromAnOffset", 100, 500, true, 500, {{100, 450}, {550, 50}}},
        {"EndOfFileStops", 900, 300, true, 100, {{900, 300}, {1000, 200}}},
        {"NothingAsked", 0, 0, true, 0, {}},
    };
    const emu::Bytes file = emu::LogPersonality::fileBytes("big.bin", 1000);
    for (const Read &c : cases) {
        SCOPED_TRACE(c.what);
        link.setMark();
        std::vector<unsigned char> dst(size_t(c.count) + 1, 0xee);
        int got = -9;
        EXPECT_EQ(p.readFile("big.bin", dst.data(), c.offset, c.count, &got), c.ok);
        EXPECT_EQ(got, c.got);
        EXPECT_EQ(dst[size_t(c.count)], 0xee) << "written past count";
        EXPECT_TRUE(std::equal(dst.begin(), dst.begin() + c.got, file.begin() + c.offset));
        velox_test::waitFor([&] { return reads(link).size() >= c.pieces.size(); });
        EXPECT_EQ(reads(link), c.pieces);
    }
    int got = 0;
    unsigned char one[4];
    EXPECT_FALSE(p.readFile("no/such", one, 0, 4, &got));

    // Log entries: whole, short, and a longer file whose rest is not stored.
    struct Entry {
        int n;
        bool ok;
    } entries[] = {{7, true}, {8, false}, {9, true}, {11, false}};
    // Entries 7 and 9 must succeed and 8 and 11 fail. A successful entry is read from its
    // measurement file up to 4063 bytes, the last piece starting at 4050, so entry 9's 5000-byte
    // file leaves its last 937 bytes unread; the 8 extra 0xee bytes catch any store past the
    // entry.
    for (const Entry &e : entries) {
        SCOPED_TRACE(e.n);
        std::vector<unsigned char> room(sizeof(M21_meas_log_entry) + 8, 0xee);
        link.setMark();
        EXPECT_EQ(p.getMeasLogEntry(e.n, *reinterpret_cast<M21_meas_log_entry *>(room.data())), e.ok);
        EXPECT_EQ(room[sizeof(M21_meas_log_entry)], 0xee) << "stored past the entry";
        if (e.ok) {
            const emu::Bytes f = emu::LogPersonality::fileBytes(
                M21Protocol::filename(M21Protocol::Measurement, e.n).toStdString(), e.n == 9 ? 5000 : 4063);
            EXPECT_TRUE(std::equal(room.begin(), room.begin() + 4063, f.begin()));
            link.receivedAtLeast(8211, 10); // nine pieces of 450 and one of 13
            EXPECT_EQ(reads(link).back(), std::make_pair(4050, 13));
        }
    }

    // Deletion: the three files of the entry, in order; one of them is enough.
    link.setMark();
    // Deleting entry 3 writes each of its three files with mode 4 and length 0; with all of them
    // gone, a second deletion of the same entry reports false.
    EXPECT_TRUE(p.deleteEntry(3));
    ASSERT_TRUE(velox_test::waitFor([&] { return link.lines("file write").size() == 3; }));
    EXPECT_EQ(link.lines("file write"),
              (std::vector<std::string>{"file write meas/meas0003.dat mode=4 len=0",
                                        "file write notes/rec0003.wav mode=4 len=0",
                                        "file write aux/aux0003.dat mode=4 len=0"}));
    EXPECT_FALSE(p.deleteEntry(3));

    unsigned char screen[1060];
    EXPECT_FALSE(p.getScreen(screen)) << "the screen read is reported reversed";
    unsigned int used = 0;
    unsigned char map[2044];
    EXPECT_TRUE(p.getMemoryUsage(used, map));
    EXPECT_EQ(used, 12345u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(map)).size(), 100u);
    link.setMark();
    EXPECT_TRUE(p.clearLogs());
    ASSERT_TRUE(velox_test::waitFor([&] { return !link.received(8206).empty(); }));
    // clearLogs sends 0xff as one little-endian word; the word the emulator records for the frame
    // is the table's 300000 time-out cut to its low 16 bits, 37856.
    EXPECT_EQ(link.received(8206)[0], "ff000000");
    EXPECT_EQ(link.emu->words(8206, link.mark)[0], 300000u & 0xffffu);
}

TEST(M21Link, FailedScreenReadIsReportedAsTrue)
{
    FilesLink link("m21", M21_test_probe, {"--fault", "error:8213"});
    ASSERT_TRUE(link.ok);
    M21Protocol p;
    p.bind(link.id, nullptr);
    unsigned char screen[1060];
    EXPECT_TRUE(p.getScreen(screen));
}

TEST(M20Link, MethodsSendTheirArguments)
{
    FilesLink link("m20", M20_test_probe, {});
    ASSERT_TRUE(link.ok);
    ASSERT_EQ(link.type, 5);
    M20Protocol p;
    p.bind(link.id, nullptr);
    M20_meas_log_entry entry;
    // The 96 bytes set here go out with SetParams and come back through GetParams, which runs
    // after it in the table, so the final memcmp depends on that order; SetState before GetState
    // relies on it the same way.
    auto params = std::make_unique<M20_params>();
    for (size_t i = 0; i < sizeof params->bytes; ++i)
        params->bytes[i] = uint8_t(i);
    auto back = std::make_unique<M20_params>();
    char note[100];
    int got = 0, value = 0, state = 0;
    // Each case runs one protocol call and gives the hex request data expected under its command
    // id; numbers go out as little-endian 32-bit words, so 50 is 32000000 and 60 is 3c000000, and
    // readFile's name is padded to 32 bytes before offset and count.
    struct Case {
        const char *what;
        std::function<bool()> call;
        unsigned id;
        std::string data;
    } cases[] = {
        {"MeasLogEntry", [&] { return p.getMeasLogEntry(6, &entry); }, 8205, "06000000" "00000000"},
        {"DeleteEntry", [&] { return p.deleteEntry(6); }, 8209, "06000000" "01000000"},
        {"ClearLogs", [&] { return p.clearLogs(); }, 8206, "ff000000"},
        {"Note", [&] { return p.getNote(1, note, 2, 50, &got) && got == 50; }, 8208, "01000000" "02000000" "32000000"},
        {"ReadFile", [&] { return p.readFile("big.bin", note, 5, 60, &got) && got == 60; }, 8211,
         hexOfText("big.bin") + zeros(25) + "05000000" "3c000000"},
        {"SetParams", [&] { return p.setParams(*params); }, 8202, velox_test::hexOf(params->bytes, 96)},
        {"GetParams", [&] { return p.getParams(*back); }, 8201, ""},
        {"Measure", [&] { return p.measure(value) && value == 42; }, 8212, ""},
        {"SetState", [&] { return p.setState(3); }, 8023, "03000000"},
        {"GetState", [&] { return p.getState(&state) && state == 3; }, 8024, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        link.setMark();
        ASSERT_TRUE(c.call());
        ASSERT_TRUE(velox_test::waitFor([&] { return !link.received(c.id).empty(); }));
        EXPECT_EQ(link.received(c.id)[0], c.data);
    }
    EXPECT_EQ(std::memcmp(params->bytes, back->bytes, 96), 0);
}

TEST(M20Link, LiveRecordsOfBothModelsReachTheirProtocol)
{
    // Each model runs in an emulator sending live records every 50 ms; only the protocol matching
    // the device type is registered, and the test waits for two records and checks the first is 12
    // or 16 bytes, at two hex characters per byte.
    struct Case {
        const char *model;
        int type;
        int size;
    } cases[] = {{"m20", 5, 12}, {"m21", 10, 16}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.model);
        velox_test::EmulatorProcess emu({"--tcp", "0", "--model", c.model, "--cadence-ms", "50"});
        auto device = files_test::connectDevice(emu);
        ASSERT_TRUE(device);
        ASSERT_EQ(device->type(), c.type);
        std::vector<std::string> records;
        auto m20 = std::make_shared<M20Protocol>();
        auto m21 = std::make_shared<M21Protocol>();
        QObject::connect(m20.get(), &M20Protocol::spectrumData, [&](std::shared_ptr<M20_live_meas_data> r) {
            records.push_back(velox_test::hexOf(r->bytes, sizeof r->bytes));
        });
        QObject::connect(m21.get(), &M21Protocol::spectrumData, [&](std::shared_ptr<M21_live_meas_data> r) {
            records.push_back(velox_test::hexOf(r->bytes, sizeof r->bytes));
        });
        ASSERT_TRUE(c.type == 5 ? device->registerProtocol(m20) : device->registerProtocol(m21));
        // The predicate processes Qt events on each poll so signal deliveries waiting in the event
        // loop can reach the lambdas.
        ASSERT_TRUE(velox_test::waitFor([&] {
            QCoreApplication::processEvents();
            return records.size() >= 2;
        }));
        EXPECT_EQ(records[0].size(), size_t(c.size) * 2);
    }
}
