/*
 * Implements the TCP backend on the shared fd_link descriptor code. net_state adds host, port and
 * connect time-out to fd_link. The backend table sends init, free, disconnect and the wait calls
 * to fd_link and the rest to the functions here. net_set_params must fill the state before
 * net_connect, which starts a non-blocking connect and, when it is pending, waits for writability
 * and reads SO_ERROR for the outcome. Reads, writes and multi-handle waits go to the fd_link
 * socket helpers.
 */
#include "comm/net.h"
#include "comm/fd_link.h"
#include "comm/log.h"
#include "comm/utils.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const char *const LVL = "NET";

struct net_state : fd_link {
    char host[256] = {};
    int port = 0;
    int connect_timeout_ms = 0;
};

// Handles point at the fd_link base, so the cast goes through it; null stays null.
net_state *state(void *handle)
{
    return static_cast<net_state *>(static_cast<fd_link *>(handle));
}

// Every failure after s->fd is set comes here, so fd_link_close releases the socket.
int fail_connect(net_state *s)
{
    fd_link_close(s);
    return -1;
}

int op_set_params(void *handle, int id, const comm_conn_params *p)
{
    return net_set_params(handle, id, p->device, p->port, p->connect_timeout_ms);
}

} // namespace

// op_set_params adapts the generic connection parameters to net_set_params.
const comm_backend net_backend = {
    "NETW",
    {fd_link_init<net_state>, fd_link_free, net_connect, fd_link_disconnect, net_read, net_write, fd_link_waitget,
     fd_link_waitset, net_waitfor},
    op_set_params,
    net_init_stack,
    net_shut_stack,
};

int net_init_stack(void)
{
    return 0; // POSIX sockets need no start-up
}

int net_shut_stack(void)
{
    return 0;
}

int net_set_params(void *handle, int id, const char *host, int port, int connect_timeout_ms)
{
    auto *s = state(handle);
    if (!s)
        return -1;
    s->id = id;
    // A null host becomes empty and then fails inet_pton in net_connect; longer names are cut to
    // 255 characters.
    snprintf(s->host, sizeof s->host, "%s", host ? host : "");
    s->port = port;
    s->connect_timeout_ms = connect_timeout_ms;
    return 0;
}

int net_connect(void *handle)
{
    auto *s = state(handle);
    if (!s)
        return -1;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        log_error("Net socket connection error '%s': %s\n", s->host, strerror(errno));
        return -1;
    }
    s->fd = fd;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(s->port));
    // Dotted IPv4 only: a host name is never looked up.
    if (inet_pton(AF_INET, s->host, &addr.sin_addr) != 1) {
        log_error("Net socket connection error '%s': %s\n", s->host, strerror(EINVAL));
        return fail_connect(s);
    }
    log_write(LVL, "Net socket connection in progress to host '%s'...\n", s->host);
    // A stop already set ends the attempt before connect touches the network.
    if (s->stop)
        return fail_connect(s);
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
        log_write(LVL, "Net socket connected to host '%s'.\n", s->host);
        return 0;
    }
    if (errno != EINPROGRESS) {
        log_error("Net socket connection error '%s': %s\n", s->host, strerror(errno));
        return fail_connect(s);
    }
    short revents = 0;
    // A time-out of 0 or less is passed as 0. Any result but FD_WAIT_READY, such as a stop or
    // expiry, fails the connect.
    if (fd_link_wait(s, POLLOUT, s->connect_timeout_ms > 0 ? s->connect_timeout_ms : 0, &revents) != FD_WAIT_READY) {
        log_error("Net socket connection timeout '%s'!", s->host);
        return fail_connect(s);
    }
    // Writable (or in error) means the attempt finished; its outcome is in
    // SO_ERROR. A refused or unreachable host fails here, not later.
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
        err = errno;
    if (err != 0) {
        log_error("Net socket connection error '%s': %s\n", s->host, strerror(err));
        return fail_connect(s);
    }
    s->mask = 0;
    log_write(LVL, "Net socket connected to host '%s'.\n", s->host);
    return 0;
}

int net_read(void *handle, unsigned char *buffer, int *length)
{
    return fd_link_sock_read(static_cast<fd_link *>(handle), buffer, length);
}

int net_write(void *handle, const unsigned char *data, int length, int *written, int timeout_ms)
{
    return fd_link_sock_write(static_cast<fd_link *>(handle), data, length, written, timeout_ms);
}

int net_waitfor(void **handles, int count, int timeout_ms)
{
    return fd_link_sock_waitfor(handles, count, timeout_ms);
}
