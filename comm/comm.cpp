// Connection table, reader threads, writes and response slots.
#include "comm/comm.h"
#include "comm/backend.h"
#include "comm/log.h"
#include "comm/threads.h"
#include "comm/utils.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unistd.h>

namespace {

const char *const LVL = "COMM";

// Every lock and condition variable of a slot lives from comm_init to
// comm_shut, so a thread still waiting on one when a connection ends (or a
// new connection takes the slot) never meets a destroyed object.
struct conn_slot {
    // Connection id held by the slot, 0 when free. A connection lives in slot id % COMM_MAX_CONN,
    // so id and id + COMM_MAX_CONN share a slot; a stale id fails every s->id == id check once the
    // slot is reused.
    std::atomic<int> id{0};
    // The reader sets CONNECTED after the back-end connects and FREE when the connection ends,
    // before the slot is released.
    std::atomic<int> state{COMM_STATE_FREE};
    thread_rec_t thread{};
    mutex_t io_lock{};     // comm_write, comm_wait_response, release of the slot
    mutex_t cmd_lock{};    // one command in flight (hook .. unhook)
    mutex_t rsp_lock{};    // response buffers
    mutex_t handle_lock{}; // back-end handle against disconnect from another thread
    mutex_t join_lock{};   // one thread joins the reader at a time
    condvar_t rsp_cv{};    // received lengths and pending flags
    condvar_t conn_cv{};   // connected flag
    // The three response slots of one command, indexed together: caller buffer, its capacity, the
    // last reported frame length (which may exceed the capacity), whether the slot still accepts a
    // frame, and the frame id it accepts.
    void *rsp_buf[3]{};
    int rsp_cap[3]{};
    int rsp_len[3]{};
    int rsp_pending[3]{};
    int rsp_frame[3]{};
    std::atomic<int> hook_id{0}; // connection whose command holds cmd_lock
    // With hook_id, lets comm_unhook_response release cmd_lock only on the thread that took it.
    std::atomic<unsigned int> hook_thread{0};
    // Set by comm_signal_connected and cleared by the reader on exit; read and written under
    // conn_cv.
    int connected = 0;
    std::atomic<void *> user{nullptr};
    comm_event_callback callback = nullptr;
    void *handle = nullptr;
    unsigned char *read_buf = nullptr;
    int read_size = 0;
    // Wait time handed to waitfor on each turn of the reader; a wait that reports nothing becomes
    // an IDLE event.
    int wait_ms = 0;
    // Set by a disconnect; the reader checks it after the OPENED event and after each turn.
    std::atomic<int> stop{0};
    comm_backend_ops ops{};
};

// Serialises comm_init and comm_shut; the other entry points only read initialized.
std::mutex lifecycle_lock;
std::atomic<int> initialized{0};
conn_slot *conn_list = nullptr;
int max_conn = 0;
mutex_t conn_list_lock;
// Next id to try; starts at 1 so 0 stays the free marker, and moves past every id handed out.
int last_id = 0;
// Per transport, whether init_stack succeeded; comm_start refuses a transport whose stack exists
// but did not start, and comm_shut stops only started stacks.
int stack_started[COMM_TRANSPORT_COUNT];

// Index of the slot whose reader is the calling thread, or -1.
thread_local int reader_index = -1;

unsigned int self_id()
{
    thread_rec_t t;
    return thread_self(&t)->id;
}

int index_of(int id)
{
    return id % COMM_MAX_CONN;
}

// The slot of a valid id, or none.
conn_slot *slot_of(int id)
{
    // The stored id is compared because a later connection may hold the same index; the slot can
    // still change after return, so callers check s->id again under a lock.
    if (!initialized || id <= 0)
        return nullptr;
    conn_slot *s = &conn_list[index_of(id)];
    return s->id == id ? s : nullptr;
}

// join_lock keeps two threads, such as comm_disconnect and allocate_slot, from joining the same
// thread record at once.
void join_reader(conn_slot *s)
{
    mutex_lock(&s->join_lock);
    thread_join(&s->thread);
    mutex_unlock(&s->join_lock);
}

// A nonzero return from the callback asks the reader to end the connection.
int deliver(conn_slot *s, int id, int event, const unsigned char *data, int length)
{
    if (!s->callback)
        return 0;
    return s->callback(id, event, data, length, s->user);
}

// Frees what the connection owns and empties the slot, unless a later
// connection already holds it.
void release_slot(conn_slot *s, int id)
{
    // io_lock then handle_lock: a write or response wait in progress finishes first, and a
    // disconnect or comm_backend_call cannot use the handle while it is freed. The id check makes
    // a second release, or one for a reused slot, do nothing.
    mutex_lock(&s->io_lock);
    mutex_lock(&s->handle_lock);
    if (s->id == id) {
        log_write(LVL, "%d:Comm connection closed(id=%d,ind=%d)\n", id, id, index_of(id));
        if (s->ops.free)
            s->ops.free(&s->handle);
        s->handle = nullptr;
        free(s->read_buf);
        s->read_buf = nullptr;
        s->callback = nullptr;
        s->user = nullptr;
        // Marked free before the id is cleared; allocate_slot also needs the reader joined before
        // reusing the slot.
        s->state = COMM_STATE_FREE;
        s->id = 0;
    }
    mutex_unlock(&s->handle_lock);
    mutex_unlock(&s->io_lock);
}

// One per connection. Connects, delivers OPENED, then loops: arm the data wait, wait up to
// wait_ms, and deliver data (aux in the upper 16 bits, so aux 2 gives 0x20000 | COMM_EVENT_DATA),
// an IDLE event on a quiet wait, or stop on a closed link. A back-end failure or a nonzero
// callback result ends the loop. ENDED or OPEN_FAILED is the last event before waiters are woken
// and the slot released.
int reader_proc(void *arg)
{
    // The slot is used without a lock: it cannot be reused until this thread has been joined.
    int id = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    int ind = index_of(id);
    conn_slot *s = &conn_list[ind];
    // Lets comm_disconnect and allocate_slot, called from this thread's callbacks, skip joining
    // the thread they run on.
    reader_index = ind;
    log_write(LVL, "%d:Comm thread started (id=%d,ind=%d).\n", id, id, ind);

    if (s->ops.connect(s->handle) != 0) {
        s->state = COMM_STATE_FREE;
        deliver(s, id, COMM_EVENT_OPEN_FAILED, nullptr, 0);
    } else {
        s->state = COMM_STATE_CONNECTED;
        // A stop requested during the OPENED callback ends the connection before any read.
        bool end = deliver(s, id, COMM_EVENT_OPENED, nullptr, 0) != 0 || s->stop;
        while (!end) {
            s->ops.waitset(s->handle, COMM_WAIT_DATA);
            void *handles[1] = {s->handle};
            if (s->ops.waitfor(handles, 1, s->wait_ms) != 0)
                break;
            int aux = 0;
            if (s->ops.waitget(s->handle, COMM_WAIT_DATA, &aux)) {
                int length = s->read_size;
                if (s->ops.read(s->handle, s->read_buf, &length) != 0)
                    break;
                if (length > s->read_size) // a transport must not report more than it was given
                    break;
                if (length > 0 &&
                    deliver(s, id, static_cast<int>((static_cast<unsigned>(aux) << 16) | COMM_EVENT_DATA),
                            s->read_buf, length) != 0)
                    break;
            } else if (s->ops.waitget(s->handle, COMM_WAIT_NOTHING, nullptr)) {
                log_write(LVL, "%d:Thread timeout(id=%d,ind=%d).\n", id, id, ind);
                if (deliver(s, id, COMM_EVENT_IDLE, nullptr, 0) != 0)
                    break;
            } else if (s->ops.waitget(s->handle, COMM_WAIT_END, nullptr)) {
                break;
            }
            end = s->stop != 0;
        }
        s->state = COMM_STATE_FREE;
        deliver(s, id, COMM_EVENT_ENDED, nullptr, 0);
    }

    // Wake a waiting command and a thread waiting for the connected flag.
    condvar_lock(&s->rsp_cv);
    // With lengths zero and pending cleared, a waiting comm_wait_response wakes, finds the state
    // FREE and returns -3.
    for (int k = 0; k < 3; ++k)
        s->rsp_len[k] = s->rsp_pending[k] = 0;
    condvar_broadcast(&s->rsp_cv);
    condvar_unlock(&s->rsp_cv);
    condvar_lock(&s->conn_cv);
    s->connected = 0;
    condvar_broadcast(&s->conn_cv);
    condvar_unlock(&s->conn_cv);

    // Released only after every event and wake-up, so a joiner never waits on a thread still
    // inside a callback.
    release_slot(s, id);
    log_write(LVL, "%d:Comm thread is going to finish(id=%d,ind=%d).\n", id, id, ind);
    reader_index = -1;
    return 0;
}

// Takes a free slot for a new connection. The slot index, or -1.
int allocate_slot(const comm_backend *be, comm_event_callback callback, int read_size, int wait_ms, void *user)
{
    mutex_lock(&conn_list_lock);
    // Collect readers that ended by themselves. Only released slots are
    // joined: their readers are past every callback and lock, so waiting for
    // them cannot deadlock with a callback that opens a connection.
    for (int i = 0; i < max_conn; ++i) {
        if (conn_list[i].id == 0 && i != reader_index)
            join_reader(&conn_list[i]);
    }
    // Candidates run from last_id upward, at most one per slot; a slot is taken only when free,
    // without id and with its reader joined. With last_id 5, ids 5, 6, ... are tried and last_id
    // moves past the one taken, so ids are not reused; the search stops at the largest int.
    int id = -1;
    for (int k = 0; k < max_conn; ++k) {
        long long cand = static_cast<long long>(last_id) + k;
        if (cand <= 0 || cand > 0x7fffffff)
            break;
        conn_slot *s = &conn_list[cand % COMM_MAX_CONN];
        if (s->state == COMM_STATE_FREE && s->id == 0 && !s->thread.joinable) {
            id = static_cast<int>(cand);
            break;
        }
    }
    if (id < 0) {
        mutex_unlock(&conn_list_lock);
        return -1;
    }
    int ind = index_of(id);
    conn_slot *s = &conn_list[ind];
    // The read buffer and back-end handle are made before the slot is written, so a failure leaves
    // the slot untouched.
    unsigned char *buffer = static_cast<unsigned char *>(calloc(1, static_cast<size_t>(read_size)));
    void *handle = nullptr;
    if (!buffer || be->ops.init(&handle) != 0) {
        free(buffer);
        mutex_unlock(&conn_list_lock);
        return -1;
    }
    last_id = id + 1;
    s->callback = callback;
    s->read_size = read_size;
    s->read_buf = buffer;
    s->state = COMM_STATE_CONNECTING;
    s->user = user;
    for (int k = 0; k < 3; ++k) {
        s->rsp_buf[k] = nullptr;
        s->rsp_cap[k] = s->rsp_len[k] = s->rsp_pending[k] = s->rsp_frame[k] = 0;
    }
    s->stop = 0;
    s->connected = 0;
    // The operations are copied into the slot, so the reader, disconnect and comm_backend_call use
    // them without looking up the back-end again.
    s->ops = be->ops;
    s->wait_ms = wait_ms;
    s->handle = handle;
    // Stored last, so slot_of finds the slot only once every other field is set.
    s->id = id;
    log_write(LVL, "%d:Comm new connection added(id=%d,ind=%d)\n", id, id, ind);
    mutex_unlock(&conn_list_lock);
    return ind;
}

// The reader and disconnect call most of these without a null check, so a back-end missing any is
// refused.
bool ops_complete(const comm_backend_ops &o)
{
    return o.init && o.free && o.connect && o.disconnect && o.read && o.write && o.waitget && o.waitset &&
           o.waitfor;
}

// Indexed by transport number; used only in log text.
const char *const transport_names[COMM_TRANSPORT_COUNT] = {"USBU", "USBF", "USRT", "NETW", "BLTH"};

} // namespace

