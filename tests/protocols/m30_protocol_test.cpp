// M30Protocol against the emulator's M30: every method sends the command its
// name says, the request records built from the arguments byte for byte
// (written by hand), outputs read back, the transfer, and the events the
// emulator sends reaching their signals.
#include "protocols/handheld/m30_protocol.h"
#include "tests/protocols/handheld_event_support.h"
#include "tests/protocols/handheld_methods.h"
#include "tests/protocols/m30_golden.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace handheld_test;
using velox_test::hexOf;

namespace {

using M30Link = HandheldLink<M30Protocol>;

// zeros(n) is n zero bytes written as hex, two digits each.
std::string zeros(size_t n) { return std::string(2 * n, '0'); }
// text gives the hex of a string's bytes. field pads that text with zeros to n bytes, so t must be
// no longer than n.
std::string text(const std::string &t) { return hexOf(t.data(), t.size()); }
// A text field of n bytes.
std::string field(const std::string &t, size_t n) { return text(t) + zeros(n - t.size()); }
// Little-endian values as hex, built through Payload. For example, le16(8) is 0800 and le32(513)
// is 01020000.
std::string le16(unsigned v) { return hexOf(Payload(2).u16(0, v).b.data(), 2); }
std::string le32(uint32_t v) { return hexOf(Payload(4).u32(0, v).b.data(), 4); }

} // namespace

TEST(M30Protocol, EveryMethodSendsItsCommand)
{
    // The link starts the emulator as m30 with protocol type 12 and no extra arguments, and gives
    // access to an M30Protocol through link.protocol.
    M30Link link("m30", 12, {});
    ASSERT_TRUE(link.ok);
    using P = M30Protocol;
    // Two further methods are added to the list that commonMethods returns.
    auto methods = commonMethods<P>();
    methods.push_back(HH_METHOD(getEthernetList, "get_ethernet_list"));
    methods.push_back(HH_METHOD(setBgStab, "set_bg_stab"));
    EXPECT_EQ(methods.size(), 93u); // 99 commands less getLeds's, the serial, the state and the transfer's three
    // Each method is called and must send the command of its listed name, taken with the M30_
    // prefix from the golden table.
    expectEveryMethodSendsItsCommand(link, methods, m30_test::kM30, "M30_");
}

