#pragma once
// "USBU" transport: the instruments' own USB interface, bulk pipes through
// libusb-1.0, devices found through the system's USB device list. The device
// id of a connection is the USB serial number.
//
// Results: 0 success, -1 failure (every failure is traced once where it
// happens, level "USBUNIV" or the error log).

#include "comm/backend.h"
#include "comm/comm.h"

#define USBUNIV_MAX_DEVICES 512
#define USBUNIV_BUFFER_SIZE 16384
#define USBUNIV_INTERFACE 2 // the instruments' interface of a composite device
#define USBUNIV_DEVICE_ID_SIZE 64

// One attached device as the enumeration records it.
struct usbuniv_device_rec {
    char instance_id[256];               // system name of the device
    int vendor_id;
    int product_id;
    int revision;
    char device_id[USBUNIV_DEVICE_ID_SIZE]; // USB serial number
    char description[64];                // left empty
    int interface_number;                // interface to claim: 2 when present, else 0
    char path[1024];                     // device node to open
};

struct usbuniv_state;

// Enumerates the attached devices into recs (capacity entries at most);
// 0 with *count set, or -1 when the system list cannot be had (count 0).
int usbuniv_enumerate(usbuniv_device_rec *recs, int capacity, int *count);

// Writes "USBU/<device id>/<vid>/<pid>" per device that passes the filters
// (vendor and product ranges are not tested when both bounds are 0).
int usbuniv_list_devices(void *reserved, char (*list)[COMM_CONN_STRING_SIZE], int capacity, int *count,
                         const char *desc_filter, const char *devid_filter, int vid_low, int vid_high, int pid_low,
                         int pid_high);
// The older listing entry: no listing, -1.
int usbuniv_list_devices_deprecated(void *reserved, char (*list)[COMM_CONN_STRING_SIZE], int capacity, int *count,
                                    const char *desc_filter, const char *devid_filter, int vid_low, int vid_high,
                                    int pid_low, int pid_high);

int usbuniv_set_params(void *handle, int conn_id, int vendor_id, int product_id, const char *device_id);

// Back-end operations of the connection table.
int usbuniv_init(void **handle);
int usbuniv_free(void **handle);
int usbuniv_connect(void *handle);
int usbuniv_disconnect(void *handle);
int usbuniv_read(void *handle, unsigned char *buffer, int *length);
int usbuniv_write(void *handle, const unsigned char *data, int length, int *written, int timeout_ms);
int usbuniv_waitget(void *handle, int mask, int *aux);
int usbuniv_waitset(void *handle, int mask);
int usbuniv_waitfor(void **handles, int count, int timeout_ms);

extern const comm_backend usbuniv_backend;