// Validates, takes a slot, lets the back-end copy its parameters into the new handle, then starts
// the reader. *id stays 0 on every failure and is set only after the thread exists.
int comm_start(int *id, const comm_conn_params *params, comm_event_callback callback, int read_size,
               int wait_ms, void *user)
{
    if (id)
        *id = 0;
    if (!initialized || !id || !params || read_size <= 0)
        return -1;
    int t = params->transport;
    if (t < 0 || t >= COMM_TRANSPORT_COUNT)
        return -1;
    const comm_backend *be = comm_backend_get(t);
    if (!be || !ops_complete(be->ops) || (be->init_stack && !stack_started[t])) {
        log_write(LVL, "Comm transport %s is not available\n", transport_names[t]);
        return -1;
    }
    int ind = allocate_slot(be, callback, read_size, wait_ms, user);
    if (ind < 0)
        return -1;
    conn_slot *s = &conn_list[ind];
    int new_id = s->id;
    if (be->set_params)
        be->set_params(s->handle, new_id, params);
    // Held so a concurrent join never sees a half-written thread record.
    mutex_lock(&s->join_lock);
    int rc = thread_create(&s->thread, reader_proc, 1 << 20, reinterpret_cast<void *>(static_cast<intptr_t>(new_id)));
    mutex_unlock(&s->join_lock);
    if (rc != 0) {
        // Set free first so that release_slot leaves a slot allocate_slot can take again.
        s->state = COMM_STATE_FREE;
        release_slot(s, new_id);
        return -1;
    }
    *id = new_id;
    return 0;
}

