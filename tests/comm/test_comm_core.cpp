// The connection table, reader threads, writes and response slots, driven
// through an in-memory transport registered in place of TCP.
#include "comm/backend.h"
#include "comm/comm.h"
#include "comm_test_util.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

using comm_test::Recorder;
using velox_test::waitFor;

namespace {

// One in-memory connection: the test feeds bytes in, reads what was
// written, and decides how opening and writing behave.
struct FakeLink {
    // Guards incoming, written, stop, peer_end and hold_open; cv wakes fake_connect and
    // fake_waitfor when any of them changes.
    std::mutex m;
    std::condition_variable cv;
    // Set by fake_set_params and used as the key in links.
    int id = 0;
    std::string incoming;  // bytes for the reader
    std::string written;   // bytes accepted from comm_write
    bool stop = false;     // disconnect requested
    bool peer_end = false; // the far side went away
    bool open_ok = true;
    bool hold_open = false; // connect blocks until released
    // Caps the bytes one fake_write accepts; 1 << 30 lets any test write through whole.
    int accept_per_write = 1 << 30; // 0: accepts nothing
    int mask = 0;
    // Result of the last fake_waitfor, which fake_waitget hands back filtered by the caller's
    // mask.
    int bits = 0;
    // Atomic because tests reset and read it without taking m.
    std::atomic<int> write_calls{0};

