/*
 * Implements an ftd2xx_api function table on top of libftdi and libusb. Listing builds a shared
 * entry list under list_lock, holding one libusb reference for each converter that matches a known
 * vendor and product pair, and the detail query reads strings by index from that list. Opening by
 * serial starts a receive thread that moves USB data into a bounded queue. read_queue waits on the
 * condition variable for that queue, and set_event_notification makes the thread signal an event
 * descriptor. close_device stops and joins the thread before freeing the context.
 */
#include "comm/ftd2xx_layer.h"

#include "comm/log.h"
#include "comm/usb_utils.h"

#include <ftdi.h>
#include <libusb.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Converters we look for: FTDI's own ids and the maker's converter.
const struct {
    int vendor;
    int product;
} known_ids[] = {
    {0x0403, 0x6001}, {0x0403, 0x6010}, {0x0403, 0x6011}, {0x0403, 0x6014}, {0x0403, 0x6015}, {0x1781, 0x0C44},
};

// Caps the queue at 65536 bytes; the receive thread blocks when a chunk would push the queue past
// this cap, and waits until a reader drains it.
const size_t queue_limit = 1 << 16; // receive queue, as a driver buffers
// Set as the libftdi read timeout at open, so the receive thread returns to its quit check between
// reads.
const int usb_poll_ms = 200;        // bounds one USB read of the receive thread

// ---- driver device list -------------------------------------------------

struct list_entry {
    libusb_device *device;
    int vendor;
    int product;
};

std::mutex list_lock;
// Created on the first listing and kept for later ones; the detail query reads device strings
// through it.
ftdi_context *list_ctx = nullptr;
std::vector<list_entry> entries;

void clear_entries() {
    // Drops the references taken when the entries were listed.
    for (const list_entry &e : entries)
        libusb_unref_device(e.device);
    entries.clear();
}

FT_STATUS create_device_info_list(unsigned int *count) {
    if (!count)
        return FT_INVALID_PARAMETER;
    *count = 0;
    std::lock_guard<std::mutex> guard(list_lock);
    // Each listing replaces the previous one, so indexes from an earlier count no longer apply.
    clear_entries();
    if (!list_ctx)
        list_ctx = ftdi_new(); // fails when the system has no USB at all
    if (!list_ctx)
        return FT_OTHER_ERROR;
    for (const auto &id : known_ids) {
        ftdi_device_list *found = nullptr;
        if (ftdi_usb_find_all(list_ctx, &found, id.vendor, id.product) < 0)
            continue;
        for (ftdi_device_list *d = found; d; d = d->next)
            entries.push_back({libusb_ref_device(d->dev), id.vendor, id.product});
        ftdi_list_free(&found);
    }
    *count = static_cast<unsigned int>(entries.size());
    return FT_OK;
}

FT_STATUS get_device_info_detail(unsigned int index, unsigned int *flags, unsigned int *type, unsigned int *id,
                                 unsigned int *location, char *serial, char *description, FT_HANDLE *handle) {
    // Outputs are cleared first, so a failing call leaves empty strings and a null handle; *handle
    // is never set to a device here.
    if (serial)
        serial[0] = '\0';
    if (description)
        description[0] = '\0';
    if (handle)
        *handle = nullptr;
    if (flags)
        *flags = 0;
    if (type)
        *type = 0;
    std::lock_guard<std::mutex> guard(list_lock);
    if (!list_ctx || index >= entries.size())
        return FT_DEVICE_NOT_FOUND;
    const list_entry &e = entries[index];
    if (id)
        *id = static_cast<unsigned int>(e.vendor) << 16 | static_cast<unsigned int>(e.product);
    if (location)
        *location = static_cast<unsigned int>(libusb_get_bus_number(e.device)) << 8 |
                    libusb_get_port_number(e.device);
    char ser[FT_SERIAL_SIZE] = {0};
    char desc[FT_DESCRIPTION_SIZE] = {0};
    // Reading the strings opens the device: no permission, no details.
    if (ftdi_usb_get_strings(list_ctx, e.device, nullptr, 0, desc, sizeof desc, ser, sizeof ser) < 0) {
        log_write("FTDI", "FTDI device %u: %s\n", index, ftdi_get_error_string(list_ctx));
        return FT_DEVICE_NOT_OPENED;
    }
    if (serial)
        snprintf(serial, FT_SERIAL_SIZE, "%s", ser);
    if (description)
        snprintf(description, FT_DESCRIPTION_SIZE, "%s", desc);
    return FT_OK;
}