// Does nothing when already initialized. Every slot's locks and condition variables are created
// here and live until comm_shut; each transport's stack is started once, and a failure is only
// recorded.
int comm_init(void)
{
    std::lock_guard<std::mutex> g(lifecycle_lock);
    if (initialized)
        return 0;
    conn_list = new (std::nothrow) conn_slot[COMM_MAX_CONN];
    if (!conn_list)
        return -1;
    max_conn = COMM_MAX_CONN;
    last_id = 1;
    mutex_init(&conn_list_lock);
    for (int i = 0; i < max_conn; ++i) {
        conn_slot *s = &conn_list[i];
        mutex_init(&s->io_lock);
        mutex_init(&s->cmd_lock);
        mutex_init(&s->rsp_lock);
        mutex_init(&s->handle_lock);
        mutex_init(&s->join_lock);
        condvar_init(&s->rsp_cv);
        condvar_init(&s->conn_cv);
    }
    for (int t = 0; t < COMM_TRANSPORT_COUNT; ++t) {
        const comm_backend *be = comm_backend_get(t);
        stack_started[t] = be && be->init_stack && be->init_stack() == 0;
    }
    // Set last, after the slots and stacks are ready.
    initialized = 1;
    return 0;
}

// comm_disconnect_all runs while initialized is still set, since it does nothing otherwise;
// clearing it next makes comm_start refuse new connections during the joins. Locks are destroyed
// only after every reader has been joined, then started stacks are stopped.
int comm_shut(void)
{
    std::lock_guard<std::mutex> g(lifecycle_lock);
    if (!initialized)
        return 0;
    comm_disconnect_all();
    initialized = 0;
    for (int i = 0; i < max_conn; ++i) {
        conn_slot *s = &conn_list[i];
        join_reader(s);
        mutex_destroy(&s->io_lock);
        mutex_destroy(&s->cmd_lock);
        mutex_destroy(&s->rsp_lock);
        mutex_destroy(&s->handle_lock);
        mutex_destroy(&s->join_lock);
        condvar_destroy(&s->rsp_cv);
        condvar_destroy(&s->conn_cv);
    }
    mutex_destroy(&conn_list_lock);
    delete[] conn_list;
    conn_list = nullptr;
    max_conn = 0;
    last_id = 0;
    for (int t = 0; t < COMM_TRANSPORT_COUNT; ++t) {
        const comm_backend *be = comm_backend_get(t);
        if (stack_started[t] && be && be->shut_stack)
            be->shut_stack();
        stack_started[t] = 0;
    }
    return 0;
}

