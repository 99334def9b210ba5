// The device seeker: start-up on a machine without devices, USB listing and
// change signal over an in-memory USB system, and the network-list cycle
// against discovery replies sent on loopback.
#include "mxx/mxx_seeker.h"

#include "comm/net_broadcast.h"
#include "mxx/mxx_entry.h"
#include "mxx/mxx_frame.h"

#include "fake_ftdi_list.h"
#include "fake_usb_sys.h"
#include "tests/support/test_support.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

using velox_test::waitFor;

namespace {

class Seeker : public ::testing::Test {
protected:
    void TearDown() override
    {
        net_broadcast_set_addresses(nullptr, -1);
        net_broadcast_set_listen_port(NET_BROADCAST_PORT);
    }
    FakeUsb usb;
    FakeFtdiList ftdi;
};

std::vector<unsigned char> reply(const char *name, const char *address, const char *address2)
{
    unsigned char data[66] = {};
    memcpy(data, name, strnlen(name, 10));
    memcpy(data + 10, address, strnlen(address, 16));
    memcpy(data + 26, address2, strnlen(address2, 40));
    std::vector<unsigned char> f(13 + 66);
    MXX_frame_build(f.data(), int(f.size()), MXX_ID_DISCOVERY_REPLY, 0, 0, data, 66);
    return f;
}

int listedCount()
{
    MXX_net_message_list copy;
    MXX_broadcast_list(&copy);
    return copy.count;
}

void tick(MXXSeeker &seeker)
{
    ASSERT_TRUE(QMetaObject::invokeMethod(&seeker, "updateNetList", Qt::DirectConnection));
}

} // namespace

TEST_F(Seeker, StartsWithoutMonitorAndListsUsbInstrumentsThenConverters)
{
    usb.monitor_available = false;
    MXXSeeker seeker;
    std::vector<QString> devices{"stale"};
    seeker.listUSBDevices(devices);
    EXPECT_TRUE(devices.empty());

    usb.devices = {{"/sys/x/1-1", "/dev/bus/usb/001/002", "1781", "0c47", "0100", "SN7", 0x7}};
    FakeFtdiList::serials = {"4F0001"};
    seeker.listUSBDevices(devices);
    EXPECT_EQ(devices, (std::vector<QString>{"USBU/SN7/1781/0c47", "USBF/4F0001/1781/0c44"}));

    usb.enumerate_result = -1; // the USB list cannot be had: nothing listed
    seeker.listUSBDevices(devices);
    EXPECT_TRUE(devices.empty());
    EXPECT_FALSE(seeker.isBTAvailable());
}

TEST_F(Seeker, RelaysUsbChangesAndThrowsOnlyWhenTheLibraryCannotStart)
{
    {
        MXXSeeker seeker;
        // Emitted on the USB notification thread: counted on this one, as
        // the connect dialog takes it (a signal spy would be filled there).
        int changed = 0;
        QObject::connect(
            &seeker, &MXXSeeker::deviceUSBListChanged, &seeker, [&] { ++changed; }, Qt::QueuedConnection);
        usb.inject(USB_SYS_ARRIVAL);
        ASSERT_TRUE(waitFor([&] { return changed == 1; }));
        usb.inject(USB_SYS_REMOVAL);
        ASSERT_TRUE(waitFor([&] { return changed == 2; }));
    }
    // The USB notification already taken: starting fails, with the library
    // left stopped.
    ASSERT_EQ(comm_init(), 0);
    ASSERT_EQ(comm_usb_register([](void *) { return 0; }, nullptr), 0);
    try {
        MXXSeeker seeker;
        FAIL() << "no exception";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "MXX initialization failed!");
    }
    EXPECT_EQ(comm_is_initialized(), 0);
    comm_init();
    comm_usb_deregister();
    comm_shut();
}

