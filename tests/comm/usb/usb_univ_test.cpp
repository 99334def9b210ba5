// The "USBU" transport against an in-memory USB system.
#include "comm/usb_univ.h"

#include "fake_usb_sys.h"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

namespace {

using Strings = std::vector<std::string>;

// Bit n set means interface n exists: 0x7 gives interfaces 0, 1 and 2, and connect then picks
// interface 2; 0x1 gives interface 0 alone.
const unsigned long long iface_0_1_2 = 0x7; // composite device with interface 2
const unsigned long long iface_0 = 0x1;

// What a machine with two instruments, a converter, a mouse and two odd
// devices would report.
std::vector<FakeUsbDevice> attached() {
    // Fields are sysfs path, device node, vendor, product, revision, serial and interface mask.
    // The 1-4 device has an empty serial and 1-6 a null one; both are listed under their sysfs
    // path's last part. The "17g1" vendor is not hex, so 1-5 is never listed.
    return {
        {"/sys/devices/pci0000:00/usb1/1-1", "/dev/bus/usb/001/002", "1781", "0c45", "0100", "SN0001", iface_0_1_2},
        {"/sys/devices/pci0000:00/usb1/1-2", "/dev/bus/usb/001/003", "1781", "0c4d", "0200", "XB17", iface_0},
        {"/sys/devices/pci0000:00/usb1/1-3", "/dev/bus/usb/001/004", "1781", "0c44", "0600", "FT12AB", iface_0},
        {"/sys/devices/pci0000:00/usb1/1-4", "/dev/bus/usb/001/005", "046d", "c52b", "1211", "", iface_0},
        {"/sys/devices/pci0000:00/usb1/1-5", "/dev/bus/usb/001/006", "17g1", "0c45", "0100", "BAD", iface_0},
        {"/sys/devices/pci0000:00/usb1/1-6", "/dev/bus/usb/001/007", "1781", "0c46", "0100", nullptr, iface_0},
    };
}

// Allocates at least one slot so out.data() is valid when capacity is 0. count starts at -1, so
// the loop copies nothing if the call leaves it unset. The return code goes to *result and the
// strings are returned.
Strings list(int capacity, const char *desc, const char *devid, int vlo, int vhi, int plo, int phi, int *result) {
    std::vector<char[COMM_CONN_STRING_SIZE]> out(static_cast<size_t>(std::max(capacity, 1)));
    int count = -1;
    *result = usbuniv_list_devices(nullptr, out.data(), capacity, &count, desc, devid, vlo, vhi, plo, phi);
    Strings s;
    for (int i = 0; i < count; i++)
        s.push_back(out[static_cast<size_t>(i)]);
    return s;
}

// One listing case. vlo/vhi bound the vendor id and plo/phi the product id, with 0 on both ends
// meaning no bound; expected holds the connection strings in device order.
struct ListRow {
    const char *what;
    int capacity;
    const char *desc_filter;
    const char *devid_filter;
    int vlo, vhi, plo, phi;
    Strings expected;
};

void PrintTo(const ListRow &r, std::ostream *os) { *os << r.what; }

class UsbUnivList : public ::testing::TestWithParam<ListRow> {};

// Every row must return 0, including the ones where capacity cuts the list short.
TEST_P(UsbUnivList, FiltersAndBuildsConnectionStrings) {
    FakeUsb usb;
    usb.devices = attached();
    const ListRow &row = GetParam();
    int result = -1;
    EXPECT_EQ(list(row.capacity, row.desc_filter, row.devid_filter, row.vlo, row.vhi, row.plo, row.phi, &result),
              row.expected)
        << row.what;
    EXPECT_EQ(result, 0);
}

// Strings read "USBU/<id>/<vid>/<pid>". With product bounds 0x0C45..0x0C4D, the ids 0c45, 0c4d and
// 0c46 pass and 0c44 does not. "S?00" matches SN0001 alone. The XB17 device has no description
// text, so the empty field matches the "anything" filter.
INSTANTIATE_TEST_SUITE_P(
    Rows, UsbUnivList,
    ::testing::Values(
        ListRow{"the instruments' range", 255, nullptr, nullptr, 0x1781, 0x1781, 0x0C45, 0x0C4D,
                {"USBU/SN0001/1781/0c45", "USBU/XB17/1781/0c4d", "USBU/1-6/1781/0c46"}},
        ListRow{"no bounds: every well-formed device", 255, nullptr, nullptr, 0, 0, 0, 0,
                {"USBU/SN0001/1781/0c45", "USBU/XB17/1781/0c4d", "USBU/FT12AB/1781/0c44", "USBU/1-4/046d/c52b",
                 "USBU/1-6/1781/0c46"}},
        ListRow{"capacity cuts the list", 2, nullptr, nullptr, 0, 0, 0, 0,
                {"USBU/SN0001/1781/0c45", "USBU/XB17/1781/0c4d"}},
        ListRow{"capacity 0", 0, nullptr, nullptr, 0, 0, 0, 0, {}},
        ListRow{"device-id filter with wildcards", 255, "", "S?00", 0, 0, 0, 0, {"USBU/SN0001/1781/0c45"}},
        ListRow{"a filter longer than the field still matches", 255, nullptr, "XB17-and-more", 0, 0, 0, 0,
                {"USBU/XB17/1781/0c4d"}},
        ListRow{"description filter meets the empty description", 255, "anything", nullptr, 0x1781, 0x1781, 0x0C4D,
                0x0C4D, {"USBU/XB17/1781/0c4d"}},
        ListRow{"vendor bound excludes all", 255, nullptr, nullptr, 0x1782, 0x1790, 0, 0, {}}));

// When the system listing fails, list_devices returns -1 with no entries and logs it; the
// deprecated entry point also returns -1.
TEST(UsbUnivList, FailedSystemListGivesMinusOneAndNoEntries) {
    FakeUsb usb;
    usb.devices = attached();
    usb.enumerate_result = -1;
    LogCapture log;
    int result = 0;
    EXPECT_TRUE(list(10, nullptr, nullptr, 0, 0, 0, 0, &result).empty());
    EXPECT_EQ(result, -1);
    EXPECT_TRUE(log.has("USBUNIV could not get class info!"));
    EXPECT_EQ(usbuniv_list_devices_deprecated(nullptr, nullptr, 10, &result, nullptr, nullptr, 0, 0, 0, 0), -1);
}

// Of the three devices, only the first is kept. A five-digit product id and an empty vendor id are
// rejected with a log line. The 80-character serial comes back cut to 63 characters, and revision
// "0100" is parsed as hex 0x100.
TEST(UsbUnivList, MalformedIdsAreSkippedAndLongSerialsCut) {
    FakeUsb usb;
    std::string long_serial(80, 'Q');
    usb.devices = {{"/sys/x/1-1", "/dev/bus/usb/001/002", "1781", "0c45", "0100", long_serial.c_str(), iface_0},
                   {"/sys/x/1-2", "/dev/bus/usb/001/003", "1781", "10c45", "0100", "TOO_WIDE", iface_0},
                   {"/sys/x/1-3", "/dev/bus/usb/001/004", "", "0c45", "0100", "EMPTY_VID", iface_0}};
    LogCapture log;
    usbuniv_device_rec recs[8];
    int count = 0;
    ASSERT_EQ(usbuniv_enumerate(recs, 8, &count), 0);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(std::string(recs[0].device_id), std::string(63, 'Q'));
    EXPECT_EQ(recs[0].revision, 0x100);
    EXPECT_TRUE(log.has("Device has no hardware ID with the correct format."));
}

// ---- opening ------------------------------------------------------------

struct Conn {
    // Handle from usbuniv_init, freed by the destructor only if it is still non-null.
    void *h = nullptr;
    explicit Conn(const char *devid, int vid = 0x1781, int pid = 0x0C45) {
        usbuniv_init(&h);
        usbuniv_set_params(h, 7, vid, pid, devid);
    }
    ~Conn() {
        if (h)
            usbuniv_free(&h);
    }
    // Waits on this single handle; the tests pass 0 when the wait should have no time limit.
    // bits() reads every wait bit through the 0xFF mask.
    int wait(int timeout_ms) { return usbuniv_waitfor(&h, 1, timeout_ms); }
    int bits() { return usbuniv_waitget(h, 0xFF, nullptr); }
};

// The composite SN0001 is opened on interface 2 and its first read goes to endpoint 0x81 at once.
// Freeing it at scope end closes it, and the plain XB17 is opened on interface 0.
TEST(UsbUnivOpen, CompositeDeviceOpensInterfaceTwoOtherwiseInterfaceZero) {
    FakeUsb usb;
    usb.devices = attached();
    {
        Conn c("SN0001");
        ASSERT_EQ(usbuniv_connect(c.h), 0);
        EXPECT_EQ(usb.opened_node, "/dev/bus/usb/001/002");
        EXPECT_EQ(usb.opened_interface, 2);
        EXPECT_EQ(usb.submit_endpoint, 0x81);
        EXPECT_EQ(usb.submits, 1); // the first read starts at once
    }
    EXPECT_EQ(usb.closes, 1);
    Conn plain("XB17", 0x1781, 0x0C4D);
    ASSERT_EQ(usbuniv_connect(plain.h), 0);
    EXPECT_EQ(usb.opened_interface, 0);
}

// An unknown serial fails before any open, and the trace shows an empty node path. Matching also
// uses the product id, so SN0001 under 0x0C46 is not found.
TEST(UsbUnivOpen, MissingDeviceFailsWithTheOpeningTrace) {
    FakeUsb usb;
    usb.devices = attached();
    LogCapture log;
    Conn c("NOPE");
    EXPECT_EQ(usbuniv_connect(c.h), -1);
    EXPECT_EQ(usb.opens, 0);
    EXPECT_TRUE(log.has("USBUNIV opening device 'NOPE' at ''..."));
    EXPECT_TRUE(log.has("USBUNIV device opening error (NOPE)!"));
    // Same serial, other product id: not the same device.
    Conn other("SN0001", 0x1781, 0x0C46);
    EXPECT_EQ(usbuniv_connect(other.h), -1);
}

// An access error names the node and points to a udev rule; a busy device gets the generic
// initialisation message instead.
TEST(UsbUnivOpen, PermissionAndBusyErrorsSayWhatToDo) {
    FakeUsb usb;
    usb.devices = attached();
    {
        LogCapture log;
        usb.open_result = USB_SYS_ERR_ACCESS;
        Conn c("SN0001");
        EXPECT_EQ(usbuniv_connect(c.h), -1);
        EXPECT_TRUE(log.has("USBUNIV device opening error (SN0001)!"));
        EXPECT_TRUE(log.has("no permission to open '/dev/bus/usb/001/002'"));
        EXPECT_TRUE(log.has("udev rule"));
    }
    {
        LogCapture log;
        usb.open_result = USB_SYS_ERR_BUSY;
        Conn c("SN0001");
        EXPECT_EQ(usbuniv_connect(c.h), -1);
        EXPECT_TRUE(log.has("USBUNIV could not initialize device!"));
    }
}

// The only bulk endpoint is 0x02 (OUT) and 0x83 is interrupt, so there is no bulk IN pipe; the
// connect fails and the opened device is closed.
TEST(UsbUnivOpen, InterfaceWithoutBulkPipesIsRefusedAndClosed) {
    FakeUsb usb;
    usb.devices = attached();
    usb.endpoints = {{0x83, USB_SYS_EP_INTERRUPT}, {0x02, USB_SYS_EP_BULK}};
    LogCapture log;
    Conn c("SN0001");
    EXPECT_EQ(usbuniv_connect(c.h), -1);
    EXPECT_TRUE(log.has("USBUNIV could not set device!"));
    EXPECT_EQ(usb.closes, 1);
}

// If submitting the first read fails, the connect fails too, and the device is closed.
TEST(UsbUnivOpen, FailedFirstReadFailsTheOpen) {
    FakeUsb usb;
    usb.devices = attached();
    usb.submit_error = USB_SYS_ERR_IO;
    LogCapture log;
    Conn c("SN0001");
    EXPECT_EQ(usbuniv_connect(c.h), -1);
    EXPECT_TRUE(log.has("USBUNIV error reading data!"));
    EXPECT_EQ(usb.closes, 1);
}

// ---- read, wait, stop ---------------------------------------------------

class UsbUnivLink : public ::testing::Test {
protected:
    // Connects and arms the data wait bit. usb is declared before c, so the fake is built first
    // and destroyed after the connection is freed.
    void SetUp() override {
        usb.devices = attached();
        ASSERT_EQ(usbuniv_connect(c.h), 0);
        usbuniv_waitset(c.h, COMM_WAIT_DATA);
    }
    FakeUsb usb;
    Conn c{"SN0001"};
};

// With no traffic, each 20 ms wait returns 0 with no bits set. waitget with the data mask and an
// aux pointer returns 0 and writes 0 to aux.
TEST_F(UsbUnivLink, NoTrafficReportsIdleOncePerWait) {
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(c.wait(20), 0);
        EXPECT_EQ(c.bits(), COMM_WAIT_NOTHING);
    }
    int aux = 99;
    EXPECT_EQ(usbuniv_waitget(c.h, COMM_WAIT_DATA, &aux), 0);
    EXPECT_EQ(aux, 0);
}