int comm_is_initialized(void)
{
    return initialized;
}

int comm_connect(int *id, const char *conn_string, comm_event_callback callback, int read_size, int wait_ms,
                 void *user)
{
    if (id)
        *id = 0;
    if (!initialized)
        return -1;
    comm_conn_params p;
    if (comm_parse_conn_string(conn_string, &p) != 0)
        return -1;
    return comm_start(id, &p, callback, read_size, wait_ms, user);
}

namespace {

// A null text becomes empty; longer text is cut to fit p->device.
void copy_device(comm_conn_params *p, const char *text)
{
    snprintf(p->device, sizeof p->device, "%s", text ? text : "");
}

void set_line(comm_conn_params *p, int baud, int data_bits, int stop_bits, int parity, int flow)
{
    p->baud = baud;
    p->data_bits = data_bits;
    p->stop_bits = stop_bits;
    p->parity = parity;
    p->flow = flow;
}

} // namespace

int comm_connect_usbuniv(int *id, int vendor_id, int product_id, const char *device_id,
                         comm_event_callback callback, int read_size, int wait_ms, void *user)
{
    comm_conn_params p{};
    p.transport = COMM_TRANSPORT_USBUNIV;
    p.vendor_id = vendor_id;
    p.product_id = product_id;
    copy_device(&p, device_id);
    return comm_start(id, &p, callback, read_size, wait_ms, user);
}

