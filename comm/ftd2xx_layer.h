#pragma once
// A small D2XX-style layer for FTDI USB-serial converters, written on
// libftdi1: a driver device list, open by serial number, line settings, a
// receive queue filled by a thread per open device with an event on received
// characters, and EEPROM word access. Only the calls the FTDI transport uses.
//
// Every call returns an ftd2xx status: FT_OK (0) on success.

typedef void *FT_HANDLE;
typedef unsigned int FT_STATUS;

enum {
    FT_OK = 0,
    FT_INVALID_HANDLE = 1,
    FT_DEVICE_NOT_FOUND = 2,
    FT_DEVICE_NOT_OPENED = 3,
    FT_IO_ERROR = 4,
    FT_INSUFFICIENT_RESOURCES = 5,
    FT_INVALID_PARAMETER = 6,
    FT_EEPROM_READ_FAILED = 11,
    FT_EEPROM_WRITE_FAILED = 12,
    FT_EEPROM_ERASE_FAILED = 13,
    FT_OTHER_ERROR = 18
};

enum { FT_OPEN_BY_SERIAL = 1 };
enum { FT_PURGE_RX = 1, FT_PURGE_TX = 2 };
enum { FT_EVENT_RXCHAR = 1 };
enum { FT_FLOW_NONE = 0, FT_FLOW_RTS_CTS = 0x100 };
enum { FT_STOP_1 = 0, FT_STOP_1_5 = 1, FT_STOP_2 = 2 };
enum { FT_PARITY_NONE = 0, FT_PARITY_ODD = 1, FT_PARITY_EVEN = 2 };
#define FT_SERIAL_SIZE 16
#define FT_DESCRIPTION_SIZE 64

// The calls, one pointer each, named after the call.
struct ftd2xx_api {
    // Builds the device list of attached converters and gives its length.
    FT_STATUS (*FT_CreateDeviceInfoList)(unsigned int *count);
    // One entry of that list; serial (16 bytes) and description (64 bytes)
    // are zero-terminated. id is vendor << 16 | product.
    FT_STATUS (*FT_GetDeviceInfoDetail)(unsigned int index, unsigned int *flags, unsigned int *type, unsigned int *id,
                                        unsigned int *location, char *serial, char *description, FT_HANDLE *handle);
    FT_STATUS (*FT_OpenEx)(const char *serial, unsigned int how, FT_HANDLE *handle);
    FT_STATUS (*FT_Close)(FT_HANDLE handle);
    FT_STATUS (*FT_Purge)(FT_HANDLE handle, unsigned int mask);
    FT_STATUS (*FT_SetBaudRate)(FT_HANDLE handle, unsigned int baud);
    FT_STATUS (*FT_SetDataCharacteristics)(FT_HANDLE handle, unsigned char word_length, unsigned char stop_bits,
                                           unsigned char parity);
    FT_STATUS (*FT_SetFlowControl)(FT_HANDLE handle, unsigned short flow, unsigned char xon, unsigned char xoff);
    // Read time-out bounds FT_Read; write time-out 0xFFFFFFFF: no limit.
    FT_STATUS (*FT_SetTimeouts)(FT_HANDLE handle, unsigned int read_ms, unsigned int write_ms);
    // Bytes in the receive queue; transmit count and event status are 0.
    FT_STATUS (*FT_GetStatus)(FT_HANDLE handle, unsigned int *rx_queue, unsigned int *tx_queue,
                              unsigned int *event_status);
    // Waits up to the read time-out for count bytes; *read may be less.
    FT_STATUS (*FT_Read)(FT_HANDLE handle, void *buffer, unsigned int count, unsigned int *read);
    FT_STATUS (*FT_Write)(FT_HANDLE handle, const void *data, unsigned int count, unsigned int *written);
    // With FT_EVENT_RXCHAR in mask, writes to the eventfd event_fd whenever
    // characters are queued (at once when some are already waiting).
    FT_STATUS (*FT_SetEventNotification)(FT_HANDLE handle, unsigned int mask, int event_fd);
    FT_STATUS (*FT_ReadEE)(FT_HANDLE handle, unsigned int word_offset, unsigned short *word);
    FT_STATUS (*FT_WriteEE)(FT_HANDLE handle, unsigned int word_offset, unsigned short word);
    FT_STATUS (*FT_EraseEE)(FT_HANDLE handle);
};

// The layer on libftdi1.
const ftd2xx_api *ftd2xx_layer(void);
