/*
 * Connects the Bluetooth stack to the communication library's back-end table. bt_init_stack fills
 * a table of function pointers from the bt_ms_ functions, and the be_ wrappers reach the stack
 * only through those pointers. After bt_stop_stack, or a start that failed, each wrapper therefore
 * returns -1, except waitget, which returns 0. Discovery runs on a thread of its own: bt_discover
 * resets an inquiry_rec and starts inquiry_thread_proc with add_result stored in the record.
 * bt_discover_cancel or bt_discover_wait then joins that thread.
 */
#include "comm/bt.h"
#include "comm/bt_ms.h"
#include "comm/log.h"

#include <cstdio>
#include <cstring>
#include <mutex>

int (*bt_set_params)(void *, int, const char *, int, const char *, int);
int (*bt_connect)(void *);
int (*bt_init)(void **);
int (*bt_free2)(void **);
int (*bt_disconnect)(void *);
int (*bt_read)(void *, unsigned char *, int *);
int (*bt_write)(void *, const unsigned char *, int, int *, int);
int (*bt_waitget)(void *, int, int *);
int (*bt_waitset)(void *, int);
int (*bt_waitfor)(void **, int, int);
int (*bt_adapter_available)(void);
int (*bt_shut_stack)(void);
int (*bt_inquiry_init)(inquiry_rec *);
int (*bt_inquiry_loop)(inquiry_rec *);
int (*bt_inquiry_shut)(inquiry_rec *);
int (*bt_inquiry_cancel)(inquiry_rec *);
int (*bt_inquiry_start)(inquiry_rec *);

namespace {

// Nonzero once the stack has started; it makes repeated starts and repeated stops return 0 without
// touching the stack.
int started;
// Serialises joins so that a cancel and a wait on the same inquiry join its thread only once.
std::mutex join_lock;

void join(inquiry_rec *rec)
{
    std::lock_guard<std::mutex> g(join_lock);
    // running is cleared only after the join, so a second caller finds it 0 and returns at once.
    if (rec->running) {
        thread_join(&rec->thread);
        rec->running = 0;
    }
}

// Nulling every pointer sends each be_ wrapper to its no-stack result.
void clear_table()
{
    bt_set_params = nullptr;
    bt_connect = nullptr;
    bt_init = nullptr;
    bt_free2 = nullptr;
    bt_disconnect = nullptr;
    bt_read = nullptr;
    bt_write = nullptr;
    bt_waitget = nullptr;
    bt_waitset = nullptr;
    bt_waitfor = nullptr;
    bt_adapter_available = nullptr;
    bt_shut_stack = nullptr;
    bt_inquiry_init = nullptr;
    bt_inquiry_loop = nullptr;
    bt_inquiry_shut = nullptr;
    bt_inquiry_cancel = nullptr;
    bt_inquiry_start = nullptr;
}

// The back-end reaches the stack only through the table, so a stack that
// did not start makes every operation fail cleanly.
int be_init(void **h) { return bt_init ? bt_init(h) : -1; }
int be_free(void **h) { return bt_free2 ? bt_free2(h) : -1; }
int be_connect(void *h) { return bt_connect ? bt_connect(h) : -1; }
int be_disconnect(void *h) { return bt_disconnect ? bt_disconnect(h) : -1; }
int be_read(void *h, unsigned char *b, int *l) { return bt_read ? bt_read(h, b, l) : -1; }
int be_write(void *h, const unsigned char *d, int l, int *w, int t) { return bt_write ? bt_write(h, d, l, w, t) : -1; }
// With no stack loaded this returns 0 rather than -1.
int be_waitget(void *h, int m, int *a) { return bt_waitget ? bt_waitget(h, m, a) : 0; }
int be_waitset(void *h, int m) { return bt_waitset ? bt_waitset(h, m) : -1; }
int be_waitfor(void **h, int c, int t) { return bt_waitfor ? bt_waitfor(h, c, t) : -1; }

int be_set_params(void *h, int id, const comm_conn_params *p)
{
    // Of the parsed fields, only device, channel, pin and connect_timeout_ms reach the stack.
    return bt_set_params ? bt_set_params(h, id, p->device, p->channel, p->pin, p->connect_timeout_ms) : -1;
}

int be_init_stack(void) { return bt_init_stack(); }
int be_shut_stack(void) { return bt_stop_stack(); }

} // namespace

const comm_backend bt_backend = {
    "BLTH",
    {be_init, be_free, be_connect, be_disconnect, be_read, be_write, be_waitget, be_waitset, be_waitfor},
    be_set_params,
    be_init_stack,
    be_shut_stack,
};