int comm_connect_ftdi(int *id, const char *serial, comm_event_callback callback, int read_size, int wait_ms,
                      void *user)
{
    return comm_connect_ftdi_serial(id, serial, 0, 0, 0, 0, 0, callback, read_size, wait_ms, user);
}

int comm_connect_ftdi_serial(int *id, const char *serial, int baud, int data_bits, int stop_bits, int parity,
                             int flow, comm_event_callback callback, int read_size, int wait_ms, void *user)
{
    comm_conn_params p{};
    p.transport = COMM_TRANSPORT_FTDI;
    copy_device(&p, serial);
    set_line(&p, baud, data_bits, stop_bits, parity, flow);
    return comm_start(id, &p, callback, read_size, wait_ms, user);
}

int comm_connect_serial(int *id, const char *device_path, int baud, int data_bits, int stop_bits, int parity,
                        int flow, comm_event_callback callback, int read_size, int wait_ms, void *user)
{
    comm_conn_params p{};
    p.transport = COMM_TRANSPORT_SERIAL;
    copy_device(&p, device_path);
    set_line(&p, baud, data_bits, stop_bits, parity, flow);
    return comm_start(id, &p, callback, read_size, wait_ms, user);
}

int comm_connect_net(int *id, const char *host, int port, int connect_timeout_ms, comm_event_callback callback,
                     int read_size, int wait_ms, void *user)
{
    comm_conn_params p{};
    p.transport = COMM_TRANSPORT_NET;
    copy_device(&p, host);
    p.port = port;
    p.connect_timeout_ms = connect_timeout_ms;
    return comm_start(id, &p, callback, read_size, wait_ms, user);
}

int comm_connect_bt(int *id, const char *address, int channel, const char *pin, int connect_timeout_ms,
                    comm_event_callback callback, int read_size, int wait_ms, void *user)
{
    comm_conn_params p{};
    p.transport = COMM_TRANSPORT_BT;
    copy_device(&p, address);
    p.channel = channel;
    snprintf(p.pin, sizeof p.pin, "%s", pin ? pin : "");
    p.connect_timeout_ms = connect_timeout_ms;
    return comm_start(id, &p, callback, read_size, wait_ms, user);
}

// Runs fn on a connection's back-end handle under handle_lock, so the handle is neither freed nor
// disconnected meanwhile. The connect pointer identifies the back-end: fn runs only when the
// slot's copied operations come from the given back-end, otherwise -1.
int comm_backend_call(int id, const comm_backend *backend, int (*fn)(void *handle, void *arg), void *arg)
{
    if (!initialized || !backend || !fn)
        return -1;
    conn_slot *s = slot_of(id);
    if (!s)
        return -1;
    int result = -1;
    mutex_lock(&s->handle_lock);
    if (s->id == id && s->handle && s->ops.connect == backend->ops.connect)
        result = fn(s->handle, arg);
    mutex_unlock(&s->handle_lock);
    return result;
}

