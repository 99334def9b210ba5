#include "mxx/mxx_comm.h"

#include "comm/comm.h"
#include "mxx/mxx_entry.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace {

struct Hook {
    int frame_id;
    MXX_decoder decoder;
};

struct Unclaimed {
    int frame_id;
    std::vector<unsigned char> raw;
};

} // namespace

namespace {

// How a frame must look to be the answer to a waiting command.
struct ReplyRule {
    int id = -1;       // reply frame id; -1: none
    int capacity = 0;  // the caller's room for its data
    int flags = 0;     // MXX_REPLY_EXACT, MXX_REPLY_TEXT, MXX_REPLY_UNIT
};

bool is_text(const unsigned char *p, int n)
{
    int k = 0;
    while (k < n && p[k] >= 0x20 && p[k] <= 0x7e)
        ++k;
    while (k < n && p[k] == 0)
        ++k;
    return k == n;
}

// A refusal is always an answer; a reply with status 0 must fit the rule.
bool reply_fits(const MXX_frame *frame, const ReplyRule &rule)
{
    if (MXX_frame_status(frame) != 0)
        return true;
    const int size = MXX_frame_data_size(frame);
    if (rule.flags & MXX_REPLY_EXACT)
        return size == rule.capacity;
    if (rule.flags & MXX_REPLY_TEXT)
        return size <= rule.capacity && is_text(MXX_frame_data(frame), size);
    return true;
}

} // namespace

struct MXX_connection {
    std::atomic<int> identified{0};
    void *user = nullptr;
    MXX_frame frame;
    MXX_parser parser{};
    int probe_attempt = 0;
    std::atomic<int> try_count{1};
    int device_type = MXX_TYPE_NONE;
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
    // Frames no decoder took, kept for one hooked later: a device may send
    // its records from the moment the link opens, before the connection's
    // handling has hooked their decoders. Reader thread only.
    std::deque<Unclaimed> unclaimed;
    int hooks_offered = 0; // hook_count when the unclaimed frames were last offered

    // The rest is shared by the reader thread and the thread of a waiting
    // command, under g_lock.
    // The reply the command in flight waits for. Until its request is
    // written (armed) a frame with that id is a late answer to an earlier
    // request, not the answer to this one.
    ReplyRule await;
    bool armed = false;
    bool first_try = false;
    // Answers still owed by requests of earlier commands with this reply id
    // that went unanswered; the unit answers in order, so they come before
    // the answer to a newer request, if they come at all. Forgotten after
    // owed_until, or once an answer shows that they were lost.
    ReplyRule owed_rule;
    int owed = 0;
    std::chrono::steady_clock::time_point owed_until{};
    // On the first try of a command, an answer that may be one of those
    // owed: kept aside, and taken when no later answer follows in the try.
    std::vector<unsigned char> held;
};

