#include "mxx/mxx_comm.h"

#include "comm/comm.h"
#include "mxx/mxx_entry.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

namespace {

struct Hook {
    int frame_id;
    MXX_decoder decoder;
};

} // namespace

struct MXX_connection {
    int identified = 0;
    void *user = nullptr;
    MXX_frame frame;
    MXX_parser parser{};
    int probe_attempt = 0;
    std::atomic<int> try_count{1};
    int device_type = 0;
    MXX_probe_fn probe = nullptr;
    MXX_test_fn test = nullptr;
    MXX_connected_fn connected = nullptr;
    MXX_conn_fn connection_error = nullptr;
    MXX_conn_fn disconnected = nullptr;
    // Entries are complete before hook_count is raised, so the reader thread,
    // which reads without a lock, only sees whole entries.
    std::atomic<int> hook_count{0};
    Hook hooks[MXX_HOOK_SLOTS]{};      // ordinary hooks and the catch-all share the room
    std::atomic<MXX_decoder> catch_all{nullptr};
    // Replies still owed for requests of an earlier command that ended without
    // them (time-outs): that many frames of late_reply_id are dropped before
    // they can be taken as the reply to a later command with the same id.
    std::atomic<int> late_reply_id{-1};
    std::atomic<int> late_replies{0};
};

namespace {

// Open connections by id. A record joins when its connection opens and leaves
// (under the lock) before the reader thread frees it, so callers on other
// threads never reach a freed record.
std::mutex g_lock;
MXX_connection *g_conns[COMM_MAX_CONN];
int g_ids[COMM_MAX_CONN];

void register_conn(int id, MXX_connection *conn)
{
    std::lock_guard<std::mutex> lock(g_lock);
    g_conns[id % COMM_MAX_CONN] = conn;
    g_ids[id % COMM_MAX_CONN] = id;
}

void unregister_conn(int id, MXX_connection *conn)
{
    std::lock_guard<std::mutex> lock(g_lock);
    if (g_conns[id % COMM_MAX_CONN] == conn) {
        g_conns[id % COMM_MAX_CONN] = nullptr;
        g_ids[id % COMM_MAX_CONN] = 0;
    }
}

// Caller holds g_lock.
MXX_connection *find_locked(int id)
{
    if (id <= 0)
        return nullptr;
    return g_ids[id % COMM_MAX_CONN] == id ? g_conns[id % COMM_MAX_CONN] : nullptr;
}

void discovery_reply(const MXX_frame *frame)
{
    // Discovery replies only feed the network device list; a connection
    // carries them nowhere else.
    MXX_net_message_add(frame);
}

struct Dispatch {
    int id;
    MXX_connection *conn;
};

void dispatch_frame(const MXX_frame *frame, int size, void *context)
{
    const Dispatch *d = static_cast<const Dispatch *>(context);
    MXX_connection *c = d->conn;
    const int frame_id = MXX_frame_id(frame);
    if (frame_id == MXX_ID_DISCOVERY_REPLY) {
        discovery_reply(frame);
        return;
    }
    if (!c->identified && c->test) {
        if (c->test(d->id, frame, &c->device_type, c->probe_attempt)) {
            c->identified = 1;
            if (c->connected)
                c->connected(d->id, c, c->device_type, c->user);
            comm_signal_connected(d->id);
        }
    }
    bool hooked = false;
    const int n = c->hook_count.load(std::memory_order_acquire);
    for (int i = 0; i < n; ++i) {
        if (c->hooks[i].frame_id == frame_id && c->hooks[i].decoder) {
            c->hooks[i].decoder(d->id, c, frame, c->user);
            hooked = true;
            break;
        }
    }
    if (!hooked) {
        if (MXX_decoder all = c->catch_all.load(std::memory_order_acquire))
            all(d->id, c, frame, c->user);
    }
    if (frame_id == c->late_reply_id.load() && c->late_replies.load() > 0) {
        c->late_replies.fetch_sub(1);
        return;
    }
    comm_fill_rsp_buff(d->id, frame_id, frame->raw, size);
}

void release(int id, MXX_connection *conn)
{
    unregister_conn(id, conn);
    delete conn;
}

} // namespace

int MXX_connect(const char *conn_string, int *id, MXX_connected_fn connected, MXX_conn_fn connection_error,
                MXX_conn_fn disconnected, MXX_probe_fn probe, MXX_test_fn test, void *user)
{
    if (!conn_string || !conn_string[0])
        return -1;
    MXX_connection *conn = new (std::nothrow) MXX_connection;
    if (!conn)
        return -1;
    conn->user = user;
    conn->connected = connected;
    conn->connection_error = connection_error;
    conn->disconnected = disconnected;
    conn->probe = probe;
    conn->test = test;
    int new_id = 0;
    if (comm_connect(&new_id, conn_string, MXX_event_proc, MXX_READ_SIZE, MXX_WAIT_PERIOD_MS, conn) != 0) {
        delete conn;
        return -1;
    }
    if (id)
        *id = new_id;
    return 0;
}

