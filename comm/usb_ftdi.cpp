/*
 * FTDI converter backend reached through a table of FTD2XX functions that load_ftdi_dll fills
 * once, from ftd2xx_layer or from a replacement given to usbftdi_set_api. Each connection's
 * usbftdi_state holds the settings stored by usbftdi_set_params, the device handle that
 * usbftdi_connect opens by serial number, and two eventfds. The layer signals one of them on
 * received characters, and usbftdi_disconnect signals the other to stop. usbftdi_waitfor polls
 * both for every handle, then records per handle whether it saw the end, data or nothing, which
 * usbftdi_waitget reports through the mask set by usbftdi_waitset. Device listing and EEPROM
 * access use the same table.
 */
#include "comm/usb_ftdi.h"

#include "comm/log.h"
#include "comm/usb_utils.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <vector>

struct usbftdi_state {
    char serial[USBFTDI_SERIAL_SIZE];
    int baud;
    int data_bits;
    int stop_bits;
    int parity;
    int flow;
    int conn_id;
    FT_HANDLE handle; // null until opened
    int stop_event;   // eventfd
    // Set by usbftdi_disconnect, possibly from another thread while waitfor runs, hence atomic.
    std::atomic<int> stop{0};
    // Wait mask stored by usbftdi_waitset; waitfor passes its FT_EVENT_RXCHAR part to the layer.
    int mask;
    // Result of the last usbftdi_waitfor: COMM_WAIT_END, COMM_WAIT_DATA or COMM_WAIT_NOTHING.
    int events;
    int data_event; // eventfd the layer signals on received characters
};

namespace {

// Guards loaded and override_api, which connects and waits on several connections may read at the
// same time.
std::mutex api_lock;
const ftd2xx_api *loaded = nullptr;
const ftd2xx_api *override_api = nullptr;

// Null until load_ftdi_dll has succeeded.
const ftd2xx_api *api() {
    std::lock_guard<std::mutex> guard(api_lock);
    return loaded;
}

usbftdi_state *state_of(void *handle) { return static_cast<usbftdi_state *>(handle); }

} // namespace

// Loads at most once, with the replacement, when set, taking the place of ftd2xx_layer; a failed
// load leaves loaded null, so the next call tries again.
int load_ftdi_dll(void) {
    std::lock_guard<std::mutex> guard(api_lock);
    if (!loaded)
        loaded = override_api ? override_api : ftd2xx_layer();
    return loaded ? 0 : -1;
}

// Clearing loaded makes the next load_ftdi_dll pick up the new table; a null replacement returns
// to ftd2xx_layer.
void usbftdi_set_api(const ftd2xx_api *replacement) {
    std::lock_guard<std::mutex> guard(api_lock);
    override_api = replacement;
    loaded = nullptr;
}

int usbftdi_list_devices(char (*descriptions)[USBFTDI_DESCRIPTION_SIZE], char (*list)[COMM_CONN_STRING_SIZE],
                         int capacity, int *count, const char *desc_filter, const char *serial_filter,
                         int vendor_id, int product_id) {
    if (count)
        *count = 0;
    if (!count || load_ftdi_dll() != 0)
        return -1;
    const ftd2xx_api *ft = api();
    unsigned int listed = 0;
    if (ft->FT_CreateDeviceInfoList(&listed) != FT_OK)
        return -1;
    // Only the first capacity device indices are examined, so capacity bounds both the output rows
    // and the devices looked at; a negative capacity examines none.
    unsigned int look = std::min(listed, static_cast<unsigned int>(std::max(capacity, 0)));
    for (unsigned int i = 0; i < look; i++) {
        unsigned int flags = 0, type = 0, id = 0, location = 0;
        char serial[FT_SERIAL_SIZE] = {0};
        char description[FT_DESCRIPTION_SIZE] = {0};
        FT_HANDLE unused = nullptr;
        if (ft->FT_GetDeviceInfoDetail(i, &flags, &type, &id, &location, serial, description, &unused) != FT_OK)
            continue;
        // Forced terminators keep the strings usable even when the layer fills the whole buffer.
        serial[FT_SERIAL_SIZE - 1] = '\0';
        description[FT_DESCRIPTION_SIZE - 1] = '\0';
        // Devices without a description, or failing either text filter, are skipped, so matches
        // are packed at index *count.
        if (!description[0] || !usb_text_filter_match(description, desc_filter) ||
            !usb_text_filter_match(serial, serial_filter))
            continue;
        if (descriptions)
            snprintf(descriptions[*count], USBFTDI_DESCRIPTION_SIZE, "%s", description);
        // The vendor and product ids come from the arguments, not from the device, and %.4x pads
        // them: serial "A1", vendor 0x12 and product 0x3456 give "USBF/A1/0012/3456".
        if (list)
            snprintf(list[*count], COMM_CONN_STRING_SIZE, "USBF/%s/%.4x/%.4x", serial, vendor_id, product_id);
        (*count)++;
    }
    return 0;
}

