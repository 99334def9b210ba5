/*
 * Implements the system table of usb_sys.h on Linux. libudev walks the usb_device entries and
 * their interface children to describe each attached device. libusb wraps an already opened device
 * node, claims one interface and runs at most one bulk IN and one bulk OUT transfer at a time. A
 * udev netlink monitor reports arrivals and removals. Transfers finish through transfer_done,
 * which sets a completion flag that run_events and cancel_and_reap poll while they drive libusb's
 * event loop. The table in use sits in an atomic pointer that usb_sys_set can replace, and a null
 * restores the real table.
 */
#include "comm/usb_sys.h"

#include "comm/log.h"

#include <libudev.h>
#include <libusb.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

// ---- device list (libudev) ----------------------------------------------

unsigned long long interfaces_of(udev *u, udev_device *device) {
    // Builds a bit mask of the interface numbers under device by enumerating its usb_interface
    // children. If the enumerator cannot be created, the mask is empty.
    unsigned long long bits = 0;
    udev_enumerate *e = udev_enumerate_new(u);
    if (!e)
        return 0;
    udev_enumerate_add_match_parent(e, device);
    udev_enumerate_add_match_subsystem(e, "usb");
    udev_enumerate_add_match_property(e, "DEVTYPE", "usb_interface");
    // A failed scan leaves the mask at zero instead of reporting an error, so the device then
    // looks as if it had no interfaces.
    if (udev_enumerate_scan_devices(e) == 0) {
        udev_list_entry *entry;
        udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e)) {
            udev_device *iface = udev_device_new_from_syspath(u, udev_list_entry_get_name(entry));
            if (!iface)
                continue;
            const char *number = udev_device_get_sysattr_value(iface, "bInterfaceNumber");
            if (number) {
                char *end = nullptr;
                // The attribute text is parsed as hexadecimal, so "0a" sets bit 10. Unparsable
                // text and numbers of 64 or more set no bit.
                unsigned long n = strtoul(number, &end, 16);
                if (end != number && n < 64)
                    bits |= 1ULL << n;
            }
            udev_device_unref(iface);
        }
    }
    udev_enumerate_unref(e);
    return bits;
}

// The result stays -1 unless udev, the enumerator and the scan all succeed. After that, entries
// whose syspath gives no device are skipped, and the walk returns 0 even when visit stops it
// early.
int real_enumerate(usb_sys_visit visit, void *arg) {
    udev *u = udev_new();
    if (!u)
        return -1;
    udev_enumerate *e = udev_enumerate_new(u);
    int result = -1;
    if (e) {
        udev_enumerate_add_match_subsystem(e, "usb");
        udev_enumerate_add_match_property(e, "DEVTYPE", "usb_device");
        // A system without USB has no such subsystem: an empty list.
        if (udev_enumerate_scan_devices(e) == 0) {
            result = 0;
            udev_list_entry *entry;
            udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e)) {
                udev_device *d = udev_device_new_from_syspath(u, udev_list_entry_get_name(entry));
                if (!d)
                    continue;
                // The strings in info belong to d and are released by udev_device_unref right
                // after the visit, so visit must copy whatever it keeps.
                usb_sys_device info{};
                info.syspath = udev_device_get_syspath(d);
                info.devnode = udev_device_get_devnode(d);
                info.vendor = udev_device_get_sysattr_value(d, "idVendor");
                info.product = udev_device_get_sysattr_value(d, "idProduct");
                info.revision = udev_device_get_sysattr_value(d, "bcdDevice");
                info.serial = udev_device_get_sysattr_value(d, "serial");
                info.interfaces = interfaces_of(u, d);
                int stop = visit(arg, &info);
                udev_device_unref(d);
                if (stop)
                    break;
            }
        }
        udev_enumerate_unref(e);
    }
    udev_unref(u);
    return result;
}

// ---- device link (libusb) -----------------------------------------------

int map_libusb(int code) {
    // Folds libusb codes into the USB_SYS_ERR_* set. Any code not listed becomes USB_SYS_ERR_IO,
    // for example LIBUSB_ERROR_NO_MEM from a failed transfer allocation in real_open.
    switch (code) {
    case LIBUSB_SUCCESS:
        return USB_SYS_OK;
    case LIBUSB_ERROR_ACCESS:
        return USB_SYS_ERR_ACCESS;
    case LIBUSB_ERROR_NOT_FOUND:
        return USB_SYS_ERR_NOT_FOUND;
    case LIBUSB_ERROR_NO_DEVICE:
        return USB_SYS_ERR_NO_DEVICE;
    case LIBUSB_ERROR_BUSY:
        return USB_SYS_ERR_BUSY;
    default:
        return USB_SYS_ERR_IO;
    }
}

} // namespace