// A 10000-byte transfer read through a 4096-byte buffer arrives as 4096, 4096 and 1808 bytes.
// submits stays 1 until the 1808-byte read empties it, then becomes 2. A wait after that reports
// nothing.
TEST_F(UsbUnivLink, OneTransferIsDeliveredOverSeveralReads) {
    std::vector<unsigned char> bytes(10000);
    for (size_t i = 0; i < bytes.size(); i++)
        bytes[i] = static_cast<unsigned char>(i * 7);
    usb.feed(bytes);
    std::vector<unsigned char> got;
    while (got.size() < bytes.size()) {
        ASSERT_EQ(c.wait(5000), 0);
        ASSERT_EQ(c.bits(), COMM_WAIT_DATA);
        unsigned char buf[4096];
        int len = sizeof buf;
        ASSERT_EQ(usbuniv_read(c.h, buf, &len), 0);
        ASSERT_GT(len, 0);
        got.insert(got.end(), buf, buf + len);
        // The next transfer starts only once the last byte went out.
        EXPECT_EQ(usb.submits, got.size() < bytes.size() ? 1 : 2);
    }
    EXPECT_EQ(got, bytes);
    ASSERT_EQ(c.wait(10), 0);
    EXPECT_EQ(c.bits(), COMM_WAIT_NOTHING);
}

