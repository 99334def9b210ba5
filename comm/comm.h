#pragma once
// Communication library: a fixed table of connections, one reader thread per
// connection, transports chosen by connection string, serialised writes and
// three response slots per connection for a waiting command.
//
// Result codes: 0 success; -1 library not started, invalid connection id or a
// failed operation; comm_wait_response also gives -2 (time-out) and -3
// (connection ended); comm_wait_connected gives 6 on its time-out.

#include <cstddef>

#define COMM_MAX_CONN 256
#define COMM_CONN_STRING_SIZE 128 // buffers hold at most 127 characters + zero

// Events delivered to a connection's callback (low 8 bits of the code).
enum {
    COMM_EVENT_OPENED = 1,      // transport opened, connection in state 2
    COMM_EVENT_OPEN_FAILED = 2, // last event
    COMM_EVENT_ENDED = 3,       // last event
    COMM_EVENT_DATA = 5,        // bytes arrived; aux word in bits 16..31
    COMM_EVENT_IDLE = 6         // no activity for one wait period
};

// Connection states (comm_get_state).
enum { COMM_STATE_FREE = 0, COMM_STATE_CONNECTING = 1, COMM_STATE_CONNECTED = 2 };

// Transport wait bits.
enum {
    COMM_WAIT_DATA = 0x01,
    COMM_WAIT_WRITABLE = 0x02,
    COMM_WAIT_TX_EMPTY = 0x04,
    COMM_WAIT_NOTHING = 0x10,
    COMM_WAIT_END = 0x20
};

// Runs on the connection's reader thread. A non-zero result for events 1, 5
// or 6 ends the connection; the result for 2 and 3 is ignored.
typedef int (*comm_event_callback)(int id, int event, const unsigned char *data, int length, void *user);

// Back-end operation table of a transport.
struct comm_backend_ops {
    int (*init)(void **handle);
    int (*free)(void **handle);
    int (*connect)(void *handle);
    int (*disconnect)(void *handle);
    int (*read)(void *handle, unsigned char *buffer, int *length);
    int (*write)(void *handle, const unsigned char *data, int length, int *written, int timeout_ms);
    int (*waitget)(void *handle, int mask, int *aux);
    int (*waitset)(void *handle, int mask);
    int (*waitfor)(void **handles, int count, int timeout_ms);
};

int comm_init(void);
int comm_shut(void);
int comm_is_initialized(void);

int comm_connect(int *id, const char *conn_string, comm_event_callback callback, int read_size, int wait_ms,
                 void *user);
int comm_connect_usbuniv(int *id, int vendor_id, int product_id, const char *device_id,
                         comm_event_callback callback, int read_size, int wait_ms, void *user);
int comm_connect_ftdi(int *id, const char *serial, comm_event_callback callback, int read_size, int wait_ms,
                      void *user);
int comm_connect_ftdi_serial(int *id, const char *serial, int baud, int data_bits, int stop_bits, int parity,
                             int flow, comm_event_callback callback, int read_size, int wait_ms, void *user);
int comm_connect_serial(int *id, const char *device_path, int baud, int data_bits, int stop_bits, int parity,
                        int flow, comm_event_callback callback, int read_size, int wait_ms, void *user);
int comm_connect_net(int *id, const char *host, int port, int connect_timeout_ms, comm_event_callback callback,
                     int read_size, int wait_ms, void *user);
int comm_connect_bt(int *id, const char *address, int channel, const char *pin, int connect_timeout_ms,
                    comm_event_callback callback, int read_size, int wait_ms, void *user);

int comm_disconnect(int id);
void comm_disconnect_all(void);
int comm_get_state(int id);

// Writes the whole buffer under the connection's I/O lock. 0 and nothing
// written when the connection is not in state 2 or length is 0.
int comm_write(int id, const void *data, int length, int *written, int timeout_ms);

// Response slots: arm three (frame id, buffer, capacity) triples; holds the
// connection's command lock until comm_unhook_response.
void comm_hook_response(int id, int frame_id0, void *buffer0, int capacity0, int frame_id1, void *buffer1,
                        int capacity1, int frame_id2, void *buffer2, int capacity2);
void comm_unhook_response(int id);
// Stores a frame in the hooked slot of its id: 0, or -1 when no slot takes it
// (none hooked for the id, or the slot still holds a frame for the waiter).
int comm_fill_rsp_buff(int id, int frame_id, const void *data, int length);
// Waits until a slot holds a frame; its length goes to that slot's out. The
// frame stays untouched in its buffer until the next wait, which arms the
// slot again; a slot whose out is null is armed again at once (what it held
// is dropped).
int comm_wait_response(int id, int *length0, int *length1, int *length2, int timeout_ms);

void comm_signal_connected(int id);
int comm_wait_connected(int id, int timeout_ms);

// Walk over the table: cursor from comm_data_cntr_init, then comm_get_data
// until it returns 0.
void comm_data_cntr_init(int *cursor);
int comm_get_data(int *cursor, int *id, void **user);

int comm_listen_net(void);