// One opened device: a private libusb context, a handle wrapped around fd, and one reusable
// transfer per direction. Each transfer's user_data points at its completion flag.
struct usb_link {
    libusb_context *ctx = nullptr;
    libusb_device_handle *handle = nullptr;
    int fd = -1;
    int interface_number = 0;
    bool claimed = false;
    libusb_transfer *rx = nullptr;
    libusb_transfer *tx = nullptr;
    int rx_completed = 1; // 1 while no IN transfer is pending
    int tx_completed = 1;
    // Set once by real_interrupt from any thread and never cleared, so every later wait or write
    // on this link stops at once.
    std::atomic<int> interrupted{0};
};

namespace {

// Shared callback for both transfers: user_data is the address of rx_completed or tx_completed,
// stored when the transfer was filled. It runs inside libusb_handle_events_timeout_completed on
// whichever thread drives events.
void LIBUSB_CALL transfer_done(libusb_transfer *transfer) {
    *static_cast<int *>(transfer->user_data) = 1;
}

// Runs libusb events until *completed, the deadline, or an interrupt.
// Slices are short so that an interrupt is seen even when another thread
// handles the events. Returns false on an event-handling failure.
bool run_events(usb_link *link, int *completed, int timeout_ms, bool stop_on_interrupt) {
    timeval start;
    gettimeofday(&start, nullptr);
    while (!*completed) {
        if (stop_on_interrupt && link->interrupted.load())
            return true;
        // Each pass waits at most 100 ms. With a deadline, the last slice is cut to what remains,
        // so a 250 ms time-out gives slices of 100, 100 and then about 50.
        long slice_ms = 100;
        if (timeout_ms >= 0) {
            timeval now;
            gettimeofday(&now, nullptr);
            // Elapsed milliseconds from wall-clock time. The microsecond difference may be
            // negative and is added as it is: from 1.9 s to 2.1 s gives 1000 - 800 = 200.
            long spent = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_usec - start.tv_usec) / 1000;
            long left = timeout_ms - spent;
            // On a time-out this returns true with *completed still 0, and callers tell that apart
            // from completion by reading the flag.
            if (left <= 0)
                return true;
            if (left < slice_ms)
                slice_ms = left;
        }
        timeval tv{slice_ms / 1000, (slice_ms % 1000) * 1000};
        // Passing completed lets libusb return early once the callback sets it.
        // LIBUSB_ERROR_INTERRUPTED comes from libusb_interrupt_event_handler and only leads back
        // to the interrupted check.
        int r = libusb_handle_events_timeout_completed(link->ctx, &tv, completed);
        if (r < 0 && r != LIBUSB_ERROR_INTERRUPTED)
            return false;
    }
    return true;
}

// Cancels a pending transfer and waits until libusb gives it back.
void cancel_and_reap(usb_link *link, libusb_transfer *transfer, int *completed) {
    // A transfer that is not pending needs no cancel. Otherwise events are handled until the
    // callback sets the flag, because libusb may still use the transfer and its buffer until then.
    // An event-handling failure ends the wait early.
    if (*completed)
        return;
    libusb_cancel_transfer(transfer);
    while (!*completed) {
        timeval tv{0, 100000};
        if (libusb_handle_events_timeout_completed(link->ctx, &tv, completed) < 0)
            break;
    }
}

// Also undoes a partial open from real_open, so each step checks that its resource exists.
// Transfers are reaped before they are freed and before the interface is released. The handle is
// closed before its context exits, and fd is closed last because the wrapped handle uses it.
void real_close(usb_link *link) {
    if (!link)
        return;
    if (link->rx) {
        cancel_and_reap(link, link->rx, &link->rx_completed);
        libusb_free_transfer(link->rx);
    }
    if (link->tx) {
        cancel_and_reap(link, link->tx, &link->tx_completed);
        libusb_free_transfer(link->tx);
    }
    if (link->claimed)
        libusb_release_interface(link->handle, link->interface_number);
    if (link->handle)
        libusb_close(link->handle);
    if (link->ctx)
        libusb_exit(link->ctx);
    if (link->fd >= 0)
        close(link->fd);
    delete link;
}

