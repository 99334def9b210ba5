/*
 * Implements the "USBU" back end: a generic USB instrument reached through one claimed interface
 * with a bulk IN and a bulk OUT endpoint, using the system table of usb_sys.h. Listing and
 * connecting both walk the attached devices into usbuniv_device_rec entries, and connect matches
 * vendor id, product id and device id before opening the node. Received data goes from the single
 * pending IN transfer into the state's buffer, is flagged by waitfor with COMM_WAIT_DATA and is
 * handed out by read in pieces; once the buffer is drained, a new transfer is submitted.
 * disconnect may run on another thread: it sets stop and interrupts the link under link_lock.
 */
#include "comm/usb_univ.h"

#include "comm/log.h"
#include "comm/usb_sys.h"
#include "comm/usb_utils.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

// One connection. Of the first length bytes of buffer, the last pending bytes are unread, so read
// copies from offset length - pending. events is written by waitfor and read by waitget, while
// disconnect touches only stop and, under link_lock, link.
struct usbuniv_state {
    char device_id[USBUNIV_DEVICE_ID_SIZE];
    int conn_id;
    int vendor_id;
    int product_id;
    std::atomic<int> stop{0};
    int mask;
    int events;
    int length;  // bytes of the last completed transfer
    int pending; // of those, not yet delivered
    unsigned char buffer[USBUNIV_BUFFER_SIZE];
    unsigned char pipe_in;
    unsigned char pipe_out;
    unsigned char pipe_control;
    bool reading; // an IN transfer is pending
    std::mutex link_lock; // the link against a stop from another thread
    usb_link *link;
};

namespace {

// Parses a sysfs id: 1 to 4 hexadecimal digits and nothing else.
bool parse_hex16(const char *text, int *value) {
    // The length check keeps values within 16 bits: "0a1f" gives 2591, while "12345", an empty
    // string, trailing non-hex text and negative values are refused.
    if (!text || !*text || strlen(text) > 4)
        return false;
    char *end = nullptr;
    long v = strtol(text, &end, 16);
    if (*end != '\0' || v < 0)
        return false;
    *value = static_cast<int>(v);
    return true;
}

void copy_text(char *out, size_t size, const char *in) {
    // Truncates to size - 1 characters and turns a null source into an empty string.
    snprintf(out, size, "%s", in ? in : "");
}

struct enum_walk {
    usbuniv_device_rec *recs;
    int capacity;
    int count;
};

int visit_device(void *arg, const usb_sys_device *d) {
    enum_walk *walk = static_cast<enum_walk *>(arg);
    // Returning 1 ends the system walk once capacity records are filled. A device with unusable
    // ids is logged and skipped by returning 0, so the walk goes on.
    if (walk->count >= walk->capacity)
        return 1;
    usbuniv_device_rec rec{};
    copy_text(rec.instance_id, sizeof rec.instance_id, d->syspath);
    if (!parse_hex16(d->vendor, &rec.vendor_id) || !parse_hex16(d->product, &rec.product_id) ||
        !parse_hex16(d->revision, &rec.revision)) {
        log_error("Device has no hardware ID with the correct format.");
        return 0;
    }
    const char *id = d->serial;
    if (!id || !*id) {
        // No serial number: the device goes by its place on the bus.
        const char *slash = d->syspath ? strrchr(d->syspath, '/') : nullptr;
        // Takes the last syspath component, so ".../usb1/1-2" gives "1-2". A syspath without a
        // slash is used whole.
        id = slash ? slash + 1 : d->syspath;
    }
    if (!id || !*id) {
        log_error("Device has no device ID with the correct format.");
        return 0;
    }
    copy_text(rec.device_id, sizeof rec.device_id, id);
    // The record names interface USBUNIV_INTERFACE when the device has it, and interface 0
    // otherwise.
    rec.interface_number = (d->interfaces >> USBUNIV_INTERFACE) & 1 ? USBUNIV_INTERFACE : 0;
    // A device without a node gets an empty path, which real_open refuses as not found.
    copy_text(rec.path, sizeof rec.path, d->devnode);
    walk->recs[walk->count++] = rec;
    return 0;
}

bool in_range(int value, int low, int high) {
    // Two zero bounds mean no filter. Otherwise both bounds are inclusive, so 0x100 to 0x1ff
    // admits 0x1ff.
    return (low == 0 && high == 0) || (value >= low && value <= high);
}

usbuniv_state *state_of(void *handle) { return static_cast<usbuniv_state *>(handle); }

int start_read(usbuniv_state *s) {
    // Keeps at most one IN transfer in flight. A pending transfer is left running, so calling this
    // again after a drain changes nothing.
    if (s->reading)
        return 0;
    int r = usb_sys()->read_submit(s->link, s->pipe_in, s->buffer, USBUNIV_BUFFER_SIZE);
    if (r != USB_SYS_OK) {
        log_error("USBUNIV error reading data!\n");
        return -1;
    }
    s->reading = true;
    return 0;
}

void close_link(usbuniv_state *s) {
    // Holding link_lock means a disconnect on another thread cannot interrupt a link while it is
    // being closed.
    std::lock_guard<std::mutex> guard(s->link_lock);
    if (s->link)
        usb_sys()->close(s->link);
    s->link = nullptr;
    s->reading = false;
}

// Waits on one state; sets its end and data bits (never the idle bit).
int wait_one(usbuniv_state *s, int timeout_ms) {
    // Events are reset on every call, so waitget sees only what the latest wait found.
    s->events = 0;
    if (s->stop.load()) {
        s->events = COMM_WAIT_END;
        return 0;
    }
    // A missing link or no pending transfer is an error, not an empty wait.
    if (!s->link || !s->reading)
        return -1;
    int length = 0;
    int r = usb_sys()->read_wait(s->link, timeout_ms, &length);
    // stop is checked again because a disconnect during the wait makes read_wait return with
    // nothing. End and data can both be set if the transfer finished just before.
    if (s->stop.load())
        s->events = COMM_WAIT_END;
    if (r == USB_SYS_DONE) {
        s->reading = false;
        // Clamped to 0..USBUNIV_BUFFER_SIZE, so the offsets read derives from length never point
        // past buffer.
        s->length = std::min(std::max(length, 0), USBUNIV_BUFFER_SIZE);
        s->pending = s->length;
        s->events |= COMM_WAIT_DATA;
    } else if (r < 0 && r != USB_SYS_ERR_STOPPED) {
        log_error(r == USB_SYS_ERR_NO_DEVICE ? "USBUNIV device removed (%s)!\n" : "USBUNIV error reading data!\n",
                  s->device_id);
        return -1;
    }
    return 0;
}

} // namespace

