#pragma once
// Common part of the transports built on a file descriptor (serial port,
// TCP socket): the descriptor, the wait mask and result bits, and a stop
// eventfd that ends a blocked wait, connect or write from another thread.

#include <atomic>
#include <new>

struct fd_link {
    std::atomic<int> fd{-1};
    int id = 0;
    int stop_fd = -1;
    std::atomic<int> stop{0};
    int mask = 0; // watched events (waitset)
    int bits = 0; // events of the last wait (waitget)
    virtual ~fd_link();
};

// Creates the state of a transport (T derives from fd_link); 0 or -1.
int fd_link_open_stop(fd_link *link);
template <class T> int fd_link_init(void **handle)
{
    if (!handle)
        return -1;
    T *s = new (std::nothrow) T;
    if (!s)
        return -1;
    if (fd_link_open_stop(s) != 0) {
        delete s;
        return -1;
    }
    *handle = static_cast<fd_link *>(s);
    return 0;
}

int fd_link_free(void **handle);
int fd_link_disconnect(void *handle);
int fd_link_waitget(void *handle, int mask, int *aux);
int fd_link_waitset(void *handle, int mask);

// Closes the descriptor (if open) and marks it closed.
void fd_link_close(fd_link *link);

enum { FD_WAIT_ERROR = -1, FD_WAIT_TIMEOUT = 0, FD_WAIT_READY = 1, FD_WAIT_STOP = 2 };

// Waits for events on the link's descriptor or for its stop signal.
// timeout_ms 0 polls once, negative waits without limit.
int fd_link_wait(fd_link *link, short events, int timeout_ms, short *revents);

// Stream-socket operations shared by the socket transports (TCP, RFCOMM):
// non-blocking receive (0 bytes read is not the end; a closed peer is -1),
// send after a writability wait of its own, and a wait over several links
// for the events each one watches.
int fd_link_sock_read(fd_link *link, unsigned char *buffer, int *length);
int fd_link_sock_write(fd_link *link, const unsigned char *data, int length, int *written, int timeout_ms);
int fd_link_sock_waitfor(void **handles, int count, int timeout_ms);