// An unknown or already ended id is not an error. stop is set and the back-end disconnect called
// under handle_lock, so neither overlaps a release or comm_backend_call.
int comm_disconnect(int id)
{
    if (!initialized)
        return -1;
    conn_slot *s = slot_of(id);
    if (!s)
        return 0;
    mutex_lock(&s->handle_lock);
    if (s->id == id && s->state != COMM_STATE_FREE) {
        s->stop = 1;
        s->ops.disconnect(s->handle);
    }
    mutex_unlock(&s->handle_lock);
    // Once this returns no event of the connection is delivered any more;
    // from inside its own callback the reader ends after the callback.
    if (reader_index != index_of(id))
        join_reader(s);
    return 0;
}

// First every live connection is asked to stop, then all readers are joined, so the connections
// shut down together rather than one after another; the calling reader's own slot is not joined.
void comm_disconnect_all(void)
{
    if (!initialized)
        return;
    for (int i = 0; i < max_conn; ++i) {
        conn_slot *s = &conn_list[i];
        mutex_lock(&s->handle_lock);
        if (s->id > 0 && s->state != COMM_STATE_FREE) {
            s->stop = 1;
            s->ops.disconnect(s->handle);
        }
        mutex_unlock(&s->handle_lock);
    }
    for (int i = 0; i < max_conn; ++i) {
        if (i != reader_index)
            join_reader(&conn_list[i]);
    }
}

int comm_get_state(int id)
{
    if (!initialized)
        return -1;
    conn_slot *s = slot_of(id);
    // An id whose slot has been reused reads as FREE.
    return s ? s->state.load() : COMM_STATE_FREE;
}

// Serialised with other writes and response waits by io_lock. Loops until every byte is accepted,
// the connection leaves CONNECTED, or the back-end fails or reports more than it was given.
// Without progress it polls every millisecond: with timeout_ms 200, a transport accepting nothing
// for 200 ms since its last progress ends the write with -1 and *written holding the bytes sent.
int comm_write(int id, const void *data, int length, int *written, int timeout_ms)
{
    if (written)
        *written = 0;
    conn_slot *s = slot_of(id);
    if (!s)
        return -1;
    if (length < 0 || (length > 0 && !data))
        return -1;
    const unsigned char *bytes = static_cast<const unsigned char *>(data);
    int result = 0;
    int done = 0;
    mutex_lock(&s->io_lock);
    if (s->id != id) {
        mutex_unlock(&s->io_lock);
        return -1;
    }
    bool attempted = s->state == COMM_STATE_CONNECTED && length > 0;
    // A transport that accepts nothing is given until the write time-out
    // (counted from the last progress) and only while the connection lasts.
    long long stalled_since = -1;
    while (s->state == COMM_STATE_CONNECTED && done < length) {
        int accepted = 0;
        result = s->ops.write(s->handle, bytes + done, length - done, &accepted, timeout_ms);
        if (result < 0)
            break;
        if (accepted < 0 || accepted > length - done) {
            result = -1;
            break;
        }
        if (accepted > 0) {
            done += accepted;
            stalled_since = -1;
            continue;
        }
        long long now = utils_now_ms();
        if (stalled_since < 0)
            stalled_since = now;
        if (s->stop || s->state != COMM_STATE_CONNECTED || now - stalled_since >= (timeout_ms > 0 ? timeout_ms : 0)) {
            log_write(LVL, "%d:Comm write stalled, %d of %d bytes written(id=%d,ind=%d)\n", id, done, length, id,
                      index_of(id));
            result = -1;
            break;
        }
        usleep(1000);
    }
    if (attempted && result >= 0 && done < length) // the connection ended during a stall
        result = -1;
    mutex_unlock(&s->io_lock);
    if (written)
        *written = done;
    return result;
}