namespace {

// Open connections by id. A record joins when its connection opens and leaves
// (under the lock) before the reader thread frees it, so callers on other
// threads never reach a freed record.
std::mutex g_lock;
MXX_connection *g_conns[COMM_MAX_CONN];
int g_ids[COMM_MAX_CONN];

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

using Clock = std::chrono::steady_clock;

// Caller holds g_lock. Counts one owed answer as come; false when none was
// owed (any more).
bool pay_owed(MXX_connection *c, Clock::time_point now)
{
    if (c->owed > 0 && now >= c->owed_until)
        c->owed = 0;
    if (c->owed <= 0)
        return false;
    --c->owed;
    return true;
}

enum FrameRole {
    EVENT,   // for the event decoders, then offered to the response slots
    ONLY_EVENT, // has the awaited answer's id but cannot be it: decoders only
    ANSWER,  // the answer of the waiting command
    SPENT    // an answer that came too early or too late: dropped
};

// Sorts a frame on the reader thread. A frame with the id of an awaited or
// owed answer that fits the answer's rule is an answer, never an event (the
// radio modem's event ids are also the ids of service replies); a frame with
// that id that does not fit is an event only. An answer is spent when it
// came before the request was written, or is owed to an earlier request.
// An answer, and an error or busy frame, goes into its slot under the same
// lock: sorted and stored in one step, it cannot land in the slot of a later
// command that started meanwhile (the decoders run after). An error or busy
// frame is stored only once the request is written; before that it refuses
// an earlier request. It still goes to the decoders.
FrameRole sort_frame(int id, MXX_connection *c, const MXX_frame *frame, int frame_id, int size)
{
    std::lock_guard<std::mutex> lock(g_lock);
    const Clock::time_point now = Clock::now();
    if ((frame_id == MXX_ID_ERROR || frame_id == MXX_ID_BUSY) && frame_id != c->await.id) {
        if (c->armed)
            comm_fill_rsp_buff(id, frame_id, frame->raw, size);
        return EVENT;
    }
    if (frame_id != c->await.id) {
        if (frame_id == c->owed_rule.id && reply_fits(frame, c->owed_rule) && pay_owed(c, now))
            return SPENT;
        return EVENT;
    }
    if (!reply_fits(frame, c->await))
        return ONLY_EVENT;
    if (!c->armed) {
        pay_owed(c, now);
        return SPENT;
    }
    if (c->owed_rule.id == frame_id && pay_owed(c, now)) {
        // Late, or the answer while the owed one was lost: on the first try
        // a following answer decides, and without one this one is taken; on
        // a resent try the unit is behind and this answers an older request.
        if (c->first_try)
            c->held.assign(frame->raw, frame->raw + size);
        return SPENT;
    }
    c->held.clear(); // a later answer: the one kept aside was late
    comm_fill_rsp_buff(id, frame_id, frame->raw, size);
    return ANSWER;
}

struct Dispatch {
    int id;
    MXX_connection *conn;
};

MXX_decoder hooked_decoder(const MXX_connection *c, int frame_id, int hook_count)
{
    for (int i = 0; i < hook_count; ++i)
        if (c->hooks[i].frame_id == frame_id && c->hooks[i].decoder)
            return c->hooks[i].decoder;
    return nullptr;
}

// Reader thread. Hands the unclaimed frames to the decoders hooked since
// they came, in their order; returns the hook count it looked at, which the
// caller's next frame must use too, or a frame would pass older ones of its
// id still waiting here.
int offer_unclaimed(int id, MXX_connection *c)
{
    const int n = c->hook_count.load(std::memory_order_acquire);
    if (n == c->hooks_offered)
        return n;
    c->hooks_offered = n;
    std::unique_ptr<MXX_frame> replay;
    for (auto it = c->unclaimed.begin(); it != c->unclaimed.end();) {
        const MXX_decoder decoder = hooked_decoder(c, it->frame_id, n);
        if (!decoder) {
            ++it;
            continue;
        }
        if (!replay)
            replay.reset(new (std::nothrow) MXX_frame);
        if (!replay)
            break;
        std::memcpy(replay->raw, it->raw.data(), it->raw.size());
        it = c->unclaimed.erase(it);
        decoder(id, c, replay.get(), c->user);
    }
    return n;
}

void keep_unclaimed(MXX_connection *c, const MXX_frame *frame, int frame_id, int size)
{
    c->unclaimed.push_back({frame_id, std::vector<unsigned char>(frame->raw, frame->raw + size)});
    if (c->unclaimed.size() > size_t(MXX_UNCLAIMED_FRAMES))
        c->unclaimed.pop_front();
}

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
    const FrameRole role = sort_frame(d->id, c, frame, frame_id, size);
    if (role == ANSWER || role == SPENT)
        return;
    const int n = offer_unclaimed(d->id, c);
    if (MXX_decoder decoder = hooked_decoder(c, frame_id, n))
        decoder(d->id, c, frame, c->user);
    else if (MXX_decoder all = c->catch_all.load(std::memory_order_acquire))
        all(d->id, c, frame, c->user);
    else
        keep_unclaimed(c, frame, frame_id, size);
    // Nothing goes to the response slots after the decoders: a command may
    // have started while they ran.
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
    {
        // Listed from the start, so that a try count or a hook set before
        // the transport opened is kept. The reader thread, which may end the
        // connection at once, unlists the record under the same lock.
        std::lock_guard<std::mutex> lock(g_lock);
        if (comm_connect(&new_id, conn_string, MXX_event_proc, MXX_READ_SIZE, MXX_WAIT_PERIOD_MS, conn) != 0) {
            delete conn;
            return -1;
        }
        g_conns[new_id % COMM_MAX_CONN] = conn;
        g_ids[new_id % COMM_MAX_CONN] = new_id;
    }
    if (id)
        *id = new_id;
    return 0;
}

int MXX_disconnect(int id) { return comm_disconnect(id); }

int MXX_get_conn_state_id(int id) { return comm_get_state(id); }

int MXX_wait_connected(int id, int timeout_ms)
{
    const int rc = comm_wait_connected(id, timeout_ms);
    if (rc != 0)
        return rc;
    // Waiters are also woken when identification gives up; that connection
    // is ending.
    std::lock_guard<std::mutex> lock(g_lock);
    MXX_connection *c = find_locked(id);
    return c && c->identified ? 0 : -3;
}

