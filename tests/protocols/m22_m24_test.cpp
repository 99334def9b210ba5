// The MCA instruments M22 and M24: command tables against rows written by
// hand, request bytes, M22's spectrum event and sum, and M24's data buffer
// against the emulator (chunks of 15360, sizes above the room, failures).
#include "comm/comm.h"
#include "mxx/mxx_device.h"
#include "protocols/files/m22_comm.h"
#include "protocols/files/m22_protocol.h"
#include "protocols/files/m22_spectrum.h"
#include "protocols/files/m24_comm.h"
#include "protocols/files/m24_protocol.h"
#include "tests/mxx/golden_table.h"
#include "tests/protocols/files_link.h"

#include <QCoreApplication>
#include <QMetaProperty>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

using files_test::FilesLink;

namespace {

// Checks the M22 and M24 spectrum instruments: command tables against rows written here, their
// event definitions, M22's spectrum building and summing with no device, request bytes and
// data-buffer transfers through a FilesLink emulator, and live spectrum events from a connected
// emulator. Link steps call setMark first and poll with waitFor, so each check sees only the
// requests that step sent. kM22 lists M22's rows; set_params sends 62 bytes, which the link test
// matches against the first 62 bytes of the params buffer, and clear_logs waits 30000.
const mxx_test::GoldenRow kM22[] = {
    {"M22_get_params", 8301, 0, 0, 1088, 1000},
    {"M22_set_params", 8302, 0, 62, 0, 1000},
    {"M22_get_status", 8303, 0, 0, 1056, 1000},
    {"M22_get_mca_params", 8304, 0, 0, 1036, 1000},
    {"M22_set_mca_params", 8305, 0, 12, 0, 1000},
    {"M22_set_measure_flags", 8306, 0, 1, 0, 1000},
    {"M22_clear_logs", 8308, 0, 4, 0, 30000},
    {"M22_get_meas_log_num_entries", 8309, 0, 0, 8, 3000},
    {"M22_get_meas_log_entry", 8310, 0, 8, 3236, 1000},
    {"M22_get_screen", 8311, 0, 0, 1053, 1000},
    {"M22_create_record", 8312, 0, 8, 0, 1000},
    {"M22_get_wp", 8313, 0, 0, 4, 1000},
    {"M22_set_wp", 8314, 0, 4, 0, 1000},
};

// read_chunk expects 15360 bytes, the chunk size the transfer test sees, and each chunk request
// carries 8 bytes that the test reads back as an offset and a length.
const mxx_test::GoldenRow kM24[] = {
    {"M24_test", 8401, 0, 24, 0, 1000},
    {"M24_data_buff_op", 8402, 0, 28, 0, 3000},
    {"M24_write_chunk", 8403, 0, 8, 0, 1000, true},
    {"M24_read_chunk", 8404, 0, 8, 15360, 1000},
};

std::string hexOfText(const std::string &s) { return velox_test::hexOf(s.data(), s.size()); }

files_test::Pieces chunkHeaders(const FilesLink &link, unsigned id) { return files_test::pieces(link, id); }

using files_test::connectDevice;

} // namespace

GOLDEN_TABLE_TEST(M22, M22_commands, kM22)
GOLDEN_TABLE_TEST(M24, M24_commands, kM24)

TEST(M22Table, SpectrumEventsTakeTheirRecordFromLongerFrames)
{
    // Both events take a 1036-byte record with the prefix policy; device types 6 and 8 are the
    // types the M22 and M24 links report.
    EXPECT_EQ(M22_events[0].id, 8350);
    EXPECT_EQ(M22_events[0].size, 1036);
    EXPECT_EQ(M22_events[0].device_type, 6);
    EXPECT_EQ(M22_events[0].policy, MXX_EV_PREFIX);
    EXPECT_EQ(M24_events[0].id, 8601);
    EXPECT_EQ(M24_events[0].size, 1036);
    EXPECT_EQ(M24_events[0].device_type, 8);
    EXPECT_EQ(M24_events[0].policy, MXX_EV_PREFIX);
}