int real_open(const char *devnode, int interface_number, usb_link **out) {
    *out = nullptr;
    if (!devnode || !*devnode)
        return USB_SYS_ERR_NOT_FOUND;
    // The node is opened here and handed to libusb_wrap_sys_device, so libusb does no device
    // discovery of its own. errno maps to access, not-found or generic I/O.
    int fd = open(devnode, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        if (e == EACCES || e == EPERM)
            return USB_SYS_ERR_ACCESS;
        if (e == ENOENT || e == ENODEV || e == ENXIO)
            return USB_SYS_ERR_NOT_FOUND;
        return USB_SYS_ERR_IO;
    }
    usb_link *link = new usb_link;
    link->fd = fd;
    link->interface_number = interface_number;
    // Each following step runs only while r is 0, so the first failing code is the one passed to
    // map_libusb.
    int r = libusb_init(&link->ctx);
    if (r == 0)
        r = libusb_wrap_sys_device(link->ctx, static_cast<intptr_t>(fd), &link->handle);
    if (r == 0) {
        // Asks libusb to detach a kernel driver bound to the interface when claiming it, and to
        // reattach that driver on release.
        libusb_set_auto_detach_kernel_driver(link->handle, 1);
        r = libusb_claim_interface(link->handle, interface_number);
        // Records the claim so that real_close releases the interface only when this open claimed
        // it.
        link->claimed = r == 0;
    }
    if (r == 0) {
        link->rx = libusb_alloc_transfer(0);
        link->tx = libusb_alloc_transfer(0);
        if (!link->rx || !link->tx)
            r = LIBUSB_ERROR_NO_MEM;
    }
    if (r != 0) {
        // real_close frees whatever was set up so far, fd included.
        real_close(link);
        return map_libusb(r);
    }
    *out = link;
    return USB_SYS_OK;
}

// Looks only at the first alternate setting of the interface whose number is the claimed one.
// Endpoints beyond capacity are dropped, and an interface missing from the active configuration
// gives USB_SYS_OK with a count of 0.
int real_endpoints(usb_link *link, usb_sys_endpoint *list, int capacity, int *count) {
    *count = 0;
    libusb_config_descriptor *config = nullptr;
    int r = libusb_get_active_config_descriptor(libusb_get_device(link->handle), &config);
    if (r != 0)
        return map_libusb(r);
    for (int i = 0; i < config->bNumInterfaces; i++) {
        const libusb_interface &iface = config->interface[i];
        if (iface.num_altsetting < 1 || iface.altsetting[0].bInterfaceNumber != link->interface_number)
            continue;
        const libusb_interface_descriptor &alt = iface.altsetting[0];
        for (int k = 0; k < alt.bNumEndpoints && *count < capacity; k++) {
            list[*count].address = alt.endpoint[k].bEndpointAddress;
            // The low two bits of bmAttributes are the transfer type and line up with
            // USB_SYS_EP_*; for example, 0x02 is bulk.
            list[*count].type = alt.endpoint[k].bmAttributes & 0x03;
            (*count)++;
        }
        break;
    }
    libusb_free_config_descriptor(config);
    return USB_SYS_OK;
}

int real_read_submit(usb_link *link, unsigned char endpoint, unsigned char *buffer, int length) {
    if (!link->rx_completed)
        return USB_SYS_ERR_IO; // one IN transfer at a time
    // A time-out of 0 means libusb never ends this IN transfer on its own. It stays pending until
    // data arrives, it is cancelled or the device goes away, and read_wait only bounds each call's
    // wait.
    libusb_fill_bulk_transfer(link->rx, link->handle, endpoint, buffer, length, transfer_done, &link->rx_completed,
                              0);
    link->rx_completed = 0;
    int r = libusb_submit_transfer(link->rx);
    if (r != 0) {
        // The flag is set back after a failed submit so that the next read_submit is not refused.
        link->rx_completed = 1;
        return map_libusb(r);
    }
    return USB_SYS_OK;
}

// Final status of a finished transfer. Stall, overflow and other errors all become USB_SYS_ERR_IO.
int transfer_result(const libusb_transfer *transfer) {
    switch (transfer->status) {
    case LIBUSB_TRANSFER_COMPLETED:
        return USB_SYS_OK;
    case LIBUSB_TRANSFER_TIMED_OUT:
        return USB_SYS_TIMEOUT;
    case LIBUSB_TRANSFER_CANCELLED:
        return USB_SYS_ERR_STOPPED;
    case LIBUSB_TRANSFER_NO_DEVICE:
        return USB_SYS_ERR_NO_DEVICE;
    default:
        return USB_SYS_ERR_IO;
    }
}

int real_read_wait(usb_link *link, int timeout_ms, int *length) {
    *length = 0;
    // On a time-out or an interrupt the transfer stays submitted, and a later read_wait resumes
    // waiting on the same buffer.
    if (!run_events(link, &link->rx_completed, timeout_ms, true))
        return USB_SYS_ERR_IO;
    if (!link->rx_completed)
        return USB_SYS_OK;
    int r = transfer_result(link->rx);
    if (r != USB_SYS_OK)
        return r;
    *length = link->rx->actual_length;
    return USB_SYS_DONE;
}