TEST(M30Protocol, RequestsAreBuiltByteForByte)
{
    M30Link link("m30", 12, {});
    ASSERT_TRUE(link.ok);
    const M30Protocol &p = *link.protocol;
    int status = -7;
    // writeLog keeps only the first 255 bytes of this 300-byte text.
    const std::string long300(300, 'w');
    // 254 bytes, then a two-byte character that the field cuts in half.
    const QString splitChar = QString(254, 'a') + QChar(0x00e9);
    M30_spectrum_data spectrum;
    // The whole record is zeroed first, so every field not set below, including the counts past
    // index 2, goes out as zero.
    std::memset(&spectrum, 0, sizeof spectrum);
    spectrum.channels = 2;
    spectrum.clock_time_ms = 0x1122334455667788ull;
    spectrum.live_time_ms = 0x0102030405060708ull;
    spectrum.total = 99; // not sent
    spectrum.counts[0] = 5;
    spectrum.counts[1] = -1;
    spectrum.counts[2] = 7; // beyond the channel count: not sent
    // huge claims 5000 channels, but the request caps the count at 1024 and sends 1024 ones.
    M30_spectrum_data huge = spectrum;
    huge.channels = 5000;
    for (int i = 0; i < 1024; ++i)
        huge.counts[i] = 1;
    std::string allOnes;
    for (int i = 0; i < 1024; ++i)
        allOnes += le32(1);
    // setLeds always sets bit 0. Argument bit 0 adds bit 9 (512) and argument bit 1 adds bit 6
    // (64), so 3 gives 1 + 64 + 512 = 577, and -4, whose low two bits are 0, gives 1.
    const struct Case {
        const char *what;
        unsigned id;
        std::function<bool()> call;
        std::string data;
    } cases[] = {
        {"setLeds(0)", 8301, [&] { return p.setLeds(0); }, le32(1)},
        {"setLeds(1): bits 0 and 9", 8301, [&] { return p.setLeds(1); }, le32(513)},
        {"setLeds(2): bits 0 and 6", 8301, [&] { return p.setLeds(2); }, le32(65)},
        {"setLeds(3)", 8301, [&] { return p.setLeds(3); }, le32(577)},
        {"setLeds(-4): only bits 0 and 1 count", 8301, [&] { return p.setLeds(-4); }, le32(1)},
        {"emulateKey(-2)", 8041, [&] { return p.emulateKey(-2); }, "feffffff"},
        {"setIpv4 with one letter at the second string", 8435, [&] { return p.setIpv4("", "a", "", "", ""); },
         zeros(64) + "61" + zeros(75)},
        {"setIpv4, every field", 8435, [&] { return p.setIpv4("eth0", "10.0.0.2", "255.0.0.0", "10.0.0.1", "x"); },
         field("eth0", 64) + field("10.0.0.2", 16) + field("255.0.0.0", 20) + field("10.0.0.1", 20) + field("x", 20)},
        {"setIpv4 with a 40-character fifth string", 8435,
         [&] { return p.setIpv4("", "", "", "", QString(40, 'z')); }, zeros(120) + text(std::string(20, 'z'))},
        {"setIpv6, every field", 8436, [&] { return p.setIpv6("a", "b", "c", "d", "e"); },
         field("a", 64) + field("b", 16) + field("c", 64) + field("d", 8) + field("e", 64) + zeros(16)},
        {"setNameServers: the second string first", 8437, [&] { return p.setNameServers("ns1", "ns2"); },
         field("ns2", 20) + field("ns1", 32)},
        {"setNameServers with both empty", 8437, [&] { return p.setNameServers("", ""); }, zeros(52)},
        {"setNameServers with an empty first string", 8437, [&] { return p.setNameServers("", "8.8.8.8"); },
         field("8.8.8.8", 20) + zeros(32)},
        {"writeLog of 300 bytes: its first 255", 8510, [&] { return p.writeLog(QString::fromStdString(long300)); },
         text(std::string(255, 'w'))},
        {"writeLog of 3 bytes", 8510, [&] { return p.writeLog("abc"); }, field("abc", 255)},
        {"writeLog cuts inside a character", 8510, [&] { return p.writeLog(splitChar); },
         text(std::string(254, 'a')) + "c3"},
        {"setGuiSerial cut at 8 bytes", 8011, [&] { return p.setGuiSerial("C1234567890"); }, text("C1234567")},
        {"updateCloudAssayId(1, 2, 3): 1, 3, 2", 8565, [&] { return p.updateCloudAssayId(1, 2, 3, &status); },
         le32(1) + le32(3) + le32(2) + zeros(252)},
        {"downloadCalibSpect(7, 8, 9)", 8353,
         [&] {
             // Only the request is checked: the second argument goes first as le16(8), then 16
             // zero bytes, then 7 and 9.
             M30_calib_spectrum s;
             return p.downloadCalibSpect(7, 8, 9, s, status);
         },
         le16(8) + zeros(16) + le16(7) + le16(9)},
        {"saveCalibSpect(name, 4, 5)", 8350, [&] { return p.saveCalibSpect("cs137", 4, 5, status); },
         le16(4) + field("cs137", 16) + le16(5) + zeros(2)},
        {"saveCalibLog(6, name)", 8320, [&] { return !p.saveCalibLog(6, "log"); },
         zeros(4) + "ffffffff" + le32(6) + zeros(12) + field("log", 256)},
        {"connectWifi keeps the int's low 16 bits", 8427, [&] { return p.connectWifi("net", 0x10002); },
         le16(2) + field("net", 255)},
        {"setAutoconnect", 8438, [&] { return p.setAutoconnect("net", 3); }, field("net", 64) + le16(3)},
        {"deleteRecord", 8312, [&] { return p.deleteRecord(1, -1, 2, 0x1fffe); },
         le32(1) + "ffffffff" + le16(2) + "feff"},
        {"setAdcParameter", 8420, [&] { return p.setAdcParameter(1, -2); }, le32(1) + "feffffff"},
        {"assignNote", 8315, [&] { return p.assignNote(3, 4); }, le32(3) + le32(4)},
        {"setEventFilter", 8016, [&] { return p.setEventFilter(5); }, le32(5) + zeros(4)},
        {"setInhibition", 8018, [&] { return p.setInhibition(1, 0x10203); }, le16(1) + le16(0x0203)},
        {"setAssayCoreDepth(1.5)", 8551, [&] { return p.setAssayCoreDepth(1.5f); }, "0000c03f" + zeros(64)},
        {"btConnect", 8573, [&] { return p.btConnect(3, const_cast<char *>("00:11")); },
         le32(3) + field("00:11", 32)},
        {"btConnect with a 40-character address", 8573,
         [&] { return p.btConnect(3, const_cast<char *>("0123456789012345678901234567890123456789")); },
         le32(3) + text("01234567890123456789012345678901")},
        {"getCalibMethods names the method in 16 bytes", 8346,
         [&] {
             // The name is cut to its 16-byte field, leaving method-name-long.
             M30_calibration_methods m;
             return p.getCalibMethods("method-name-longer", m, status);
         },
         text("method-name-long")},
        {"getWifiIpv4List", 8425,
         [&] {
             // The interface name goes in a 255-byte field.
             M30_wifi_ipv4_list l;
             return p.getWifiIpv4List("wlan0", &l);
         },
         field("wlan0", 255)},
        {"uploadCalibSpect: count, times and counts of the spectrum", 8352,
         [&] { return p.uploadCalibSpect(spectrum, "std", 0x10005, -2, status); },
         le16(5) + field("std", 16) + "feffffff" + zeros(28) + le32(2) + zeros(102) + "8877665544332211" +
             "0807060504030201" + zeros(2) + le32(5) + "ffffffff" + zeros(4 * 1022)},
        {"uploadCalibSpect with a count above 1024 sends 1024", 8352,
         [&] { return p.uploadCalibSpect(huge, "", 0, 0, status); },
         zeros(50) + le32(1024) + zeros(102) + "8877665544332211" + "0807060504030201" + zeros(2) + allOnes},
        {"getNuclideLibrary sends its index", 8480,
         [&] { return p.getNuclideLibrary(std::make_unique<M30_nuclib_entry>().get(), 9); }, le32(9)},
    };
    // Among the layouts above: setIpv4's fields are 64, 16, 20, 20 and 20 bytes, so one letter in
    // the second string sits after 64 zero bytes with 75 after it. setNameServers writes its
    // second string first. 0x10002, 0x10005, 0x1fffe and 0x10203 keep only their low 16 bits.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        link.setMark();
        EXPECT_TRUE(c.call());
        // Each call must send exactly one frame of its id.
        EXPECT_EQ(link.received(c.id), std::vector<std::string>{c.data});
    }
}