int MXX_disconnect(int id) { return comm_disconnect(id); }

int MXX_get_conn_state_id(int id) { return comm_get_state(id); }

int MXX_wait_connected(int id, int timeout_ms) { return comm_wait_connected(id, timeout_ms); }

int MXX_event_proc(int id, int event, const unsigned char *data, int length, void *user)
{
    MXX_connection *c = static_cast<MXX_connection *>(user);
    switch (event & 0xff) {
    case COMM_EVENT_OPENED:
        register_conn(id, c);
        if (c->probe && c->probe(id, c->probe_attempt) != 0)
            return -1;
        return 0;
    case COMM_EVENT_OPEN_FAILED:
        if (c->connection_error)
            c->connection_error(id, c, c->user);
        release(id, c);
        return 0;
    case COMM_EVENT_ENDED:
        if (c->disconnected)
            c->disconnected(id, c, c->user);
        release(id, c);
        return 0;
    case COMM_EVENT_DATA: {
        Dispatch d{id, c};
        if (data && length > 0)
            MXX_parse(&c->parser, &c->frame, data, length, dispatch_frame, &d);
        return 0;
    }
    case COMM_EVENT_IDLE:
        if (c->identified) {
            // A frame broken off by a pause is not completed by later bytes.
            c->parser.pos = 0;
            return 0;
        }
        if (c->probe_attempt > MXX_GIVE_UP_ATTEMPT) {
            comm_signal_connected(id);
            return -1;
        }
        if (c->probe && c->probe(id, c->probe_attempt) != 0)
            return -1;
        ++c->probe_attempt;
        return 0;
    default:
        return 0;
    }
}

int MXX_hook_async_event(int id, int frame_id, MXX_decoder decoder)
{
    std::lock_guard<std::mutex> lock(g_lock);
    MXX_connection *c = find_locked(id);
    if (!c)
        return 0;
    const int n = c->hook_count.load();
    const int wanted = frame_id == -1 ? -1 : (frame_id & 0xffff);
    for (int i = 0; i < n; ++i)
        if (c->hooks[i].frame_id == wanted && c->hooks[i].decoder == decoder)
            return 0;
    const bool catch_all_used = c->catch_all.load() != nullptr;
    if (wanted == -1) {
        if (c->catch_all.load() == decoder)
            return 0;
        if (!catch_all_used && n >= MXX_HOOK_SLOTS)
            return -1;
        c->catch_all.store(decoder, std::memory_order_release);
        return 0;
    }
    if (n + (catch_all_used ? 1 : 0) >= MXX_HOOK_SLOTS)
        return -1;
    c->hooks[n].frame_id = wanted;
    c->hooks[n].decoder = decoder;
    c->hook_count.store(n + 1, std::memory_order_release);
    return 0;
}

void MXX_set_cmd_num_try(int id, int count)
{
    std::lock_guard<std::mutex> lock(g_lock);
    if (MXX_connection *c = find_locked(id))
        c->try_count.store(count);
}

int MXX_get_cmd_num_try(int id)
{
    std::lock_guard<std::mutex> lock(g_lock);
    MXX_connection *c = find_locked(id);
    return c ? c->try_count.load() : 1;
}

namespace {

// Notes how many requests of a finished command are still unanswered, so the
// parser drops their replies when they turn up late.
void note_late_replies(int id, int reply_id, int unanswered)
{
    std::lock_guard<std::mutex> lock(g_lock);
    if (MXX_connection *c = find_locked(id)) {
        if (c->late_reply_id.load() != reply_id) {
            c->late_replies.store(0);
            c->late_reply_id.store(reply_id);
        }
        c->late_replies.fetch_add(unanswered);
    }
}

int exchange(int id, unsigned cmd_id, const unsigned char *out, int out_size, int tries, void *reply,
             int reply_capacity, int *out_length, int *out_word, int *out_status, int timeout_ms, int flags);

void store_word_status(const unsigned char *frame, int *out_word, int *out_status)
{
    if (out_word)
        *out_word = frame[8] | (frame[9] << 8);
    if (out_status)
        *out_status = frame[10];
}

} // namespace

int MXX_send_cmd(int id, unsigned cmd_id, unsigned word, const void *request, int request_length, void *reply,
                 int reply_capacity, int *out_length, int *out_word, int *out_status, int timeout_ms, int wait)
{
    return MXX_send_cmd_ex(id, cmd_id, word, request, request_length, reply, reply_capacity, out_length, out_word,
                           out_status, timeout_ms, wait, 0);
}