// ---- open device --------------------------------------------------------

struct ft_device {
    ftdi_context *ctx = nullptr;
    std::thread receiver;
    std::atomic<bool> quit{false};
    std::mutex lock;
    std::condition_variable changed;
    std::deque<unsigned char> queue;
    // Set by the receive thread when a USB read fails; readers get FT_IO_ERROR only after the
    // queue is empty.
    bool failed = false;
    // 0 makes read_queue wait without limit.
    unsigned int read_timeout_ms = 1000;
    unsigned int event_mask = 0;
    int event_fd = -1;
};

// Receive thread: moves what the converter sends into the queue.
void receive_loop(ft_device *d) {
    unsigned char buffer[4096];
    while (!d->quit.load()) {
        int n = ftdi_read_data(d->ctx, buffer, sizeof buffer);
        if (n < 0) {
            log_error("FTDI receive failed: %s\n", ftdi_get_error_string(d->ctx));
            std::lock_guard<std::mutex> guard(d->lock);
            d->failed = true;
            // Signals on failure as well, so a waiting client wakes and finds the error.
            if (d->event_mask & FT_EVENT_RXCHAR)
                usb_fd_signal(d->event_fd);
            d->changed.notify_all();
            return;
        }
        if (n == 0)
            continue; // the converter reports once per latency period
        std::unique_lock<std::mutex> guard(d->lock);
        // Backpressure: with 63000 bytes queued and a 4096-byte chunk, 67096 is over the cap, so
        // the thread waits until a read or purge frees room or close sets quit.
        d->changed.wait(guard, [&] { return d->quit.load() || d->queue.size() + n <= queue_limit; });
        if (d->quit.load())
            return;
        d->queue.insert(d->queue.end(), buffer, buffer + n);
        if (d->event_mask & FT_EVENT_RXCHAR)
            usb_fd_signal(d->event_fd);
        d->changed.notify_all();
    }
}

ft_device *device_of(FT_HANDLE handle) { return static_cast<ft_device *>(handle); }

FT_STATUS open_ex(const char *serial, unsigned int how, FT_HANDLE *handle) {
    if (!handle)
        return FT_INVALID_PARAMETER;
    *handle = nullptr;
    if (!serial || how != FT_OPEN_BY_SERIAL)
        return FT_INVALID_PARAMETER;
    ftdi_context *ctx = ftdi_new();
    if (!ctx)
        return FT_INSUFFICIENT_RESOURCES;
    int result = -3;
    // Tries each known id pair in turn and stops at the first result other than not found.
    for (const auto &id : known_ids) {
        result = ftdi_usb_open_desc(ctx, id.vendor, id.product, nullptr, serial);
        if (result != -3) // -3: no such device with these ids
            break;
    }
    if (result != 0) {
        if (result != -3) {
            log_error("FTDI open of '%s' failed: %s\n", serial, ftdi_get_error_string(ctx));
            // These two results are treated as a refused USB open and get an extra hint in the
            // log.
            if (result == -4 || result == -8)
                log_error("FTDI no permission on the converter '%s': a udev rule must give the user access "
                          "(see README)\n",
                          serial);
        }
        ftdi_free(ctx);
        return result == -3 ? FT_DEVICE_NOT_FOUND : FT_DEVICE_NOT_OPENED;
    }
    // Applied before the thread starts, so it bounds every ftdi_read_data call in receive_loop.
    ctx->usb_read_timeout = usb_poll_ms;
    ft_device *d = new ft_device;
    d->ctx = ctx;
    try {
        d->receiver = std::thread(receive_loop, d);
    } catch (...) {
        ftdi_usb_close(ctx);
        ftdi_free(ctx);
        delete d;
        return FT_INSUFFICIENT_RESOURCES;
    }
    *handle = d;
    return FT_OK;
}

FT_STATUS close_device(FT_HANDLE handle) {
    ft_device *d = device_of(handle);
    if (!d)
        return FT_INVALID_HANDLE;
    {
        // quit is set under the lock so that a receive thread waiting for room sees it and
        // returns; the join must finish before the context is freed.
        std::lock_guard<std::mutex> guard(d->lock);
        d->quit.store(true);
        d->changed.notify_all();
    }
    if (d->receiver.joinable())
        d->receiver.join();
    ftdi_usb_close(d->ctx);
    ftdi_free(d->ctx);
    delete d;
    return FT_OK;
}

