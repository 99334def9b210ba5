#pragma once
// USB change notification and small helpers shared by the USB transports.
//
// usb_register starts a thread that watches device arrival and removal and
// calls the callback (on that thread) once per event; usb_deregister stops it.
// A system without a device monitor (no udev, no netlink permission) still
// registers: the callback is then never called.

#include <atomic>
#include <thread>

// Callback of the change notification: takes the user pointer; its result
// is not used.
typedef int (*usb_event_callback)(void *user);

struct usb_event_reg_rec {
    std::thread thread;
    usb_event_callback callback = nullptr;
    void *user = nullptr;
    int quit_fd = -1; // eventfd that ends the thread
    struct usb_monitor *monitor = nullptr;

    usb_event_reg_rec() = default;
    usb_event_reg_rec(const usb_event_reg_rec &) = delete;
    usb_event_reg_rec &operator=(const usb_event_reg_rec &) = delete;
    // A process that exits without deregistering (exit() from a library,
    // the display going away) stops the thread here instead of aborting in
    // std::thread's destructor.
    ~usb_event_reg_rec();
};

// 0; -1 when the record already runs a notification thread or the thread
// cannot be started.
int usb_register(usb_event_reg_rec *rec, usb_event_callback callback, void *user);
// Stops the thread and waits for it; 0 (also when nothing was registered).
int usb_deregister(usb_event_reg_rec *rec);

// Name filter of the device listings: no filter matches; otherwise at every
// position up to the end of the field or of the filter the filter's
// character is '?' or equals the field's (an empty field matches any filter).
bool usb_text_filter_match(const char *field, const char *filter);

// Eventfd helpers: add one to the counter (wakes a poll) / reset it.
void usb_fd_signal(int fd);
void usb_fd_drain(int fd);