// Only records the settings; they reach the device in usbftdi_connect. A null serial becomes
// empty.
int usbftdi_set_params(void *handle, int conn_id, const char *serial, int baud, int data_bits, int stop_bits,
                       int parity, int flow) {
    usbftdi_state *s = state_of(handle);
    if (!s)
        return -1;
    s->conn_id = conn_id;
    snprintf(s->serial, sizeof s->serial, "%s", serial ? serial : "");
    s->baud = baud;
    s->data_bits = data_bits;
    s->stop_bits = stop_bits;
    s->parity = parity;
    s->flow = flow;
    return 0;
}

// 5 to 7 data bits are kept, and any other value, 0 included, means 8.
int usbftdi_word_length(int data_bits) { return data_bits >= 5 && data_bits <= 7 ? data_bits : 8; }

int usbftdi_stop_bits(int stop_bits) {
    return stop_bits == 2 ? FT_STOP_1_5 : stop_bits == 3 ? FT_STOP_2 : FT_STOP_1;
}

// Same numbering as the serial backend: 1 odd, 2 even, anything else none.
int usbftdi_parity(int parity) {
    return parity == 1 ? FT_PARITY_ODD : parity == 2 ? FT_PARITY_EVEN : FT_PARITY_NONE;
}

// Only 1 selects RTS/CTS.
int usbftdi_flow(int flow) { return flow == 1 ? FT_FLOW_RTS_CTS : FT_FLOW_NONE; }

int usbftdi_init(void **handle) {
    if (!handle)
        return -1;
    *handle = nullptr;
    usbftdi_state *s = new usbftdi_state(); // value-initialised: zero-filled
    // Non-blocking, so draining never blocks; both descriptors must exist, otherwise both are
    // closed and the handle stays null.
    s->stop_event = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    s->data_event = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (s->stop_event < 0 || s->data_event < 0) {
        if (s->stop_event >= 0)
            close(s->stop_event);
        if (s->data_event >= 0)
            close(s->data_event);
        delete s;
        log_error("FTDI could not create events\n");
        return -1;
    }
    *handle = s;
    return 0;
}

// A null handle is accepted; the device is closed only if connect succeeded, and then both
// eventfds are closed.
int usbftdi_free(void **handle) {
    if (!handle || !*handle)
        return 0;
    usbftdi_state *s = state_of(*handle);
    if (s->handle)
        api()->FT_Close(s->handle);
    close(s->stop_event);
    close(s->data_event);
    delete s;
    *handle = nullptr;
    return 0;
}

int usbftdi_connect(void *handle) {
    usbftdi_state *s = state_of(handle);
    if (!s || load_ftdi_dll() != 0)
        return -1;
    const ftd2xx_api *ft = api();
    // s->handle is set only after every step succeeds, so read, write and waitfor reject the
    // connection until it is fully configured.
    s->handle = nullptr;
    FT_HANDLE h = nullptr;
    if (ft->FT_OpenEx(s->serial, FT_OPEN_BY_SERIAL, &h) != FT_OK) {
        log_error("Could not open device '%s'!", s->serial);
        return -1;
    }
    const char *failure = nullptr;
    // Buffers are purged before any setting, discarding bytes left from earlier use.
    if (ft->FT_Purge(h, FT_PURGE_RX | FT_PURGE_TX) != FT_OK)
        failure = "Could not purge buffers '%s'!";
    else if (s->baud != 0) {
        if (ft->FT_SetBaudRate(h, static_cast<unsigned int>(s->baud)) != FT_OK)
            failure = "Could not set baud rate '%s'!";
        else if (ft->FT_SetDataCharacteristics(h, static_cast<unsigned char>(usbftdi_word_length(s->data_bits)),
                                               static_cast<unsigned char>(usbftdi_stop_bits(s->stop_bits)),
                                               static_cast<unsigned char>(usbftdi_parity(s->parity))) != FT_OK)
            failure = "Could not set data characteristics '%s'!";
        else if (ft->FT_SetFlowControl(h, static_cast<unsigned short>(usbftdi_flow(s->flow)), 0, 0) != FT_OK)
            failure = "Could not set flow control '%s'!";
    }
    // Any failed step closes the freshly opened handle.
    if (failure) {
        log_error(failure, s->serial);
        ft->FT_Close(h);
        return -1;
    }
    s->handle = h;
    return 0;
}

