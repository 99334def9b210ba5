/*
 * Watches USB device arrival and removal on a background thread and provides small helpers for the
 * USB transports. usb_register opens a system device monitor and an eventfd, then starts a thread
 * that polls both. The thread calls the record's callback on each arrival or removal event until
 * the eventfd is signalled or the monitor fails. usb_deregister signals the eventfd, joins the
 * thread and then closes the monitor.
 */
#include "comm/usb_utils.h"

#include "comm/log.h"
#include "comm/usb_sys.h"

#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

bool usb_text_filter_match(const char *field, const char *filter) {
    if (!filter)
        return true;
    if (!field)
        field = "";
    // The loop stops at the end of the shorter string, so only a common prefix is compared: filter
    // "A?1" matches field "AB12", and filter "AB" matches "ABC".
    for (int i = 0; field[i] && filter[i]; i++) {
        if (filter[i] != '?' && filter[i] != field[i])
            return false;
    }
    return true;
}

void usb_fd_signal(int fd) {
    if (fd < 0)
        return;
    uint64_t one = 1;
    ssize_t n;
    do {
        // Adds one to the eventfd counter, which makes it readable and wakes a poll on it; the
        // write is retried when a signal interrupts it.
        n = write(fd, &one, sizeof one);
    } while (n < 0 && errno == EINTR);
}

void usb_fd_drain(int fd) {
    uint64_t value;
    ssize_t n;
    do {
        // Without EFD_SEMAPHORE, one read returns the whole counter and resets it to zero.
        n = read(fd, &value, sizeof value);
    } while (n < 0 && errno == EINTR);
}

namespace {

void notification_thread(usb_event_reg_rec *rec) {
    const usb_sys_ops *sys = usb_sys();
    pollfd fds[2] = {{rec->quit_fd, POLLIN, 0}, {sys->monitor_fd(rec->monitor), POLLIN, 0}};
    for (;;) {
        int r = poll(fds, 2, -1);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            log_error("USB change notification stopped: poll failed\n");
            break;
        }
        // The quit signal is tested first, so a monitor event that arrives together with it is not
        // delivered after a stop was asked for.
        if (fds[0].revents)
            break;
        if (fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) {
            log_error("USB change notification stopped: monitor closed\n");
            break;
        }
        if (fds[1].revents & POLLIN) {
            int event = sys->monitor_receive(rec->monitor);
            if ((event == USB_SYS_ARRIVAL || event == USB_SYS_REMOVAL) && rec->callback)
                rec->callback(rec->user);
        }
    }
}

} // namespace

int usb_register(usb_event_reg_rec *rec, usb_event_callback callback, void *user) {
    // A quit_fd of -1 means no thread runs; a record left without a monitor keeps -1 and may be
    // registered again.
    if (!rec || rec->quit_fd >= 0)
        return -1;
    rec->callback = callback;
    rec->user = user;
    const usb_sys_ops *sys = usb_sys();
    rec->monitor = sys->monitor_open();
    if (!rec->monitor) {
        // Not fatal: the device list is still read on request.
        log_write("USBUNIV", "USB change notification unavailable (no device monitor)\n");
        return 0;
    }
    // The quit signal is an eventfd made before the thread starts, so a
    // deregister right after the register is never lost.
    rec->quit_fd = eventfd(0, EFD_CLOEXEC);
    if (rec->quit_fd >= 0) {
        try {
            rec->thread = std::thread(notification_thread, rec);
            return 0;
        } catch (...) {
            // The std::thread constructor throws when no thread can start; closing the eventfd
            // returns the record to its unregistered state.
            close(rec->quit_fd);
            rec->quit_fd = -1;
        }
    }
    log_error("USB change notification thread could not start\n");
    sys->monitor_close(rec->monitor);
    rec->monitor = nullptr;
    return -1;
}

usb_event_reg_rec::~usb_event_reg_rec() { usb_deregister(this); }

int usb_deregister(usb_event_reg_rec *rec) {
    if (!rec)
        return 0;
    if (rec->quit_fd >= 0) {
        // The thread wakes and ends, and is joined before the eventfd is closed, so it never polls
        // a closed descriptor.
        usb_fd_signal(rec->quit_fd);
        if (rec->thread.joinable())
            rec->thread.join();
        close(rec->quit_fd);
        rec->quit_fd = -1;
    }
    if (rec->monitor) {
        usb_sys()->monitor_close(rec->monitor);
        rec->monitor = nullptr;
    }
    rec->callback = nullptr;
    rec->user = nullptr;
    return 0;
}
