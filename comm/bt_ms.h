#pragma once
// Bluetooth on Linux with BlueZ: RFCOMM stream sockets for the link, HCI
// inquiry for the device list, and a pairing agent on the system bus that
// answers the connecting device's PIN request (comm/bt_agent).

#include "comm/bt.h"

#include <cstdint>

int bt_ms_init_stack(void);
int bt_ms_shut_stack(void);
int bt_ms_adapter_available(void);
int bt_ms_set_params(void *state, int id, const char *address, int channel, const char *pin, int connect_timeout_ms);
int bt_ms_init(void **state);
int bt_ms_free(void **state);
int bt_ms_connect(void *state);
int bt_ms_disconnect(void *state);
int bt_ms_read(void *state, unsigned char *buffer, int *length);
int bt_ms_write(void *state, const unsigned char *data, int length, int *written, int timeout_ms);
int bt_ms_waitget(void *state, int mask, int *aux);
int bt_ms_waitset(void *state, int mask);
int bt_ms_waitfor(void **states, int count, int timeout_ms);
int bt_ms_inquiry_init(inquiry_rec *rec);
int bt_ms_inquiry_start(inquiry_rec *rec);
int bt_ms_inquiry_loop(inquiry_rec *rec);
int bt_ms_inquiry_shut(inquiry_rec *rec);
int bt_ms_inquiry_cancel(inquiry_rec *rec);

// The device address of an address text: its hexadecimal digits read in
// order, any other character skipped; out[0] is the least significant byte
// (the order of a BlueZ bdaddr_t). 0, or -1 when there are no digits or more
// than twelve.
int bt_ms_parse_address(const char *text, uint8_t out[6]);
// "XX:XX:XX:XX:XX:XX" of a device address (out holds at least 18 bytes).
void bt_ms_format_address(const uint8_t addr[6], char *out);

// One device answer of an inquiry as the controller reports it.
struct bt_ms_inquiry_answer {
    uint8_t address[6]; // bdaddr_t order
    uint8_t device_class[3];
    char name[248];     // remote name, empty when it could not be read
};
// Turns answers into results (address text, class, name) through the
// record's result function; the number of answers that were listed.
int bt_ms_add_answers(inquiry_rec *rec, const bt_ms_inquiry_answer *answers, int count);

// Test seam: when set, connecting takes a connected stream socket from the
// hook instead of opening an RFCOMM socket (-1 from the hook fails the
// connect). Null restores the real socket.
typedef int (*bt_ms_socket_hook)(const char *address, int channel, void *user);
void bt_ms_set_socket_hook(bt_ms_socket_hook hook, void *user);