FT_STATUS purge(FT_HANDLE handle, unsigned int mask) {
    ft_device *d = device_of(handle);
    if (!d)
        return FT_INVALID_HANDLE;
    if (mask & FT_PURGE_RX) {
        // The converter is flushed before the local queue is cleared; the notify wakes a receive
        // thread that is blocked on a full queue.
        if (ftdi_tciflush(d->ctx) < 0)
            return FT_IO_ERROR;
        std::lock_guard<std::mutex> guard(d->lock);
        d->queue.clear();
        d->changed.notify_all();
    }
    if ((mask & FT_PURGE_TX) && ftdi_tcoflush(d->ctx) < 0)
        return FT_IO_ERROR;
    return FT_OK;
}

FT_STATUS set_baud_rate(FT_HANDLE handle, unsigned int baud) {
    ft_device *d = device_of(handle);
    if (!d)
        return FT_INVALID_HANDLE;
    int r = ftdi_set_baudrate(d->ctx, static_cast<int>(baud));
    // libftdi's -1 becomes an invalid parameter, and any other failure becomes an I/O error.
    return r == 0 ? FT_OK : r == -1 ? FT_INVALID_PARAMETER : FT_IO_ERROR;
}

FT_STATUS set_data_characteristics(FT_HANDLE handle, unsigned char word_length, unsigned char stop_bits,
                                   unsigned char parity) {
    ft_device *d = device_of(handle);
    if (!d)
        return FT_INVALID_HANDLE;
    // Word length must be 5 to 8, and stop bits and parity may go no higher than FT_STOP_2 and
    // FT_PARITY_EVEN.
    if (word_length < 5 || word_length > 8 || stop_bits > FT_STOP_2 || parity > FT_PARITY_EVEN)
        return FT_INVALID_PARAMETER;
    // The values go into the converter's line request as they stand.
    int r = ftdi_set_line_property(d->ctx, static_cast<ftdi_bits_type>(word_length),
                                   static_cast<ftdi_stopbits_type>(stop_bits), static_cast<ftdi_parity_type>(parity));
    return r == 0 ? FT_OK : FT_IO_ERROR;
}

FT_STATUS set_flow_control(FT_HANDLE handle, unsigned short flow, unsigned char, unsigned char) {
    ft_device *d = device_of(handle);
    if (!d)
        return FT_INVALID_HANDLE;
    // Only no flow control or RTS/CTS is accepted; the two character arguments are ignored.
    if (flow != FT_FLOW_NONE && flow != FT_FLOW_RTS_CTS)
        return FT_INVALID_PARAMETER;
    return ftdi_setflowctrl(d->ctx, flow == FT_FLOW_RTS_CTS ? SIO_RTS_CTS_HS : SIO_DISABLE_FLOW_CTRL) == 0
               ? FT_OK
               : FT_IO_ERROR;
}

// A write_ms of 500 stays 500 ms, while 0xFFFFFFFF or any value above 0x7FFFFFFF becomes 0 for
// libusb.
FT_STATUS set_timeouts(FT_HANDLE handle, unsigned int read_ms, unsigned int write_ms) {
    ft_device *d = device_of(handle);
    if (!d)
        return FT_INVALID_HANDLE;
    {
        // The lock is needed because read_queue reads the read timeout under the same lock.
        std::lock_guard<std::mutex> guard(d->lock);
        d->read_timeout_ms = read_ms;
    }
    // Only the writing thread reads this field; 0 is no limit for libusb.
    d->ctx->usb_write_timeout = write_ms == 0xFFFFFFFFu || write_ms > 0x7FFFFFFFu ? 0 : static_cast<int>(write_ms);
    return FT_OK;
}

FT_STATUS get_status(FT_HANDLE handle, unsigned int *rx_queue, unsigned int *tx_queue, unsigned int *event_status) {
    ft_device *d = device_of(handle);
    if (!d)
        return FT_INVALID_HANDLE;
    std::lock_guard<std::mutex> guard(d->lock);
    // A failed receive makes the status fail even while bytes are still queued; the transmit count
    // and event status are always 0.
    if (d->failed)
        return FT_IO_ERROR;
    if (rx_queue)
        *rx_queue = static_cast<unsigned int>(d->queue.size());
    if (tx_queue)
        *tx_queue = 0;
    if (event_status)
        *event_status = 0;
    return FT_OK;
}