// Arms up to three response slots for one command. cmd_lock is taken here and kept until
// comm_unhook_response, so commands on a connection run one after another. A non-positive capacity
// disables its slot. On a connection that is not CONNECTED nothing is armed, and the matching
// unhook then finds no hook and returns.
void comm_hook_response(int id, int frame_id0, void *buffer0, int capacity0, int frame_id1, void *buffer1,
                        int capacity1, int frame_id2, void *buffer2, int capacity2)
{
    conn_slot *s = slot_of(id);
    if (!s || s->state != COMM_STATE_CONNECTED)
        return;
    mutex_lock(&s->cmd_lock);
    s->hook_id = id;
    s->hook_thread = self_id();
    // rsp_lock before rsp_cv, the same order as in comm_fill_rsp_buff and comm_unhook_response.
    mutex_lock(&s->rsp_lock);
    s->rsp_frame[0] = frame_id0;
    s->rsp_frame[1] = frame_id1;
    s->rsp_frame[2] = frame_id2;
    s->rsp_buf[0] = buffer0;
    s->rsp_buf[1] = buffer1;
    s->rsp_buf[2] = buffer2;
    s->rsp_cap[0] = capacity0 > 0 ? capacity0 : 0;
    s->rsp_cap[1] = capacity1 > 0 ? capacity1 : 0;
    s->rsp_cap[2] = capacity2 > 0 ? capacity2 : 0;
    condvar_lock(&s->rsp_cv);
    for (int k = 0; k < 3; ++k) {
        s->rsp_pending[k] = 1;
        s->rsp_len[k] = 0; // nothing left over from an earlier command
    }
    condvar_unlock(&s->rsp_cv);
    mutex_unlock(&s->rsp_lock);
}

void comm_unhook_response(int id)
{
    if (!initialized || id <= 0)
        return;
    // Found by index rather than slot_of, which fails once the id has been released.
    conn_slot *s = &conn_list[index_of(id)];
    // The command lock is released even when the connection ended meanwhile;
    // it outlives the connection and would otherwise block the slot.
    if (s->hook_id != id || s->hook_thread != self_id())
        return;
    mutex_lock(&s->rsp_lock);
    condvar_lock(&s->rsp_cv);
    for (int k = 0; k < 3; ++k) {
        s->rsp_frame[k] = 0;
        s->rsp_buf[k] = nullptr;
        s->rsp_cap[k] = 0;
        s->rsp_pending[k] = 0;
        s->rsp_len[k] = 0;
    }
    condvar_unlock(&s->rsp_cv);
    mutex_unlock(&s->rsp_lock);
    s->hook_id = 0;
    s->hook_thread = 0;
    mutex_unlock(&s->cmd_lock);
}

// Called with a received frame. The first armed slot with a matching frame id takes it; the copy
// is cut to the capacity but the full length is reported, so a 300-byte frame into a 256-byte
// buffer copies 256 and reports 300. -1 when no slot matches or the matching slot is not
// accepting.
int comm_fill_rsp_buff(int id, int frame_id, const void *data, int length)
{
    conn_slot *s = slot_of(id);
    if (!s || length < 0 || (length > 0 && !data))
        return -1;
    mutex_lock(&s->rsp_lock);
    int k = 0;
    while (k < 3 && !(s->rsp_buf[k] && s->rsp_cap[k] > 0 && s->rsp_frame[k] == frame_id))
        ++k;
    // A slot takes one frame per wait: one that holds a frame not yet
    // reported, or one whose frame the waiter is still reading, is not
    // written over.
    if (k == 3 || !s->rsp_pending[k]) {
        mutex_unlock(&s->rsp_lock);
        return -1;
    }
    int n = length < s->rsp_cap[k] ? length : s->rsp_cap[k];
    if (n > 0)
        memcpy(s->rsp_buf[k], data, static_cast<size_t>(n));
    condvar_lock(&s->rsp_cv);
    s->rsp_len[k] = length;
    s->rsp_pending[k] = 0;
    condvar_signal(&s->rsp_cv);
    condvar_unlock(&s->rsp_cv);
    mutex_unlock(&s->rsp_lock);
    return 0;
}

