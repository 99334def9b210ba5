/*
 * Descriptor-based transport core: each link owns a descriptor and a nonblocking eventfd, and
 * every wait polls both, so fd_link_disconnect can wake a blocked wait from another thread by
 * writing to the eventfd. fd_link_waitset stores the events to watch, fd_link_sock_waitfor polls
 * several links at once and stores result bits in each link, and fd_link_waitget reads those bits
 * back. Socket writes first wait for writability through fd_link_wait.
 */
#include "comm/fd_link.h"
#include "comm/comm.h"
#include "comm/utils.h"

#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

// fd_link_close runs first, and its exchange means the descriptor is closed at most once; stop_fd
// is closed afterwards because nothing else closes it.
fd_link::~fd_link()
{
    fd_link_close(this);
    if (stop_fd >= 0)
        close(stop_fd);
}

int fd_link_open_stop(fd_link *link)
{
    // The counter starts at zero, so polling it for POLLIN reports nothing until
    // fd_link_disconnect adds one.
    link->stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return link->stop_fd >= 0 ? 0 : -1;
}

int fd_link_free(void **handle)
{
    if (!handle || !*handle)
        return 0;
    // The virtual destructor lets the derived transport release its own state, and nulling the
    // handle makes a second free a no-op.
    delete static_cast<fd_link *>(*handle);
    *handle = nullptr;
    return 0;
}

int fd_link_disconnect(void *handle)
{
    auto *s = static_cast<fd_link *>(handle);
    if (!s)
        return -1;
    // The descriptor is left to the reader thread, which may be closing it;
    // the eventfd stays readable, so every later wait reports the end.
    s->stop = 1;
    uint64_t one = 1;
    ssize_t rc = write(s->stop_fd, &one, sizeof one);
    (void)rc;
    return 0;
}

int fd_link_waitget(void *handle, int mask, int *aux)
{
    if (aux)
        *aux = 0;
    auto *s = static_cast<fd_link *>(handle);
    return s ? (mask & s->bits) : 0;
}

int fd_link_waitset(void *handle, int mask)
{
    auto *s = static_cast<fd_link *>(handle);
    if (!s)
        return -1;
    s->mask = mask;
    return 0;
}

void fd_link_close(fd_link *link)
{
    // The exchange closes the descriptor once even if two threads call this together; any later
    // call sees -1.
    int fd = link->fd.exchange(-1);
    if (fd >= 0)
        close(fd);
}

int fd_link_wait(fd_link *link, short events, int timeout_ms, short *revents)
{
    // The deadline is fixed once, so a retry after EINTR does not extend the wait: with 500 ms and
    // an interrupt at 300 ms, the next poll gets 200 ms.
    long long deadline = utils_now_ms() + (timeout_ms > 0 ? timeout_ms : 0);
    for (;;) {
        pollfd p[2] = {{link->fd, events, 0}, {link->stop_fd, POLLIN, 0}};
        int left = -1;
        if (timeout_ms >= 0) {
            long long l = deadline - utils_now_ms();
            left = l > 0 ? static_cast<int>(l) : 0;
        }
        int rc = poll(p, 2, left);
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc < 0)
            return FD_WAIT_ERROR;
        // Stop wins over readiness, so a disconnected link reports FD_WAIT_STOP even when its
        // descriptor also has events.
        if (p[1].revents || link->stop)
            return FD_WAIT_STOP;
        if (rc == 0)
            return FD_WAIT_TIMEOUT;
        *revents = p[0].revents;
        return FD_WAIT_READY;
    }
}

int fd_link_sock_read(fd_link *s, unsigned char *buffer, int *length)
{
    if (!s || !buffer || !length || s->fd < 0 || *length <= 0)
        return -1;
    ssize_t n = recv(s->fd, buffer, static_cast<size_t>(*length), 0);
    if (n > 0) {
        *length = static_cast<int>(n);
        return 0;
    }
    // An empty socket or an interrupted call counts as success with zero bytes; recv returning 0
    // means the peer closed.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        *length = 0;
        return 0;
    }
    *length = 0;
    return -1; // closed by the peer, or an error
}

int fd_link_sock_write(fd_link *s, const unsigned char *data, int length, int *written, int timeout_ms)
{
    if (written)
        *written = 0;
    if (!s || s->fd < 0)
        return -1;
    if (length == 0)
        return 0;
    if (!data || length < 0)
        return -1;
    short revents = 0;
    // A timeout of 0 or less polls once, and a stop, timeout, error or hangup fails the write.
    if (fd_link_wait(s, POLLOUT, timeout_ms > 0 ? timeout_ms : 0, &revents) != FD_WAIT_READY ||
        (revents & (POLLERR | POLLHUP | POLLNVAL)) || !(revents & POLLOUT))
        return -1;
    // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE; a
    // short send is reported through *written.
    ssize_t n = send(s->fd, data, static_cast<size_t>(length), MSG_NOSIGNAL);
    if (n > 0) {
        if (written)
            *written = static_cast<int>(n);
        return 0;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return 0;
    return -1;
}

int fd_link_sock_waitfor(void **handles, int count, int timeout_ms)
{
    if (!handles || count < 1 || count > 64)
        return -1;
    // Each link takes two entries, its descriptor and then its stop eventfd, so 64 links fill all
    // 128.
    pollfd p[128];
    for (int i = 0; i < count; ++i) {
        auto *s = static_cast<fd_link *>(handles[i]);
        if (!s || s->fd < 0)
            return -1;
        short events = 0;
        if (s->mask & COMM_WAIT_DATA)
            events |= POLLIN;
        if (s->mask & COMM_WAIT_WRITABLE)
            events |= POLLOUT;
        p[2 * i] = {s->fd, events, 0};
        p[2 * i + 1] = {s->stop_fd, POLLIN, 0};
    }
    long long deadline = utils_now_ms() + (timeout_ms > 0 ? timeout_ms : 0);
    int rc;
    for (;;) {
        int left = timeout_ms < 0 ? -1 : static_cast<int>(deadline - utils_now_ms());
        if (timeout_ms >= 0 && left < 0)
            left = 0;
        rc = poll(p, static_cast<nfds_t>(2 * count), left);
        if (rc >= 0 || errno != EINTR)
            break;
    }
    if (rc < 0)
        return -1;
    for (int i = 0; i < count; ++i) {
        auto *s = static_cast<fd_link *>(handles[i]);
        short r = p[2 * i].revents;
        int bits = 0;
        // The results go into each link's bits for fd_link_waitget; a stop makes the result
        // COMM_WAIT_END regardless of the descriptor's events.
        if (s->stop || p[2 * i + 1].revents) {
            bits = COMM_WAIT_END;
        } else {
            // A closed peer reads as readable; the read then ends the connection.
            if ((s->mask & COMM_WAIT_DATA) && (r & (POLLIN | POLLHUP | POLLERR)))
                bits |= COMM_WAIT_DATA;
            if ((s->mask & COMM_WAIT_WRITABLE) && (r & POLLOUT))
                bits |= COMM_WAIT_WRITABLE;
            if (!bits && (r & (POLLERR | POLLHUP | POLLNVAL)))
                bits = COMM_WAIT_END;
            if (!bits)
                bits = COMM_WAIT_NOTHING;
        }
        s->bits = bits;
    }
    return 0;
}