    void feed(const std::string &bytes)
    {
        std::lock_guard<std::mutex> g(m);
        incoming += bytes;
        // Wakes a reader that is blocked in fake_waitfor.
        cv.notify_all();
    }
    void end()
    {
        std::lock_guard<std::mutex> g(m);
        // fake_read fails only once incoming is drained, so bytes fed before end() are still
        // delivered.
        peer_end = true;
        cv.notify_all();
    }
    void release_open()
    {
        std::lock_guard<std::mutex> g(m);
        hold_open = false;
        cv.notify_all();
    }
    std::string output()
    {
        std::lock_guard<std::mutex> g(m);
        return written;
    }
};

// Behaviour of the next links and the links by connection id.
std::mutex registry_lock;
// Maps each connection id to the FakeLink the library created, so tests can reach it through
// link_of. fake_set_params adds the entry and fake_free removes it.
std::map<int, FakeLink *> links;
// Template for new links: fake_init copies three of its fields, and the fixture resets them in
// SetUp.
FakeLink defaults;

FakeLink *link_of(int id)
{
    // Returns null before fake_set_params has run for this id and after fake_free has removed it.
    std::lock_guard<std::mutex> g(registry_lock);
    auto it = links.find(id);
    return it == links.end() ? nullptr : it->second;
}

int fake_init(void **handle)
{
    auto *l = new FakeLink;
    // The lock is held because tests change defaults while connections may be created on other
    // threads.
    std::lock_guard<std::mutex> g(registry_lock);
    l->open_ok = defaults.open_ok;
    l->hold_open = defaults.hold_open;
    l->accept_per_write = defaults.accept_per_write;
    *handle = l;
    return 0;
}

int fake_free(void **handle)
{
    auto *l = static_cast<FakeLink *>(*handle);
    {
        // The entry is erased before the link is deleted, so the map never points at freed memory.
        std::lock_guard<std::mutex> g(registry_lock);
        links.erase(l->id);
    }
    delete l;
    *handle = nullptr;
    return 0;
}

// The parameters are ignored; only the id matters, to make the link reachable from tests.
int fake_set_params(void *handle, int id, const comm_conn_params *)
{
    auto *l = static_cast<FakeLink *>(handle);
    l->id = id;
    std::lock_guard<std::mutex> g(registry_lock);
    links[id] = l;
    return 0;
}

int fake_connect(void *handle)
{
    auto *l = static_cast<FakeLink *>(handle);
    std::unique_lock<std::mutex> g(l->m);
    // Blocks while hold_open is set, unless fake_disconnect sets stop. A false open_ok or a stop
    // turns the open into -1, which is how StopWhileStillOpening gets only OPEN_FAILED.
    l->cv.wait(g, [&] { return !l->hold_open || l->stop; });
    return l->open_ok && !l->stop ? 0 : -1;
}

int fake_disconnect(void *handle)
{
    auto *l = static_cast<FakeLink *>(handle);
    std::lock_guard<std::mutex> g(l->m);
    // Setting stop wakes both a pending fake_connect and a blocked fake_waitfor.
    l->stop = true;
    l->cv.notify_all();
    return 0;
}

int fake_read(void *handle, unsigned char *buffer, int *length)
{
    auto *l = static_cast<FakeLink *>(handle);
    std::lock_guard<std::mutex> g(l->m);
    // Returns 0 with *length 0 when nothing is queued but the peer is still there; it returns -1
    // only after the peer has ended and the queue is empty.
    if (l->incoming.empty() && l->peer_end)
        return -1;
    // The copy is cut to the caller's buffer: with 10 bytes queued and *length 4, it returns 4
    // bytes and 6 stay queued.
    size_t n = std::min(l->incoming.size(), static_cast<size_t>(*length));
    memcpy(buffer, l->incoming.data(), n);
    l->incoming.erase(0, n);
    *length = static_cast<int>(n);
    return 0;
}

int fake_write(void *handle, const unsigned char *data, int length, int *written, int)
{
    auto *l = static_cast<FakeLink *>(handle);
    std::lock_guard<std::mutex> g(l->m);
    l->write_calls++;
    // Once the peer has ended, every write fails.
    if (l->peer_end)
        return -1;
    // With accept_per_write 2, a 5-byte write takes 2 here, so the library must call again for the
    // rest. With 0, the call returns 0 with *written 0, which is a stall rather than an error.
    int n = std::min(length, l->accept_per_write);
    l->written.append(reinterpret_cast<const char *>(data), static_cast<size_t>(n));
    *written = n;
    return 0;
}

int fake_waitget(void *handle, int mask, int *aux)
{
    if (aux)
        *aux = 0;
    return mask & static_cast<FakeLink *>(handle)->bits;
}

int fake_waitset(void *handle, int mask)
{
    static_cast<FakeLink *>(handle)->mask = mask;
    return 0;
}

// Waits for bytes, the far end or a stop; timeout 0 waits without limit.
int fake_waitfor(void **handles, int count, int timeout_ms)
{
    // Only a single handle is supported; any other count fails.
    if (count != 1)
        return -1;
    auto *l = static_cast<FakeLink *>(handles[0]);
    std::unique_lock<std::mutex> g(l->m);
    auto ready = [&] { return l->stop || l->peer_end || !l->incoming.empty(); };
    // A time-out of 0 takes the unbounded wait, and the comma expression makes woke true.
    bool woke = timeout_ms > 0 ? l->cv.wait_for(g, std::chrono::milliseconds(timeout_ms), ready)
                               : (l->cv.wait(g, ready), true);
    // stop is reported as END even if bytes are still queued. peer_end is reported as DATA, so the
    // following fake_read returns -1 once the queue is drained; a timed-out wait gives NOTHING.
    if (l->stop)
        l->bits = COMM_WAIT_END;
    else if (woke)
        l->bits = COMM_WAIT_DATA;
    else
        l->bits = COMM_WAIT_NOTHING;
    return 0;
}

// The initializer is positional, so the function order must match the fields of comm_backend.
const comm_backend fake_backend = {
    "FAKE",
    {fake_init, fake_free, fake_connect, fake_disconnect, fake_read, fake_write, fake_waitget, fake_waitset,
     fake_waitfor},
    fake_set_params,
    nullptr,
    nullptr,
};

class CommCore : public comm_test::CommFixture {
protected:
    // Resets defaults so one test's settings cannot leak into the next. The NET backend is swapped
    // before the base SetUp; TearDown undoes these steps in reverse order.
    void SetUp() override
    {
        {
            std::lock_guard<std::mutex> g(registry_lock);
            defaults.open_ok = true;
            defaults.hold_open = false;
            defaults.accept_per_write = 1 << 30;
        }
        previous = comm_backend_replace(COMM_TRANSPORT_NET, &fake_backend);
        CommFixture::SetUp();
    }
    void TearDown() override
    {
        CommFixture::TearDown();
        comm_backend_replace(COMM_TRANSPORT_NET, previous);
    }
    // Opens a fake connection and waits until it is open.
    int open(Recorder *r, int wait_ms = 0, int read_size = 4096)
    {
        // The wait also ends on a failed open, so the id is returned even when the connection
        // never opened.
        int id = 0;
        // Any NETW string now reaches the fake, which ignores the host, port and time-out.
        EXPECT_EQ(comm_connect(&id, "NETW/127.0.0.1/1/100", Recorder::callback, read_size, wait_ms, r), 0);
        EXPECT_TRUE(waitFor([&] { return r->count(COMM_EVENT_OPENED) == 1 || r->ended(); }));
        return id;
    }
    const comm_backend *previous = nullptr;
};

// A failed open still allocates an id greater than 0. The only event is OPEN_FAILED, with no
// ENDED, and disconnecting the id afterwards returns 0 and frees its slot.
TEST_F(CommCore, FailedOpenDeliversOnlyEventTwo)
{
    defaults.open_ok = false;
    Recorder r;
    int id = 0;
    ASSERT_EQ(comm_connect(&id, "NETW/127.0.0.1/1/100", Recorder::callback, 64, 0, &r), 0);
    EXPECT_GT(id, 0);
    ASSERT_TRUE(waitFor([&] { return r.ended(); }));
    EXPECT_EQ(comm_disconnect(id), 0);
    EXPECT_EQ(r.snapshot(), std::vector<int>({COMM_EVENT_OPEN_FAILED}));
    EXPECT_EQ(comm_get_state(id), COMM_STATE_FREE);
}

TEST_F(CommCore, EventOrderOpenDataIdleEnd)
{
    Recorder r;
    // With wait_ms 30, fake_waitfor times out every 30 ms, which yields IDLE events between OPENED
    // and the data.
    int id = open(&r, 30);
    EXPECT_EQ(comm_get_state(id), COMM_STATE_CONNECTED);
    ASSERT_TRUE(waitFor([&] { return r.count(COMM_EVENT_IDLE) >= 1; }));
    link_of(id)->feed("abc");
    ASSERT_TRUE(waitFor([&] { return r.bytes() == "abc"; }));
    link_of(id)->end();
    ASSERT_TRUE(waitFor([&] { return r.ended(); }));
    comm_disconnect(id); // waits for the reader to finish
    std::vector<int> ev = r.snapshot();
    ASSERT_GE(ev.size(), 3u);
    EXPECT_EQ(ev.front(), COMM_EVENT_OPENED);
    EXPECT_EQ(ev.back(), COMM_EVENT_ENDED);
    for (size_t i = 1; i + 1 < ev.size(); ++i)
        EXPECT_TRUE(ev[i] == COMM_EVENT_DATA || ev[i] == COMM_EVENT_IDLE) << ev[i];
    EXPECT_EQ(comm_get_state(id), COMM_STATE_FREE);
    EXPECT_EQ(comm_write(id, "x", 1, nullptr, 100), -1); // stale id
}

TEST_F(CommCore, DataIsCutToTheReadSize)
{
    Recorder r;
    std::vector<int> lengths;
    // The test masks the event with 0xff before comparing its code.
    r.hook = [&](int, int event, const unsigned char *, int length) {
        if ((event & 0xff) == COMM_EVENT_DATA)
            lengths.push_back(length);
        return 0;
    };
    // With read_size 4, the 10 bytes must arrive as several DATA events, for example 4, 4 and 2.
    int id = open(&r, 0, 4);
    link_of(id)->feed("0123456789");
    ASSERT_TRUE(waitFor([&] { return r.bytes() == "0123456789"; }));
    comm_disconnect(id);
    for (int n : lengths)
        EXPECT_LE(n, 4);
}

TEST_F(CommCore, NonZeroCallbackResultEndsTheConnection)
{
    // A callback that returns 1 on OPENED, or on the first DATA, must end the connection with
    // ENDED as its last event.
    for (int stop_at : {COMM_EVENT_OPENED, COMM_EVENT_DATA}) {
        SCOPED_TRACE(stop_at);
        Recorder r;
        r.hook = [&](int, int event, const unsigned char *, int) { return (event & 0xff) == stop_at ? 1 : 0; };
        int id = 0;
        ASSERT_EQ(comm_connect(&id, "NETW/127.0.0.1/1/100", Recorder::callback, 64, 0, &r), 0);
        if (stop_at == COMM_EVENT_DATA) {
            // The link is registered by the library's own thread, so the test waits for it before
            // feeding.
            ASSERT_TRUE(waitFor([&] { return link_of(id) != nullptr && r.count(COMM_EVENT_OPENED) == 1; }));
            link_of(id)->feed("z");
        }
        ASSERT_TRUE(waitFor([&] { return r.ended(); }));
        comm_disconnect(id);
        EXPECT_EQ(r.snapshot().back(), COMM_EVENT_ENDED);
    }
}

TEST_F(CommCore, StopWhileTheReaderIsBlocked)
{
    Recorder r;
    // wait_ms 0 makes fake_waitfor wait without limit, so only the stop set by comm_disconnect can
    // wake the reader.
    int id = open(&r, 0); // the fake waits without limit
    ASSERT_EQ(comm_disconnect(id), 0);
    // comm_disconnect returns after the last event.
    EXPECT_EQ(r.snapshot(), std::vector<int>({COMM_EVENT_OPENED, COMM_EVENT_ENDED}));
    EXPECT_EQ(comm_get_state(id), COMM_STATE_FREE);
    EXPECT_EQ(comm_disconnect(id), 0); // stale id: nothing to do
}

TEST_F(CommCore, StopWhileStillOpening)
{
    // fake_connect blocks, which keeps the connection in CONNECTING. A write in that state returns
    // 0 with nothing written, and comm_disconnect makes the open fail.
    defaults.hold_open = true;
    Recorder r;
    int id = 0;
    ASSERT_EQ(comm_connect(&id, "NETW/127.0.0.1/1/100", Recorder::callback, 64, 0, &r), 0);
    EXPECT_EQ(comm_get_state(id), COMM_STATE_CONNECTING);
    int written = -1;
    EXPECT_EQ(comm_write(id, "abc", 3, &written, 100), 0);
    EXPECT_EQ(written, 0);
    EXPECT_EQ(comm_disconnect(id), 0);
    EXPECT_EQ(r.snapshot(), std::vector<int>({COMM_EVENT_OPEN_FAILED}));
}

TEST_F(CommCore, AllSlotsInUseThenAFreedSlotIsTakenByTheNextId)
{
    // The first COMM_MAX_CONN connections get ids 1 to COMM_MAX_CONN and fill every slot. One more
    // is refused with -1, and its id is set to 0.
    std::vector<Recorder> rec(COMM_MAX_CONN);
    std::vector<int> ids;
    for (int i = 0; i < COMM_MAX_CONN; ++i) {
        int id = 0;
        ASSERT_EQ(comm_connect(&id, "NETW/127.0.0.1/1/100", Recorder::callback, 16, 0, &rec[i]), 0) << i;
        ids.push_back(id);
    }
    EXPECT_EQ(ids.front(), 1);
    EXPECT_EQ(ids.back(), COMM_MAX_CONN);
    Recorder extra;
    int id = 0;
    EXPECT_EQ(comm_connect(&id, "NETW/127.0.0.1/1/100", Recorder::callback, 16, 0, &extra), -1);
    EXPECT_EQ(id, 0);

    ASSERT_EQ(comm_disconnect(5), 0);
    ASSERT_EQ(comm_connect(&id, "NETW/127.0.0.1/1/100", Recorder::callback, 16, 0, &extra), 0);
    // A slot is the id modulo COMM_MAX_CONN, and ids keep counting upward, so the ids between
    // COMM_MAX_CONN + 1 and COMM_MAX_CONN + 4 fall on the busy slots 1 to 4.
    EXPECT_EQ(id, COMM_MAX_CONN + 5); // first id from 257 up that falls on slot 5
    ASSERT_TRUE(waitFor([&] { return extra.count(COMM_EVENT_OPENED) == 1; }));
    // The old id 5 reports FREE although its slot is in use again: state is looked up by the full
    // id, not by the slot.
    EXPECT_EQ(comm_get_state(5), COMM_STATE_FREE);

    // The cursor starts at -1 to prove that comm_data_cntr_init sets it to 0. comm_get_data then
    // yields each live connection's id and user pointer until it returns 0.
    int cursor = -1, n = 0, seen = 0;
    comm_data_cntr_init(&cursor);
    EXPECT_EQ(cursor, 0);
    int got_id;
    void *user;
    while (comm_get_data(&cursor, &got_id, &user)) {
        ++n;
        if (got_id == id) {
            EXPECT_EQ(user, &extra);
            ++seen;
        }
    }
    EXPECT_EQ(n, COMM_MAX_CONN);
    EXPECT_EQ(seen, 1);
    // Ends every connection, including the one on the reused slot.
    comm_disconnect_all();
    for (int i : ids)
        EXPECT_EQ(comm_get_state(i), COMM_STATE_FREE);
    EXPECT_EQ(extra.snapshot().back(), COMM_EVENT_ENDED);
}

TEST_F(CommCore, IdsKeepGrowingOverTheSlots)
{
    int previous = 0;
    // 600 open-and-close cycles go well past COMM_MAX_CONN, yet the ids only grow and the last one
    // is 600. The ENDED check needs no wait, since comm_disconnect returns after the last event.
    for (int i = 0; i < 600; ++i) {
        Recorder r;
        int id = 0;
        ASSERT_EQ(comm_connect(&id, "NETW/127.0.0.1/1/100", Recorder::callback, 16, 0, &r), 0);
        ASSERT_GT(id, previous);
        previous = id;
        ASSERT_EQ(comm_disconnect(id), 0);
        ASSERT_TRUE(r.ended());
    }
    EXPECT_EQ(previous, 600);
}

TEST_F(CommCore, WriteSerialisesAndHandlesAStalledTransport)
{
    Recorder r;
    int id = open(&r);
    int written = -1;
    EXPECT_EQ(comm_write(id, "hello", 5, &written, 100), 0);
    EXPECT_EQ(written, 5);
    // A zero-length write succeeds and reports 0 bytes.
    EXPECT_EQ(comm_write(id, "", 0, &written, 100), 0);
    EXPECT_EQ(written, 0);

    FakeLink *l = link_of(id);
    l->accept_per_write = 2; // progress in small steps
    // With 2 bytes accepted per call, the library keeps writing (2 + 2 + 1) until all 5 bytes are
    // in.
    EXPECT_EQ(comm_write(id, "12345", 5, &written, 100), 0);
    EXPECT_EQ(written, 5);
    EXPECT_EQ(l->output(), "hello12345");

    l->accept_per_write = 0; // accepts nothing: give up after the time-out
    // A link that accepts nothing makes the write give up with a negative result after the 50 ms
    // time-out and report 0 bytes.
    EXPECT_LT(comm_write(id, "abc", 3, &written, 50), 0);
    EXPECT_EQ(written, 0);
    l->write_calls = 0;
    EXPECT_LT(comm_write(id, "abc", 3, &written, 0), 0); // no time to wait: one try
    EXPECT_EQ(l->write_calls, 1);
    comm_disconnect(id);
}

TEST_F(CommCore, WriteStallEndsWhenTheConnectionEnds)
{
    Recorder r;
    int id = open(&r);
    link_of(id)->accept_per_write = 0;
    // comm_disconnect from another thread must end the stalled write long before its 60000 ms
    // time-out.
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        comm_disconnect(id);
    });
    int written = -1;
    EXPECT_LT(comm_write(id, "abc", 3, &written, 60000), 0); // far below the time-out
    stopper.join();
}