int usbftdi_disconnect(void *handle) {
    usbftdi_state *s = state_of(handle);
    if (!s)
        return -1;
    // The flag is set before the event, so a woken waitfor already sees it and reports
    // COMM_WAIT_END; the device stays open until usbftdi_free.
    s->stop.store(1);
    usb_fd_signal(s->stop_event);
    return 0;
}

int usbftdi_read(void *handle, unsigned char *buffer, int *length) {
    usbftdi_state *s = state_of(handle);
    if (!s || !s->handle || !length || !buffer || *length <= 0)
        return -1;
    const ftd2xx_api *ft = api();
    unsigned int queued = 0, tx = 0, event = 0;
    // Reads at most what FT_GetStatus reports as queued: with 10 bytes queued and *length 4, four
    // bytes are read. An empty queue returns 0 with *length 0.
    if (ft->FT_GetStatus(s->handle, &queued, &tx, &event) != FT_OK)
        return -1;
    if (queued == 0) {
        *length = 0;
        return 0;
    }
    unsigned int want = std::min(static_cast<unsigned int>(*length), queued);
    unsigned int got = 0;
    // The count the layer reports is clamped to want before it is stored in *length.
    if (ft->FT_Read(s->handle, buffer, want, &got) != FT_OK) {
        log_error("Error reading data from ftdi usb port!\n");
        return -1;
    }
    *length = static_cast<int>(std::min(got, want));
    return 0;
}

int usbftdi_write(void *handle, const unsigned char *data, int length, int *written, int timeout_ms) {
    usbftdi_state *s = state_of(handle);
    if (written)
        *written = 0;
    if (!s || !s->handle || length <= 0 || !data)
        return -1;
    const ftd2xx_api *ft = api();
    // Read time-out of 1000 ms; a write time-out of 0 is passed as the largest unsigned value. The
    // status of this call is not checked.
    ft->FT_SetTimeouts(s->handle, 1000, timeout_ms == 0 ? 0xFFFFFFFFu : static_cast<unsigned int>(timeout_ms));
    unsigned int sent = 0;
    // A single FT_Write call; the bytes it reports sent go to *written, clamped to length.
    if (ft->FT_Write(s->handle, data, static_cast<unsigned int>(length), &sent) != FT_OK) {
        log_error("Error writing data to ftdi usb port!\n");
        return -1;
    }
    if (written)
        *written = static_cast<int>(std::min(sent, static_cast<unsigned int>(length)));
    return 0;
}

int usbftdi_waitget(void *handle, int mask, int *aux) {
    usbftdi_state *s = state_of(handle);
    if (aux)
        *aux = 0;
    // Reports only bits that the caller requests and the last usbftdi_waitfor recorded; aux is
    // always 0.
    return s ? (mask & s->events) : 0;
}

int usbftdi_waitset(void *handle, int mask) {
    usbftdi_state *s = state_of(handle);
    if (!s)
        return -1;
    s->mask = mask;
    return 0;
}

int usbftdi_waitfor(void **handles, int count, int timeout_ms) {
    // Same limit of 255 handles as the serial backend; the table must already be loaded.
    if (!handles || count < 1 || count > 255)
        return -1;
    const ftd2xx_api *ft = api();
    if (!ft)
        return -1;
    std::vector<pollfd> fds;
    fds.reserve(static_cast<size_t>(count) * 2);
    for (int i = 0; i < count; i++) {
        usbftdi_state *s = state_of(handles[i]);
        if (!s || !s->handle)
            return -1;
        // Notification is re-armed for each handle on every call, so a mask changed through
        // usbftdi_waitset takes effect at the next wait.
        if (ft->FT_SetEventNotification(s->handle, static_cast<unsigned int>(s->mask & FT_EVENT_RXCHAR),
                                        s->data_event) != FT_OK)
            return -1;
        // Entries alternate per handle: the stop event at 2*i, the data event at 2*i+1.
        fds.push_back({s->stop_event, POLLIN, 0});
        fds.push_back({s->data_event, POLLIN, 0});
    }
    int r;
    do {
        // A time-out of 0 waits without limit; poll also treats a negative value as no limit.
        r = poll(fds.data(), fds.size(), timeout_ms == 0 ? -1 : timeout_ms);
    } while (r < 0 && errno == EINTR);
    if (r < 0)
        return -1;
    for (int i = 0; i < count; i++) {
        usbftdi_state *s = state_of(handles[i]);
        // Draining resets the data eventfd, so the next poll blocks until new characters are
        // signalled.
        if (fds[2 * i + 1].revents & POLLIN)
            usb_fd_drain(s->data_event);
        // The stop event stays set: a stopped connection keeps reporting the end.
        unsigned int queued = 0, tx = 0, event = 0;
        if (ft->FT_GetStatus(s->handle, &queued, &tx, &event) != FT_OK)
            return -1;
        // Every handle is updated, not only those whose descriptor fired: stop takes precedence,
        // then any queued byte gives COMM_WAIT_DATA.
        s->events = s->stop.load() ? COMM_WAIT_END : queued > 0 ? COMM_WAIT_DATA : COMM_WAIT_NOTHING;
    }
    return 0;
}

