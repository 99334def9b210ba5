// The service set, the spectrometer unit and the radio modem end to end:
// MXXDevice and the protocols against the instrument emulator, over TCP and
// over a pseudo-terminal. Request bytes are checked against byte strings
// written by hand from the command tables.
#include "mxx/m17_comm.h"
#include "mxx/m40_comm.h"
#include "mxx/m41_comm.h"
#include "unit_link.h"

#include <QDateTime>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <unistd.h>

using namespace mxx_test;

namespace {

using velox_test::hexOf;

// Reads four bytes at the given offset as a little-endian unsigned value, one byte at a time, so
// neither host byte order nor alignment matters; bytes 03 00 00 00 give 3.
uint32_t u32_at(const void *record, size_t offset)
{
    const auto *p = static_cast<const unsigned char *>(record) + offset;
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Adds up 1024 little-endian 16-bit channel counts starting at the offset, so it reads 2048 bytes;
// the sum wraps modulo 2^32 like the stored totals it is compared with.
uint32_t counts_sum(const void *record, size_t offset)
{
    const auto *p = static_cast<const unsigned char *>(record) + offset;
    uint32_t sum = 0;
    for (int ch = 0; ch < 1024; ++ch)
        sum += uint32_t(p[2 * ch] | p[2 * ch + 1] << 8);
    return sum;
}

// These tests need the emulator (VELOX_EMULATOR, which the build sets for
// ctest); run without it they are skipped, not failed.
class UnitTest : public ::testing::TestWithParam<Transport>
{
protected:
    // Skips rather than fails when the variable is unset, empty or names a file that is not
    // executable.
    void SetUp() override
    {
        const char *path = std::getenv("VELOX_EMULATOR");
        if (!path || !*path || ::access(path, X_OK) != 0)
            GTEST_SKIP() << "no instrument emulator: set VELOX_EMULATOR to velox-unit-emulator";
    }
};

// Each TEST_P below runs once per transport, and transportName gives the suffix, Tcp or Pty, in
// the test name.
INSTANTIATE_TEST_SUITE_P(Links, UnitTest, ::testing::Values(Transport::Tcp, Transport::Pty),
                         [](const auto &info) { return transportName(info.param); });

// One command: the call that issues it, and the data bytes and the time-out word the emulator must
// log for the frame with this id.
struct RequestCase {
    const char *what;
    unsigned id;
    std::function<bool(UnitLink &)> call;
    std::string data; // as the unit must receive it
    unsigned word;    // the time-out in ms
};

} // namespace

// Each command must reach the emulator as exactly one frame with the expected data, plus the
// time-out it was sent with.
TEST_P(UnitTest, EveryCommandSendsItsRequestAndTimeOut)
{
    UnitLink link(GetParam(), {"--stopped"});
    ASSERT_TRUE(link.ok);
    // 17 is what M40Protocol::type() reports, so the unit was identified and the m40 protocol
    // registered.
    EXPECT_EQ(link.device->type(), 17);
    // The connection id, used by the free M40_ functions, which take it where the other calls go
    // through the protocol objects.
    const int h = link.handle();
    // The output structures live outside the table because the lambdas capture them by reference.
    M40_params params;
    M40_detector_block block;
    M40_log_stab_entry stab;
    M40_log_spect_entry entry;
    M40_log_group_info groups;
    M40_log_info info;
    M40_status status;
    // Expected data is the hex of little-endian fields: startMeasure(3) sends 03000000;
    // resetLog(2, 1) sends 2 and then the float 1.0 as 0000803f; 750.5f is 0x443ba000, so
    // 00a03b44; setTime sends six 32-bit fields, with 2023 as e7070000 and 17 as 11000000;
    // setSerial pads a short serial with zeros to 8 bytes. setModel and setModelRev both use id
    // 8105.
    const RequestCase cases[] = {
        {"startMeasure(3)", 8011, [](UnitLink &l) { return l.m40->startMeasure(3); }, "03000000", 1000},
        {"startMeasureResult(3)", 8011,
         [](UnitLink &l) { int st = -1; return l.m40->startMeasureResult(3, st) == 0 && st == 0; }, "03000000", 1000},
        {"stopMeasure", 8012, [](UnitLink &l) { return l.m40->stopMeasure(); }, "", 1000},
        {"setBgStab(1)", 8017, [](UnitLink &l) { return l.m40->setBgStab(1); }, "01000000", 1000},
        {"setLogging(1)", 8018, [](UnitLink &l) { return l.m40->setLogging(1); }, "01000000", 1000},
        {"setLogging(0)", 8018, [](UnitLink &l) { return l.m40->setLogging(0); }, "00000000", 1000},
        {"getLogInfo", 8022, [&](UnitLink &l) { return l.m40->getLogInfo(info); }, "", 5000},
        {"spectEntry(5)", 8023, [&](UnitLink &l) { int st = -1; return l.m40->spectEntry(5, entry, st) && st == 0; },
         "0000000005000000", 4000},
        {"stabEntry(1, 2)", 8024, [&](UnitLink &l) { return l.m40->stabEntry(1, 2, stab); }, "0100000002000000",
         5000},
        {"resetLog(2, 1)", 8025, [](UnitLink &l) { return l.m40->resetLog(2, 1); }, "020000000000803f", 1000},
        {"getGroupInfo(1)", 8027, [&](UnitLink &l) { return l.m40->getGroupInfo(1, groups); }, "01000000", 10000},
        {"getParams", 8201, [&](UnitLink &l) { return l.m40->getParams(params); }, "", 1000},
        {"getStatus", 8203, [&](UnitLink &l) { return l.m40->getStatus(status); }, "", 1000},
        {"setModel(7)", 8105, [](UnitLink &l) { int r = 7; return l.m40->setModel(r); }, "07000000", 1000},
        {"M40_get_spect_id", 8009, [&](UnitLink &) { uint32_t v; return M40_get_spect_id(h, &v, 1) == 0; }, "",
         1000},
        {"M40_get_spect(1)", 8010, [&](UnitLink &) { return M40_get_spect(h, 1, &block, 1) == 0; }, "01000000",
         1000},
        {"M40_get_hv(1)", 8013, [&](UnitLink &) { float v = 0; return M40_get_hv(h, 1, &v, 1) == 0 && v == 761.0f; },
         "01000000", 1000},
        {"M40_set_hv(1, 750.5)", 8014, [&](UnitLink &) { return M40_set_hv(h, 1, 750.5f, 1) == 0; },
         "0100000000a03b44", 1000},
        {"M40_get_gain(0)", 8015, [&](UnitLink &) { float v = 0; return M40_get_gain(h, 0, &v, 1) == 0 && v == 1.0f; },
         "00000000", 1000},
        {"M40_set_gain(0, 1.5)", 8016, [&](UnitLink &) { return M40_set_gain(h, 0, 1.5f, 1) == 0; },
         "000000000000c03f", 1000},
        {"M40_loopback(10)", 8026,
         [&](UnitLink &) {
             // The check expects byte 0 of the echoed buffer to be 3 and byte 9 to be 9 * 7 + 3,
             // which is 66.
             unsigned char b[10] = {};
             return M40_loopback(h, 10, b, 1) == 0 && b[0] == 3 && b[9] == uint8_t(9 * 7 + 3);
         },
         "0a000000", 1000},
        {"setTime(2023-05-17 08:09:10)", 8003,
         [](UnitLink &l) { return l.m17->setTime(QDateTime(QDate(2023, 5, 17), QTime(8, 9, 10))); },
         "e7070000050000001100000008000000090000000a000000", 1000},
        {"getTime", 8002, [](UnitLink &l) { QDateTime t; return l.m17->getTime(t); }, "", 1000},
        {"getFWVersion", 8001, [](UnitLink &l) { return l.m17->getFWVersion() == "V1.04.17"; }, "", 1000},
        {"getSerial", 8007, [](UnitLink &l) { return l.m17->getSerial() == "H0000001"; }, "", 100},
        {"setSerial(H1234567)", 8104, [](UnitLink &l) { return l.m17->setSerial("H1234567"); },
         "4831323334353637", 1500},
        {"setSerial(H12)", 8104, [](UnitLink &l) { return l.m17->setSerial("H12"); }, "4831320000000000", 1500},
        {"getModelRev", 8008, [](UnitLink &l) { M17Protocol::Revision r; return l.m17->getModelRev(r) && r.revision == 7; },
         "", 1000},
        {"setModelRev(9)", 8105, [](UnitLink &l) { return l.m17->setModelRev({9}); }, "09000000", 1000},
        {"eraseExtFlash", 8100, [](UnitLink &l) { int w = -1; return l.m17->eraseExtFlash(w) && w == 128; }, "",
         48928},
        {"writeExtFlash(2, aabbcc)", 8102,
         [](UnitLink &l) {
             // The data is the page number in two bytes, then the three bytes as given, with no
             // padding.
             const unsigned char d[] = {0xaa, 0xbb, 0xcc};
             return l.m17->writeExtFlash(2, d, 3);
         },
         "0200aabbcc", 10000},
        {"readExtFlash(2)", 8101,
         [](UnitLink &l) {
             // This reads page 2 written by the case just before, so the table order matters; byte
             // 3 was not written and must read 0xff.
             unsigned char page[64] = {};
             return l.m17->readExtFlash(2, page) && page[0] == 0xaa && page[2] == 0xcc && page[3] == 0xff;
         },
         "0200", 1000},
        {"flashFW(true, 5)", 8103, [](UnitLink &l) { return l.m17->flashFW(true, 5); }, "0100000005000000", 50000},
        {"restart", 8021, [](UnitLink &l) { return l.m17->restart(); }, "", 1000},
    };
    // setMark before each call limits received and words to frames logged after it. waitLine waits
    // until the emulator has logged the frame, and ASSERT ends the test if it never came.
    for (const RequestCase &c : cases) {
        SCOPED_TRACE(c.what);
        link.setMark();
        EXPECT_TRUE(c.call(link));
        ASSERT_FALSE(link.emu->waitLine("rx " + std::to_string(c.id) + " ", link.mark).empty());
        // A single-element vector, so a repeated send of the same command would also fail here.
        EXPECT_EQ(link.received(c.id), std::vector<std::string>{c.data});
        EXPECT_EQ(link.words(c.id), std::vector<unsigned>{c.word});
    }
}

TEST_P(UnitTest, RepliesReachTheCaller)
{
    // With three log groups, holding 3, 4 and 5 spectrum entries.
    UnitLink link(GetParam(), {"--stopped", "--log-groups", "3"});
    ASSERT_TRUE(link.ok);

    // Parameters read, then written back unchanged.
    M40_params params;
    // Zeroed first so that every byte of the structure has a known value when hexOf later compares
    // it with what setParams sent.
    std::memset(&params, 0, sizeof params);
    ASSERT_TRUE(link.m40->getParams(params));
    EXPECT_EQ(params.gps_enabled.get(), 1);
    EXPECT_EQ(params.rf_channel.get(), 5);
    EXPECT_EQ(params.fpga_type.get(), 2);
    // 67 * 3 + 1 is 202, so the reserved bytes are copied from the reply as well.
    EXPECT_EQ(params.reserved_0[67], uint8_t(67 * 3 + 1));
    link.setMark();
    ASSERT_TRUE(link.m40->setParams(params));
    // setParams must send the structure byte for byte as getParams filled it.
    EXPECT_EQ(link.received(8202), std::vector<std::string>{hexOf(&params, sizeof params)});

    // Log summary, group pages and the entries they point at.
    M40_log_info info;
    ASSERT_TRUE(link.m40->getLogInfo(info));
    EXPECT_EQ(info.state.get(), 1u);
    EXPECT_EQ(info.spect_entries.get(), 12u); // groups of 3, 4 and 5
    EXPECT_EQ(info.stab_entries_a.get(), 4u);
    EXPECT_EQ(info.stab_entries_b.get(), 3u);
    M40_log_group_info groups;
    ASSERT_TRUE(link.m40->getGroupInfo(0, groups));
    ASSERT_EQ(groups.count.get(), 3u);
    // Group 0 holds entries 1 to 3, group 1 holds entries 4 to 7 and group 2 holds entries 8 to
    // 12.
    EXPECT_EQ(groups.first_entry[1].get(), 4u); // entries are numbered from 1
    EXPECT_EQ(groups.last_entry[2].get(), 12u);
    for (int g = 0; g < 3; ++g) {
        M40_log_spect_entry entry;
        int status = -1;
        // spectEntry counts from 0, so the last entry of each group is last_entry - 1: 2, 6 and
        // 11.
        ASSERT_TRUE(link.m40->spectEntry(int(groups.last_entry[g].get()) - 1, entry, status));
        EXPECT_EQ(status, 0);
        EXPECT_EQ(entry.spect.group_id.get(), uint32_t(g + 1));
        // The group id is read again at its raw byte position, 8 + 4, to check where the record
        // sits in the entry.
        EXPECT_EQ(u32_at(&entry, 8 + 4), uint32_t(g + 1)); // the record starts 8 bytes in
        EXPECT_EQ(entry.spect.day, groups.day[g]);
    }
    M40_log_stab_entry stab;
    // Index 3 of log A is its fourth and last entry, whose entry_id is 4.
    ASSERT_TRUE(link.m40->stabEntry(0, 3, stab));
    EXPECT_EQ(stab.entry_id.get(), 4u);
    EXPECT_EQ(stab.has_spectrum.get(), 1);
    EXPECT_EQ(stab.real_time_ms.get(), 60000u);
    EXPECT_FALSE(link.m40->stabEntry(1, 3, stab)); // log B has 3 entries

    // Deleting the unit's data: both logs, as the settings dialog does.
    ASSERT_TRUE(link.m40->resetLog(1, 1));
    // Both logs reset, then the summary and group 0 must show nothing left.
    ASSERT_TRUE(link.m40->resetLog(2, 1));
    ASSERT_TRUE(link.m40->getLogInfo(info));
    EXPECT_EQ(info.spect_entries.get() + info.stab_entries_a.get() + info.stab_entries_b.get(), 0u);
    ASSERT_TRUE(link.m40->getGroupInfo(0, groups));
    EXPECT_EQ(groups.count.get(), 0u);

    // The clock follows what was set.
    const QDateTime set(QDate(2023, 5, 17), QTime(8, 9, 10));
    ASSERT_TRUE(link.m17->setTime(set));
    QDateTime got;
    ASSERT_TRUE(link.m17->getTime(got));
    // The unit's clock keeps running after setTime, so up to 5 seconds more is accepted; the reply
    // carries no milliseconds.
    EXPECT_GE(got, set);
    EXPECT_LE(got, set.addSecs(5));
    EXPECT_EQ(got.time().msec(), 0);
}

namespace {
// A case run on its own emulator, started with the given fault options. result is what call must
// return and sends is how many frames with the id must arrive.
struct RefusalCase {
    const char *what;
    std::vector<std::string> faults;
    unsigned id;
    std::function<bool(UnitLink &)> call;
    bool result;
    size_t sends; // how many times the command went out
};
} // namespace

TEST_P(UnitTest, RefusalsTimeOutsAndRepliesOfTheWrongSize)
{
    // Counts of sends show the retries. A late answer costs one more send; "size:8201:1:4" gives 3
    // because the first getParams sends twice (bad reply, then good) and the second sends once.
    // Replies that stay wrong are sent three times and then fail. A text reply shorter than its
    // field is accepted as the shorter text.
    const RefusalCase cases[] = {
        {"reply with status 1", {"--fault", "refuse:8201"}, 8201,
         [](UnitLink &l) { M40_params p; return l.m40->getParams(p); }, false, 1},
        {"error frame", {"--fault", "error:8022"}, 8022,
         [](UnitLink &l) { M40_log_info i; return l.m40->getLogInfo(i); }, false, 1},
        {"busy, give up", {"--fault", "busy:8203:0:1"}, 8203,
         [](UnitLink &l) { M40_status s; return l.m40->getStatus(s); }, false, 1},
        {"busy twice, then the reply", {"--fault", "busy:8012:2"}, 8012,
         [](UnitLink &l) { return l.m40->stopMeasure(); }, true, 3},
        {"no such entry: status 1 passed on", {}, 8023,
         [](UnitLink &l) {
             M40_log_spect_entry e;
             int status = -1;
             // The call must fail but still hand back the unit's status 1; the lambda returns true
             // only for that pair.
             return !l.m40->spectEntry(999, e, status) && status == 1;
         },
         true, 1},
        {"no answer", {"--fault", "silent:8201"}, 8201,
         [](UnitLink &l) { M40_params p; return l.m40->getParams(p); }, false, 3},
        {"no answer, then a late one", {"--fault", "late:8201:1:1300"}, 8201,
         [](UnitLink &l) { M40_params p; return l.m40->getParams(p) && p.fpga_type.get() == 2; }, true, 2},
        {"reply 4 bytes too long, once; the next read is answered", {"--fault", "size:8201:1:4"}, 8201,
         [](UnitLink &l) {
             M40_params p;
             return l.m40->getParams(p) && p.fpga_type.get() == 2 && l.m40->getParams(p);
         },
         true, 3},
        {"reply always 4 bytes short", {"--fault", "size:8201:0:-4"}, 8201,
         [](UnitLink &l) {
             M40_params p;
             std::memset(&p, 0x5a, sizeof p);
             // Filled with 0x5a so the lambda returns true if the call succeeded or wrote into p;
             // false means it failed and left p alone.
             return l.m40->getParams(p) || p.fpga_type.get() != 0x5a5a5a5a;
         },
         false, 3},
        {"clock reply too long", {"--fault", "size:8002:0:1"}, 8002,
         [](UnitLink &l) {
             QDateTime t(QDate(2001, 1, 1), QTime(1, 1, 1));
             // Likewise, a failed getTime must leave t as it was.
             return l.m17->getTime(t) || t != QDateTime(QDate(2001, 1, 1), QTime(1, 1, 1));
         },
         false, 3},
        {"firmware text shorter than its field", {"--fault", "size:8001:0:-2"}, 8001,
         [](UnitLink &l) { return l.m17->getFWVersion() == "V1.04."; }, true, 1},
        {"serial text shorter than its field", {"--fault", "size:8007:0:-3"}, 8007,
         [](UnitLink &l) { return l.m17->getSerial() == "H0000"; }, true, 1},
        {"firmware text longer than its field", {"--fault", "size:8001:0:1"}, 8001,
         [](UnitLink &l) { return !l.m17->getFWVersion().isEmpty(); }, false, 3},
        {"bad data check", {"--fault", "bad-check:8008:1"}, 8008,
         [](UnitLink &l) { M17Protocol::Revision r; return l.m17->getModelRev(r) && r.revision == 2; }, true, 2},
    };
    for (const RefusalCase &c : cases) {
        SCOPED_TRACE(c.what);
        // A new emulator for each case, so one case's fault cannot affect the next.
        std::vector<std::string> args = {"--stopped"};
        args.insert(args.end(), c.faults.begin(), c.faults.end());
        UnitLink link(GetParam(), args);
        ASSERT_TRUE(link.ok);
        link.setMark();
        EXPECT_EQ(c.call(link), c.result);
        // received waits up to 2 seconds for sends frames; an exact count then also catches extra
        // retries.
        EXPECT_EQ(link.received(c.id, c.sends).size(), c.sends);
    }
}

TEST_P(UnitTest, ConnectionDroppedDuringACommand)
{
    // The drop fault makes the connection end while getLogInfo is in progress.
    UnitLink link(GetParam(), {"--stopped", "--fault", "drop:8022"});
    ASSERT_TRUE(link.ok);
    M40_log_info info;
    EXPECT_FALSE(link.m40->getLogInfo(info));
    // The device forgets its type before it unbinds its protocols (outside its lock).
    EXPECT_TRUE(velox_test::waitFor([&] { return link.device->type() == 0; }));
    EXPECT_TRUE(velox_test::waitFor([&] { return !link.m40->isBound(); }));
}

TEST_P(UnitTest, RecordsArriveAsSpectrumDataWithTheLoggingFlagOf8018)
{
    // Records stream every 20 ms, and three log groups already exist.
    UnitLink link(GetParam(), {"--cadence-ms", "20", "--log-groups", "3"});
    ASSERT_TRUE(link.ok);
    std::vector<std::shared_ptr<M40_spect16d>> records;
    QObject::connect(link.m40.get(), &M40Protocol::spectrumData,
                     [&](std::shared_ptr<M40_spect16d> r) { records.push_back(r); });
    ASSERT_TRUE(velox_test::waitFor([&] { return records.size() >= 3; }));
    for (size_t i = 0; i < records.size(); ++i) {
        const M40_spect16d *r = records[i].get();
        SCOPED_TRACE(i);
        // Fields are checked at raw byte offsets: record id at 0, GPS fix at 68, latitude at 80,
        // logging flag at 158, detector 1 counts at 168 with its total at 168 + 3772, detector 2
        // counts at 3948 with its total at 7720.
        const auto *b = reinterpret_cast<const unsigned char *>(r);
        if (i > 0) {
            EXPECT_EQ(u32_at(r, 0), u32_at(records[i - 1].get(), 0) + 1); // record id
        }
        EXPECT_EQ(b[68], 3);                                              // GPS fix
        double lat;
        // Copied out because offset 80 need not be aligned for a double.
        std::memcpy(&lat, b + 80, 8);
        EXPECT_NEAR(lat, 48.1486, 0.01);
        EXPECT_EQ(b[158], 0);                                   // not logging
        EXPECT_EQ(u32_at(r, 168 + 3772), counts_sum(r, 168));  // detector 1 total
        EXPECT_EQ(u32_at(r, 7720), counts_sum(r, 3948));        // detector 2 total
        // 20 matches the 20 ms cadence the emulator was started with.
        EXPECT_EQ(u32_at(r, 7700), 20u);                        // detector 2 clock time
        EXPECT_GT(u32_at(r, 7720), 0u);
    }

    // Records the unit sent before a switch reached it keep the flag they
    // were sent with, however many wait in the queue behind the reply: the
    // flag changes at one record and stays.
    auto flag = [&](size_t i) { return reinterpret_cast<const unsigned char *>(records[i].get())[158]; };
    // Index of the first record at or after from whose flag is f, or records.size() when there is
    // none yet.
    auto firstWithFlag = [&](size_t from, unsigned char f) {
        while (from < records.size() && flag(from) != f)
            ++from;
        return from;
    };
    ASSERT_TRUE(link.m40->setLogging(1));
    // Records that arrive after the reply may still carry flag 0, so the first flagged one is
    // searched for from here.
    const size_t on = records.size();
    // Waits until three records follow the first flagged one, so the run of flagged records has
    // begun.
    ASSERT_TRUE(velox_test::waitFor([&] { return records.size() >= firstWithFlag(on, 1) + 3; },
                                    std::chrono::seconds(60)));
    const size_t first = firstWithFlag(on, 1);
    // The word at offset 4 is 4: the first logged record opens a group after groups 1 to 3.
    EXPECT_EQ(u32_at(records[first].get(), 4), 4u); // a new group after the three logged ones
    M40_log_info info;
    ASSERT_TRUE(link.m40->getLogInfo(info));
    const auto flagged = std::count_if(records.begin(), records.end(), [](const auto &r) { return r->logging == 1; });
    // At least, not equal: the unit may have logged records that have not reached the callback
    // yet.
    EXPECT_GE(info.spect_entries.get(), 12u + uint32_t(flagged)); // every logged record is in the log

    ASSERT_TRUE(link.m40->setLogging(0));
    const size_t off = records.size();
    ASSERT_TRUE(velox_test::waitFor([&] { return records.size() >= firstWithFlag(off, 0) + 3; },
                                    std::chrono::seconds(60)));
    // The end of the flagged run must not come before the switch-off reply.
    const size_t last = firstWithFlag(first, 0);
    EXPECT_GE(last, off) << "logging ended before it was switched off";
    for (size_t i = 0; i < records.size(); ++i)
        EXPECT_EQ(flag(i), i >= first && i < last ? 1 : 0) << "record " << i << " of " << records.size();
}

TEST_P(UnitTest, ModemStatusAndAirFramesAreNotConfusedWithServiceReplies)
{
    // A modem streaming 60 records every 25 ms, with one collide fault each for the ids of the
    // firmware and clock replies.
    UnitLink link(GetParam(), {"--model", "modem", "--cadence-ms", "25", "--records", "60", "--fault", "collide:8001:1",
                                "--fault", "collide:8002:1"});
    ASSERT_TRUE(link.ok);
    // 18 is what M41Protocol::type() reports.
    EXPECT_EQ(link.device->type(), 18);
    std::vector<char> order;
    std::shared_ptr<M41_frame> last_frame;
    std::shared_ptr<M41_status> last_status;
    // order keeps the sequence of status ('s') and frame ('f') events as they arrive.
    QObject::connect(link.m41.get(), &M41Protocol::statusData, [&](std::shared_ptr<M41_status> s) {
        order.push_back('s');
        last_status = s;
    });
    QObject::connect(link.m41.get(), &M41Protocol::frameData, [&](std::shared_ptr<M41_frame> f) {
        order.push_back('f');
        last_frame = f;
    });
    link.setMark();
    // For the modem, id 8018 carries transmitAirframe; the same id sets logging on the unit.
    ASSERT_TRUE(link.m41->transmitAirframe(1));
    EXPECT_EQ(link.received(8018), std::vector<std::string>{"01000000"});

    // Service commands while the modem streams: the replies carry the event
    // ids; the first of each comes right after an event of its id.
    for (int i = 0; i < 15; ++i) {
        EXPECT_EQ(link.m17->getFWVersion(), "V1.04.17");
        QDateTime t;
        ASSERT_TRUE(link.m17->getTime(t));
        // The clock must be within 5 seconds of the current UTC time, converted to the reply's
        // time spec.
        EXPECT_LE(qAbs(t.secsTo(QDateTime::currentDateTimeUtc().toTimeSpec(t.timeSpec()))), 5);
    }
    ASSERT_FALSE(link.emu->waitLine("stream done").empty());
    // Records sent before the protocol was registered are not decoded.
    ASSERT_TRUE(velox_test::waitFor([&] { return !order.empty() && order.back() == 'f'; }));
    // The predicate is never true, so this always waits the full 200 ms for late events.
    velox_test::waitFor([] { return false; }, std::chrono::milliseconds(200)); // anything late
    const size_t streamed = order.size();
    EXPECT_GE(streamed, 60u);
    // The emulator sent 60 status events and 60 air frames, and one more of
    // each right before a reply; none of the 40 service replies with these ids
    // may show up as one. A few went out before the hooks were set.
    const auto statuses = size_t(std::count(order.begin(), order.end(), 's'));
    EXPECT_LE(statuses, 61u);
    EXPECT_LE(order.size() - statuses, 61u);
    // Status events and frames alternate, so their counts differ by at most one.
    EXPECT_LE(std::max(statuses, order.size() - statuses) - std::min(statuses, order.size() - statuses), 1u);

    // After the stream, these replies must not turn into status or frames.
    for (int i = 0; i < 5; ++i) {
        EXPECT_FALSE(link.m17->getFWVersion().isEmpty());
        QDateTime t;
        EXPECT_TRUE(link.m17->getTime(t));
    }
    velox_test::waitFor([] { return false; }, std::chrono::milliseconds(200));
    // No event arrived from the ten reads after the stream.
    EXPECT_EQ(order.size(), streamed);
    EXPECT_EQ(last_status->online, 1);
    EXPECT_EQ(last_status->main_channel, 5);
    const auto *f = reinterpret_cast<const unsigned char *>(last_frame.get());
    // The frame's logging flag is 1 after transmitAirframe(1); the clock time at 172 is the 25 ms
    // cadence.
    EXPECT_EQ(f[158], 1); // logging switched on through the air
    EXPECT_EQ(u32_at(f, 172), 25u); // clock time
    EXPECT_GT(counts_sum(f, 176), 0u);
}

// The modem streams a status event and an air frame every 5 ms while the
// firmware version and the clock are read in turn: the version is always the
// text, never the bytes of a status event (whose id is the version's reply id).
TEST_P(UnitTest, FirmwareVersionIsTextWhileTheModemStreamsFast)
{
    // A 5 ms cadence, so status events with the version's reply id keep arriving while it is read.
    UnitLink link(GetParam(), {"--model", "modem", "--cadence-ms", "5"});
    ASSERT_TRUE(link.ok);
    ASSERT_EQ(link.device->type(), 18);
    int wrong = 0;
    std::string shown;
    for (int i = 0; i < 150; ++i) {
        const QString version = link.m17->getFWVersion();
        // Only the first five wrong answers are kept, as hex, for the failure message.
        if (version != "V1.04.17" && ++wrong <= 5)
            shown += " \"" + version.toLatin1().toHex().toStdString() + "\"";
        QDateTime t;
        // The result is not checked; the clock read only interleaves a second service command.
        link.m17->getTime(t);
    }
    EXPECT_EQ(wrong, 0) << "versions read:" << shown;
}

TEST_P(UnitTest, DisconnectAndDestructionWhileRecordsStream)
{
    // For both models, with records streaming as fast as the emulator sends them.
    for (const char *model : {"unit", "modem"}) {
        SCOPED_TRACE(model);
        UnitLink link(GetParam(), {"--model", model, "--cadence-ms", "0"});
        ASSERT_TRUE(link.ok);
        int records = 0;
        // Both protocols are hooked so records count whichever one the model uses.
        QObject::connect(link.m40.get(), &M40Protocol::spectrumData, [&](std::shared_ptr<M40_spect16d>) { ++records; });
        QObject::connect(link.m41.get(), &M41Protocol::frameData, [&](std::shared_ptr<M41_frame>) { ++records; });
        ASSERT_TRUE(velox_test::waitFor([&] { return records >= 20; }));
        bool ended = false;
        QObject::connect(link.device.get(), &MXXDevice::disconnected, [&] { ended = true; });
        link.device->disconnect();
        // Checked right after disconnect(), so the signal must be emitted before it returns and
        // both protocols must be unbound by then.
        EXPECT_TRUE(ended);
        EXPECT_FALSE(link.m40->isBound());
        EXPECT_FALSE(link.m41->isBound());
    }
    UnitLink link(GetParam(), {"--cadence-ms", "0"});
    ASSERT_TRUE(link.ok);
    int records = 0;
    QObject::connect(link.m40.get(), &M40Protocol::spectrumData, [&](std::shared_ptr<M40_spect16d>) { ++records; });
    ASSERT_TRUE(velox_test::waitFor([&] { return records >= 20; }));
    const int id = link.handle();
    // Taken before the reset so waitLine looks only at lines logged after it.
    const size_t mark = link.emu->lineCount();
    link.device.reset(); // destroyed while records stream
    // The link is closed (a TCP peer sees it; the emulator keeps its
    // pseudo-terminal open), and records already posted to the gone object
    // are dropped with it.
    EXPECT_EQ(MXX_get_conn_state_id(id), 0);
    if (GetParam() == Transport::Tcp) {
        EXPECT_FALSE(link.emu->waitLine("client closed", mark).empty());
    }
    const int seen = records;
    // Always waits the full 300 ms; no record may reach the callback after destruction.
    velox_test::waitFor([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(records, seen);
}

// Needs no emulator: each protocol takes only the record types it handles, and M41Protocol accepts
// a spectrum record without emitting anything for it.
TEST(UnitProtocols, ReceiveDataTakesOnlyItsRecords)
{
    M40Protocol m40;
    M41Protocol m41;
    int spectra = 0, statuses = 0, frames = 0;
    QObject::connect(&m40, &M40Protocol::spectrumData, [&](std::shared_ptr<M40_spect16d>) { ++spectra; });
    QObject::connect(&m41, &M41Protocol::statusData, [&](std::shared_ptr<M41_status>) { ++statuses; });
    QObject::connect(&m41, &M41Protocol::frameData, [&](std::shared_ptr<M41_frame>) { ++frames; });
    QVariant spect = QVariant::fromValue(std::make_shared<M40_spect16d>());
    QVariant status = QVariant::fromValue(std::make_shared<M41_status>());
    QVariant frame = QVariant::fromValue(std::make_shared<M41_frame>());
    QVariant other = QVariant::fromValue(42);
    EXPECT_TRUE(m40.receiveData(spect));
    EXPECT_FALSE(m40.receiveData(frame));
    EXPECT_FALSE(m40.receiveData(other));
    EXPECT_TRUE(m41.receiveData(status));
    EXPECT_TRUE(m41.receiveData(frame));
    EXPECT_TRUE(m41.receiveData(spect)); // ignored
    EXPECT_EQ(spectra, 1);
    EXPECT_EQ(statuses, 1);
    EXPECT_EQ(frames, 1);
    // The protocol types 3, 17 and 18; 17 and 18 are the device types checked in the tests above.
    EXPECT_EQ(M17Protocol().type(), 3);
    EXPECT_EQ(m40.type(), 17);
    EXPECT_EQ(m41.type(), 18);
    // The shared_ptr record types must be registered under exactly these names for
    // QVariant::fromValue and the signals that carry them.
    EXPECT_TRUE(QMetaType::type("std::shared_ptr<M40_spect16d>") != QMetaType::UnknownType);
    EXPECT_TRUE(QMetaType::type("std::shared_ptr<M41_frame>") != QMetaType::UnknownType);
}