// USB devices. -1 while the library is not started; otherwise the listing
// of the transport: "USBU" strings of the attached instruments whose ids lie
// in the ranges (no range test when both bounds are 0) and whose device id
// (USB serial number) passes the filter ('?' matches any character); "USBF"
// strings of the FTDI converters with the vendor and product ids given.
// The listings return 0, or -1 when the system list cannot be had (count 0).
#define COMM_FTDI_DESCRIPTION_SIZE 64
int comm_list_devices_usb(void *reserved, char (*list)[COMM_CONN_STRING_SIZE], int capacity, int *count,
                          const char *desc_filter, const char *devid_filter, int vid_low, int vid_high, int pid_low,
                          int pid_high);
// The older listing entry: always -1.
int comm_list_devices_usbuniv(void *reserved, char (*list)[COMM_CONN_STRING_SIZE], int capacity, int *count,
                              const char *desc_filter, const char *devid_filter, int vid_low, int vid_high,
                              int pid_low, int pid_high);
int comm_list_devices_ftdi(char (*descriptions)[COMM_FTDI_DESCRIPTION_SIZE], char (*list)[COMM_CONN_STRING_SIZE],
                           int capacity, int *count, const char *desc_filter, const char *serial_filter,
                           int vendor_id, int product_id);

// USB arrival and removal: the callback runs on a notification thread of its
// own. Register returns 0 also where the system offers no device monitor.
typedef int (*comm_usb_callback)(void *user);
int comm_usb_register(comm_usb_callback callback, void *user);
int comm_usb_deregister(void);

// UDP discovery. Send: data as one datagram to the directed broadcast
// address of every IPv4 interface on port (the address argument has no
// effect); 0. Register: binds UDP port 4455 and starts a listener thread that
// calls callback with every datagram received (on that thread); 0, or -1
// when the port cannot be bound. Deregister: stops the listener; 0.
typedef int (*comm_net_broadcast_callback)(const unsigned char *data, int length, void *user);
int comm_net_broadcast_send(const void *data, int length, const char *address, int port);
int comm_net_broadcast_register(comm_net_broadcast_callback callback, void *user);
int comm_net_broadcast_deregister(void);

// Bluetooth (BlueZ). The stack starts with comm_init, or on demand here;
// where the kernel has no Bluetooth sockets it does not start: the adapter
// test answers 0, discovery returns -1 and "BLTH" connections fail with -1.
// Discovery also returns -1 when there is no adapter. The callback runs on
// the inquiry thread: once per device answer (done 1), once at the end
// (done 1), or once with done -1 when the inquiry failed.
#define COMM_BT_ADDRESS_SIZE 20
#define COMM_BT_NAME_SIZE 64
struct comm_bt_inquiry_result_t {
    char address[COMM_BT_ADDRESS_SIZE];
    char name[COMM_BT_NAME_SIZE];
    int device_class;
    int extra;
};
typedef int (*comm_bt_discover_callback)(const comm_bt_inquiry_result_t *results, int count, int done, void *user);
int comm_bt_is_available(void);
int comm_bt_discover(comm_bt_discover_callback callback, int device_class, void *user);
int comm_bt_discover_cancel(void);
// Waits for the inquiry to end; its results as "BLTH" connection strings
// (channel 1, the default PIN, 60000 ms) or as records. 0, or -1 when the
// inquiry failed. The list holds up to 255 entries.
int comm_bt_discover_wait(char (*list)[COMM_CONN_STRING_SIZE], int *count);
int comm_bt_discover_wait_deprecated(comm_bt_inquiry_result_t *list, int *count);
#define COMM_BT_PIN_SIZE 32
#define COMM_BT_DEFAULT_PIN "9275"
// The pairing PIN written into the strings of discovered devices.
void comm_bt_set_default_pin(const char *pin);
void comm_bt_get_default_pin(char pin[COMM_BT_PIN_SIZE]);
// A connection string fit to be printed: a "BLTH" string's PIN field is
// replaced by "****"; other strings are copied. output holds 128 bytes.
void comm_mask_conn_string(const char *conn_string, char *output);
// The same with the PIN field left empty: the form in which a "BLTH" string
// is stored. An empty PIN connects with the default PIN.
void comm_conn_string_without_pin(const char *conn_string, char *output);

// EEPROM of the FTDI converter of connection id (a "USBF" or "USBS"
// connection): 0, -1 (not started, invalid id, other transport, checksum
// mismatch, image shorter than 128 bytes on writing) or the converter's status.
int comm_ftdi_read_eeprom(int id, void *buffer, int size);
int comm_ftdi_write_eeprom(int id, const void *data, int size);

// Connection strings.
int comm_make_conn_string_usb(char *buffer, const char *type, const char *device_id, int vendor_id,
                              int product_id);
int comm_make_conn_string_ftdi_serial(char *buffer, const char *serial, int baud, int data_bits, int stop_bits,
                                      int parity, int flow);
int comm_make_conn_string_serial(char *buffer, unsigned short port, int baud, int data_bits, int stop_bits,
                                 int parity, int flow);
int comm_make_conn_string_serial_path(char *buffer, const char *path, int baud, int data_bits, int stop_bits,
                                      int parity, int flow);
int comm_make_conn_string_net(char *buffer, const char *host, unsigned short port, int connect_timeout_ms);
int comm_make_conn_string_bt(char *buffer, const char *address, const char *name, int device_class, int channel,
                             const char *pin, int connect_timeout_ms);
int comm_set_conn_string_bt(char *conn_string, int channel, const char *pin, int connect_timeout_ms);
int comm_get_devid_string(const char *conn_string, char *output);
