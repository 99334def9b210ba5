#pragma once
// Transport back-ends of the communication library. The core reaches a
// transport only through the table below; a transport joins by adding its
// entry to comm/backends.cpp. A missing entry (or one whose stack did not
// start) makes connections of that type fail cleanly with -1.

#include "comm/comm.h"

enum comm_transport {
    COMM_TRANSPORT_USBUNIV = 0, // "USBU"
    COMM_TRANSPORT_FTDI,        // "USBF", "USBS"
    COMM_TRANSPORT_SERIAL,      // "USRT"
    COMM_TRANSPORT_NET,         // "NETW"
    COMM_TRANSPORT_BT,          // "BLTH"
    COMM_TRANSPORT_COUNT
};

#define COMM_DEVICE_SIZE 256 // device path, serial number, host or address
#define COMM_PIN_SIZE 128

// Fields of a connection, as parsed from a connection string or given to a
// comm_connect_* call. Each transport reads the fields it needs.
struct comm_conn_params {
    int transport;                  // comm_transport
    char device[COMM_DEVICE_SIZE];  // device id, serial, device path, host or address
    int vendor_id, product_id;      // USBU
    int baud, data_bits, stop_bits, parity, flow; // USBS, USRT
    int port;                       // NETW
    int channel;                    // BLTH
    char pin[COMM_PIN_SIZE];        // BLTH
    int connect_timeout_ms;         // NETW, BLTH
};

struct comm_backend {
    const char *name;
    comm_backend_ops ops;
    // Called once after init, before the reader thread starts.
    int (*set_params)(void *handle, int id, const comm_conn_params *params);
    // Optional: started by comm_init (0 = started), stopped by comm_shut.
    int (*init_stack)(void);
    int (*shut_stack)(void);
};

// The back-end of a transport, or none when it is not available.
const comm_backend *comm_backend_get(int transport);

// Replaces the back-end of a transport and returns the previous one. A seam
// for tests (in-memory transports); connections already open keep theirs.
const comm_backend *comm_backend_replace(int transport, const comm_backend *backend);

// Runs fn(handle, arg) on the back-end handle of connection id when that
// connection runs on backend, under the slot's handle lock; fn's result, or
// -1 when the library is not started, the id is invalid or the connection
// runs on another transport.
int comm_backend_call(int id, const comm_backend *backend, int (*fn)(void *handle, void *arg), void *arg);

// Parses a connection string (at most its first 127 characters) with the
// traces of comm_connect. 0, or -1.
int comm_parse_conn_string(const char *conn_string, comm_conn_params *params);

// Starts a connection on the transport named in params. 0 with *id set, or -1.
int comm_start(int *id, const comm_conn_params *params, comm_event_callback callback, int read_size,
               int wait_ms, void *user);