TEST_F(CommCore, ResponseSlots)
{
    Recorder r;
    int id = open(&r);
    unsigned char b0[4] = {}, b1[16] = {}, b2[16] = {};
    // Arms three slots on this connection, keyed by the frame ids 0x9007, 0x9001 and 0x9002, each
    // with its own buffer and size.
    comm_hook_response(id, 0x9007, b0, sizeof b0, 0x9001, b1, sizeof b1, 0x9002, b2, sizeof b2);

    int l0 = -1, l1 = -1, l2 = -1;
    // -2 means the time-out expired, and every length is reset to 0.
    EXPECT_EQ(comm_wait_response(id, &l0, &l1, &l2, 20), -2); // nothing came
    EXPECT_EQ(l0 + l1 + l2, 0);

    EXPECT_EQ(comm_fill_rsp_buff(id, 0x1234, "x", 1), -1); // no slot for that frame
    // Longer than the slot: cut, but the full length is reported.
    EXPECT_EQ(comm_fill_rsp_buff(id, 0x9007, "abcdefgh", 8), 0);
    EXPECT_EQ(comm_wait_response(id, &l0, &l1, &l2, 1000), 0);
    // The slot holds 4 bytes, so only "abcd" is copied, yet the reported length is 8.
    EXPECT_EQ(l0, 8);
    EXPECT_EQ(l1, 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(b0), 4), "abcd");
    // Armed again: the same hook waits for the next frame.
    EXPECT_EQ(comm_wait_response(id, &l0, nullptr, nullptr, 20), -2);

    // A slot keeps what it holds: a later frame with its id neither replaces
    // a frame the waiter has not been told of nor one it is reading; the
    // next wait arms the slot again.
    EXPECT_EQ(comm_fill_rsp_buff(id, 0x9001, "first", 5), 0);
    // "first" has not been collected yet, so "second" is refused and the slot is left as it is.
    EXPECT_EQ(comm_fill_rsp_buff(id, 0x9001, "second", 6), -1);
    EXPECT_EQ(comm_wait_response(id, &l0, &l1, &l2, 1000), 0);
    EXPECT_EQ(l1, 5);
    // After the wait has reported "first", the slot stays locked until the next wait, so "third"
    // is refused as well.
    EXPECT_EQ(comm_fill_rsp_buff(id, 0x9001, "third", 5), -1);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(b1), 5), "first");
    EXPECT_EQ(comm_wait_response(id, &l0, &l1, &l2, 20), -2);
    EXPECT_EQ(comm_fill_rsp_buff(id, 0x9001, "fourth", 6), 0);
    // A null length pointer may be passed for slots whose length the caller does not need.
    EXPECT_EQ(comm_wait_response(id, nullptr, &l1, nullptr, 1000), 0);
    EXPECT_EQ(l1, 6);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(b1), 6), "fourth");

    // A frame from the reader thread wakes the waiter.
    r.setHook([&](int cid, int event, const unsigned char *data, int length) {
        if ((event & 0xff) == COMM_EVENT_DATA)
            comm_fill_rsp_buff(cid, 0x9002, data, length);
        return 0;
    });
    std::thread feeder([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        link_of(id)->feed("reply");
    });
    EXPECT_EQ(comm_wait_response(id, &l0, &l1, &l2, 10000), 0);
    feeder.join();
    EXPECT_EQ(l2, 5);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(b2), 5), "reply");
    comm_unhook_response(id);
    EXPECT_EQ(comm_fill_rsp_buff(id, 0x9002, "late", 4), -1); // unhooked
    comm_disconnect(id);
    // After disconnecting, waiting and filling on the stale id both return -1.
    EXPECT_EQ(comm_wait_response(id, &l0, &l1, &l2, 10), -1);
    EXPECT_EQ(comm_fill_rsp_buff(id, 0x9002, "x", 1), -1);
}