int usbuniv_enumerate(usbuniv_device_rec *recs, int capacity, int *count) {
    *count = 0;
    // capacity is capped at USBUNIV_MAX_DEVICES, and a capacity of 0 or less succeeds with nothing
    // listed and no system call.
    enum_walk walk{recs, std::min(capacity, USBUNIV_MAX_DEVICES), 0};
    if (walk.capacity <= 0)
        return 0;
    if (usb_sys()->enumerate(visit_device, &walk) < 0) {
        log_error("USBUNIV could not get class info!\n");
        return -1;
    }
    *count = walk.count;
    return 0;
}

int usbuniv_list_devices(void *, char (*list)[COMM_CONN_STRING_SIZE], int capacity, int *count,
                         const char *desc_filter, const char *devid_filter, int vid_low, int vid_high, int pid_low,
                         int pid_high) {
    // count is zeroed whenever given. Each device that passes the id ranges and both text filters
    // becomes "USBU/<device id>/<vid>/<pid>" with four lowercase hex digits, e.g.
    // "USBU/1-2/0a1f/0001".
    if (count)
        *count = 0;
    if (!count || capacity < 0 || (capacity > 0 && !list))
        return -1;
    if (capacity == 0)
        return 0;
    std::vector<usbuniv_device_rec> recs(USBUNIV_MAX_DEVICES);
    int found = 0;
    if (usbuniv_enumerate(recs.data(), USBUNIV_MAX_DEVICES, &found) != 0)
        return -1;
    for (int i = 0; i < found && *count < capacity; i++) {
        const usbuniv_device_rec &r = recs[i];
        if (!in_range(r.vendor_id, vid_low, vid_high) || !in_range(r.product_id, pid_low, pid_high) ||
            !usb_text_filter_match(r.description, desc_filter) || !usb_text_filter_match(r.device_id, devid_filter))
            continue;
        snprintf(list[*count], COMM_CONN_STRING_SIZE, "USBU/%s/%.4x/%.4x", r.device_id, r.vendor_id, r.product_id);
        (*count)++;
    }
    return 0;
}

int usbuniv_list_devices_deprecated(void *, char (*)[COMM_CONN_STRING_SIZE], int, int *count, const char *,
                                    const char *, int, int, int, int) {
    // The old entry point is kept, but it always fails with a count of 0.
    if (count)
        *count = 0;
    return -1;
}

int usbuniv_set_params(void *handle, int conn_id, int vendor_id, int product_id, const char *device_id) {
    usbuniv_state *s = state_of(handle);
    if (!s)
        return -1;
    // Stores only what connect later matches against. The device id is truncated to the size of
    // its field.
    s->conn_id = conn_id;
    s->vendor_id = vendor_id;
    s->product_id = product_id;
    copy_text(s->device_id, sizeof s->device_id, device_id);
    return 0;
}

