#pragma once
// What the USB transports need from the system, as one table of functions:
// the list of attached devices (libudev), a link to one claimed interface
// with bulk transfers (libusb-1.0) and the arrival/removal monitor (libudev).
// The real table is the default; tests install one of their own.

// One attached USB device as the system describes it (sysfs attribute texts).
struct usb_sys_device {
    const char *syspath;          // system name of the device
    const char *devnode;          // device node to open, or null
    const char *vendor;           // "idVendor", hexadecimal text
    const char *product;          // "idProduct"
    const char *revision;         // "bcdDevice"
    const char *serial;           // "serial", or null when the device has none
    unsigned long long interfaces; // bit n set: interface number n exists (n < 64)
};

// Called once per device; a non-zero result ends the walk.
typedef int (*usb_sys_visit)(void *arg, const usb_sys_device *device);

enum {
    USB_SYS_EP_CONTROL = 0,
    USB_SYS_EP_ISOCHRONOUS = 1,
    USB_SYS_EP_BULK = 2,
    USB_SYS_EP_INTERRUPT = 3
};

struct usb_sys_endpoint {
    unsigned char address; // bit 0x80: IN
    unsigned char type;    // USB_SYS_EP_*
};

// Results of the link functions.
enum {
    USB_SYS_OK = 0,
    USB_SYS_DONE = 1,            // read_wait: the transfer completed
    USB_SYS_TIMEOUT = 2,         // write: time-out, *written holds what went
    USB_SYS_ERR_IO = -1,
    USB_SYS_ERR_ACCESS = -2,     // no permission on the device node
    USB_SYS_ERR_NOT_FOUND = -3,  // no such device (node missing, unplugged)
    USB_SYS_ERR_BUSY = -4,       // interface claimed by another program or driver
    USB_SYS_ERR_STOPPED = -5,    // interrupted by usb_sys_ops::interrupt
    USB_SYS_ERR_NO_DEVICE = -6   // the device went away during a transfer
};

struct usb_link; // one opened device with its claimed interface
struct usb_monitor;

struct usb_sys_ops {
    // Walks the attached USB devices (not their interfaces); 0, or negative
    // when the system list cannot be had.
    int (*enumerate)(usb_sys_visit visit, void *arg);

    // Opens the device node and claims the interface; 0 or a USB_SYS_ERR_*.
    int (*open)(const char *devnode, int interface_number, usb_link **link);
    // Endpoints of the claimed interface (its first alternate setting).
    int (*endpoints)(usb_link *link, usb_sys_endpoint *list, int capacity, int *count);
    // Starts one bulk IN transfer into buffer; it stays pending until it
    // completes, across any number of read_wait calls.
    int (*read_submit)(usb_link *link, unsigned char endpoint, unsigned char *buffer, int length);
    // Waits for the pending IN transfer up to timeout_ms (negative: no limit).
    // USB_SYS_DONE with *length set, USB_SYS_OK when still pending (time-out
    // or interrupted), or a USB_SYS_ERR_*.
    int (*read_wait)(usb_link *link, int timeout_ms, int *length);
    // Bulk OUT transfer, up to timeout_ms (negative: no limit). USB_SYS_OK,
    // USB_SYS_TIMEOUT, USB_SYS_ERR_STOPPED or another error; *written is the
    // count that went out in every case.
    int (*write)(usb_link *link, unsigned char endpoint, const unsigned char *data, int length, int timeout_ms,
                 int *written);
    // From any thread: makes the current and every later read_wait return at
    // once and aborts a write in progress. The link stays interrupted.
    void (*interrupt)(usb_link *link);
    // Cancels pending transfers, releases the interface, closes the device.
    void (*close)(usb_link *link);

    // Arrival/removal monitor: null when the system offers none.
    usb_monitor *(*monitor_open)(void);
    int (*monitor_fd)(usb_monitor *monitor); // readable when an event waits
    // Takes one event: 1 arrival, 2 removal, 0 anything else.
    int (*monitor_receive)(usb_monitor *monitor);
    void (*monitor_close)(usb_monitor *monitor);
};

enum { USB_SYS_ARRIVAL = 1, USB_SYS_REMOVAL = 2 };

// The table in use; the real one unless a test installed another.
const usb_sys_ops *usb_sys(void);
// Installs a table (null restores the real one). Call while no USB
// connection, listing or notification runs.
void usb_sys_set(const usb_sys_ops *ops);
// The table on libusb-1.0 and libudev.
const usb_sys_ops *usb_sys_real(void);