// 0 when some slot got a frame of nonzero length (even a slot the caller did not ask for), -2 on
// time-out, -3 when the connection ended or no such frame arrived. It waits only while every slot
// still waits, so a frame that arrived earlier returns at once; there is one timed wait, not a
// loop.
int comm_wait_response(int id, int *length0, int *length1, int *length2, int timeout_ms)
{
    int *out[3] = {length0, length1, length2};
    for (int *o : out)
        if (o)
            *o = 0;
    conn_slot *s = slot_of(id);
    if (!s)
        return -1;
    mutex_lock(&s->io_lock);
    if (s->id != id || s->state != COMM_STATE_CONNECTED) {
        mutex_unlock(&s->io_lock);
        return -1;
    }
    int lengths[3];
    int timed_out = 0;
    condvar_lock(&s->rsp_cv);
    // A frame reported by the previous wait has been read by now: its slot
    // takes the next one.
    for (int k = 0; k < 3; ++k)
        if (!s->rsp_pending[k] && s->rsp_len[k] == 0)
            s->rsp_pending[k] = 1;
    if (s->rsp_pending[0] && s->rsp_pending[1] && s->rsp_pending[2])
        timed_out = condvar_timedwait(&s->rsp_cv, timeout_ms);
    for (int k = 0; k < 3; ++k) {
        lengths[k] = s->rsp_len[k];
        s->rsp_len[k] = 0;
        // A reported frame stays in its buffer for the caller until the next
        // wait; a frame the caller did not ask for is dropped at once.
        if (!out[k])
            s->rsp_pending[k] = 1;
    }
    condvar_unlock(&s->rsp_cv);
    int result;
    if (s->state == COMM_STATE_FREE) {
        result = -3;
    } else if (timed_out) {
        result = -2;
    } else {
        result = -3;
        for (int k = 0; k < 3; ++k) {
            if (out[k])
                *out[k] = lengths[k];
            if (lengths[k] != 0)
                result = 0;
        }
        if (result != 0)
            for (int *o : out)
                if (o)
                    *o = 0;
    }
    mutex_unlock(&s->io_lock);
    return result;
}

// Sets the flag comm_wait_connected waits on; the reader clears it when the connection ends.
void comm_signal_connected(int id)
{
    conn_slot *s = slot_of(id);
    if (!s)
        return;
    condvar_lock(&s->conn_cv);
    if (s->id == id) {
        s->connected = 1;
        condvar_broadcast(&s->conn_cv);
    }
    condvar_unlock(&s->conn_cv);
}

// 0 when connected, 6 on time-out, -3 when the connection has ended or ends during the wait, since
// the reader then broadcasts with the flag cleared. One timed wait, as in comm_wait_response.
int comm_wait_connected(int id, int timeout_ms)
{
    conn_slot *s = slot_of(id);
    if (!s)
        return -1;
    condvar_lock(&s->conn_cv);
    if (s->id != id || s->state == COMM_STATE_FREE) { // ended or ending
        condvar_unlock(&s->conn_cv);
        return -3;
    }
    int result = 0;
    if (!s->connected) {
        int timed_out = condvar_timedwait(&s->conn_cv, timeout_ms);
        result = s->connected ? 0 : (timed_out ? 6 : -3);
    }
    condvar_unlock(&s->conn_cv);
    return result;
}

void comm_data_cntr_init(int *cursor)
{
    if (initialized && cursor)
        *cursor = 0;
}

// Walks every slot in index order, free ones included (their id reads 0); returns 1 and advances
// the cursor until it passes the last slot, then 0.
int comm_get_data(int *cursor, int *id, void **user)
{
    if (!initialized || !cursor || *cursor < 0 || *cursor >= max_conn)
        return 0;
    conn_slot *s = &conn_list[*cursor];
    if (id)
        *id = s->id;
    if (user)
        *user = s->user;
    ++*cursor;
    return 1;
}

// Only reports whether the library is initialized.
int comm_listen_net(void)
{
    return initialized ? 0 : -1;
}
