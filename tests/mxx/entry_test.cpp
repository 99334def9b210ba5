// Entry points of the frame layer: start and stop, USB listing over an
// in-memory USB system, builders, and network discovery on loopback against a
// responder made in the test.
#include "mxx/mxx_entry.h"
#include "mxx/mxx_frame.h"
#include "comm/net_broadcast.h"

#include "fake_ftdi_list.h"
#include "fake_usb_sys.h"
#include "link_fixture.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using velox_test::waitFor;

namespace {

// The data of one discovery reply, each field given as raw bytes (a field
// given at its full size has no terminating zero).
std::vector<unsigned char> reply_data(const std::string &name, const std::string &address,
                                      const std::string &address2 = "")
{
    std::vector<unsigned char> d(66, 0);
    memcpy(d.data(), name.data(), std::min<size_t>(name.size(), 10));
    memcpy(d.data() + 10, address.data(), std::min<size_t>(address.size(), 16));
    memcpy(d.data() + 26, address2.data(), std::min<size_t>(address2.size(), 40));
    return d;
}

std::vector<unsigned char> frame(unsigned id, const std::vector<unsigned char> &data)
{
    std::vector<unsigned char> f(MXX_HEADER_SIZE + 1 + data.size());
    int n = MXX_frame_build(f.data(), static_cast<int>(f.size()), id, 0, 0, data.data(), static_cast<int>(data.size()));
    EXPECT_EQ(n, static_cast<int>(f.size()));
    return f;
}

std::vector<unsigned char> operator+(std::vector<unsigned char> a, const std::vector<unsigned char> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::string field(const char *f, size_t size)
{
    return std::string(f, strnlen(f, size));
}

struct Listed {
    std::string name, address, address2;
    bool operator==(const Listed &o) const
    {
        return name == o.name && address == o.address && address2 == o.address2;
    }
};
std::ostream &operator<<(std::ostream &os, const Listed &l)
{
    return os << "{" << l.name << "," << l.address << "," << l.address2 << "}";
}

std::vector<Listed> listed()
{
    MXX_net_message_list copy;
    EXPECT_EQ(MXX_broadcast_list(&copy), 0);
    std::vector<Listed> out;
    for (int i = 0; i < copy.count; ++i)
        out.push_back({field(copy.entries[i].name, 10), field(copy.entries[i].address, 16),
                       field(copy.entries[i].address2, 40)});
    return out;
}

void feed(const std::vector<unsigned char> &datagram)
{
    EXPECT_EQ(MXX_broadcast_event_proc(datagram.data(), static_cast<int>(datagram.size())), 0);
}

} // namespace

TEST(MxxDiscoveryList, RepliesAreListedOnceAndBoundedByTheirFields)
{
    MXX_net_broadcast_reset_list();
    // Two replies in one datagram, with junk before and between them.
    feed(std::vector<unsigned char>{1, 2, 3} + frame(8600, reply_data("unit-a", "192.168.1.7")) +
         std::vector<unsigned char>{'z', 'z'} + frame(8600, reply_data("unit-b", "", "fe80::1")));
    // Short reply, other frame ids, a reply whose check fails: nothing.
    feed(frame(8600, std::vector<unsigned char>(40, 'x')));
    feed(frame(8601, reply_data("unit-c", "10.0.0.3")) + frame(9007, reply_data("unit-d", "10.0.0.4")));
    auto bad = frame(8600, reply_data("unit-e", "10.0.0.5"));
    bad.back() ^= 0xFF;
    feed(bad);
    // Oversized reply: the record is read, the surplus ignored.
    feed(frame(8600, reply_data("unit-f", "10.0.0.6") + std::vector<unsigned char>(200, 'z')));
    // Same name again, other address: not listed again.
    feed(frame(8600, reply_data("unit-a", "192.168.1.99")));
    // A name that fills its 10 bytes has no end of its own: it compares
    // together with the address after it, so two units whose names agree in
    // all 10 bytes are two entries, and only a repeat of both is a duplicate.
    feed(frame(8600, reply_data("ABCDEFGHIJ", "1.2.3.4")));
    feed(frame(8600, reply_data("ABCDEFGHIJ", "1.2.3.5")));
    feed(frame(8600, reply_data("ABCDEFGHIJ", "1.2.3.4", "other")));
    // Fields that fill their size are kept whole and do not run into the next.
    feed(frame(8600, reply_data("full", "1234567890123456", std::string(40, 'v'))));

    EXPECT_EQ(listed(), (std::vector<Listed>{{"unit-a", "192.168.1.7", ""},
                                             {"unit-b", "", "fe80::1"},
                                             {"unit-f", "10.0.0.6", ""},
                                             {"ABCDEFGHIJ", "1.2.3.4", ""},
                                             {"ABCDEFGHIJ", "1.2.3.5", ""},
                                             {"full", "1234567890123456", std::string(40, 'v')}}));
    MXX_net_broadcast_reset_list();
    EXPECT_TRUE(listed().empty());
}

TEST(MxxDiscoveryList, HoldsTwentyEntriesAfterAReset)
{
    MXX_net_broadcast_reset_list();
    for (int i = 0; i < 21; ++i)
        feed(frame(8600, reply_data("n" + std::to_string(i), "10.0.0." + std::to_string(i))));
    auto list = listed();
    ASSERT_EQ(list.size(), 20u);
    EXPECT_EQ(list.back().name, "n19");
    MXX_net_broadcast_reset_list();
    feed(frame(8600, reply_data("n20", "10.0.0.20")));
    EXPECT_EQ(listed(), (std::vector<Listed>{{"n20", "10.0.0.20", ""}}));
    EXPECT_EQ(MXX_broadcast_event_proc(nullptr, 5), 0);
    EXPECT_EQ(MXX_broadcast_list(nullptr), -1);
}

// The request on the wire, written from the frame layout by hand.
TEST(MxxDiscovery, RequestGoesToTheBroadcastListAndRepliesReachTheList)
{
    int responder_port = 0;
    int responder = velox_test::bindLoopback(SOCK_DGRAM, &responder_port);
    ASSERT_GE(responder, 0);
    const char *targets[] = {"127.0.0.1"};
    net_broadcast_set_addresses(targets, 1);
    net_broadcast_set_listen_port(0);
    ASSERT_EQ(MXX_init(nullptr, nullptr, nullptr), 0);

    // The listener hands datagrams to the list, as the seeker wires it.
    auto on_datagram = [](const unsigned char *data, int length, void *) {
        return MXX_broadcast_event_proc(data, length);
    };
    feed(frame(8600, reply_data("stale", "10.9.9.9")));
    ASSERT_EQ(MXX_net_broadcast_register(on_datagram, nullptr), 0);
    EXPECT_TRUE(listed().empty()) << "registering empties the list";
    int listener_port = comm_net_broadcast_listen_port();
    ASSERT_GT(listener_port, 0);

    ASSERT_EQ(MXX_send_broadcast_net_message("255.255.255.255", responder_port), 0);
    pollfd p{responder, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    unsigned char request[64];
    ssize_t n = recv(responder, request, sizeof request, 0);
    const unsigned char expected[13] = {'K', 'V', 'E', 'L', 0x99, 0x21, 0x01, 0x00, 0xB8, 0x0B, 0x00,
                                        0,   0x00};
    unsigned char check = 0;
    for (int i = 0; i < 11; ++i)
        check ^= expected[i];
    ASSERT_EQ(n, 13);
    EXPECT_EQ(std::vector<unsigned char>(request, request + 11), std::vector<unsigned char>(expected, expected + 11));
    EXPECT_EQ(request[11], check);
    EXPECT_EQ(request[12], 0);

    // Replies: a duplicate, then a second instrument.
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(listener_port));
    for (auto d : {frame(8600, reply_data("unit-1", "127.0.0.1")), frame(8600, reply_data("unit-1", "127.0.0.1")),
                   frame(8600, reply_data("unit-2", "127.0.0.2"))})
        sendto(responder, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    ASSERT_TRUE(waitFor([] { return listed().size() == 2; }));
    EXPECT_EQ(listed(), (std::vector<Listed>{{"unit-1", "127.0.0.1", ""}, {"unit-2", "127.0.0.2", ""}}));

    // Shutting the library stops the listener too.
    EXPECT_EQ(MXX_shut(), 0);
    EXPECT_EQ(comm_net_broadcast_listen_port(), 0);
    close(responder);
    net_broadcast_set_addresses(nullptr, -1);
    net_broadcast_set_listen_port(NET_BROADCAST_PORT);
}

namespace {

class MxxUsb : public ::testing::Test {
protected:
    void TearDown() override { MXX_shut(); }
    FakeUsb usb;
    FakeFtdiList ftdi;
};

std::vector<std::string> list_usb(int capacity, int *rc)
{
    std::unique_ptr<char[][COMM_CONN_STRING_SIZE]> list(new char[capacity][COMM_CONN_STRING_SIZE]);
    int count = -1;
    *rc = MXX_list_usb_devices(list.get(), capacity, &count);
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i)
        out.emplace_back(list[i]);
    return out;
}

} // namespace

TEST_F(MxxUsb, StartsWithoutDevicesOrMonitorAndListsUsbThenFtdi)
{
    usb.monitor_available = false; // no udev monitor: the library still starts
    ASSERT_EQ(MXX_init(nullptr, [](void *) { return 0; }, nullptr), 0);
    int rc = -1;
    EXPECT_TRUE(list_usb(255, &rc).empty());
    EXPECT_EQ(rc, 0);

    usb.devices = {{"/sys/x/1-1", "/dev/bus/usb/001/002", "1781", "0c45", "0100", "SN0001", 0x7},
                   {"/sys/x/1-2", "/dev/bus/usb/001/003", "1781", "0c4e", "0100", "OUTSIDE", 0x7},
                   {"/sys/x/1-3", "/dev/bus/usb/001/004", "0403", "6001", "0100", "OTHER", 0x7},
                   {"/sys/x/1-4", "/dev/bus/usb/001/005", "1781", "0c4d", "0100", "SN0002", 0x7}};
    FakeFtdiList::serials = {"4F0001", "FT22"};
    EXPECT_EQ(list_usb(255, &rc), (std::vector<std::string>{"USBU/SN0001/1781/0c45", "USBU/SN0002/1781/0c4d",
                                                            "USBF/4F0001/1781/0c44", "USBF/FT22/1781/0c44"}));
    EXPECT_EQ(list_usb(3, &rc).size(), 3u) << "FTDI entries only while there is room";

    // A full list of instruments leaves no room for converters.
    usb.devices.clear();
    for (int i = 0; i < 255; ++i) {
        std::string n = std::to_string(i);
        usb.devices.push_back({"/sys/x/2-" + n, "/dev/bus/usb/002/" + n, "1781", "0c46", "0100", nullptr, 0x7});
    }
    auto full = list_usb(255, &rc);
    ASSERT_EQ(full.size(), 255u);
    EXPECT_EQ(full.back().substr(0, 4), "USBU");

    // A system list that cannot be had: the USB result, converters still listed.
    usb.enumerate_result = -1;
    auto failed = list_usb(255, &rc);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(failed, (std::vector<std::string>{"USBF/4F0001/1781/0c44", "USBF/FT22/1781/0c44"}));
}

TEST(MxxEntry, RefusesListingBeforeStartAndBuildsConnectionStrings)
{
    char list[2][COMM_CONN_STRING_SIZE];
    int count = 7;
    EXPECT_EQ(MXX_list_usb_devices(list, 2, &count), -1);
    EXPECT_EQ(count, 0);

    struct Row {
        const char *type;
        int rc;
        const char *out;
    } rows[] = {{"USBF", 0, "USBF/dev1/1781/0c44"}, {"USBU", 0, "USBU/dev1/1781/0c45"},
                {"USBS", -1, ""},                    {"NETW", -1, ""}};
    for (const Row &r : rows) {
        char buffer[COMM_CONN_STRING_SIZE] = {};
        EXPECT_EQ(MXX_make_usb_conn_string(buffer, r.type, "dev1"), r.rc) << r.type;
        if (r.rc == 0) {
            EXPECT_STREQ(buffer, r.out) << r.type;
        }
    }
    char buffer[COMM_CONN_STRING_SIZE];
    EXPECT_EQ(MXX_make_usb_conn_string(buffer, nullptr, "dev1"), -1);
    ASSERT_EQ(MXX_make_serial_conn_string(buffer, 3), 0);
    EXPECT_STREQ(buffer, "USRT/COM3/115200/8/1/0/0");
    ASSERT_EQ(MXX_make_serial_path_conn_string(buffer, "/dev/ttyUSB0"), 0);
    EXPECT_STREQ(buffer, "USRT/(/dev/ttyUSB0)/115200/8/1/0/0");
    ASSERT_EQ(MXX_make_net_conn_string(buffer, "10.0.0.5", 4001), 0);
    EXPECT_STREQ(buffer, "NETW/10.0.0.5/4001/1000");
    ASSERT_EQ(MXX_make_bt_conn_string(buffer, "00:11:22:33:44:55", "Unit"), 0);
    EXPECT_EQ(std::string(buffer).substr(0, 27), "BLTH/00:11:22:33:44:55/1/92");

    // No Bluetooth adapter: no discovery, and an empty list when waited for.
    EXPECT_EQ(MXX_bt_is_available(), 0);
    EXPECT_EQ(MXX_comm_bt_discover(nullptr, nullptr), -1);
    EXPECT_EQ(MXX_comm_bt_discover_cancel(), 0);
    EXPECT_EQ(MXX_comm_bt_discover_wait(list, &count), 0);
    EXPECT_EQ(count, 0);

    // The wait callback is stored by MXX_init and cleared by MXX_shut.
    EXPECT_EQ(MXX_idle_wait(nullptr, 0x12345, 1, 2), 0);
    ASSERT_EQ(MXX_init([](void *, unsigned short v, int a, int b) { return v + a + b; }, nullptr, nullptr), 0);
    EXPECT_EQ(MXX_idle_wait(nullptr, 0x12345, 1, 2), 0x2345 + 3);
    MXX_shut();
    EXPECT_EQ(MXX_idle_wait(nullptr, 0x12345, 1, 2), 0);
}

// A discovery reply that arrives on an open connection joins the same list.
class MxxDiscoveryOnLink : public mxx_test::LinkFixture {};

TEST_F(MxxDiscoveryOnLink, ReplyOnAConnectionIsListed)
{
    MXX_net_broadcast_reset_list();
    ASSERT_TRUE(open(nullptr));
    peer->send(mxx_test::frame(8600, 0, reply_data("linked", "10.1.1.1")));
    ASSERT_TRUE(waitFor([] { return listed().size() == 1; }));
    EXPECT_EQ(listed(), (std::vector<Listed>{{"linked", "10.1.1.1", ""}}));
    MXX_disconnect(id);
    id = 0;
    comm_shut();
}
