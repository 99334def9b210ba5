/*
 * Stands in for the USB system layer by installing an in-memory usb_sys_ops table, so transport
 * code runs with no hardware attached. Constructing a FakeUsb makes it the process-wide current
 * instance, creates the monitor pipe and installs the table, and the destructor undoes all three.
 * Enumeration, opening and monitor opening go through current, while the link functions reach the
 * same object through the usb_link they are handed. Reads need a set order: read_submit records
 * the caller's buffer, the test's feed queues one IN transfer and wakes read_wait, which copies it
 * into that buffer. Monitor events travel as single bytes that inject writes to the pipe and
 * fake_monitor_receive reads back.
 */
#include "fake_usb_sys.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <unistd.h>

// Null outside a FakeUsb's lifetime; the functions that read it dereference it without a check, so
// they may only run while a FakeUsb exists.
FakeUsb *FakeUsb::current = nullptr;

struct usb_link {
    FakeUsb *fake;
};
struct usb_monitor {
    FakeUsb *fake;
};

namespace {

// A nonzero enumerate_result is returned before any device is visited. The strings handed to visit
// point into devices and last only for that call. An empty devnode is passed as null, and a
// nonzero return from visit stops the walk.
int fake_enumerate(usb_sys_visit visit, void *arg) {
    FakeUsb *f = FakeUsb::current;
    if (f->enumerate_result != 0)
        return f->enumerate_result;
    for (const FakeUsbDevice &d : f->devices) {
        usb_sys_device info{};
        info.syspath = d.syspath.c_str();
        info.devnode = d.devnode.empty() ? nullptr : d.devnode.c_str();
        info.vendor = d.vendor.c_str();
        info.product = d.product.c_str();
        info.revision = d.revision.c_str();
        info.serial = d.serial;
        info.interfaces = d.interfaces;
        if (visit(arg, &info))
            break;
    }
    return 0;
}

int fake_open(const char *devnode, int iface, usb_link **link) {
    FakeUsb *f = FakeUsb::current;
    *link = nullptr;
    // Counted and recorded before open_result is checked, so failed attempts show up in opens,
    // opened_node and opened_interface too.
    f->opens++;
    f->opened_node = devnode ? devnode : "";
    f->opened_interface = iface;
    if (f->open_result != USB_SYS_OK)
        return f->open_result;
    std::lock_guard<std::mutex> guard(f->lock);
    f->link_open = true;
    *link = new usb_link{f};
    return USB_SYS_OK;
}

// Copies at most capacity entries, and count is the number copied rather than the total. With the
// two default endpoints and capacity 1, count is 1 and only 0x81 is returned.
int fake_endpoints(usb_link *link, usb_sys_endpoint *list, int capacity, int *count) {
    *count = 0;
    for (const usb_sys_endpoint &e : link->fake->endpoints)
        if (*count < capacity)
            list[(*count)++] = e;
    return USB_SYS_OK;
}

// Only one IN transfer may be outstanding. The buffer pointer is kept and written later by
// read_wait, so it must stay valid until that wait completes or the link closes. A set
// submit_error is returned before the pending check is made.
int fake_read_submit(usb_link *link, unsigned char ep, unsigned char *buffer, int length) {
    FakeUsb *f = link->fake;
    std::lock_guard<std::mutex> guard(f->lock);
    if (f->submit_error)
        return f->submit_error;
    if (f->transfer_pending)
        return USB_SYS_ERR_IO; // the transport must never submit twice
    f->submits++;
    f->submit_endpoint = ep;
    f->transfer_pending = true;
    f->transfer_buffer = buffer;
    f->transfer_length = length;
    return USB_SYS_OK;
}

// A negative timeout waits with no limit. On a timeout, an interrupt, or queued data with no
// transfer pending, it returns USB_SYS_OK with length 0 and leaves the queue alone. A read_error
// takes precedence over queued data.
int fake_read_wait(usb_link *link, int timeout_ms, int *length) {
    FakeUsb *f = link->fake;
    *length = 0;
    std::unique_lock<std::mutex> guard(f->lock);
    auto ready = [&] { return f->interrupted || f->read_error || !f->incoming.empty(); };
    if (timeout_ms < 0)
        f->changed.wait(guard, ready);
    else
        f->changed.wait_for(guard, std::chrono::milliseconds(timeout_ms), ready);
    if (f->read_error)
        return f->read_error;
    if (f->incoming.empty() || !f->transfer_pending)
        return USB_SYS_OK;
    std::vector<unsigned char> chunk = std::move(f->incoming.front());
    f->incoming.pop_front();
    // A chunk longer than the submitted length is cut and the rest is dropped: a 6-byte chunk into
    // a 4-byte transfer yields length 4, and the last 2 bytes are lost.
    int n = std::min<int>(static_cast<int>(chunk.size()), f->transfer_length);
    if (n > 0)
        memcpy(f->transfer_buffer, chunk.data(), static_cast<size_t>(n));
    // Completing the transfer clears pending, so the next read needs a fresh submit.
    f->transfer_pending = false;
    *length = n;
    return USB_SYS_DONE;
}

// The timeout argument is ignored. Once interrupted, every write reports zero bytes written.
int fake_write(usb_link *link, unsigned char ep, const unsigned char *data, int length, int, int *written) {
    FakeUsb *f = link->fake;
    std::lock_guard<std::mutex> guard(f->lock);
    f->write_endpoint = ep;
    if (f->interrupted) {
        *written = 0;
        return USB_SYS_ERR_STOPPED;
    }
    // With write_partial 2 and length 4, two bytes are recorded, written is 2, and write_result is
    // still returned.
    int n = f->write_partial >= 0 ? std::min(f->write_partial, length) : length;
    f->written.insert(f->written.end(), data, data + n);
    *written = n;
    return f->write_result;
}

void fake_interrupt(usb_link *link) {
    FakeUsb *f = link->fake;
    std::lock_guard<std::mutex> guard(f->lock);
    // Nothing here clears interrupted, so it stays set until the object dies. notify_all wakes a
    // read_wait that is blocked without a limit.
    f->interrupted = true;
    f->changed.notify_all();
}

void fake_close(usb_link *link) {
    FakeUsb *f = link->fake;
    {
        std::lock_guard<std::mutex> guard(f->lock);
        f->closes++;
        f->link_open = false;
        // Clearing pending keeps a later read_wait from writing into the closed link's buffer. The
        // link is deleted, so the pointer must not be used after this call.
        f->transfer_pending = false;
    }
    delete link;
}

usb_monitor *fake_monitor_open(void) {
    FakeUsb *f = FakeUsb::current;
    // When monitor_available is false it returns null without counting, so monitor_opens counts
    // only successful opens.
    if (!f->monitor_available)
        return nullptr;
    f->monitor_opens++;
    return new usb_monitor{f};
}

int fake_monitor_fd(usb_monitor *m) { return m->fake->monitor_pipe[0]; }

// Blocks until a byte arrives. A failed read or end of file returns 0, the same value inject(0)
// delivers.
int fake_monitor_receive(usb_monitor *m) {
    unsigned char event = 0;
    if (read(m->fake->monitor_pipe[0], &event, 1) != 1)
        return 0;
    return event;
}

void fake_monitor_close(usb_monitor *m) {
    m->fake->monitor_closes++;
    delete m;
}

} // namespace

