#pragma once
// Serial-port transport ("USRT") on termios and poll. A stop eventfd wakes a
// blocked wait or write when the connection is ended from another thread.

#include "comm/backend.h"

// init, free, disconnect, waitget and waitset are the fd_link ones.

#include <cstddef>

#define COMM_SERIAL_PATH_MAX 64 // longest "(path)" in a connection string

extern const comm_backend serial_backend;

// Device path of port "COM<n>": /dev/ttyS<n-1>; COM0 has none (empty path).
void serial_port_path(char *buffer, size_t size, unsigned short port);

int serial_set_params(void *handle, int id, const char *path, int baud, int data_bits, int stop_bits, int parity,
                      int flow);
int serial_connect(void *handle);
int serial_read(void *handle, unsigned char *buffer, int *length);
int serial_write(void *handle, const unsigned char *data, int length, int *written, int timeout_ms);
int serial_waitfor(void **handles, int count, int timeout_ms);