TEST_F(CommCore, ConnectionEndingDuringAWaitGivesMinusThree)
{
    // Whether the test disconnects or the peer ends, a pending wait returns -3 with its lengths
    // reset to 0.
    for (bool from_our_side : {true, false}) {
        SCOPED_TRACE(from_our_side);
        Recorder r;
        int id = open(&r);
        unsigned char buf[8];
        comm_hook_response(id, 1, buf, sizeof buf, 2, buf, sizeof buf, 3, buf, sizeof buf);
        std::thread ender([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            if (from_our_side)
                comm_disconnect(id);
            else
                link_of(id)->end();
        });
        int l0 = -1;
        EXPECT_EQ(comm_wait_response(id, &l0, nullptr, nullptr, 60000), -3);
        EXPECT_EQ(l0, 0);
        ender.join();
        comm_unhook_response(id);
        comm_disconnect(id);
    }
}

TEST_F(CommCore, CommandLockOutlivesTheConnection)
{
    // A command hooked on a connection that then ends must not leave its
    // slot blocked for the connection that takes the slot next.
    Recorder r;
    // The first connection is hooked and then ends while still hooked; it is disconnected before
    // the unhook.
    int id = open(&r);
    unsigned char buf[8];
    comm_hook_response(id, 1, buf, sizeof buf, 0, nullptr, 0, 0, nullptr, 0);
    link_of(id)->end();
    ASSERT_TRUE(waitFor([&] { return r.ended(); }));
    comm_disconnect(id);
    comm_unhook_response(id);

    int next = 0;
    std::vector<Recorder> rec(COMM_MAX_CONN);
    // Opens connections until one lands on the same slot as the ended one (same id modulo
    // COMM_MAX_CONN), disconnecting every other one.
    for (int i = 0; i < COMM_MAX_CONN; ++i) {
        ASSERT_EQ(comm_connect(&next, "NETW/127.0.0.1/1/100", Recorder::callback, 16, 0, &rec[i]), 0);
        if (next % COMM_MAX_CONN == id % COMM_MAX_CONN)
            break;
        comm_disconnect(next);
    }
    ASSERT_EQ(next % COMM_MAX_CONN, id % COMM_MAX_CONN);
    ASSERT_TRUE(waitFor([&] { return comm_get_state(next) == COMM_STATE_CONNECTED; }));
    std::atomic<bool> hooked{false};
    // If the ended connection's lock were still held, this thread would hang in comm_hook_response
    // and hooked would stay false after 20 s.
    std::thread other([&] {
        comm_hook_response(next, 1, buf, sizeof buf, 0, nullptr, 0, 0, nullptr, 0);
        hooked = true;
        comm_unhook_response(next);
    });
    EXPECT_TRUE(waitFor([&] { return hooked.load(); }, std::chrono::seconds(20)));
    other.join();
    comm_disconnect(next);
}

