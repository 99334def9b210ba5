#pragma once
// TCP transport ("NETW") on POSIX sockets: a client socket to a dotted IPv4
// address, connected without blocking within the string's time-out. A stop
// eventfd wakes a blocked wait, connect or write.

#include "comm/backend.h"

// init, free, disconnect, waitget and waitset are the fd_link ones.

extern const comm_backend net_backend;

int net_init_stack(void);
int net_shut_stack(void);

int net_set_params(void *handle, int id, const char *host, int port, int connect_timeout_ms);
int net_connect(void *handle);
int net_read(void *handle, unsigned char *buffer, int *length);
int net_write(void *handle, const unsigned char *data, int length, int *written, int timeout_ms);
int net_waitfor(void **handles, int count, int timeout_ms);