int usbuniv_init(void **handle) {
    if (!handle)
        return -1;
    *handle = new usbuniv_state(); // value-initialised: zero-filled

    return 0;
}

int usbuniv_free(void **handle) {
    if (!handle || !*handle)
        return -1;
    // close_link runs first so that pending transfers, which fill this state's buffer, end before
    // the state is deleted.
    usbuniv_state *s = state_of(*handle);
    close_link(s);
    delete s;
    *handle = nullptr;
    return 0;
}

int usbuniv_connect(void *handle) {
    usbuniv_state *s = state_of(handle);
    if (!s)
        return -1;
    // Enumerates again on each call and takes the first record matching all three ids. With no
    // match the open is skipped and reported as not found.
    std::vector<usbuniv_device_rec> recs(USBUNIV_MAX_DEVICES);
    int found = 0;
    if (usbuniv_enumerate(recs.data(), USBUNIV_MAX_DEVICES, &found) != 0)
        return -1;
    const usbuniv_device_rec *rec = nullptr;
    for (int i = 0; i < found && !rec; i++) {
        if (recs[i].vendor_id == s->vendor_id && recs[i].product_id == s->product_id &&
            strcmp(recs[i].device_id, s->device_id) == 0)
            rec = &recs[i];
    }
    const char *path = rec ? rec->path : "";
    log_write("USBUNIV", "USBUNIV opening device '%s' at '%s'...\n", s->device_id, path);

    const usb_sys_ops *sys = usb_sys();
    usb_link *link = nullptr;
    int r = rec ? sys->open(path, rec->interface_number, &link) : USB_SYS_ERR_NOT_FOUND;
    if (r == USB_SYS_ERR_BUSY) {
        log_error("USBUNIV could not initialize device!\n");
        // Busy can only come from open, so rec is set here.
        log_error("USBUNIV interface %d of '%s' is claimed by another program or driver\n", rec->interface_number,
                  s->device_id);
        return -1;
    }
    if (r != USB_SYS_OK) {
        log_error("USBUNIV device opening error (%s)!\n", s->device_id);
        if (r == USB_SYS_ERR_ACCESS)
            log_error("USBUNIV no permission to open '%s': a udev rule must give the user access to devices "
                      "of vendor 1781 (see README)\n",
                      path);
        return -1;
    }

    // At most 32 endpoints are read. The last control endpoint and the last bulk IN and bulk OUT
    // in descriptor order win; two bulk IN endpoints leave the second in pipe_in.
    usb_sys_endpoint eps[32];
    int neps = 0;
    if (sys->endpoints(link, eps, 32, &neps) != USB_SYS_OK) {
        log_error("USBUNIV could not set device!\n");
        sys->close(link);
        return -1;
    }
    bool have_in = false, have_out = false;
    for (int i = 0; i < neps; i++) {
        if (eps[i].type == USB_SYS_EP_CONTROL) {
            s->pipe_control = eps[i].address;
        } else if (eps[i].type == USB_SYS_EP_BULK) {
            if (eps[i].address & 0x80) {
                s->pipe_in = eps[i].address;
                have_in = true;
            } else {
                s->pipe_out = eps[i].address;
                have_out = true;
            }
        }
    }
    if (!have_in || !have_out) {
        log_error("USBUNIV could not set device!\n");
        sys->close(link);
        return -1;
    }
    {
        // The link is published under link_lock, so a concurrent disconnect sees either no link or
        // this one.
        std::lock_guard<std::mutex> guard(s->link_lock);
        s->link = link;
        s->reading = false;
        s->length = s->pending = 0;
        // A stop that came while opening is passed on to the new link.
        if (s->stop.load())
            sys->interrupt(link);
    }
    log_write("USBUNIV", "USBUNIV device opened.\n");
    // The first IN transfer is submitted at once, so data can arrive before the first waitfor.
    if (start_read(s) != 0) {
        close_link(s);
        return -1;
    }
    return 0;
}

int usbuniv_disconnect(void *handle) {
    usbuniv_state *s = state_of(handle);
    if (!s)
        return -1;
    // The link is not closed here. Setting stop and interrupting make a blocked waitfor return
    // with the end bit and a blocked write return -1; usbuniv_free does the closing.
    s->stop.store(1);
    std::lock_guard<std::mutex> guard(s->link_lock);
    if (s->link)
        usb_sys()->interrupt(s->link);
    return 0;
}