TEST(M22Spectrum, SumTakesTheTotalsOfAnotherM22SpectrumOnly)
{
    // Adding a plain Spectrum sums the counts but leaves total1, total2 and adc_num as they were;
    // adding another M22Spectrum replaces all three with its own. The starting {1, 2} plus two
    // added {1, 2} gives {3, 6}. M22Spectrum declares exactly three properties of its own, total1
    // first and adc_num third, and the built spectrum is read through them.
    const QVector<int> counts{1, 2};
    M22Spectrum sum(counts, 1, 2, 3, 4, 10, 20, 1);
    sum += Spectrum(counts, 1, 2, 3, 5, 0.0f);
    EXPECT_EQ(sum.total1(), 10u);
    EXPECT_EQ(sum.total2(), 20u);
    EXPECT_EQ(sum.adcNum(), 1u);
    sum += M22Spectrum(counts, 1, 2, 3, 6, 30, 40, 2);
    EXPECT_EQ(sum.total1(), 30u); // replaced, not added
    EXPECT_EQ(sum.total2(), 40u);
    EXPECT_EQ(sum.adcNum(), 2u);
    EXPECT_EQ(sum.data(), (QVector<int>{3, 6}));
    EXPECT_EQ(sum.liveTime(), 3u);
    const QMetaObject *mo = sum.metaObject();
    ASSERT_EQ(mo->propertyCount() - mo->propertyOffset(), 3);
    EXPECT_STREQ(mo->property(mo->propertyOffset()).name(), "total1");
    EXPECT_STREQ(mo->property(mo->propertyOffset() + 2).name(), "adc_num");
}

TEST(M22Spectrum, EventBuildsTheSpectrumWithoutTheLastChannel)
{
    // The record is total1, total2 and adc_num as little-endian 32-bit words at 0, 4 and 8, then
    // 512 16-bit counts from byte 12, 1036 bytes in all; counts start at 65535 and fall by one per
    // channel. Channel 511 comes back 0 instead of 65024, and one byte short of 1036 gives an
    // invalid QVariant instead of a spectrum.
    std::vector<unsigned char> data(1036, 0);
    mxx_le::put_u32(data.data(), 11);
    mxx_le::put_u32(data.data() + 4, 22);
    mxx_le::put_u32(data.data() + 8, 3);
    for (int i = 0; i < 512; ++i)
        mxx_le::put_u16(data.data() + 12 + i * 2, uint16_t(65535 - i));
    const auto s = M22_build_spectrum(data.data(), int(data.size())).value<std::shared_ptr<Spectrum>>();
    ASSERT_TRUE(s);
    ASSERT_EQ(s->channels(), 512);
    EXPECT_EQ(s->data().at(0), 65535); // widened without sign
    EXPECT_EQ(s->data().at(510), 65535 - 510);
    EXPECT_EQ(s->data().at(511), 0);
    EXPECT_EQ(s->property("total1").toUInt(), 11u);
    EXPECT_EQ(s->property("total2").toUInt(), 22u);
    EXPECT_EQ(s->property("adc_num").toUInt(), 3u);
    EXPECT_FALSE(M22_build_spectrum(data.data(), 1035).isValid());
}