int bt_init_stack(void)
{
    if (started)
        return 0;
    // On failure the table is cleared and started stays 0, so a later bt_init_stack tries the
    // stack again.
    if (bt_ms_init_stack() != 0) {
        clear_table();
        return -1;
    }
    bt_set_params = bt_ms_set_params;
    bt_connect = bt_ms_connect;
    bt_init = bt_ms_init;
    bt_free2 = bt_ms_free;
    bt_disconnect = bt_ms_disconnect;
    bt_read = bt_ms_read;
    bt_write = bt_ms_write;
    bt_waitget = bt_ms_waitget;
    bt_waitset = bt_ms_waitset;
    bt_waitfor = bt_ms_waitfor;
    bt_adapter_available = bt_ms_adapter_available;
    bt_shut_stack = bt_ms_shut_stack;
    bt_inquiry_init = bt_ms_inquiry_init;
    bt_inquiry_loop = bt_ms_inquiry_loop;
    bt_inquiry_shut = bt_ms_inquiry_shut;
    bt_inquiry_cancel = bt_ms_inquiry_cancel;
    bt_inquiry_start = bt_ms_inquiry_start;
    // started is set only after every pointer is filled.
    started = 1;
    return 0;
}

int bt_stop_stack(void)
{
    if (!started)
        return 0;
    // The stack is shut through its own table entry before the table is cleared.
    if (bt_shut_stack)
        bt_shut_stack();
    clear_table();
    started = 0;
    return 0;
}

int bt_is_started(void)
{
    return started;
}

int bt_discover(inquiry_rec *rec, int device_class, comm_bt_discover_callback callback, const bt_inquiry_ops *ops,
                void *user)
{
    // A record whose inquiry is still marked running must be joined, by cancel or wait, before it
    // can be reused.
    if (!rec || !ops || rec->running)
        return -1;
    rec->thread = thread_rec_t{};
    rec->handle = -1;
    rec->cancel = 0;
    rec->count = 0;
    memset(rec->results, 0, sizeof rec->results);
    rec->status = 0;
    rec->dropped = 0;
    rec->device_class = device_class;
    rec->callback = callback;
    rec->ops = *ops;
    rec->user = user;
    rec->add_result = add_result;
    // If the thread cannot start, status becomes -1 and running stays 0, so a later join has
    // nothing to wait for.
    if (thread_create(&rec->thread, inquiry_thread_proc, 0, rec) != 0) {
        rec->status = -1;
        return -1;
    }
    rec->running = 1;
    return 0;
}

// Merges answers by address and returns the entry's index, or -1 when the device is not listed.
int add_result(inquiry_rec *rec, const char *address, int device_class, const char *name, int extra)
{
    if (!rec || !address)
        return -1;
    int found = -1;
    for (int i = 0; i < rec->count; ++i)
        if (strncmp(rec->results[i].address, address, COMM_BT_ADDRESS_SIZE - 1) == 0)
            found = i; // the last one, should there be several
    if (found < 0) {
        // Only new devices are filtered. With class 5 requested, a new device of class 7 is
        // skipped, while a listed device is updated whatever class it reports.
        if (device_class == 0 || (rec->device_class != 0 && device_class != rec->device_class))
            return -1;
        if (rec->count >= BT_MAX_RESULTS) {
            // The table is full: the device is left out and counted, never
            // written past the table.
            if (rec->dropped++ == 0)
                log_write("BT", "BT inquiry: more than %d devices answered; the rest are not listed\n",
                          BT_MAX_RESULTS);
            return -1;
        }
        found = rec->count++;
        memset(&rec->results[found], 0, sizeof rec->results[found]);
    }
    comm_bt_inquiry_result_t *r = &rec->results[found];
    snprintf(r->address, sizeof r->address, "%s", address);
    // A class of 0 or an empty name keeps the earlier value, so a later bare answer does not erase
    // it.
    if (device_class != 0)
        r->device_class = device_class;
    if (name && *name)
        snprintf(r->name, sizeof r->name, "%s", name);
    r->extra = extra;
    return found;
}

int bt_discover_cancel(inquiry_rec *rec)
{
    if (!rec)
        return 0;
    // The cancel flag is set before the stack's cancel op is called, and the join then waits for
    // the thread to end.
    rec->cancel = 1;
    if (rec->running && rec->ops.cancel)
        rec->ops.cancel(rec);
    join(rec);
    return 0;
}

int bt_discover_wait(inquiry_rec *rec)
{
    // Blocks until the inquiry thread has ended; a null record returns 0 at once.
    if (rec)
        join(rec);
    return 0;
}