TEST_F(CommCore, WaitConnected)
{
    Recorder r;
    int id = open(&r);
    // Before comm_signal_connected is called, the wait times out and returns 6.
    EXPECT_EQ(comm_wait_connected(id, 10), 6);
    std::thread signaller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        comm_signal_connected(id);
    });
    EXPECT_EQ(comm_wait_connected(id, 60000), 0);
    signaller.join();
    // Once signalled, later waits return 0 at once, even with a time-out of 0.
    EXPECT_EQ(comm_wait_connected(id, 0), 0); // already set

    Recorder r2;
    int id2 = open(&r2);
    std::thread ender([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        link_of(id2)->end();
    });
    // A connection that ends during the wait returns -3; a freed id returns -1.
    EXPECT_EQ(comm_wait_connected(id2, 60000), -3);
    ender.join();
    comm_disconnect(id);
    comm_disconnect(id2);
    EXPECT_EQ(comm_wait_connected(id2, 10), -1);
}

TEST_F(CommCore, CallbackMayWriteAndDisconnectItsOwnConnection)
{
    Recorder r;
    // The callback writes and disconnects its own connection from the reader thread. This must not
    // deadlock, and ENDED must still come last.
    r.hook = [&](int id, int event, const unsigned char *, int) {
        if ((event & 0xff) == COMM_EVENT_DATA) {
            comm_write(id, "ack", 3, nullptr, 100);
            comm_disconnect(id);
        }
        return 0;
    };
    int id = open(&r);
    FakeLink *l = link_of(id);
    l->feed("go");
    ASSERT_TRUE(waitFor([&] { return r.ended(); }));
    EXPECT_EQ(r.snapshot().back(), COMM_EVENT_ENDED);
    // By now the id is stale, so this call has nothing left to do.
    comm_disconnect(id);
}

