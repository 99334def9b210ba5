#pragma once
// "USBF" and "USBS" transport: instruments behind an FTDI USB-serial
// converter, through the D2XX-style layer of ftd2xx_layer.h. "USBF" keeps the
// converter's line settings; "USBS" sets baud rate, frame format and flow.
//
// Results: 0 success, -1 failure; the EEPROM calls also give the failing
// call's status.

#include "comm/backend.h"
#include "comm/comm.h"
#include "comm/ftd2xx_layer.h"

#define USBFTDI_DESCRIPTION_SIZE COMM_FTDI_DESCRIPTION_SIZE
#define USBFTDI_SERIAL_SIZE 64
#define USBFTDI_EEPROM_SIZE 128 // bytes: 64 words, the last one the checksum

struct usbftdi_state;

// Makes the D2XX layer ready (once); 0, or -1 when it is not available
// (later calls try again).
int load_ftdi_dll(void);
// Uses api in place of the layer on libftdi1 (null: back to it). For tests;
// call while no FTDI connection or listing runs.
void usbftdi_set_api(const ftd2xx_api *api);

// Lists the converters: "USBF/<serial>/<vid>/<pid>" with the vendor and
// product ids given here; entries with an empty description are left out.
// Either output may be null. 0, or -1 when the layer or its device list is
// not available (count 0).
int usbftdi_list_devices(char (*descriptions)[USBFTDI_DESCRIPTION_SIZE], char (*list)[COMM_CONN_STRING_SIZE],
                         int capacity, int *count, const char *desc_filter, const char *serial_filter,
                         int vendor_id, int product_id);

int usbftdi_set_params(void *handle, int conn_id, const char *serial, int baud, int data_bits, int stop_bits,
                       int parity, int flow);

// Line settings of a "USBS" string as the converter takes them.
int usbftdi_word_length(int data_bits);
int usbftdi_stop_bits(int stop_bits);
int usbftdi_parity(int parity);
int usbftdi_flow(int flow);

// Back-end operations of the connection table.
int usbftdi_init(void **handle);
int usbftdi_free(void **handle);
int usbftdi_connect(void *handle);
int usbftdi_disconnect(void *handle);
int usbftdi_read(void *handle, unsigned char *buffer, int *length);
int usbftdi_write(void *handle, const unsigned char *data, int length, int *written, int timeout_ms);
int usbftdi_waitget(void *handle, int mask, int *aux);
int usbftdi_waitset(void *handle, int mask);
int usbftdi_waitfor(void **handles, int count, int timeout_ms);

extern const comm_backend usbftdi_backend;

// Checksum of a converter EEPROM image: words 0 to 62, little-endian.
unsigned short ftdi_eeprom_checksum(const unsigned char *image);

// Reads min(size, 128) / 2 words into buffer. With a full 128-byte image the
// checksum is verified: 0, -1 on a mismatch, or the failing read's status.
int ftdi_read_eeprom(usbftdi_state *state, unsigned char *buffer, int size);
// Erases the EEPROM and writes a full 128-byte image (checksum word as given);
// 0, -1 for a shorter image (nothing erased), or the failing write's status.
int ftdi_write_eeprom(usbftdi_state *state, const unsigned char *data, int size);
