// Connection strings: the grammar comm_connect applies (with its traces),
// the builders and comm_get_devid_string.
#include "comm/backend.h"
#include "comm/comm.h"
#include "comm_test_util.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// NONE means no trace; FAILED means only "connect failed"; UNKNOWN means "unknown device: <text>"
// followed by "connect failed".
enum Trace { NONE, FAILED, UNKNOWN };

struct ParseRow {
    const char *text;
    int result;
    Trace trace;
    int transport;
    const char *device;
    int n1, n2; // vendor/product, port/time-out, channel/time-out, or baud/data bits
    const char *traced = nullptr; // the text as traced, when it differs (a Bluetooth PIN is masked)
};

// Pads head to exactly 127 characters; a head that is already longer is returned unchanged.
std::string s127(const std::string &head, char fill)
{
    std::string s = head;
    while (s.size() < 127)
        s += fill;
    return s;
}

// "/dev/" plus 59 characters makes 64, the longest serial path both the builder and the parser
// accept; path65 is one character over.
const std::string path64 = "/dev/" + std::string(59, 'p');
const std::string path65 = path64 + "q";
const std::string usrt64 = "USRT/(" + path64 + ")/9600/8/1/0/0";
const std::string usrt65 = "USRT/(" + path65 + ")/9600/8/1/0/0";
// A 64-character FTDI serial is accepted and a 65-character one is refused.
const std::string long_usbf = "USBF/" + std::string(64, 's');
const std::string too_long_usbf = "USBF/" + std::string(65, 's');
// Over 127 characters: the time-out field is cut at character 127.
const std::string cut_netw = "NETW/10.0.0.1/4455/" + std::string(200, '7');

// COMn maps to /dev/ttyS(n-1), so COM3 gives /dev/ttyS2. Missing fields in USBS or NETW fail
// without a trace, port 70000 fails with FAILED, and an unknown prefix fails with UNKNOWN. In BLTH
// rows, n2 is the time-out, not the 7936 field.
const ParseRow rows[] = {
    {"USBU/dev-01/0483/5740", 0, NONE, COMM_TRANSPORT_USBUNIV, "dev-01", 0x0483, 0x5740},
    {"USBU/dev-01/0x10c4/ea60/extra", 0, NONE, COMM_TRANSPORT_USBUNIV, "dev-01", 0x10c4, 0xea60},
    {"USBU/dev-01/0000/5740", -1, UNKNOWN, 0, "", 0, 0},
    {"USBU/dev-01/0483/0", -1, UNKNOWN, 0, "", 0, 0},
    {"USBU/dev-01/zz/5740", -1, UNKNOWN, 0, "", 0, 0},
    {"USBU/dev-01/0483", -1, UNKNOWN, 0, "", 0, 0},
    {"USBF/FT12AB", 0, NONE, COMM_TRANSPORT_FTDI, "FT12AB", 0, 0},
    {"USBF", -1, UNKNOWN, 0, "", 0, 0},
    {"USBS/FT12AB/57600/8/1/0/0", 0, NONE, COMM_TRANSPORT_FTDI, "FT12AB", 57600, 8},
    {"USBS/FT12AB/57600/8/1", -1, NONE, 0, "", 0, 0},
    {"USBS", -1, UNKNOWN, 0, "", 0, 0},
    {"USRT/COM3/115200/8/1/0/0", 0, NONE, COMM_TRANSPORT_SERIAL, "/dev/ttyS2", 115200, 8},
    {"USRT/COM12/9600/7/2/2/1", 0, NONE, COMM_TRANSPORT_SERIAL, "/dev/ttyS11", 9600, 7},
    {"USRT//COM1//9600/8/1/0/0", 0, NONE, COMM_TRANSPORT_SERIAL, "/dev/ttyS0", 9600, 8},
    {"USRT/(/dev/pts/7)/19200/8/1/0/0", 0, NONE, COMM_TRANSPORT_SERIAL, "/dev/pts/7", 19200, 8},
    {"USRT/(/dev/ttyUSB0)/9600/8/1/0/0/ignored", 0, NONE, COMM_TRANSPORT_SERIAL, "/dev/ttyUSB0", 9600, 8},
    {"USRT/()/9600/8/1/0/0", -1, UNKNOWN, 0, "", 0, 0},
    {"USRT/(/dev/ttyUSB0/9600/8/1/0/0", -1, UNKNOWN, 0, "", 0, 0},
    {"USRT/com3/9600/8/1/0/0", -1, UNKNOWN, 0, "", 0, 0},
    {"USRT/COM70000/9600/8/1/0/0", -1, UNKNOWN, 0, "", 0, 0},
    {"USRT/COM3/9600/8/1/0", -1, UNKNOWN, 0, "", 0, 0},
    {"USRT/COM3/fast/8/1/0/0", -1, UNKNOWN, 0, "", 0, 0},
    {"BLTH/00:11:22:33:44:55/1/1234/5000/7936/Probe", 0, NONE, COMM_TRANSPORT_BT, "00:11:22:33:44:55", 1, 5000},
    {"BLTH/00:11:22:33:44:55/3//5000/7936/Probe", 0, NONE, COMM_TRANSPORT_BT, "00:11:22:33:44:55", 3, 5000},
    {"BLTH/00:11:22:33:44:55:66:77:88/1/1234/5000", -1, UNKNOWN, 0, "", 0, 0,
     "BLTH/00:11:22:33:44:55:66:77:88/1/****/5000"},
    {"BLTH/00:11:22:33:44:55/1/1234", -1, UNKNOWN, 0, "", 0, 0, "BLTH/00:11:22:33:44:55/1/****"},
    {"NETW/192.168.1.20/4455/3000", 0, NONE, COMM_TRANSPORT_NET, "192.168.1.20", 4455, 3000},
    {"NETW/instrument.local/4455/3000", 0, NONE, COMM_TRANSPORT_NET, "instrument.local", 4455, 3000},
    {"NETW", -1, FAILED, 0, "", 0, 0},
    {"NETW/192.168.1.20", -1, NONE, 0, "", 0, 0},
    {"NETW/192.168.1.20/4455", -1, NONE, 0, "", 0, 0},
    {"NETW/192.168.1.20/70000/3000", -1, FAILED, 0, "", 0, 0},
    {"SERI/COM1/9600", -1, UNKNOWN, 0, "", 0, 0},
    {"", -1, NONE, 0, "", 0, 0},
    {"///", -1, NONE, 0, "", 0, 0},
};