namespace {

// Adapts the generic connection parameters to usbftdi_set_params.
int usbftdi_set_conn_params(void *handle, int id, const comm_conn_params *p) {
    return usbftdi_set_params(handle, id, p->device, p->baud, p->data_bits, p->stop_bits, p->parity, p->flow);
}

} // namespace

// Registered under "USBF", the same prefix as the connection strings from usbftdi_list_devices.
const comm_backend usbftdi_backend = {
    "USBF",
    {usbftdi_init, usbftdi_free, usbftdi_connect, usbftdi_disconnect, usbftdi_read, usbftdi_write, usbftdi_waitget,
     usbftdi_waitset, usbftdi_waitfor},
    usbftdi_set_conn_params,
    nullptr,
    nullptr,
};

// Needs at least 126 bytes: each of the first 63 little-endian words is XORed in, then the 16-bit
// sum is rotated left by one. Example: with a first word of 0, the starting 0xAAAA rotates to
// 0x5555.
unsigned short ftdi_eeprom_checksum(const unsigned char *image) {
    unsigned int sum = 0xAAAA;
    for (int i = 0; i < 63; i++) {
        sum ^= static_cast<unsigned int>(image[2 * i] | image[2 * i + 1] << 8);
        sum = ((sum << 1) | (sum >> 15)) & 0xFFFF;
    }
    return static_cast<unsigned short>(sum);
}

int ftdi_read_eeprom(usbftdi_state *s, unsigned char *buffer, int size) {
    if (!s || !s->handle || !buffer || size < 0)
        return -1;
    const ftd2xx_api *ft = api();
    // Words are stored low byte first. An odd size leaves its last byte unwritten, and a size
    // above USBFTDI_EEPROM_SIZE reads no more than that.
    int words = std::min(size, USBFTDI_EEPROM_SIZE) / 2;
    for (int i = 0; i < words; i++) {
        unsigned short word = 0;
        FT_STATUS status = ft->FT_ReadEE(s->handle, static_cast<unsigned int>(i), &word);
        if (status != FT_OK) {
            log_error("FTDI could not read EEPROM data!\n");
            // A layer failure returns its non-zero status code, while a checksum mismatch returns
            // -1.
            return static_cast<int>(status);
        }
        buffer[2 * i] = static_cast<unsigned char>(word & 0xFF);
        buffer[2 * i + 1] = static_cast<unsigned char>(word >> 8);
    }
    // The checksum word is the last of the 64: only a full image has it.
    if (size < USBFTDI_EEPROM_SIZE)
        return 0;
    unsigned short calc = ftdi_eeprom_checksum(buffer);
    // The stored checksum is the word in bytes 126 and 127.
    unsigned short stored = static_cast<unsigned short>(buffer[126] | buffer[127] << 8);
    log_write("FTDI", "Calc chsum = 0x%.4x, eeprom checksum = 0x%.4x\n", calc, stored);
    if (calc != stored) {
        log_error("FTDI EEPROM checksum error!\n");
        return -1;
    }
    return 0;
}

int ftdi_write_eeprom(usbftdi_state *s, const unsigned char *data, int size) {
    if (!s || !s->handle || !data)
        return -1;
    // Erasing and writing a partial image would leave the converter with a
    // broken configuration (and a bad checksum): refuse it.
    if (size < USBFTDI_EEPROM_SIZE) {
        log_error("FTDI EEPROM image of %d bytes refused (a full image has %d)\n", size, USBFTDI_EEPROM_SIZE);
        return -1;
    }
    const ftd2xx_api *ft = api();
    // The erase status is not checked; writing starts right after it.
    ft->FT_EraseEE(s->handle);
    for (int i = 0; i < USBFTDI_EEPROM_SIZE / 2; i++) {
        // Only the first USBFTDI_EEPROM_SIZE bytes are written; a failing word stops the loop and
        // leaves the later words unwritten.
        unsigned short word = static_cast<unsigned short>(data[2 * i] | data[2 * i + 1] << 8);
        FT_STATUS status = ft->FT_WriteEE(s->handle, static_cast<unsigned int>(i), word);
        if (status != FT_OK) {
            log_error("FTDI could not write EEPROM data!\n");
            return static_cast<int>(status);
        }
    }
    return 0;
}