// A zero-length transfer still raises the data bit; the read returns len 0 and a new read is
// submitted at once.
TEST_F(UsbUnivLink, EmptyTransferRestartsTheRead) {
    usb.feed({});
    ASSERT_EQ(c.wait(5000), 0);
    ASSERT_EQ(c.bits(), COMM_WAIT_DATA);
    unsigned char buf[16];
    int len = sizeof buf;
    ASSERT_EQ(usbuniv_read(c.h, buf, &len), 0);
    EXPECT_EQ(len, 0);
    EXPECT_EQ(usb.submits, 2);
}

// wait(0) has no limit, so it is still blocked after 50 ms until disconnect wakes it with END. END
// then stays set for later waits, and a write returns -1 with written set to 0.
TEST_F(UsbUnivLink, StopWakesAWaitWithoutLimit) {
    auto waiter = std::async(std::launch::async, [&] { return c.wait(0); });
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    EXPECT_EQ(usbuniv_disconnect(c.h), 0);
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(waiter.get(), 0);
    EXPECT_EQ(c.bits(), COMM_WAIT_END);
    // Later waits keep reporting the end; a write is refused.
    ASSERT_EQ(c.wait(0), 0);
    EXPECT_EQ(c.bits(), COMM_WAIT_END);
    int written = 5;
    const unsigned char b[1] = {1};
    EXPECT_EQ(usbuniv_write(c.h, b, 1, &written, 100), -1);
    EXPECT_EQ(written, 0);
}

