/*
 * Relays TCP between loopback clients and a target port on one background thread, and can break a
 * link at a COMMIT. The constructor binds a listener on a loopback port the kernel picks and
 * starts loop(). The loop polls the listener, a wake pipe and both ends of every live link, pairs
 * each accepted client with a fresh connection to the target, and copies bytes each way.
 * closeAll() and the destructor set an atomic flag and write a byte to the pipe, so poll returns
 * and the loop acts on the flag. Only the loop thread touches m_links until the destructor has
 * joined it.
 */
#include "tcp_relay.h"

#include <QByteArray>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace data_test {

namespace {
// The simple-query message libpq sends for COMMIT: 'Q', length 11, text.
const QByteArray kCommit("Q\0\0\0\x0b" "COMMIT\0", 12);

// Returns a socket connected to the loopback port, or -1, closing the socket when the connect
// fails.
int connectTo(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0)
        return fd;
    if (fd >= 0)
        ::close(fd);
    return -1;
}

// send may take only part of the buffer, so it loops until all is sent; MSG_NOSIGNAL turns a write
// to a closed peer into an error instead of SIGPIPE.
bool sendAll(int fd, const char *data, ssize_t size)
{
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        data += n;
        size -= n;
    }
    return true;
}
} // namespace

TcpRelay::TcpRelay(int targetPort) : m_target(targetPort)
{
    m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // addr's port is zero, so bind picks a free one and getsockname reads it back; if any step
    // fails, m_port stays 0.
    if (::bind(m_listen, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 && ::listen(m_listen, 16) == 0 &&
        ::getsockname(m_listen, reinterpret_cast<sockaddr *>(&addr), &len) == 0)
        m_port = ntohs(addr.sin_port);
    if (::pipe(m_wake) != 0)
        m_wake[0] = m_wake[1] = -1;
    // Started last, because loop reads m_listen and m_wake.
    m_thread = std::thread([this] { loop(); });
}

TcpRelay::~TcpRelay()
{
    // The flag is set first so the loop, woken by the byte, sees it; links are closed only after
    // join, once the loop no longer uses them.
    m_quit.store(true);
    if (m_wake[1] >= 0 && ::write(m_wake[1], "q", 1) < 0) {
    }
    m_thread.join();
    for (Link &l : m_links)
        close(l);
    ::close(m_listen);
    ::close(m_wake[0]);
    ::close(m_wake[1]);
}

void TcpRelay::closeAll()
{
    m_closeAll.store(true);
    if (::write(m_wake[1], "c", 1) < 0) {
    }
}

void TcpRelay::close(Link &link)
{
    if (link.client >= 0)
        ::close(link.client);
    if (link.server >= 0)
        ::close(link.server);
    link.client = link.server = -1;
}

void TcpRelay::loop()
{
    char buffer[65536];
    while (!m_quit.load()) {
        // exchange clears the request, so each closeAll closes the links once; closed links stay
        // in m_links with -1 ends and are skipped.
        if (m_closeAll.exchange(false)) {
            for (Link &l : m_links)
                close(l);
        }
        // The listener and the pipe are entries 0 and 1; owners maps each later entry to its link
        // and side.
        std::vector<pollfd> fds{{m_listen, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        std::vector<std::pair<size_t, bool>> owners; // link index, client side
        for (size_t i = 0; i < m_links.size(); ++i) {
            const Link &l = m_links[i];
            // A silent link is not polled, so what either side sends stays unread: nothing passes
            // and nothing is closed.
            if (l.client < 0 || l.silent)
                continue;
            fds.push_back({l.client, POLLIN, 0});
            owners.emplace_back(i, true);
            fds.push_back({l.server, POLLIN, 0});
            owners.emplace_back(i, false);
        }
        if (::poll(fds.data(), fds.size(), -1) < 0)
            continue;
        // After a wake byte the pass ends at once, so the flags are read before any other event is
        // handled.
        if (fds[1].revents) {
            char c;
            if (::read(m_wake[0], &c, 1) < 0) {
            }
            continue;
        }
        if (fds[0].revents & POLLIN) {
            const int client = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            const int server = client >= 0 ? connectTo(m_target) : -1;
            // Links are reached by index, not by a reference held across push_back; the new link
            // joins the poll set on the next pass.
            if (server >= 0)
                m_links.push_back({client, server});
            else if (client >= 0)
                ::close(client);
        }
        for (size_t k = 2; k < fds.size(); ++k) {
            if (!fds[k].revents)
                continue;
            Link &l = m_links[owners[k - 2].first];
            // The link may have been closed earlier in this pass by its other end's event.
            if (l.client < 0 || l.silent)
                continue;
            const bool fromClient = owners[k - 2].second;
            const ssize_t n = ::recv(fromClient ? l.client : l.server, buffer, sizeof buffer, 0);
            if (n <= 0) {
                close(l);
                continue;
            }
            // Under DropAfterCommit, the first server bytes after the COMMIT are dropped together
            // with the link.
            if (!fromClient && l.commitSent) {
                // The server answered the COMMIT: the answer is lost.
                ++m_faults;
                close(l);
                continue;
            }
            // The chunk is forwarded before it is inspected, so the COMMIT itself reaches the
            // server.
            if (!sendAll(fromClient ? l.server : l.client, buffer, n)) {
                close(l);
                continue;
            }
            const Fault fault = m_fault.load();
            if (fromClient && fault != Fault::None && QByteArray::fromRawData(buffer, n).contains(kCommit)) {
                if (fault == Fault::DropAfterCommit) {
                    l.commitSent = true;
                } else {
                    ++m_faults;
                    l.silent = true;
                }
            }
        }
    }
}

} // namespace data_test
