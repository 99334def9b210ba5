// The USB transports through the communication library: connection strings,
// the reader thread's events, writes, listing and EEPROM entry points.
#include "comm/comm.h"
#include "comm/usb_ftdi.h"
#include "comm/usb_univ.h"

#include "fake_usb_sys.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace {

// The reader thread fills this object through on_event while the test thread polls it, so every
// access takes lock.
struct Events {
    std::mutex lock;
    std::vector<int> codes;
    std::vector<unsigned char> bytes;
    bool has(int code) {
        std::lock_guard<std::mutex> guard(lock);
        for (int c : codes)
            if (c == code)
                return true;
        return false;
    }
    size_t byte_count() {
        std::lock_guard<std::mutex> guard(lock);
        return bytes.size();
    }
};

int on_event(int, int event, const unsigned char *data, int length, void *user) {
    Events *e = static_cast<Events *>(user);
    std::lock_guard<std::mutex> guard(e->lock);
    // Only the low byte of the event is kept, and payload bytes are appended only for
    // COMM_EVENT_DATA.
    e->codes.push_back(event & 0xFF);
    if ((event & 0xFF) == COMM_EVENT_DATA)
        e->bytes.insert(e->bytes.end(), data, data + length);
    return 0;
}

class CommUsb : public ::testing::Test {
protected:
    void SetUp() override {
        // The usb member is built before SetUp runs, so the fake table is already installed when
        // comm_init starts. The device has serial SN0001, vendor 1781, product 0c45 and interface
        // mask 0x7.
        usb.devices = {{"/sys/x/1-1", "/dev/bus/usb/001/002", "1781", "0c45", "0100", "SN0001", 0x7}};
        ASSERT_EQ(comm_init(), 0);
    }
    void TearDown() override { comm_shut(); }
    FakeUsb usb;
};

// No comm_init has run in this test, so every entry point returns -1, and the listing also resets
// count from 5 to 0.
TEST(CommUsbStopped, EntryPointsRefuseWhileTheLibraryIsStopped) {
    char list[2][COMM_CONN_STRING_SIZE];
    int count = 5;
    EXPECT_EQ(comm_list_devices_usb(nullptr, list, 2, &count, nullptr, nullptr, 0, 0, 0, 0), -1);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(comm_list_devices_ftdi(nullptr, list, 2, &count, nullptr, nullptr, 0x1781, 0x0C44), -1);
    EXPECT_EQ(comm_usb_register(nullptr, nullptr), -1);
    EXPECT_EQ(comm_usb_deregister(), -1);
    unsigned char ee[128];
    EXPECT_EQ(comm_ftdi_read_eeprom(1, ee, 128), -1);
}

TEST_F(CommUsb, ListsTheInstrumentAndTalksOverIt) {
    char list[4][COMM_CONN_STRING_SIZE];
    int count = 0;
    // The vendor range 0x1781 to 0x1781 and the product range 0x0C45 to 0x0C4D both contain the
    // device, which is listed as "USBU/serial/vendor/product". The usbuniv listing then returns -1
    // for the same setup.
    ASSERT_EQ(comm_list_devices_usb(nullptr, list, 4, &count, nullptr, nullptr, 0x1781, 0x1781, 0x0C45, 0x0C4D), 0);
    ASSERT_EQ(count, 1);
    EXPECT_STREQ(list[0], "USBU/SN0001/1781/0c45");
    EXPECT_EQ(comm_list_devices_usbuniv(nullptr, list, 4, &count, nullptr, nullptr, 0, 0, 0, 0), -1);

    Events ev;
    int id = 0;
    ASSERT_EQ(comm_connect(&id, list[0], on_event, 4096, 200, &ev), 0);
    ASSERT_TRUE(velox_test::waitFor([&] { return comm_get_state(id) == COMM_STATE_CONNECTED; }));
    // For the interface mask 0x7, the test expects the transport to open interface 2.
    EXPECT_EQ(usb.opened_interface, 2);
    // One feed becomes one completed IN transfer, so all three bytes arrive in a single data
    // event.
    usb.feed({0x55, 0xAA, 0x01});
    ASSERT_TRUE(velox_test::waitFor([&] { return ev.byte_count() == 3; }));
    const unsigned char cmd[4] = {1, 2, 3, 4};
    int written = 0;
    EXPECT_EQ(comm_write(id, cmd, 4, &written, 1000), 0);
    EXPECT_EQ(written, 4);
    EXPECT_EQ(comm_disconnect(id), 0);
    EXPECT_TRUE(ev.has(COMM_EVENT_OPENED));
    EXPECT_TRUE(ev.has(COMM_EVENT_ENDED));
    EXPECT_EQ(usb.closes, 1);
}

