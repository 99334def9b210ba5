#include "comm/fd_link.h"
#include "comm/utils.h"

#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

fd_link::~fd_link()
{
    fd_link_close(this);
    if (stop_fd >= 0)
        close(stop_fd);
}

int fd_link_open_stop(fd_link *link)
{
    link->stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return link->stop_fd >= 0 ? 0 : -1;
}

int fd_link_free(void **handle)
{
    if (!handle || !*handle)
        return 0;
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
    int fd = link->fd.exchange(-1);
    if (fd >= 0)
        close(fd);
}

int fd_link_wait(fd_link *link, short events, int timeout_ms, short *revents)
{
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
        if (p[1].revents || link->stop)
            return FD_WAIT_STOP;
        if (rc == 0)
            return FD_WAIT_TIMEOUT;
        *revents = p[0].revents;
        return FD_WAIT_READY;
    }
}