TEST_F(CommCore, UnavailableTransportFailsCleanly)
{
    // Removing the serial backend makes every USRT connect fail before any connection exists.
    const comm_backend *saved = comm_backend_replace(COMM_TRANSPORT_SERIAL, nullptr);
    comm_test::Traces traces;
    Recorder r;
    int id = 7;
    // Even on failure, the id is overwritten with 0.
    EXPECT_EQ(comm_connect(&id, "USRT/COM1/9600/8/1/0/0", Recorder::callback, 16, 0, &r), -1);
    EXPECT_EQ(id, 0);
    EXPECT_TRUE(traces.has("COMM|Comm transport USRT is not available\n"));
    // The backend is put back before the last check, so a failing expectation cannot leave later
    // tests without it.
    comm_backend_replace(COMM_TRANSPORT_SERIAL, saved);
    EXPECT_TRUE(r.snapshot().empty());
}

TEST(CommLibrary, EverythingRefusesBeforeStartAndAfterShut)
{
    // With no fixture the library is not initialized. Every call refuses, the cursor is left
    // unchanged and comm_shut still returns 0; round 1 repeats the checks after a shut.
    for (int round = 0; round < 2; ++round) {
        int id = 5;
        EXPECT_EQ(comm_connect(&id, "NETW/127.0.0.1/1/100", Recorder::callback, 16, 0, nullptr), -1);
        EXPECT_EQ(id, 0);
        EXPECT_EQ(comm_is_initialized(), 0);
        EXPECT_EQ(comm_get_state(1), -1);
        EXPECT_EQ(comm_disconnect(1), -1);
        EXPECT_EQ(comm_write(1, "x", 1, nullptr, 10), -1);
        EXPECT_EQ(comm_wait_response(1, nullptr, nullptr, nullptr, 10), -1);
        EXPECT_EQ(comm_wait_connected(1, 10), -1);
        EXPECT_EQ(comm_fill_rsp_buff(1, 1, "x", 1), -1);
        EXPECT_EQ(comm_listen_net(), -1);
        int cursor = 3;
        comm_data_cntr_init(&cursor);
        EXPECT_EQ(cursor, 3);
        EXPECT_EQ(comm_get_data(&cursor, nullptr, nullptr), 0);
        EXPECT_EQ(comm_shut(), 0);
        if (round == 0) {
            ASSERT_EQ(comm_init(), 0);
            // A second comm_init also returns 0.
            EXPECT_EQ(comm_init(), 0);
            EXPECT_EQ(comm_is_initialized(), 1);
            EXPECT_EQ(comm_get_state(0), COMM_STATE_FREE);
            EXPECT_EQ(comm_listen_net(), 0);
            EXPECT_EQ(comm_shut(), 0);
        }
    }
}

} // namespace