int real_write(usb_link *link, unsigned char endpoint, const unsigned char *data, int length, int timeout_ms,
               int *written) {
    *written = 0;
    // An interrupted link refuses new writes before anything is submitted, so *written stays 0.
    if (link->interrupted.load())
        return USB_SYS_ERR_STOPPED;
    // libusb only reads an OUT buffer.
    libusb_fill_bulk_transfer(link->tx, link->handle, endpoint, const_cast<unsigned char *>(data), length,
                              transfer_done, &link->tx_completed,
                              timeout_ms < 0 ? 0u : static_cast<unsigned>(timeout_ms == 0 ? 1 : timeout_ms));
    link->tx_completed = 0;
    int r = libusb_submit_transfer(link->tx);
    if (r != 0) {
        link->tx_completed = 1;
        return map_libusb(r);
    }
    // libusb ends the transfer itself at its time-out.
    bool ok = run_events(link, &link->tx_completed, -1, true);
    // The transfer is still pending here only if run_events left on an interrupt, since without a
    // deadline it otherwise waits for completion or an event error.
    bool stopped = !link->tx_completed;
    // Reaped in every case so that tx is idle before returning and actual_length is final. For a
    // completed transfer this does nothing.
    cancel_and_reap(link, link->tx, &link->tx_completed);
    *written = link->tx->actual_length;
    // An event failure takes precedence over an interrupt, and both over the transfer's own
    // status. *written was set before, so it also holds a partial count sent before a time-out.
    if (!ok)
        return USB_SYS_ERR_IO;
    if (stopped)
        return USB_SYS_ERR_STOPPED;
    return transfer_result(link->tx);
}

void real_interrupt(usb_link *link) {
    // The flag is set before the event handler is woken, so a thread in run_events sees it when
    // its handling call returns.
    link->interrupted.store(1);
    libusb_interrupt_event_handler(link->ctx);
}

// ---- arrival/removal monitor (libudev) ---------------------------------

} // namespace

struct usb_monitor {
    udev *u = nullptr;
    udev_monitor *monitor = nullptr;
};

namespace {

// Also undoes a partial open from real_monitor_open, so each member is checked before it is
// released.
void real_monitor_close(usb_monitor *m) {
    if (!m)
        return;
    if (m->monitor)
        udev_monitor_unref(m->monitor);
    if (m->u)
        udev_unref(m->u);
    delete m;
}

usb_monitor *real_monitor_open(void) {
    usb_monitor *m = new usb_monitor;
    m->u = udev_new();
    if (m->u) {
        // Events come from the udev daemon once it has set up the device
        // node; without the daemon only the kernel's own events exist.
        const char *source = access("/run/udev/control", F_OK) == 0 ? "udev" : "kernel";
        m->monitor = udev_monitor_new_from_netlink(m->u, source);
    }
    // Only usb_device events pass the filter, so the interfaces of a device do not each report an
    // arrival of their own.
    if (!m->monitor || udev_monitor_filter_add_match_subsystem_devtype(m->monitor, "usb", "usb_device") < 0 ||
        udev_monitor_enable_receiving(m->monitor) < 0) {
        real_monitor_close(m);
        return nullptr;
    }
    return m;
}

int real_monitor_fd(usb_monitor *m) { return udev_monitor_get_fd(m->monitor); }

// Meant to be called when monitor_fd is readable. A failed receive and any action other than add
// or remove give 0.
int real_monitor_receive(usb_monitor *m) {
    udev_device *d = udev_monitor_receive_device(m->monitor);
    if (!d)
        return 0;
    const char *action = udev_device_get_action(d);
    int event = 0;
    if (action && strcmp(action, "add") == 0)
        event = USB_SYS_ARRIVAL;
    else if (action && strcmp(action, "remove") == 0)
        event = USB_SYS_REMOVAL;
    udev_device_unref(d);
    return event;
}

// The initializer is positional, so its order must follow the members of usb_sys_ops.
const usb_sys_ops real_ops = {
    real_enumerate,  real_open,         real_endpoints, real_read_submit,  real_read_wait,
    real_write,      real_interrupt,    real_close,     real_monitor_open, real_monitor_fd,
    real_monitor_receive, real_monitor_close,
};

// Atomic so that the pointer can be read and replaced from different threads without a data race
// on the pointer itself.
std::atomic<const usb_sys_ops *> current_ops{&real_ops};

} // namespace

const usb_sys_ops *usb_sys(void) { return current_ops.load(); }

void usb_sys_set(const usb_sys_ops *ops) { current_ops.store(ops ? ops : &real_ops); }

const usb_sys_ops *usb_sys_real(void) { return &real_ops; }
