#pragma once
// Bluetooth layer of the communication library: a stack-neutral table of
// operations (filled by bt_init_stack with the platform implementation of
// comm/bt_ms), the "BLTH" back-end that reaches a transport only through the
// table, and the device inquiry that runs on its own thread
// (comm/bt_inq_thread).

#include "comm/backend.h"
#include "comm/comm.h"
#include "comm/threads.h"

#include <atomic>

#define BT_MAX_RESULTS 255
#define BT_TEXT_MAX 31 // address and PIN are cut to this many characters

struct inquiry_rec;

struct bt_inquiry_ops {
    int (*init)(inquiry_rec *rec);
    int (*start)(inquiry_rec *rec);
    int (*loop)(inquiry_rec *rec);
    int (*shut)(inquiry_rec *rec);
    int (*cancel)(inquiry_rec *rec);
};

// One inquiry at a time. `handle` is the platform's lookup handle (an HCI
// socket here), -1 when no lookup runs.
struct inquiry_rec {
    thread_rec_t thread{};
    int handle = -1;
    std::atomic<int> cancel{0}; // set by another thread
    int device_class = 0;       // 0 = any class
    comm_bt_discover_callback callback = nullptr;
    int (*add_result)(inquiry_rec *rec, const char *address, int device_class, const char *name, int extra) = nullptr;
    int count = 0;
    comm_bt_inquiry_result_t results[BT_MAX_RESULTS] = {};
    bt_inquiry_ops ops{};
    void *user = nullptr;
    // Outcome of the last inquiry: 0, or -1 when it could not start or failed.
    int status = 0;
    std::atomic<int> running{0}; // the thread was started and not joined yet
    int dropped = 0;             // devices that did not fit into the table
};

// The operation table; every pointer is null until bt_init_stack succeeds.
extern int (*bt_set_params)(void *state, int id, const char *address, int channel, const char *pin,
                            int connect_timeout_ms);
extern int (*bt_connect)(void *state);
extern int (*bt_init)(void **state);
extern int (*bt_free2)(void **state);
extern int (*bt_disconnect)(void *state);
extern int (*bt_read)(void *state, unsigned char *buffer, int *length);
extern int (*bt_write)(void *state, const unsigned char *data, int length, int *written, int timeout_ms);
extern int (*bt_waitget)(void *state, int mask, int *aux);
extern int (*bt_waitset)(void *state, int mask);
extern int (*bt_waitfor)(void **states, int count, int timeout_ms);
extern int (*bt_adapter_available)(void);
extern int (*bt_shut_stack)(void);
extern int (*bt_inquiry_init)(inquiry_rec *rec);
extern int (*bt_inquiry_loop)(inquiry_rec *rec);
extern int (*bt_inquiry_shut)(inquiry_rec *rec);
extern int (*bt_inquiry_cancel)(inquiry_rec *rec);
extern int (*bt_inquiry_start)(inquiry_rec *rec);

// Starts the platform stack and fills the table: 0, or -1 (table left empty).
int bt_init_stack(void);
// Stops the stack (when started) and empties the table; 0.
int bt_stop_stack(void);
int bt_is_started(void);

// The "BLTH" transport of the communication library core.
extern const comm_backend bt_backend;

// Clears the record, stores the arguments and starts the inquiry thread: 0,
// or -1 when the thread cannot start.
int bt_discover(inquiry_rec *rec, int device_class, comm_bt_discover_callback callback, const bt_inquiry_ops *ops,
                void *user);
// Adds or updates one result: its index, or -1 (rejected by class, or the
// table is full).
int add_result(inquiry_rec *rec, const char *address, int device_class, const char *name, int extra);
// Cancels a running inquiry and waits for its thread; 0. Cancel and wait
// may run on two threads at once; the record's joins are serialised.
int bt_discover_cancel(inquiry_rec *rec);
// Waits for the inquiry thread to end; 0.
int bt_discover_wait(inquiry_rec *rec);

// The thread procedure of an inquiry (comm/bt_inq_thread.cpp).
int inquiry_thread_proc(void *arg);