TEST(M30Protocol, OutputsHoldTheReply)
{
    // Each fault fires once. 8017 and 8015 get error frames and 8225 a refusal with status 6, so
    // the first matching call below fails and a later one succeeds.
    M30Link link("m30", 12, {"--fault", "error:8017:1", "--fault", "error:8015:1", "--fault", "refuse:8225:1:6"});
    ASSERT_TRUE(link.ok);
    const M30Protocol &p = *link.protocol;
    // A failed read leaves zeros in the ints of the two pair readers.
    int first = 7, second = 7, filter = 7;
    EXPECT_FALSE(p.getInhitibion(first, second));
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 0);
    EXPECT_FALSE(p.getEventFilter(filter));
    EXPECT_EQ(filter, 0);
    // What was set is read back, widened.
    EXPECT_TRUE(p.setInhibition(0xfffe, 0x10203));
    EXPECT_TRUE(p.getInhitibion(first, second));
    // The 16-bit 0xfffe comes back widened as 65534, not -2.
    EXPECT_EQ(first, 0xfffe);
    EXPECT_EQ(second, 0x0203);
    EXPECT_TRUE(p.setEventFilter(-9));
    EXPECT_TRUE(p.getEventFilter(filter));
    // -9 survives the round trip as a signed value.
    EXPECT_EQ(filter, -9);
    int on = 0;
    EXPECT_TRUE(p.setGpsPower(4));
    EXPECT_TRUE(p.getGpsPower(on));
    EXPECT_EQ(on, 4);
    // A refusal: false, with the device's status byte.
    int status = -7;
    EXPECT_FALSE(p.loadGammaBackupParams(status));
    EXPECT_EQ(status, 6);
    EXPECT_TRUE(p.loadGammaBackupParams(status));
    EXPECT_EQ(status, 0);
    // Unbound: the handle -1 reaches no connection.
    M30Protocol unbound;
    EXPECT_FALSE(unbound.welcome());
    EXPECT_FALSE(unbound.getInhitibion(first, second));
    EXPECT_TRUE(unbound.saveCalibLog(1, "x")); // reversed: the command failed
}

