// UDP discovery: broadcast addresses of the interfaces, sending to a list the
// test sets, and the listener thread on a port the system chooses.
#include "comm/comm.h"
#include "comm/net_broadcast.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <mutex>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using velox_test::waitFor;

namespace {

// A UDP socket on 127.0.0.1 with a port chosen by the system.
struct UdpPeer {
    // Owned by the peer and closed in the destructor.
    int fd = -1;
    int port = 0;
    UdpPeer()
    {
        fd = velox_test::bindLoopback(SOCK_DGRAM, &port);
        EXPECT_GE(fd, 0);
    }
    ~UdpPeer() { close(fd); }
    // The next datagram, or an empty string after 10 s (a hang).
    std::string receive()
    {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 10000) != 1)
            return {};
        // Larger than the biggest possible UDP payload, so recv never truncates a datagram.
        char buffer[70000];
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        // An error or an empty read also gives an empty string, so "" marks any failure.
        return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
    }
    // Sends from this peer's own socket to a loopback port. The result of sendto is not checked.
    void send_to(int to_port, const std::string &bytes)
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(to_port));
        sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
    }
};

// The vector is taken by value so that list.data() stays valid for the whole call. An empty list
// passes a count of 0.
void set_addresses(std::vector<const char *> list)
{
    net_broadcast_set_addresses(list.data(), static_cast<int>(list.size()));
}

struct NetBroadcast : ::testing::Test {
    // Undoes every change a test makes to the module's global state: it stops the listener,
    // replaces the address list and restores the default listen port, so that tests do not affect
    // one another.
    void TearDown() override
    {
        comm_net_broadcast_deregister();
        net_broadcast_set_addresses(nullptr, -1);
        net_broadcast_set_listen_port(NET_BROADCAST_PORT);
    }
};

// One interface entry of a hand-made getifaddrs list.
struct Iface {
    // The entry points at the addr, mask and addr6 members of the same object, so an Iface must
    // not move once it is built.
    ifaddrs entry{};
    sockaddr_in addr{}, mask{}, broad{};
    sockaddr_in6 addr6{};
    Iface(const char *name, const char *address, const char *netmask, unsigned flags, bool ipv6 = false)
    {
        entry.ifa_name = const_cast<char *>(name);
        entry.ifa_flags = flags;
        // An IPv6 entry gets only its address family, which is enough for the scan to skip it.
        if (ipv6) {
            addr6.sin6_family = AF_INET6;
            entry.ifa_addr = reinterpret_cast<sockaddr *>(&addr6);
            return;
        }
        addr.sin_family = mask.sin_family = AF_INET;
        inet_pton(AF_INET, address, &addr.sin_addr);
        entry.ifa_addr = reinterpret_cast<sockaddr *>(&addr);
        // With no netmask, ifa_netmask stays null.
        if (netmask) {
            inet_pton(AF_INET, netmask, &mask.sin_addr);
            entry.ifa_netmask = reinterpret_cast<sockaddr *>(&mask);
        }
    }
};

std::string dotted(uint32_t host_order)
{
    in_addr a{htonl(host_order)};
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

} // namespace

TEST(NetBroadcastAddresses, DirectedBroadcastOfEveryIpv4InterfaceOnce)
{
    const unsigned up = IFF_UP | IFF_BROADCAST;
    std::vector<Iface> ifs;
    // Reserving first stops emplace_back from reallocating. Reallocation would move elements and
    // leave each ifa_addr and ifa_netmask pointing into freed storage.
    ifs.reserve(8);
    ifs.emplace_back("lo", "127.0.0.1", "255.0.0.0", IFF_UP | IFF_LOOPBACK);
    ifs.emplace_back("eth0", "192.168.1.10", "255.255.255.0", up);
    ifs.emplace_back("eth0", "", nullptr, up, true);                   // IPv6: skipped
    ifs.emplace_back("eth1", "192.168.1.20", "255.255.255.0", up);     // same network: once
    ifs.emplace_back("wlan0", "10.1.2.3", "255.0.0.0", up);
    ifs.emplace_back("eth2", "172.16.5.9", "255.255.0.0", IFF_BROADCAST); // down: skipped
    ifs.emplace_back("tun0", "10.8.0.2", "255.255.255.255", IFF_UP | IFF_POINTOPOINT); // no broadcast
    for (size_t i = 0; i + 1 < ifs.size(); ++i)
        ifs[i].entry.ifa_next = &ifs[i + 1].entry;

    uint32_t out[8];
    int n = net_broadcast_addresses_from(&ifs[0].entry, out, 8);
    std::vector<std::string> got;
    for (int i = 0; i < n; ++i)
        got.push_back(dotted(out[i]));
    EXPECT_EQ(got, (std::vector<std::string>{"192.168.1.255", "10.255.255.255"}));

    EXPECT_EQ(net_broadcast_addresses_from(&ifs[0].entry, out, 1), 1) << "capacity bounds the list";
    // A null list yields no addresses.
    EXPECT_EQ(net_broadcast_addresses_from(nullptr, out, 8), 0);
}