TEST_F(Seeker, NetworkListIsReportedEveryTickAndARequestGoesOutEverySixteenth)
{
    // The request goes to port 4455 of the broadcast list: a responder on
    // 127.0.0.2 stands for the network. The listener takes a free port.
    int responder = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(MXX_DISCOVERY_PORT);
    inet_pton(AF_INET, "127.0.0.2", &at.sin_addr);
    ASSERT_EQ(bind(responder, reinterpret_cast<sockaddr *>(&at), sizeof at), 0) << "port 4455 on 127.0.0.2 taken";
    const char *targets[] = {"127.0.0.2"};
    net_broadcast_set_addresses(targets, 1);
    net_broadcast_set_listen_port(0);

    MXXSeeker seeker;
    QSignalSpy devices(&seeker, &MXXSeeker::discoveredNetDevices);
    QSignalSpy names(&seeker, &MXXSeeker::discoveredNetDevicesName);
    seeker.discoverNet();
    const int port = comm_net_broadcast_listen_port();
    ASSERT_GT(port, 0);

    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (auto d : {reply("alpha", "10.0.0.1", ""), reply("beta", "", "fe80::2"), reply("gamma", "", ""),
                   reply("delta", "10.0.0.1", "")})
        sendto(responder, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    ASSERT_TRUE(waitFor([] { return listedCount() == 4; }));

    for (int i = 1; i <= 15; ++i)
        tick(seeker);
    ASSERT_EQ(devices.count(), 15);
    ASSERT_EQ(names.count(), 15);
    // An entry without addresses is skipped; the second address stands in
    // for a missing first; the same address twice is listed twice with the
    // later name.
    EXPECT_EQ(devices.last().at(0).toStringList(), (QStringList{"10.0.0.1", "fe80::2", "10.0.0.1"}));
    auto hash = names.last().at(0).value<QHash<QString, QString>>();
    EXPECT_EQ(hash, (QHash<QString, QString>{{"10.0.0.1", "delta"}, {"fe80::2", "beta"}}));
    pollfd p{responder, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0) << "no request before the sixteenth tick";

    tick(seeker);
    EXPECT_EQ(devices.count(), 17) << "the sixteenth tick reports the list twice";
    EXPECT_EQ(names.count(), 16);
    EXPECT_EQ(listedCount(), 0);
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    unsigned char request[64];
    ASSERT_EQ(recv(responder, request, sizeof request, 0), 13);
    EXPECT_EQ(request[4] | request[5] << 8, MXX_ID_DISCOVERY_REQUEST);
    EXPECT_EQ(request[8] | request[9] << 8, MXX_DISCOVERY_WORD);

    tick(seeker); // empty list: nothing to report
    EXPECT_EQ(devices.count(), 17);

    // The timer drives the same cycle once enabled.
    sendto(responder, reply("eps", "10.0.0.9", "").data(), 13 + 66, 0, reinterpret_cast<sockaddr *>(&to),
           sizeof to);
    ASSERT_TRUE(waitFor([] { return listedCount() == 1; }));
    seeker.setEnabledNetTimer(true);
    ASSERT_TRUE(waitFor([&] { return devices.count() > 17; }));
    EXPECT_EQ(devices.last().at(0).toStringList(), QStringList{"10.0.0.9"});
    seeker.setEnabledNetTimer(false);
    seeker.cancelDiscoverNet();
    EXPECT_EQ(comm_net_broadcast_listen_port(), 0);
    close(responder);
}

// The connect dialog switches the timer on when it is shown, which may be
// before network discovery starts: discovery must run all the same.
TEST_F(Seeker, NetTimerEnabledBeforeDiscoveryStarts)
{
    net_broadcast_set_listen_port(0);
    MXXSeeker seeker;
    QSignalSpy devices(&seeker, &MXXSeeker::discoveredNetDevices);
    seeker.setEnabledNetTimer(true);
    seeker.discoverNet();
    const auto d = reply("early", "10.0.0.7", "");
    MXX_broadcast_event_proc(d.data(), int(d.size()));
    ASSERT_TRUE(waitFor([&] { return devices.count() > 0; }));
    EXPECT_EQ(devices.last().at(0).toStringList(), QStringList{"10.0.0.7"});
    seeker.setEnabledNetTimer(false);
    seeker.cancelDiscoverNet();
}

TEST_F(Seeker, BluetoothIsNotAvailable)
{
    MXXSeeker seeker;
    QSignalSpy found(&seeker, &MXXSeeker::discoveredBTDevices);
    seeker.discoverBT();
    seeker.cancelDiscoverBT();
    EXPECT_FALSE(seeker.isBTAvailable());
    // Reported finished at once, with nothing found, so nobody waits for it.
    ASSERT_EQ(found.count(), 1);
    EXPECT_TRUE(found.at(0).at(0).value<BTDeviceList>().empty());
    EXPECT_TRUE(found.at(0).at(1).toBool());
}
