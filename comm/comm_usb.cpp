// Entry points of the communication library into the USB transports:
// device listing, change notification and the FTDI converter's EEPROM.
#include "comm/backend.h"
#include "comm/comm.h"
#include "comm/usb_ftdi.h"
#include "comm/usb_univ.h"
#include "comm/usb_utils.h"

namespace {

usb_event_reg_rec usb_notification; // the registration of comm_usb_register

struct eeprom_call {
    unsigned char *buffer;
    const unsigned char *data;
    int size;
};

int read_eeprom_on(void *handle, void *arg) {
    eeprom_call *c = static_cast<eeprom_call *>(arg);
    return ftdi_read_eeprom(static_cast<usbftdi_state *>(handle), c->buffer, c->size);
}

int write_eeprom_on(void *handle, void *arg) {
    eeprom_call *c = static_cast<eeprom_call *>(arg);
    return ftdi_write_eeprom(static_cast<usbftdi_state *>(handle), c->data, c->size);
}

} // namespace

int comm_list_devices_usb(void *reserved, char (*list)[COMM_CONN_STRING_SIZE], int capacity, int *count,
                          const char *desc_filter, const char *devid_filter, int vid_low, int vid_high, int pid_low,
                          int pid_high) {
    if (count)
        *count = 0;
    if (!comm_is_initialized())
        return -1;
    return usbuniv_list_devices(reserved, list, capacity, count, desc_filter, devid_filter, vid_low, vid_high,
                                pid_low, pid_high);
}

int comm_list_devices_usbuniv(void *reserved, char (*list)[COMM_CONN_STRING_SIZE], int capacity, int *count,
                              const char *desc_filter, const char *devid_filter, int vid_low, int vid_high,
                              int pid_low, int pid_high) {
    if (count)
        *count = 0;
    if (!comm_is_initialized())
        return -1;
    return usbuniv_list_devices_deprecated(reserved, list, capacity, count, desc_filter, devid_filter, vid_low,
                                           vid_high, pid_low, pid_high);
}

int comm_list_devices_ftdi(char (*descriptions)[COMM_FTDI_DESCRIPTION_SIZE], char (*list)[COMM_CONN_STRING_SIZE],
                           int capacity, int *count, const char *desc_filter, const char *serial_filter,
                           int vendor_id, int product_id) {
    if (count)
        *count = 0;
    if (!comm_is_initialized())
        return -1;
    return usbftdi_list_devices(descriptions, list, capacity, count, desc_filter, serial_filter, vendor_id,
                                product_id);
}

int comm_usb_register(comm_usb_callback callback, void *user) {
    if (!comm_is_initialized())
        return -1;
    return usb_register(&usb_notification, callback, user);
}

int comm_usb_deregister(void) {
    if (!comm_is_initialized())
        return -1;
    return usb_deregister(&usb_notification);
}

int comm_ftdi_read_eeprom(int id, void *buffer, int size) {
    eeprom_call c{static_cast<unsigned char *>(buffer), nullptr, size};
    return comm_backend_call(id, &usbftdi_backend, read_eeprom_on, &c);
}

int comm_ftdi_write_eeprom(int id, const void *data, int size) {
    eeprom_call c{nullptr, static_cast<const unsigned char *>(data), size};
    return comm_backend_call(id, &usbftdi_backend, write_eeprom_on, &c);
}
