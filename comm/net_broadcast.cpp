/*
 * Sends discovery datagrams to the directed broadcast address of each usable IPv4 interface, or to
 * a list set for tests. It also runs a listener thread per registration record that hands each
 * received datagram to its callback. The address override and listen port sit under config_lock;
 * the library's own record comm_rec sits under comm_rec_lock. Register makes a stop eventfd and a
 * bound UDP socket, then starts listener_proc. Deregister clears running, signals the eventfd,
 * joins the thread and closes both descriptors, so a record can be registered again.
 */
#include "comm/net_broadcast.h"
#include "comm/log.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ifaddrs.h>
#include <mutex>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

const char *const LVL = "NET_BROADCAST";

std::mutex config_lock;
// When true, set_addresses is used even if it is empty, and discovery then sends nothing.
bool addresses_set = false;
std::vector<uint32_t> set_addresses;
int listen_port = NET_BROADCAST_PORT;

// The library's registration and the lock that orders register and
// deregister calls from different threads.
std::mutex comm_rec_lock;
// Starts with both descriptors at -1 and running 0.
net_broadcast_reg_rec comm_rec{{}, {0}, nullptr, nullptr, -1, -1, 0};

// Keeps the output free of repeats. New addresses past capacity are dropped, so count never
// exceeds capacity.
void add_unique(uint32_t address, uint32_t *out, int capacity, int *count)
{
    for (int i = 0; i < *count; ++i)
        if (out[i] == address)
            return;
    if (*count < capacity)
        out[(*count)++] = address;
}

// With port 0 the system picks one, and getsockname reads it back into rec->port. A failed
// SO_BROADCAST is only traced.
int bind_listener(net_broadcast_reg_rec *rec, int port)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        log_write(LVL, "error - socket - %s\n", strerror(errno));
        return -1;
    }
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0)
        log_write(LVL, "Setsockopt - SOL_SOCKET - %s\n", strerror(errno));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        log_error("error bind - %s\n", strerror(errno));
        close(fd);
        return -1;
    }
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    rec->port = ntohs(a.sin_port);
    rec->fd = fd;
    return 0;
}

// poll waits with no time-out on the socket and the stop eventfd. An eventfd event or a cleared
// running flag ends the loop before any further datagram is read. EINTR retries, and other poll
// failures end the thread.
int listener_proc(void *arg)
{
    auto *rec = static_cast<net_broadcast_reg_rec *>(arg);
    log_write(LVL, "Net broadcast thread is running.\n");
    std::vector<unsigned char> buffer(NET_BROADCAST_RECEIVE_SIZE);
    while (rec->running) {
        pollfd p[2] = {{rec->fd, POLLIN, 0}, {rec->stop_fd, POLLIN, 0}};
        int rc = poll(p, 2, -1);
        if (rc < 0) {
            if (errno == EINTR)
                continue;
            log_error("NET BROADCAST select failed!\n");
            break;
        }
        if (p[1].revents || !rec->running)
            break;
        if (!(p[0].revents & POLLIN))
            continue;
        // MSG_DONTWAIT keeps a readiness that yields no data from blocking the loop; would-block
        // results are skipped silently.
        ssize_t n = recvfrom(rec->fd, buffer.data(), buffer.size(), MSG_DONTWAIT, nullptr, nullptr);
        if (n < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                log_write(LVL, "recvfrom error\n");
            continue;
        }
        if (rec->callback)
            rec->callback(buffer.data(), static_cast<int>(n), rec->user);
    }
    rec->running = 0;
    log_write(LVL, "Net broadcast thread is going to shut down.\n");
    return 0;
}

} // namespace

// Skips entries that are not IPv4, not up, unable to broadcast, or loopback. With a netmask, the
// broadcast is the address OR the inverted mask, so a 24-bit mask sets the low 8 bits to ones.
// Without one, ifa_broadaddr is taken, and with neither the interface is skipped.
int net_broadcast_addresses_from(const ifaddrs *list, uint32_t *out, int capacity)
{
    int count = 0;
    if (!out || capacity <= 0)
        return 0;
    for (const ifaddrs *i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET)
            continue;
        if (!(i->ifa_flags & IFF_UP) || !(i->ifa_flags & IFF_BROADCAST) || (i->ifa_flags & IFF_LOOPBACK))
            continue;
        uint32_t address = ntohl(reinterpret_cast<const sockaddr_in *>(i->ifa_addr)->sin_addr.s_addr);
        uint32_t broadcast;
        if (i->ifa_netmask && i->ifa_netmask->sa_family == AF_INET) {
            uint32_t mask = ntohl(reinterpret_cast<const sockaddr_in *>(i->ifa_netmask)->sin_addr.s_addr);
            broadcast = address | ~mask;
        } else if (i->ifa_broadaddr && i->ifa_broadaddr->sa_family == AF_INET) {
            broadcast = ntohl(reinterpret_cast<const sockaddr_in *>(i->ifa_broadaddr)->sin_addr.s_addr);
        } else {
            continue;
        }
        add_unique(broadcast, out, capacity, &count);
    }
    return count;
}