// read_error is set under the fake's lock and changed is notified, so the fake's waiting side sees
// it. The wait fails with -1 and logs the removal.
TEST_F(UsbUnivLink, DeviceGoneEndsTheWaitWithAnError) {
    LogCapture log;
    {
        std::lock_guard<std::mutex> guard(usb.lock);
        usb.read_error = USB_SYS_ERR_NO_DEVICE;
        usb.changed.notify_all();
    }
    EXPECT_EQ(c.wait(0), -1);
    EXPECT_TRUE(log.has("USBUNIV device removed (SN0001)!"));
}

// result is the fake's write status and partial the bytes it reports sent (-1 in the row where
// everything went); the other two fields are the expected return and written count.
struct WriteRow {
    int result;
    int partial;
    int expected_result;
    int expected_written;
};

void PrintTo(const WriteRow &r, std::ostream *os) {
    *os << "result " << r.result << ", " << r.partial << " bytes went";
}

// Reuses the connected fixture, so every row writes on an open link.
class UsbUnivWrite : public UsbUnivLink, public ::testing::WithParamInterface<WriteRow> {};

TEST_P(UsbUnivWrite, ReportsWhatWentOut) {
    const WriteRow &row = GetParam();
    usb.write_result = row.result;
    usb.write_partial = row.partial;
    const unsigned char data[6] = {1, 2, 3, 4, 5, 6};
    int written = -1;
    EXPECT_EQ(usbuniv_write(c.h, data, 6, &written, 0), row.expected_result);
    EXPECT_EQ(written, row.expected_written);
    EXPECT_EQ(usb.write_endpoint, 0x02);
}