FT_STATUS read_queue(FT_HANDLE handle, void *buffer, unsigned int count, unsigned int *read) {
    ft_device *d = device_of(handle);
    if (read)
        *read = 0;
    if (!d)
        return FT_INVALID_HANDLE;
    if (!buffer || !read)
        return FT_INVALID_PARAMETER;
    std::unique_lock<std::mutex> guard(d->lock);
    // Waits until count bytes are queued or the receiver has failed; on timeout it returns
    // whatever is there, which can be 0 bytes with FT_OK.
    auto ready = [&] { return d->failed || d->queue.size() >= count; };
    if (d->read_timeout_ms == 0)
        d->changed.wait(guard, ready);
    else
        d->changed.wait_for(guard, std::chrono::milliseconds(d->read_timeout_ms), ready);
    size_t n = std::min<size_t>(count, d->queue.size());
    // Bytes queued before a failure are still delivered; the error shows only once the queue is
    // empty.
    if (n == 0 && d->failed)
        return FT_IO_ERROR;
    std::copy(d->queue.begin(), d->queue.begin() + static_cast<long>(n), static_cast<unsigned char *>(buffer));
    d->queue.erase(d->queue.begin(), d->queue.begin() + static_cast<long>(n));
    *read = static_cast<unsigned int>(n);
    // The freed room may unblock the receive thread.
    d->changed.notify_all();
    return FT_OK;
}

FT_STATUS write_data(FT_HANDLE handle, const void *data, unsigned int count, unsigned int *written) {
    ft_device *d = device_of(handle);
    if (written)
        *written = 0;
    if (!d)
        return FT_INVALID_HANDLE;
    // The count must fit in int for ftdi_write_data.
    if (!data || count > 0x7FFFFFFFu)
        return FT_INVALID_PARAMETER;
    int n = ftdi_write_data(d->ctx, static_cast<const unsigned char *>(data), static_cast<int>(count));
    if (n < 0)
        return FT_IO_ERROR;
    if (written)
        *written = static_cast<unsigned int>(n);
    return FT_OK;
}

FT_STATUS set_event_notification(FT_HANDLE handle, unsigned int mask, int event_fd) {
    ft_device *d = device_of(handle);
    if (!d)
        return FT_INVALID_HANDLE;
    std::lock_guard<std::mutex> guard(d->lock);
    d->event_mask = mask;
    d->event_fd = event_fd;
    // Signals at once when data or a failure is already pending, because the receive thread
    // signals only on new events.
    if ((mask & FT_EVENT_RXCHAR) && (!d->queue.empty() || d->failed))
        usb_fd_signal(event_fd);
    return FT_OK;
}

FT_STATUS read_ee(FT_HANDLE handle, unsigned int word_offset, unsigned short *word) {
    ft_device *d = device_of(handle);
    if (!d)
        return FT_INVALID_HANDLE;
    if (!word)
        return FT_INVALID_PARAMETER;
    // word_offset goes to libftdi as a word index unchanged; read, write and erase each turn a
    // nonzero result into their own EEPROM error.
    return ftdi_read_eeprom_location(d->ctx, static_cast<int>(word_offset), word) == 0 ? FT_OK
                                                                                        : FT_EEPROM_READ_FAILED;
}

FT_STATUS write_ee(FT_HANDLE handle, unsigned int word_offset, unsigned short word) {
    ft_device *d = device_of(handle);
    if (!d)
        return FT_INVALID_HANDLE;
    return ftdi_write_eeprom_location(d->ctx, static_cast<int>(word_offset), word) == 0 ? FT_OK
                                                                                         : FT_EEPROM_WRITE_FAILED;
}

FT_STATUS erase_ee(FT_HANDLE handle) {
    ft_device *d = device_of(handle);
    if (!d)
        return FT_INVALID_HANDLE;
    return ftdi_erase_eeprom(d->ctx) == 0 ? FT_OK : FT_EEPROM_ERASE_FAILED;
}

// Aggregate initialization assigns these in order, so this list must follow the field order of
// ftd2xx_api.
const ftd2xx_api layer = {
    create_device_info_list, get_device_info_detail, open_ex,       close_device,  purge,
    set_baud_rate,           set_data_characteristics, set_flow_control, set_timeouts, get_status,
    read_queue,              write_data,               set_event_notification, read_ee, write_ee,
    erase_ee,
};

} // namespace

// Returns the same static table on every call.
const ftd2xx_api *ftd2xx_layer(void) { return &layer; }