TEST_F(CommUsb, MissingInstrumentReportsOpenFailed) {
    Events ev;
    int id = 0;
    // No attached device has serial NOPE. connect itself still succeeds, and the failure arrives
    // later as an event.
    ASSERT_EQ(comm_connect(&id, "USBU/NOPE/1781/0c45", on_event, 4096, 200, &ev), 0);
    ASSERT_TRUE(velox_test::waitFor([&] { return ev.has(COMM_EVENT_OPEN_FAILED); }));
    EXPECT_FALSE(ev.has(COMM_EVENT_OPENED));
}

TEST_F(CommUsb, UnpluggedInstrumentEndsTheConnection) {
    Events ev;
    int id = 0;
    ASSERT_EQ(comm_connect(&id, "USBU/SN0001/1781/0c45", on_event, 4096, 200, &ev), 0);
    ASSERT_TRUE(velox_test::waitFor([&] { return ev.has(COMM_EVENT_OPENED); }));
    {
        // read_error is set under the fake's lock and the waiter is notified, so the blocked
        // read_wait returns USB_SYS_ERR_NO_DEVICE. The library then ends the connection and its
        // state drops to 0.
        std::lock_guard<std::mutex> guard(usb.lock);
        usb.read_error = USB_SYS_ERR_NO_DEVICE;
        usb.changed.notify_all();
    }
    ASSERT_TRUE(velox_test::waitFor([&] { return ev.has(COMM_EVENT_ENDED); }));
    EXPECT_EQ(comm_get_state(id), 0);
}

// Runs on the notification thread while the test reads the count.
int on_change(void *user) {
    // Atomic because it is incremented on the notification thread while the test reads it.
    ++*static_cast<std::atomic<int> *>(user);
    return 0;
}

TEST_F(CommUsb, ChangeNotificationThroughTheLibrary) {
    std::atomic<int> seen{0};
    ASSERT_EQ(comm_usb_register(on_change, &seen), 0);
    // Writes one byte to the monitor pipe, and the library's notification thread receives it as an
    // arrival.
    usb.inject(USB_SYS_ARRIVAL);
    EXPECT_TRUE(velox_test::waitFor([&] { return seen == 1; }));
    EXPECT_EQ(comm_usb_deregister(), 0);
}

TEST_F(CommUsb, EepromOnlyOnAnFtdiConnection) {
    Events ev;
    int id = 0;
    ASSERT_EQ(comm_connect(&id, "USBU/SN0001/1781/0c45", on_event, 4096, 200, &ev), 0);
    ASSERT_TRUE(velox_test::waitFor([&] { return ev.has(COMM_EVENT_OPENED); }));
    unsigned char ee[128];
    // The EEPROM entry points refuse a USBU connection and an id of 0 alike.
    EXPECT_EQ(comm_ftdi_read_eeprom(id, ee, 128), -1);
    EXPECT_EQ(comm_ftdi_write_eeprom(id, ee, 128), -1);
    EXPECT_EQ(comm_ftdi_read_eeprom(0, ee, 128), -1);
    comm_disconnect(id);
}

} // namespace