// Makes gtest print the row's text when a parameterised case fails.
void PrintTo(const ParseRow &row, std::ostream *os)
{
    *os << '"' << row.text << '"';
}

// Naming the struct in this parameter declares DevidRow in this namespace, so the later definition
// is the same type.
void PrintTo(const struct DevidRow &row, std::ostream *os);

class ParseTable : public ::testing::TestWithParam<ParseRow> {};

TEST_P(ParseTable, ParsesWithTheRightTraces)
{
    const ParseRow &row = GetParam();
    comm_test::Traces traces;
    comm_conn_params p;
    EXPECT_EQ(comm_parse_conn_string(row.text, &p), row.result);
    std::vector<std::string> expected;
    if (row.trace == UNKNOWN)
        expected.push_back(std::string("COMM|Comm unknown device: ") + (row.traced ? row.traced : row.text) + "\n");
    if (row.trace != NONE)
        expected.push_back("COMM|Comm connect failed\n");
    EXPECT_EQ(traces.all(), expected);
    if (row.result != 0)
        return;
    EXPECT_EQ(p.transport, row.transport);
    EXPECT_STREQ(p.device, row.device);
    switch (row.transport) {
    case COMM_TRANSPORT_USBUNIV:
        EXPECT_EQ(p.vendor_id, row.n1);
        EXPECT_EQ(p.product_id, row.n2);
        break;
    case COMM_TRANSPORT_NET:
        EXPECT_EQ(p.port, row.n1);
        EXPECT_EQ(p.connect_timeout_ms, row.n2);
        break;
    case COMM_TRANSPORT_BT:
        EXPECT_EQ(p.channel, row.n1);
        EXPECT_EQ(p.connect_timeout_ms, row.n2);
        break;
    case COMM_TRANSPORT_SERIAL:
    case COMM_TRANSPORT_FTDI:
        // The USBF row carries 0 and 0, so line settings are checked only for rows that give a
        // baud rate.
        if (row.n1) {
            EXPECT_EQ(p.baud, row.n1);
            EXPECT_EQ(p.data_bits, row.n2);
        }
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, ParseTable, ::testing::ValuesIn(rows));

TEST(ConnString, LineSettingsAndPin)
{
    comm_conn_params p;
    // The fields after the path are, in order, baud, data bits, stop bits, parity and flow.
    ASSERT_EQ(comm_parse_conn_string("USRT/(/dev/ttyUSB0)/38400/7/2/1/1", &p), 0);
    EXPECT_EQ(p.baud, 38400);
    EXPECT_EQ(p.data_bits, 7);
    EXPECT_EQ(p.stop_bits, 2);
    EXPECT_EQ(p.parity, 1);
    EXPECT_EQ(p.flow, 1);
    ASSERT_EQ(comm_parse_conn_string("BLTH/00:11:22:33:44:55/2/0000/4000/7936/Probe", &p), 0);
    EXPECT_STREQ(p.pin, "0000");
}

TEST(ConnString, LimitsAtTheirEdges)
{
    comm_conn_params p;
    EXPECT_EQ(comm_parse_conn_string(long_usbf.c_str(), &p), 0);
    EXPECT_EQ(comm_parse_conn_string(too_long_usbf.c_str(), &p), -1);
    // A 46-character host name fits and 47 does not; for Bluetooth, a 20-character address fits
    // and 21 does not.
    EXPECT_EQ(comm_parse_conn_string(("NETW/" + std::string(46, 'h') + "/1/1").c_str(), &p), 0);
    EXPECT_EQ(comm_parse_conn_string(("NETW/" + std::string(47, 'h') + "/1/1").c_str(), &p), -1);
    EXPECT_EQ(comm_parse_conn_string("BLTH/01234567890123456789/1/1/1", &p), 0);
    EXPECT_EQ(comm_parse_conn_string("BLTH/012345678901234567890/1/1/1", &p), -1);
}

TEST(ConnString, OnlyTheFirst127CharactersAreRead)
{
    comm_conn_params p;
    ASSERT_EQ(comm_parse_conn_string(cut_netw.c_str(), &p), -1); // the time-out no longer fits an int
    // The padding puts "999" at characters 128 to 130, beyond what is read, and the trailing
    // spaces after "1" are accepted.
    std::string s = s127("NETW/10.0.0.1/4455/1", ' ') + "999";
    ASSERT_EQ(comm_parse_conn_string(s.c_str(), &p), 0);
    EXPECT_EQ(p.connect_timeout_ms, 1); // the digits after character 127 are not read
    std::string serial = s127("USBF/", 'x') + "yyyy";
    ASSERT_EQ(comm_parse_conn_string(serial.c_str(), &p), -1); // 122-character serial: over 64
}

TEST(ConnString, PathBuilderAndParserAgreeOnTheLongestPath)
{
    char buf[COMM_CONN_STRING_SIZE];
    // Shows that the builder and the parser agree at the 64-character limit and on the
    // 65-character rejection.
    ASSERT_EQ(comm_make_conn_string_serial_path(buf, path64.c_str(), 9600, 8, 1, 0, 0), 0);
    EXPECT_EQ(std::string(buf), usrt64);
    comm_conn_params p;
    ASSERT_EQ(comm_parse_conn_string(buf, &p), 0);
    EXPECT_EQ(std::string(p.device), path64);
    EXPECT_EQ(comm_make_conn_string_serial_path(buf, path65.c_str(), 9600, 8, 1, 0, 0), -1);
    EXPECT_EQ(comm_parse_conn_string(usrt65.c_str(), &p), -1);
}

TEST(ConnString, Builders)
{
    char buf[COMM_CONN_STRING_SIZE];
    ASSERT_EQ(comm_make_conn_string_usb(buf, "USBU", "dev-01", 0x483, 0x5740), 0);
    EXPECT_STREQ(buf, "USBU/dev-01/0483/5740");
    ASSERT_EQ(comm_make_conn_string_usb(buf, "USBF", "FT1", 0x403, 0x6001), 0);
    EXPECT_STREQ(buf, "USBF/FT1/0403/6001");
    // The USB builder accepts only the USBU and USBF prefixes, and it prints the ids as four
    // zero-padded hex digits.
    EXPECT_EQ(comm_make_conn_string_usb(buf, "USBS", "FT1", 1, 1), -1);
    EXPECT_EQ(comm_make_conn_string_usb(nullptr, "USBU", "FT1", 1, 1), -1);
    EXPECT_EQ(comm_make_conn_string_usb(buf, "USBU", std::string(200, 'd').c_str(), 1, 1), -1);
    // An overlong result fails and leaves buf as an empty string.
    EXPECT_STREQ(buf, "");

    ASSERT_EQ(comm_make_conn_string_ftdi_serial(buf, "FT1", 115200, 8, 1, 0, 1), 0);
    EXPECT_STREQ(buf, "USBS/FT1/115200/8/1/0/1");
    EXPECT_EQ(comm_make_conn_string_ftdi_serial(buf, nullptr, 1, 8, 1, 0, 0), -1);
    EXPECT_EQ(comm_make_conn_string_ftdi_serial(buf, std::string(120, 's').c_str(), 1, 8, 1, 0, 0), -1);

    ASSERT_EQ(comm_make_conn_string_serial(buf, 65535, 9600, 8, 1, 0, 0), 0);
    // COM65535 is accepted by the serial builder.
    EXPECT_STREQ(buf, "USRT/COM65535/9600/8/1/0/0");
    EXPECT_EQ(comm_make_conn_string_serial(nullptr, 1, 9600, 8, 1, 0, 0), -1);
    // A 64-character path with five long numbers is over 127 characters.
    EXPECT_EQ(comm_make_conn_string_serial_path(buf, path64.c_str(), -2000000000, -2000000000, -2000000000,
                                                -2000000000, -2000000000),
              -1);

    ASSERT_EQ(comm_make_conn_string_net(buf, "10.1.2.3", 4455, 3000), 0);
    EXPECT_STREQ(buf, "NETW/10.1.2.3/4455/3000");
    EXPECT_EQ(comm_make_conn_string_net(buf, std::string(47, 'h').c_str(), 1, 1), -1);
    EXPECT_EQ(comm_make_conn_string_net(buf, nullptr, 1, 1), -1);

    // The PIN is cut to 4 characters, so "123456" becomes "1234". An empty name becomes "Unknown",
    // and the fields run address, channel, PIN, time-out, the 7936 field, then name.
    ASSERT_EQ(comm_make_conn_string_bt(buf, "00:11:22:33:44:55", "Probe", 7936, 1, "123456", 5000), 0);
    EXPECT_STREQ(buf, "BLTH/00:11:22:33:44:55/1/1234/5000/7936/Probe");
    ASSERT_EQ(comm_make_conn_string_bt(buf, "00:11:22:33:44:55", "", 7936, 1, "", 5000), 0);
    EXPECT_STREQ(buf, "BLTH/00:11:22:33:44:55/1//5000/7936/Unknown");
    EXPECT_EQ(comm_make_conn_string_bt(buf, "a", nullptr, 0, 1, "1", 1), -1);
    EXPECT_EQ(comm_make_conn_string_bt(buf, "a", "n", 0, 1, nullptr, 1), -1);
    EXPECT_EQ(comm_make_conn_string_bt(buf, "a", std::string(130, 'n').c_str(), 0, 1, "1", 1), -1);

    char bt[COMM_CONN_STRING_SIZE] = "BLTH/00:11:22:33:44:55/1/1234/5000/7936/Probe";
    // Replaces the channel, PIN (cut to 4) and time-out in place, keeping the address, the 7936
    // field and the name.
    ASSERT_EQ(comm_set_conn_string_bt(bt, 4, "98765", 8000), 0);
    EXPECT_STREQ(bt, "BLTH/00:11:22:33:44:55/4/9876/8000/7936/Probe");
    char short_bt[COMM_CONN_STRING_SIZE] = "BLTH/00:11:22:33:44:55/1/1234/5000";
    // A string with fewer than seven fields is refused and left unchanged.
    EXPECT_EQ(comm_set_conn_string_bt(short_bt, 4, "9876", 8000), -1);
    EXPECT_STREQ(short_bt, "BLTH/00:11:22:33:44:55/1/1234/5000");
    EXPECT_EQ(comm_set_conn_string_bt(bt, 4, nullptr, 8000), -1);
}

TEST(ConnString, BuiltStringsParseBack)
{
    char buf[COMM_CONN_STRING_SIZE];
    comm_conn_params p;
    ASSERT_EQ(comm_make_conn_string_bt(buf, "00:11:22:33:44:55", "Probe", 7936, 2, "", 6000), 0);
    ASSERT_EQ(comm_parse_conn_string(buf, &p), 0);
    EXPECT_EQ(p.channel, 2);
    EXPECT_STREQ(p.pin, "");
    // The built string is parsed back field by field, so 6000 lands in the time-out and not in the
    // 7936 field.
    EXPECT_EQ(p.connect_timeout_ms, 6000); // not the device class
    ASSERT_EQ(comm_make_conn_string_serial(buf, 4, 57600, 8, 1, 2, 0), 0);
    ASSERT_EQ(comm_parse_conn_string(buf, &p), 0);
    EXPECT_STREQ(p.device, "/dev/ttyS3");
    EXPECT_EQ(p.parity, 2);
}

struct DevidRow {
    const char *text;
    int result;
    const char *devid;
};

// The id is the COM name rather than its mapped path, and a parenthesised path without its
// parentheses. A Bluetooth name of "Unknown" falls back to the address.
const DevidRow devid_rows[] = {
    {"USBU/dev-01/0483/5740", 0, "dev-01"},
    {"USBS/FT12AB/57600/8/1/0/0", 0, "FT12AB"},
    {"USRT/COM3/9600/8/1/0/0", 0, "COM3"},
    {"USRT/(/dev/pts/7)/9600/8/1/0/0", 0, "/dev/pts/7"},
    {"NETW/192.168.1.20/4455/3000", 0, "192.168.1.20"},
    {"BLTH/00:11:22:33:44:55/1/1234/5000/7936/Probe", 0, "Probe"},
    {"BLTH/00:11:22:33:44:55/1/1234/5000/7936/Unknown", 0, "00:11:22:33:44:55"},
    {"NETW", -1, ""},
};

void PrintTo(const DevidRow &row, std::ostream *os)
{
    *os << '"' << row.text << '"';
}

class DevidTable : public ::testing::TestWithParam<DevidRow> {};

TEST_P(DevidTable, TakesTheDeviceName)
{
    char out[COMM_CONN_STRING_SIZE];
    // Filling with 'x' means the string check also proves that a terminator was written, including
    // the empty result on failure.
    memset(out, 'x', sizeof out);
    EXPECT_EQ(comm_get_devid_string(GetParam().text, out), GetParam().result);
    EXPECT_STREQ(out, GetParam().devid);
}

INSTANTIATE_TEST_SUITE_P(Rows, DevidTable, ::testing::ValuesIn(devid_rows));

TEST(ConnString, DevidOfAnOverlongField)
{
    char out[COMM_CONN_STRING_SIZE];
    std::string s = "USBF/" + std::string(200, 's');
    // An overlong field fails and leaves out empty; a null text also fails.
    EXPECT_EQ(comm_get_devid_string(s.c_str(), out), -1);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(comm_get_devid_string(nullptr, out), -1);
}

class LaterTransports : public comm_test::CommFixture {};

TEST_F(LaterTransports, ParseThenFailWithoutAConnection)
{
    comm_test::Recorder r;
    int id = 3;
    // A Bluetooth connect fails with -1 and resets the id to 0 before any event; comm_connect_bt
    // behaves the same.
    EXPECT_EQ(comm_connect(&id, "BLTH/00:11:22:33:44:55/1/1234/5000/7936/Probe", comm_test::Recorder::callback, 64,
                           100, &r),
              -1);
    EXPECT_EQ(id, 0);
    EXPECT_EQ(comm_connect_bt(&id, "00:11:22:33:44:55", 1, "1234", 100, comm_test::Recorder::callback, 64, 100, &r),
              -1);
    EXPECT_TRUE(r.snapshot().empty());
}

// No USB device exists here: a USB connection starts and fails to open.
TEST_F(LaterTransports, UsbWithoutTheDeviceFailsToOpen)
{
    for (const char *s : {"USBU/dev-01/0483/5740", "USBF/FT12AB", "USBS/FT12AB/57600/8/1/0/0"}) {
        SCOPED_TRACE(s);
        comm_test::Recorder r;
        int id = 0;
        // Unlike Bluetooth, a USB connect is accepted and returns an id; the failure arrives later
        // as a single OPEN_FAILED event.
        ASSERT_EQ(comm_connect(&id, s, comm_test::Recorder::callback, 64, 100, &r), 0);
        EXPECT_GT(id, 0);
        ASSERT_TRUE(velox_test::waitFor([&] { return r.ended(); }));
        EXPECT_EQ(r.snapshot(), std::vector<int>{COMM_EVENT_OPEN_FAILED});
    }
}

} // namespace
