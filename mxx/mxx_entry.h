#pragma once
// Entry points of the frame layer for the Qt layer: starting and stopping
// the communication library, the attached USB instruments as connection
// strings, connection-string builders with the maker's defaults, Bluetooth
// discovery, and the network discovery of instruments with the list of those
// that answered.

#include "comm/comm.h"

struct MXX_frame;

enum {
    MXX_VENDOR_ID = 0x1781,
    MXX_PRODUCT_FTDI = 0x0C44,      // FTDI converters ("USBF", "USBS")
    MXX_PRODUCT_USB_FIRST = 0x0C45, // instruments on their own USB link ("USBU")
    MXX_PRODUCT_USB_LAST = 0x0C4D,
    MXX_BT_DEVICE_CLASS = 0xFFE050,
    MXX_DISCOVERY_PORT = 4455,
    MXX_ID_DISCOVERY_REQUEST = 8601,
    MXX_DISCOVERY_WORD = 3000,
    MXX_NET_LIST_SIZE = 20
};

// Factory pairing PIN of the instruments' Bluetooth modules.
#define MXX_BT_DEFAULT_PIN COMM_BT_DEFAULT_PIN

// One instrument that answered network discovery; also the data of a
// discovery reply (frame 8600). Each field holds a text of at most its size;
// a text that fills its field has no terminating zero, so read the fields
// with their size as the bound.
struct MXX_net_message {
    char name[10];
    char address[16];  // dotted IPv4 address
    char address2[40]; // IPv6 address in text form
};
static_assert(sizeof(MXX_net_message) == 66, "discovery reply layout");

struct MXX_net_message_list {
    int count;
    MXX_net_message entries[MXX_NET_LIST_SIZE];
};

// Wait callback stored by MXX_init (none in this application).
typedef int (*MXX_wait_fn)(void *pointer, unsigned short value, int a, int b);

// Starts the communication library and the USB change notification (callback
// on the notification thread). -1 when the library cannot start; otherwise
// the result of registering the notification, which is 0 also where the
// system offers no device monitor (on failure the library is stopped again).
int MXX_init(MXX_wait_fn wait_callback, comm_usb_callback usb_callback, void *user);
// Stops the discovery listener, the USB notification and the library. 0.
int MXX_shut(void);
int MXX_idle_wait(void *pointer, int value, int a, int b);

// "USBU" strings of the attached instruments, then the "USBF" strings of the
// maker's FTDI converters while there is room. The result of the USBU
// listing (0, or -1 with *count 0); the FTDI part adds nothing when absent.
int MXX_list_usb_devices(char (*list)[COMM_CONN_STRING_SIZE], int capacity, int *count);

// Builders of connection strings into 128-byte buffers; 0 or -1.
int MXX_make_usb_conn_string(char *buffer, const char *type, const char *device_id);
int MXX_make_serial_conn_string(char *buffer, unsigned short com_port);
int MXX_make_serial_path_conn_string(char *buffer, const char *path);
int MXX_make_bt_conn_string(char *buffer, const char *address, const char *name);
int MXX_make_net_conn_string(char *buffer, const char *host, unsigned short port);

// Bluetooth (see comm.h: no adapter in this build).
int MXX_bt_is_available(void);
int MXX_comm_bt_discover(comm_bt_discover_callback callback, void *user);
int MXX_comm_bt_discover_cancel(void);
int MXX_comm_bt_discover_wait(char (*list)[COMM_CONN_STRING_SIZE], int *count);

// Network discovery. The request goes to every directed broadcast address on
// port (address has no effect); replies reach callback on the listener thread,
// which hands them to MXX_broadcast_event_proc.
int MXX_send_broadcast_net_message(const char *address, int port);
int MXX_net_broadcast_register(comm_net_broadcast_callback callback, void *user);
int MXX_net_broadcast_deregister(void);
void MXX_net_broadcast_reset_list(void);
// Copies the list as it stands. 0.
int MXX_broadcast_list(MXX_net_message_list *out);
// Parses one received datagram and lists the discovery replies it holds. 0.
int MXX_broadcast_event_proc(const unsigned char *data, int length);
// Lists the instrument of one discovery reply frame, unless the frame is
// short, its name is listed already or the list is full. 1 when added.
int MXX_net_message_add(const MXX_frame *frame);