int MXX_send_cmd_ex(int id, unsigned cmd_id, unsigned word, const void *request, int request_length, void *reply,
                    int reply_capacity, int *out_length, int *out_word, int *out_status, int timeout_ms, int wait,
                    int flags)
{
    if (request_length < 0 || request_length > MXX_MAX_REQUEST || (request_length > 0 && !request))
        return MXX_E_REQUEST;
    const int tries = MXX_get_cmd_num_try(id);
    const unsigned frame_word = word ? word : unsigned(timeout_ms) & 0xffff;

    // Buffers of this call; no allocation per command.
    unsigned char out[MXX_MAX_FRAME];
    const int out_size = MXX_frame_build(out, sizeof out, cmd_id, frame_word, 0, request, request_length);
    if (out_size < 0)
        return MXX_E_REQUEST;
    if (!wait)
        return comm_write(id, out, out_size, nullptr, timeout_ms);
    return exchange(id, cmd_id, out, out_size, tries, reply, reply_capacity, out_length, out_word, out_status,
                    timeout_ms, flags);
}

namespace {

// Sends the frame and waits for its answer; kept apart so that the probes,
// which never wait, run on the reader thread without these buffers.
__attribute__((noinline)) int exchange(int id, unsigned cmd_id, const unsigned char *out, int out_size, int tries,
                                       void *reply, int reply_capacity, int *out_length, int *out_word,
                                       int *out_status, int timeout_ms, int flags)
{
    enum { REPLY_BUF = 65535, SMALL_BUF = 1024 };
    unsigned char rsp[REPLY_BUF];
    unsigned char err[SMALL_BUF];
    unsigned char busy[SMALL_BUF];
    const int reply_id = int((cmd_id + MXX_REPLY_OFFSET) & 0xffff);
    comm_hook_response(id, reply_id, rsp, REPLY_BUF, MXX_ID_ERROR, err, SMALL_BUF, MXX_ID_BUSY, busy, SMALL_BUF);

    int result = MXX_NO_REPLY;
    int writes = 0, answers = 0, heard = 0;
    for (int t = 0; t < tries; ++t) {
        // Whatever arrived before this request is not its answer.
        comm_wait_response(id, nullptr, nullptr, nullptr, 0);
        int rc = comm_write(id, out, out_size, nullptr, timeout_ms);
        if (rc != 0) {
            result = rc;
            break;
        }
        ++writes;
        // One try waits its whole time-out: a frame that has the reply's id
        // but not the size of a fixed record (a modem event sharing the id)
        // is not the answer, and the real answer may still follow it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        bool done = false, unusable_seen = false;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            int n_rsp = 0, n_err = 0, n_busy = 0;
            if (comm_wait_response(id, &n_rsp, &n_err, &n_busy, int(std::max<long long>(0, left.count()))) != 0)
                break; // next try
            if (n_rsp >= MXX_HEADER_SIZE) {
                const int size = n_rsp - MXX_HEADER_SIZE - 1;
                const bool unusable = (flags & MXX_REPLY_EXACT) && rsp[10] == 0 && size != reply_capacity;
                unusable_seen = unusable_seen || unusable;
                if (!unusable) {
                    ++answers;
                    done = true;
                    store_word_status(rsp, out_word, out_status);
                    if (rsp[10] != 0) {
                        result = MXX_REFUSED;
                    } else {
                        if (size > 0 && size <= reply_capacity && reply) {
                            std::memcpy(reply, rsp + MXX_HEADER_SIZE, size_t(size));
                            if (out_length)
                                *out_length = size;
                        }
                        result = MXX_OK;
                    }
                    break;
                }
            }
            if (n_err >= MXX_HEADER_SIZE) {
                ++answers;
                done = true;
                store_word_status(err, out_word, out_status);
                result = MXX_REFUSED;
                break;
            }
            if (n_busy >= MXX_HEADER_SIZE) {
                ++answers;
                store_word_status(busy, out_word, out_status);
                if (busy[10] != 0) {
                    done = true;
                    result = MXX_REFUSED;
                }
                break; // busy with status 0: next try
            }
            // Only an unusable frame arrived: keep waiting within this try.
        }
        if (done)
            break;
        // A try answered by a frame of the wrong size was heard: no late
        // answer of it is to be dropped, or the next command's real reply
        // would be taken for it (and then the next, and so on).
        if (unusable_seen)
            ++heard;
    }
    comm_unhook_response(id);
    if (!(flags & MXX_REPLY_UNIT) && writes > answers + heard)
        note_late_replies(id, reply_id, writes - answers - heard);
    return result;
}

} // namespace