// Positional initialisation, so the order must match the member order of usb_sys_ops.
const usb_sys_ops FakeUsb::ops = {
    fake_enumerate,      fake_open,          fake_endpoints,      fake_read_submit,
    fake_read_wait,      fake_write,         fake_interrupt,      fake_close,
    fake_monitor_open,   fake_monitor_fd,    fake_monitor_receive, fake_monitor_close,
};

FakeUsb::FakeUsb() {
    current = this;
    // If pipe fails, both ends are -1 and the monitor descriptor is unusable.
    if (pipe(monitor_pipe) != 0)
        monitor_pipe[0] = monitor_pipe[1] = -1;
    usb_sys_set(&ops);
}

FakeUsb::~FakeUsb() {
    // The table is removed before the pipe is closed and current is cleared, so the layer stops
    // reaching this object first.
    usb_sys_set(nullptr);
    close(monitor_pipe[0]);
    close(monitor_pipe[1]);
    current = nullptr;
}

void FakeUsb::feed(std::vector<unsigned char> bytes) {
    std::lock_guard<std::mutex> guard(lock);
    incoming.push_back(std::move(bytes));
    changed.notify_all();
}

void FakeUsb::inject(int event) {
    unsigned char e = static_cast<unsigned char>(event);
    // The event is cut to one byte, and a failed write is silently dropped.
    if (write(monitor_pipe[1], &e, 1) != 1)
        return;
}