int net_broadcast_addresses(uint32_t *out, int capacity)
{
    {
        std::lock_guard<std::mutex> g(config_lock);
        if (addresses_set) {
            int count = 0;
            for (uint32_t a : set_addresses)
                add_unique(a, out, capacity, &count);
            return count;
        }
    }
    // getifaddrs runs outside config_lock; only the override is read under it.
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) {
        log_error("getifaddrs - %s\n", strerror(errno));
        return 0;
    }
    int count = net_broadcast_addresses_from(list, out, capacity);
    freeifaddrs(list);
    return count;
}

void net_broadcast_set_addresses(const char *const *addresses, int count)
{
    std::lock_guard<std::mutex> g(config_lock);
    set_addresses.clear();
    // count >= 0 turns the override on even when no entry parses.
    addresses_set = count >= 0;
    for (int i = 0; i < count; ++i) {
        in_addr a{};
        if (addresses && addresses[i] && inet_pton(AF_INET, addresses[i], &a) == 1)
            set_addresses.push_back(ntohl(a.s_addr));
    }
}

void net_broadcast_set_listen_port(int port)
{
    std::lock_guard<std::mutex> g(config_lock);
    listen_port = port;
}

int net_broadcast_send(const void *data, int length, const char * /*address*/, int port)
{
    // Empty data or a port outside 1 to 65535 returns 0 without sending, the same result as
    // success.
    if (!data || length <= 0 || port <= 0 || port > 65535)
        return 0;
    uint32_t targets[NET_BROADCAST_MAX_ADDRESSES];
    int count = net_broadcast_addresses(targets, NET_BROADCAST_MAX_ADDRESSES);
    if (count == 0)
        return 0;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        log_error("Socket Error\n");
        return 0;
    }
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0)
        log_error("Setsockopt - SOL_SOCKET\n");
    // A failed sendto is traced, and the remaining targets are still tried.
    for (int i = 0; i < count; ++i) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(targets[i]);
        to.sin_port = htons(static_cast<uint16_t>(port));
        // Directed broadcasts stay on the attached network.
        if (sendto(fd, data, static_cast<size_t>(length), MSG_DONTROUTE, reinterpret_cast<sockaddr *>(&to),
                   sizeof to) < 0) {
            char text[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &to.sin_addr, text, sizeof text);
            log_write(LVL, "sendto %s:%d - %s\n", text, port, strerror(errno));
        }
    }
    close(fd);
    return 0;
}

int net_broadcast_register(net_broadcast_reg_rec *rec, comm_net_broadcast_callback callback, void *user)
{
    if (!rec)
        return -1;
    // Stopping a listener this record already runs keeps a second register from leaving its thread
    // and socket behind.
    net_broadcast_deregister(rec);
    int port;
    {
        std::lock_guard<std::mutex> g(config_lock);
        port = listen_port;
    }
    rec->fd = -1;
    // Non-blocking so deregister's write cannot block. It is made before binding so each failure
    // path below has it to close.
    rec->stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (rec->stop_fd < 0) {
        log_error("eventfd - %s\n", strerror(errno));
        return -1;
    }
    if (bind_listener(rec, port) != 0) {
        close(rec->stop_fd);
        rec->stop_fd = -1;
        return -1;
    }
    rec->callback = callback;
    rec->user = user;
    // Set before the thread starts because listener_proc loops only while it is non-zero.
    rec->running = 1;
    if (thread_create(&rec->thread, listener_proc, 0, rec) != 0) {
        log_error("Net broadcast thread cannot start\n");
        rec->running = 0;
        close(rec->fd);
        close(rec->stop_fd);
        rec->fd = rec->stop_fd = -1;
        return -1;
    }
    return 0;
}

int net_broadcast_deregister(net_broadcast_reg_rec *rec)
{
    if (!rec)
        return 0;
    // Clears running, then the eventfd write wakes poll. The join waits for the loop to exit
    // before the descriptors it polls are closed.
    if (rec->thread.joinable) {
        rec->running = 0;
        uint64_t one = 1;
        ssize_t rc = write(rec->stop_fd, &one, sizeof one);
        (void)rc;
        thread_join(&rec->thread);
    }
    if (rec->fd >= 0)
        close(rec->fd);
    if (rec->stop_fd >= 0)
        close(rec->stop_fd);
    rec->fd = rec->stop_fd = -1;
    rec->running = 0;
    rec->callback = nullptr;
    rec->user = nullptr;
    return 0;
}

int comm_net_broadcast_send(const void *data, int length, const char *address, int port)
{
    return net_broadcast_send(data, length, address, port);
}

int comm_net_broadcast_register(comm_net_broadcast_callback callback, void *user)
{
    std::lock_guard<std::mutex> g(comm_rec_lock);
    return net_broadcast_register(&comm_rec, callback, user);
}

int comm_net_broadcast_deregister(void)
{
    std::lock_guard<std::mutex> g(comm_rec_lock);
    return net_broadcast_deregister(&comm_rec);
}

int comm_net_broadcast_listen_port(void)
{
    std::lock_guard<std::mutex> g(comm_rec_lock);
    // 0 while nothing is bound, as fd is -1 after deregister or a failed register.
    return comm_rec.fd >= 0 ? comm_rec.port : 0;
}