TEST(M30Protocol, SaveCalibLogSaysTrueWhenRefused)
{
    M30Link link("m30", 12, {"--fault", "refuse:8320:1"});
    ASSERT_TRUE(link.ok);
    // The first call meets the one refusal of 8320; the second is accepted.
    EXPECT_TRUE(link.protocol->saveCalibLog(1, "refused"));
    EXPECT_FALSE(link.protocol->saveCalibLog(1, "accepted"));
}

TEST(M30Protocol, TransmitBufferDownload)
{
    // The emulator's default 20000 bytes fit a capacity of 20000 but not 19999. A failed download
    // gives total 0, and a refused prepare gives out1 0.
    const struct Case {
        const char *what;
        std::vector<std::string> args;
        int capacity;
        bool result;
        int total;
        int out1;
    } cases[] = {
        {"first chunk empty", {"--tx-bytes", "0"}, 100, true, 0, 6},
        {"three chunks", {}, 20000, true, 20000, 6},
        {"more data than room", {}, 19999, false, 0, 6},
        {"prepare refused", {"--fault", "refuse:8411:1"}, 20000, false, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        M30Link link("m30", 12, c.args);
        ASSERT_TRUE(link.ok);
        // One byte past the capacity holds 0xcc, so a write beyond the room shows up.
        std::vector<char> buffer(size_t(c.capacity) + 1, char(0xcc));
        int out1 = -1, out2 = -1, out3 = -1, total = -1;
        EXPECT_EQ(link.protocol->txBuffDownload(5, 7, 1, 2, 3, 4, &out1, &out2, &out3, buffer.data(), &total,
                                                c.capacity),
                  c.result);
        EXPECT_EQ(total, c.total);
        EXPECT_EQ(out1, c.out1);
        EXPECT_EQ(buffer[size_t(c.capacity)], char(0xcc)); // nothing written past the room
        if (c.result) {
            // With 0 bytes received, the byte at total is the buffer's first byte, which must also
            // still be 0xcc.
            EXPECT_EQ(buffer[size_t(c.total)], char(0xcc)); // nor past the data
        }
    }
}

// The emulator's M30 sends every event each tick; each reaches its signal.
TEST(M30Protocol, EmulatorEventsReachEverySignal)
{
    // As in the emulator test above, a measuring emulator with a 20 ms cadence sends its events.
    M30Link link("m30", 12, {"--cadence-ms", "20"}, true);
    ASSERT_TRUE(link.ok);
    expectEmulatorEventsReachEverySignal<M30Protocol, M30_assay_results, M30_status>(link);
}