// A time-out counts as success when some bytes went (4 of 6 gives 0 and 4), but with none gone it
// fails like an I/O error.
INSTANTIATE_TEST_SUITE_P(Rows, UsbUnivWrite,
                         ::testing::Values(WriteRow{USB_SYS_OK, -1, 0, 6},        // all went
                                           WriteRow{USB_SYS_TIMEOUT, 4, 0, 4},    // time-out, part went
                                           WriteRow{USB_SYS_TIMEOUT, 0, -1, 0},   // time-out, nothing went
                                           WriteRow{USB_SYS_ERR_IO, 0, -1, 0}));  // failure

// Null handles and null state fail with -1, and waitfor refuses counts of 0 and 257. A handle that
// was never connected fails read, write and wait.
TEST(UsbUnivArgs, OperationsWithoutStateOrLinkFail) {
    FakeUsb usb;
    unsigned char b[4];
    int len = 4;
    EXPECT_EQ(usbuniv_set_params(nullptr, 1, 1, 1, "x"), -1);
    EXPECT_EQ(usbuniv_disconnect(nullptr), -1);
    void *none = nullptr;
    EXPECT_EQ(usbuniv_free(&none), -1);
    EXPECT_EQ(usbuniv_waitfor(&none, 0, 10), -1);
    EXPECT_EQ(usbuniv_waitfor(&none, 257, 10), -1);
    Conn c("SN0001"); // never opened
    EXPECT_EQ(usbuniv_read(c.h, b, &len), -1);
    EXPECT_EQ(usbuniv_write(c.h, b, 4, &len, 10), -1);
    EXPECT_EQ(c.wait(10), -1);
}

// Real system: the listing may succeed or fail, but count must end at 0 either way. Opening a
// nonexistent node reports NOT_FOUND and leaves link null.
TEST(UsbUnivRealSystem, MachineWithoutInstrumentsListsNothingAndOpensNothing) {
    char out[4][COMM_CONN_STRING_SIZE];
    int count = -1;
    int r = usbuniv_list_devices(nullptr, out, 4, &count, nullptr, nullptr, 0x1781, 0x1781, 0x0C45, 0x0C4D);
    EXPECT_TRUE(r == 0 || r == -1);
    EXPECT_EQ(count, 0);
    Conn c("NOSUCH01");
    EXPECT_EQ(usbuniv_connect(c.h), -1);
    usb_link *link = nullptr;
    EXPECT_EQ(usb_sys_real()->open("/dev/bus/usb/999/999", 2, &link), USB_SYS_ERR_NOT_FOUND);
    EXPECT_EQ(link, nullptr);
}

} // namespace