int usbuniv_read(void *handle, unsigned char *buffer, int *length) {
    usbuniv_state *s = state_of(handle);
    if (!s || !s->link || !length || !buffer || *length <= 0)
        return -1;
    // Copies up to *length of the pending bytes and sets *length to the count, which is 0 when
    // nothing is pending. With length 100, pending 60 and *length 40, bytes 40 to 79 are copied
    // and 20 stay pending.
    int n = std::min(*length, s->pending);
    memcpy(buffer, s->buffer + (s->length - s->pending), static_cast<size_t>(n));
    s->pending -= n;
    *length = n;
    // A new transfer is submitted only once the buffer is drained, so bytes still waiting are
    // never overwritten.
    if (s->pending == 0 && start_read(s) != 0)
        return -1;
    return 0;
}

int usbuniv_write(void *handle, const unsigned char *data, int length, int *written, int timeout_ms) {
    usbuniv_state *s = state_of(handle);
    if (written)
        *written = 0;
    if (!s || !s->link || length <= 0 || !data)
        return -1;
    int sent = 0;
    // A caller's time-out of 0 means no limit and is passed down as -1.
    int r = usb_sys()->write(s->link, s->pipe_out, data, length, timeout_ms == 0 ? -1 : timeout_ms, &sent);
    if (written)
        *written = sent;
    // A time-out after part of the data went out counts as success, with the partial count in
    // *written. A stop returns -1 without logging.
    if (r == USB_SYS_OK || (r == USB_SYS_TIMEOUT && sent > 0))
        return 0;
    if (r == USB_SYS_ERR_STOPPED)
        return -1;
    if (r == USB_SYS_TIMEOUT)
        log_error("USBUNIV write time-out (%s)!\n", s->device_id);
    else
        log_error("USBUNIV error writting data!\n");
    return -1;
}

int usbuniv_waitget(void *handle, int mask, int *aux) {
    usbuniv_state *s = state_of(handle);
    if (aux)
        *aux = 0;
    // Reports the events of the last waitfor masked by the mask given here; aux is always 0.
    return s ? (mask & s->events) : 0;
}

int usbuniv_waitset(void *handle, int mask) {
    usbuniv_state *s = state_of(handle);
    if (!s)
        return -1;
    s->mask = mask;
    return 0;
}

int usbuniv_waitfor(void **handles, int count, int timeout_ms) {
    // Bytes still pending in any state end the wait at once with the data bit, without touching
    // the link.
    if (!handles || count < 1 || count > 256)
        return -1;
    for (int i = 0; i < count; i++) {
        usbuniv_state *s = state_of(handles[i]);
        if (!s)
            return -1;
        if (s->pending > 0) {
            s->events |= COMM_WAIT_DATA;
            return 0;
        }
    }
    // One state waits on its own transfer for the whole time-out; several
    // are visited in turn with short slices.
    using clock = std::chrono::steady_clock;
    // A time-out of 0 or less sets no deadline. One state then waits without limit, and several
    // loop on 10 ms slices until some event appears.
    const clock::time_point deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        bool active = false;
        for (int i = 0; i < count; i++) {
            int slice = -1;
            if (timeout_ms > 0) {
                // Each slice is the time left, so the whole wait ends near timeout_ms. With
                // several states a slice is at most 10 ms, so 25 ms left gives 10.
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
                slice = static_cast<int>(std::max<long long>(left, 0));
            }
            if (count > 1)
                slice = slice < 0 ? 10 : std::min(slice, 10);
            usbuniv_state *s = state_of(handles[i]);
            // A wait error in any state ends the whole call with -1, even if other states already
            // had events.
            if (wait_one(s, slice) != 0)
                return -1;
            active = active || s->events != 0;
        }
        if (active)
            return 0;
        // On time-out every state's events become COMM_WAIT_NOTHING and 0 is returned, so callers
        // tell a time-out apart through waitget.
        if (timeout_ms > 0 && clock::now() >= deadline) {
            for (int i = 0; i < count; i++)
                state_of(handles[i])->events = COMM_WAIT_NOTHING;
            return 0;
        }
    }
}

namespace {

int usbuniv_set_conn_params(void *handle, int id, const comm_conn_params *p) {
    // Adapts the common connection parameters to usbuniv_set_params.
    return usbuniv_set_params(handle, id, p->vendor_id, p->product_id, p->device);
}

} // namespace

// The initializer is positional. The two nulls leave the last two members of comm_backend unset.
const comm_backend usbuniv_backend = {
    "USBU",
    {usbuniv_init, usbuniv_free, usbuniv_connect, usbuniv_disconnect, usbuniv_read, usbuniv_write, usbuniv_waitget,
     usbuniv_waitset, usbuniv_waitfor},
    usbuniv_set_conn_params,
    nullptr,
    nullptr,
};