int MXX_event_proc(int id, int event, const unsigned char *data, int length, void *user)
{
    MXX_connection *c = static_cast<MXX_connection *>(user);
    switch (event & 0xff) {
    case COMM_EVENT_OPENED:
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
        // Decoders hooked while the device is quiet get what waits for them.
        offer_unclaimed(id, c);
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

// What the reader thread needs to know of the command in flight.
void set_await(int id, const ReplyRule &rule)
{
    std::lock_guard<std::mutex> lock(g_lock);
    if (MXX_connection *c = find_locked(id)) {
        c->await = rule;
        c->armed = false;
        c->held.clear();
    }
}

// Marks the try's request as about to be written: from now on an answer
// with the awaited id may be its answer.
void arm(int id, bool first_try)
{
    std::lock_guard<std::mutex> lock(g_lock);
    if (MXX_connection *c = find_locked(id)) {
        c->armed = true;
        c->first_try = first_try;
    }
}

void disarm(int id)
{
    std::lock_guard<std::mutex> lock(g_lock);
    if (MXX_connection *c = find_locked(id))
        c->armed = false;
}

// At the end of a first try: the answer kept aside, if one is, moved into
// out (empty when none). No later answer came, so the one owed was lost and
// this one is the answer to the request: nothing is owed any more.
void take_held(int id, std::vector<unsigned char> &out)
{
    out.clear();
    std::lock_guard<std::mutex> lock(g_lock);
    MXX_connection *c = find_locked(id);
    if (!c || c->held.empty())
        return;
    out.swap(c->held);
    c->owed = 0;
}

// Caller holds g_lock. Requests of this rule that may still be answered,
// within two time-outs.
void add_owed(MXX_connection *c, const ReplyRule &rule, int count, int timeout_ms)
{
    const Clock::time_point now = Clock::now();
    if (c->owed_rule.id != rule.id || now >= c->owed_until)
        c->owed = 0;
    c->owed_rule = rule;
    c->owed += count;
    c->owed_until = now + std::chrono::milliseconds(2LL * std::max(timeout_ms, 0));
}

// A request written without waiting for its answer: the answer, should the
// device send one, is owed, so that it is never taken for the answer of a
// later command with the same id.
void note_unwaited(int id, const ReplyRule &rule, int timeout_ms)
{
    std::lock_guard<std::mutex> lock(g_lock);
    if (MXX_connection *c = find_locked(id))
        add_owed(c, rule, 1, timeout_ms);
}

// The command is over: requests it wrote that got no answer may still be
// answered late, within two time-outs.
void end_await(int id, int unanswered, int timeout_ms)
{
    std::lock_guard<std::mutex> lock(g_lock);
    MXX_connection *c = find_locked(id);
    if (!c)
        return;
    if (unanswered > 0 && !(c->await.flags & MXX_REPLY_UNIT))
        add_owed(c, c->await, unanswered, timeout_ms);
    c->await = ReplyRule{};
    c->armed = false;
    c->held.clear();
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
    if (!wait) {
        const int rc = comm_write(id, out, out_size, nullptr, timeout_ms);
        if (rc == 0 && reply_capacity > 0) {
            ReplyRule rule;
            rule.id = int((cmd_id + MXX_REPLY_OFFSET) & 0xffff);
            rule.capacity = reply_capacity;
            rule.flags = flags;
            note_unwaited(id, rule, timeout_ms);
        }
        return rc;
    }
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
    ReplyRule rule;
    rule.id = int((cmd_id + MXX_REPLY_OFFSET) & 0xffff);
    rule.capacity = reply_capacity;
    rule.flags = flags;
    comm_hook_response(id, rule.id, rsp, REPLY_BUF, MXX_ID_ERROR, err, SMALL_BUF, MXX_ID_BUSY, busy, SMALL_BUF);
    set_await(id, rule);

    // Only frames that fit the rule reach the reply slot (the reader thread
    // sorts out events sharing the id, and late answers).
    auto take_reply = [&](const unsigned char *frame, int n) {
        store_word_status(frame, out_word, out_status);
        if (frame[10] != 0)
            return MXX_REFUSED;
        const int size = n - MXX_HEADER_SIZE - 1;
        if (size > 0 && size <= reply_capacity && reply) {
            std::memcpy(reply, frame + MXX_HEADER_SIZE, size_t(size));
            if (out_length)
                *out_length = size;
        }
        return MXX_OK;
    };

    int result = MXX_NO_REPLY;
    int writes = 0, answers = 0;
    for (int t = 0; t < tries; ++t) {
        // Whatever arrived before this request is not its answer.
        comm_wait_response(id, nullptr, nullptr, nullptr, 0);
        arm(id, t == 0);
        int rc = comm_write(id, out, out_size, nullptr, timeout_ms);
        if (rc != 0) {
            result = rc;
            break;
        }
        ++writes;
        int n_rsp = 0, n_err = 0, n_busy = 0;
        if (comm_wait_response(id, &n_rsp, &n_err, &n_busy, timeout_ms) != 0) {
            disarm(id);
            // Not into rsp: an answer sorted after the wait timed out but
            // before disarm is in it, and the next try drops it.
            std::vector<unsigned char> held;
            take_held(id, held);
            if (held.size() > size_t(MXX_HEADER_SIZE)) {
                ++answers;
                result = take_reply(held.data(), int(held.size()));
                break;
            }
            continue; // next try
        }
        if (n_rsp >= MXX_HEADER_SIZE) {
            ++answers;
            result = take_reply(rsp, n_rsp);
            break;
        }
        if (n_err >= MXX_HEADER_SIZE) {
            ++answers;
            store_word_status(err, out_word, out_status);
            result = MXX_REFUSED;
            break;
        }
        if (n_busy >= MXX_HEADER_SIZE) {
            ++answers;
            store_word_status(busy, out_word, out_status);
            if (busy[10] != 0) {
                result = MXX_REFUSED;
                break;
            }
        }
        disarm(id); // busy with status 0: next try
    }
    end_await(id, writes - answers, timeout_ms);
    comm_unhook_response(id);
    return result;
}

} // namespace