TEST(M22Link, CommandsCarryTheirRequests)
{
    FilesLink link("m22", M22_test_probe, {});
    ASSERT_TRUE(link.ok);
    ASSERT_EQ(link.type, 6);
    M22Protocol p;
    p.bind(link.id, nullptr);
    EXPECT_EQ(p.type(), 6);
    EXPECT_EQ(M22Protocol::getModelName(9), QString("NC-58"));
    M22_params params;
    for (size_t i = 0; i < sizeof params.bytes; ++i)
        params.bytes[i] = uint8_t(i + 1);
    auto back = std::make_unique<M22_params>();
    int x = 0, y = 0;
    unsigned wp = 0;
    // Start and stop send the single measure-flags byte 1 and 0, create_record's name field takes
    // seven characters plus a zero (eight bytes, short names zero-padded), and setWP's 0x01020304
    // goes out little-endian as 04030201. GetParams follows SetParams so it reads back the same 62
    // bytes, and the emulator answers log counts 5 and 7.
    struct Case {
        const char *what;
        std::function<bool()> call;
        unsigned id;
        std::string data;
    } cases[] = {
        {"Start", [&] { return p.startMeas(); }, 8306, "01"},
        {"Stop", [&] { return p.stopMeas(); }, 8306, "00"},
        {"CreateRecordKeepsSevenCharacters", [&] { return M22_create_record(link.id, "ABCDEFGH", 1) == 0; }, 8312,
         hexOfText("ABCDEFG") + "00"},
        {"CreateRecordShortName", [&] { return M22_create_record(link.id, "AB", 1) == 0; }, 8312,
         hexOfText("AB") + "0000000000" "00"},
        {"SetParamsSendsItsPrefix", [&] { return p.setParams(params); }, 8302, velox_test::hexOf(params.bytes, 62)},
        {"GetParams", [&] { return p.getParams(*back); }, 8301, ""},
        {"LogEntries", [&] { return p.getMeasLogNumEntries(x, y); }, 8309, ""},
        {"ClearLogs", [&] { return p.clearLogs(3); }, 8308, "03000000"},
        {"SetWP", [&] { return p.setWP(0x01020304); }, 8314, "04030201"},
        {"GetWP", [&] { return p.getWP(wp); }, 8313, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        link.setMark();
        ASSERT_TRUE(c.call());
        ASSERT_TRUE(velox_test::waitFor([&] { return !link.received(c.id).empty(); }));
        EXPECT_EQ(link.received(c.id)[0], c.data);
    }
    EXPECT_EQ(std::memcmp(back->bytes, params.bytes, 62), 0);
    EXPECT_EQ(x, 5);
    EXPECT_EQ(y, 7);
    EXPECT_EQ(wp, 0x01020304u);
    // The word the emulator records for 8308 is the table's 30000 time-out.
    EXPECT_EQ(link.emu->words(8308, 0).back(), 30000u);
}

TEST(M24Link, DataBufferTransfers)
{
    FilesLink link("m24", M24_test_probe, {});
    ASSERT_TRUE(link.ok);
    ASSERT_EQ(link.type, 8);
    const auto data = files_test::pattern(30721, 4);
    link.setMark();
    // 30721 bytes: two full chunks and one byte; then the operation.
    ASSERT_EQ(M24_write_mem(link.id, 100, 30721, data.data(), 1), 0);
    ASSERT_TRUE(velox_test::waitFor([&] { return !link.lines("op 7").empty(); }));
    EXPECT_EQ(chunkHeaders(link, 8403),
              (std::vector<std::pair<uint32_t, uint32_t>>{{0, 15360}, {15360, 15360}, {30720, 1}}));
    // A write first sends operation 0 with no arguments, then the chunks, and only then operation
    // 7 carrying address 100 and length 30721.
    EXPECT_EQ(link.lines("op"), (std::vector<std::string>{"op 0 0 0 len=0", "op 7 100 30721 len=30721"}));
    link.setMark();
    std::vector<unsigned char> back(30721, 0);
    ASSERT_EQ(M24_read_mem(link.id, 100, 30721, back.data(), 1), 0);
    EXPECT_EQ(back, data);
    velox_test::waitFor([&] { return link.received(8404).size() >= 3; });
    EXPECT_EQ(chunkHeaders(link, 8404),
              (std::vector<std::pair<uint32_t, uint32_t>>{{0, 15360}, {15360, 15360}, {30720, 1}}));

    // The operation request: op, two arguments, 15 bytes of name, one zero.
    link.setMark();
    uint32_t word = 9;
    // The emulator refuses operation 9, so word comes back 0; -1 is sent as ffffffff and the
    // 17-character name is cut to 15, giving 4+4+4+16 = 28 request bytes as the table says. The
    // recorded word 3000 is data_buff_op's time-out.
    EXPECT_EQ(M24_data_buff_op(link.id, 9, -1, 2, "ABCDEFGHIJKLMNOPQ", &word, 1), 2); // refused: its status
    ASSERT_TRUE(velox_test::waitFor([&] { return !link.received(8402).empty(); }));
    EXPECT_EQ(link.received(8402)[0], "09000000" "ffffffff" "02000000" + hexOfText("ABCDEFGHIJKLMNO") + "00");
    EXPECT_EQ(word, 0u);
    EXPECT_EQ(link.emu->words(8402, link.mark)[0], 3000u);

    // A stated size above the 100-byte room fails with M24_E_TRANSFER, a zero-length read
    // succeeds, and a refused operation returns its status 2; each of these sends exactly one 8402
    // and no chunk reads.
    struct Case {
        const char *what;
        std::function<int()> call;
        int result;
        size_t ops, chunks; // 8402 and 8403/8404 commands sent
    } cases[] = {
        {"SizeAboveTheRoom", [&] { return M24_data_buff_read(link.id, 1, 0, 0, "", back.data(), 100, 1); },
         M24_E_TRANSFER, 1, 0},
        {"NothingToRead", [&] { return M24_read_mem(link.id, 5, 0, back.data(), 1); }, 0, 1, 0},
        {"RefusedRead", [&] { return M24_data_buff_read(link.id, 9, 0, 0, "", back.data(), 100, 1); }, 2, 1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        link.setMark();
        EXPECT_EQ(c.call(), c.result);
        ASSERT_TRUE(velox_test::waitFor([&] { return link.received(8402).size() >= c.ops; }));
        EXPECT_EQ(link.received(8402).size(), c.ops);
        EXPECT_EQ(link.received(8404).size(), c.chunks);
    }

    M24Protocol p;
    p.bind(link.id, nullptr);
    M24_params params, params_back;
    // Parameters are filled with 0x5a and MCA parameters with 0x6b so the read-back shows how many
    // bytes each set command stores: 8 for params and 6 for MCA params, with the next byte
    // differing.
    std::memset(&params, 0x5a, sizeof params);
    M24_mca_params mca, mca_back;
    std::memset(&mca, 0x6b, sizeof mca);
    M24_status status;
    ASSERT_TRUE(p.setParams(params));
    ASSERT_TRUE(p.getParams(params_back));
    EXPECT_EQ(std::memcmp(params.bytes, params_back.bytes, 8), 0);
    EXPECT_NE(params_back.bytes[8], 0x5a); // only 8 bytes are written
    ASSERT_TRUE(p.setMCAParams(mca));
    ASSERT_TRUE(p.getMCAParams(mca_back));
    EXPECT_EQ(std::memcmp(mca.bytes, mca_back.bytes, 6), 0);
    EXPECT_NE(mca_back.bytes[6], 0x6b);
    EXPECT_TRUE(p.readStatus(status));
    EXPECT_EQ(M24Protocol::getModelName(1), QString("PV-41"));

    link.setMark();
    ASSERT_EQ(M24_test(link.id, 1, 2, 3, 4, 5, 1), 0);
    ASSERT_TRUE(velox_test::waitFor([&] { return !link.received(8401).empty(); }));
    // M24_test sends its five values as little-endian words with a zero word after the first, 24
    // bytes in all.
    EXPECT_EQ(link.received(8401)[0], "01000000" "00000000" "02000000" "03000000" "04000000" "05000000");
}

TEST(M24Link, WritesThatCannotCompleteRunNoOperation)
{
    // A write that cannot finish must send no operation 7: with a 1000-byte buffer a 1001-byte
    // write sends no chunk, and when the emulator makes the second chunk take nothing the write
    // stops after two chunk requests; both return M24_E_TRANSFER.
    struct Case {
        const char *what;
        std::vector<std::string> args;
        uint32_t len;
        size_t chunks;
    } cases[] = {
        {"AboveTheCapacity", {"--buffer-size", "1000"}, 1001, 0},
        {"ChunkTakesNothing", {"--fail-write-chunk", "2"}, 30721, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FilesLink link("m24", M24_test_probe, c.args);
        ASSERT_TRUE(link.ok);
        const auto data = files_test::pattern(c.len);
        EXPECT_EQ(M24_write_mem(link.id, 0, int(c.len), data.data(), 1), M24_E_TRANSFER);
        ASSERT_TRUE(velox_test::waitFor([&] { return link.received(8403).size() >= c.chunks; }));
        EXPECT_EQ(link.received(8403).size(), c.chunks);
        EXPECT_TRUE(link.lines("op 7").empty());
    }
}

TEST(M22Link, SpectrumEventsOfBothModelsReachTheirProtocol)
{
    {
        // M22 events from the emulator become 512-channel spectra whose last channel reads 0 and
        // whose adc_num is 3.
        velox_test::EmulatorProcess emu({"--tcp", "0", "--model", "m22", "--cadence-ms", "50"});
        auto device = connectDevice(emu);
        ASSERT_TRUE(device);
        ASSERT_EQ(device->type(), 6);
        auto p = std::make_shared<M22Protocol>();
        std::vector<std::shared_ptr<Spectrum>> got;
        QObject::connect(p.get(), &M22Protocol::spectrumData, [&](std::shared_ptr<Spectrum> s) { got.push_back(s); });
        ASSERT_TRUE(device->registerProtocol(p));
        ASSERT_TRUE(velox_test::waitFor([&] {
            QCoreApplication::processEvents();
            return !got.empty();
        }));
        EXPECT_EQ(got[0]->channels(), 512);
        EXPECT_EQ(got[0]->data().at(0), 60001);
        EXPECT_EQ(got[0]->data().at(511), 0);
        EXPECT_EQ(got[0]->property("adc_num").toUInt(), 3u);
    }
    {
        velox_test::EmulatorProcess emu({"--tcp", "0", "--model", "m24", "--cadence-ms", "50"});
        auto device = connectDevice(emu);
        ASSERT_TRUE(device);
        ASSERT_EQ(device->type(), 8);
        auto p = std::make_shared<M24Protocol>();
        std::vector<std::shared_ptr<M24_mca_spect>> got;
        QObject::connect(p.get(), &M24Protocol::spectrumData,
                         [&](std::shared_ptr<M24_mca_spect> s) { got.push_back(s); });
        ASSERT_TRUE(device->registerProtocol(p));
        ASSERT_TRUE(velox_test::waitFor([&] {
            QCoreApplication::processEvents();
            return !got.empty();
        }));
        // M24 records arrive as raw buffers: the 32-bit word at 8 is 3 and the last 16-bit count,
        // at 12 + 511*2, keeps its 512, unlike M22's zeroed last channel.
        EXPECT_EQ(mxx_le::get_u32(got[0]->bytes + 8), 3u);
        EXPECT_EQ(mxx_le::get_u16(got[0]->bytes + 12 + 511 * 2), 512u); // copied unchanged
    }
}