TEST_F(NetBroadcast, SendsOneDatagramPerDistinctAddressAndNothingWithoutAddresses)
{
    UdpPeer responder;
    // Nothing to send to: returns 0 and sends nothing (the marker arrives first).
    set_addresses({});
    EXPECT_EQ(comm_net_broadcast_send("none", 4, "255.255.255.255", responder.port), 0);
    // A repeated address and one that does not parse: one datagram.
    set_addresses({"127.0.0.1", "127.0.0.1", "not-an-address"});
    EXPECT_EQ(comm_net_broadcast_send("hello", 5, "255.255.255.255", responder.port), 0);
    // With a null address the datagram also goes to the set list. This marker must be the next
    // thing to arrive after "hello".
    EXPECT_EQ(comm_net_broadcast_send("marker", 6, nullptr, responder.port), 0);
    EXPECT_EQ(responder.receive(), "hello");
    EXPECT_EQ(responder.receive(), "marker");
}

TEST_F(NetBroadcast, ListenerHandsEveryDatagramToTheCallbackUntilDeregistered)
{
    struct Got {
        std::mutex lock;
        std::vector<std::string> datagrams;
    } got;
    // Runs on the listener thread, so it appends under the mutex that count() also takes.
    auto callback = [](const unsigned char *data, int length, void *user) -> int {
        auto *g = static_cast<Got *>(user);
        std::lock_guard<std::mutex> l(g->lock);
        g->datagrams.emplace_back(reinterpret_cast<const char *>(data), static_cast<size_t>(length));
        return 0;
    };
    auto count = [&] {
        std::lock_guard<std::mutex> l(got.lock);
        return got.datagrams.size();
    };

    // Port 0 makes the system choose, and comm_net_broadcast_listen_port reports the port actually
    // bound.
    net_broadcast_set_listen_port(0);
    ASSERT_EQ(comm_net_broadcast_register(callback, &got), 0);
    int port = comm_net_broadcast_listen_port();
    ASSERT_GT(port, 0);

    UdpPeer device;
    device.send_to(port, "first");
    // 65535 - 28 = 65507, which is the IPv4 maximum less the 20-byte IP header and the 8-byte UDP
    // header. This checks that the listener takes a full-size datagram uncut.
    device.send_to(port, std::string(65535 - 28, 'x')); // largest datagram over IPv4
    ASSERT_TRUE(waitFor([&] { return count() == 2; }));
    EXPECT_EQ(got.datagrams[0], "first");
    EXPECT_EQ(got.datagrams[1].size(), 65535u - 28);

    // Registering again replaces the listener; deregistering twice is harmless.
    ASSERT_EQ(comm_net_broadcast_register(callback, &got), 0);
    EXPECT_EQ(comm_net_broadcast_deregister(), 0);
    EXPECT_EQ(comm_net_broadcast_deregister(), 0);
    // Once deregistered, the listen port reads as 0.
    EXPECT_EQ(comm_net_broadcast_listen_port(), 0);
}

TEST_F(NetBroadcast, RegisterFailsWhenThePortIsTaken)
{
    UdpPeer other; // holds the port without sharing it
    net_broadcast_set_listen_port(other.port);
    // Binding the taken port fails, so register returns -1, leaves no listener and reports port 0.
    EXPECT_EQ(comm_net_broadcast_register([](const unsigned char *, int, void *) { return 0; }, nullptr), -1);
    EXPECT_EQ(comm_net_broadcast_listen_port(), 0);
    EXPECT_EQ(comm_net_broadcast_deregister(), 0);
}
