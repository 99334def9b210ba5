/*
 * A loopback TCP peer for tests. The constructor binds a listening socket on a port the system
 * picks and starts a thread that accepts one client. The thread splits the client's bytes into
 * frames with MXX_parse, records each frame as a Received, and then calls the handler. Tests block
 * on the condition variable through waitClient and waitReceived, read a copy of the frames with
 * received, and answer with send; all shared fields are guarded by m_lock. A pipe lets the
 * destructor wake and join the thread before closing the descriptors it polls.
 */
#include "scripted_peer.h"

#include "comm/comm.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <type_traits>

namespace mxx_test {

// A handler that captures (a test's locals, by reference or not) is refused
// by the compiler; a plain function is taken.
namespace {
int g_not_a_local;
[[maybe_unused]] auto g_capturing = [&n = g_not_a_local](ScriptedPeer &, const Received &) { ++n; };
[[maybe_unused]] auto g_plain = [](ScriptedPeer &, const Received &) {};
static_assert(!std::is_constructible<ScriptedPeer, decltype(g_capturing)>::value, "a capturing handler");
static_assert(std::is_constructible<ScriptedPeer, decltype(g_plain)>::value, "a plain handler");
} // namespace

// Builds the frame into an MXX_MAX_FRAME buffer, then shrinks it to the length MXX_frame_build
// returns.
Bytes frame(unsigned id, unsigned word, const Bytes &data, unsigned status)
{
    Bytes out(MXX_MAX_FRAME);
    int n = MXX_frame_build(out.data(), int(out.size()), id, word, status, data.data(), int(data.size()));
    out.resize(size_t(n));
    return out;
}

// A null handler gives an empty Call, so run only records frames and answers nothing.
ScriptedPeer::ScriptedPeer(Handler handler) : ScriptedPeer(Owned{}, handler ? Call(handler) : Call()) {}

ScriptedPeer::ScriptedPeer(Owned, Call call) : m_handler(std::move(call))
{
    m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(m_listen, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    ::listen(m_listen, 1);
    // addr{} left the port at zero, so the system chose one; getsockname reads back which port it
    // was.
    socklen_t len = sizeof addr;
    ::getsockname(m_listen, reinterpret_cast<sockaddr *>(&addr), &len);
    m_port = ntohs(addr.sin_port);
    if (::pipe(m_wake) != 0)
        m_wake[0] = m_wake[1] = -1;
    // The thread is started last, after every member it reads has been set.
    m_thread = std::thread([this] { run(); });
}

// The byte written to the pipe wakes run's poll. The thread is joined before any descriptor it
// might be polling is closed.
ScriptedPeer::~ScriptedPeer()
{
    char c = 'q';
    if (::write(m_wake[1], &c, 1) < 0) {
    }
    m_thread.join();
    closeClient();
    // Closed only now: the peer's thread may poll the socket until it ends.
    if (m_client >= 0)
        ::close(m_client);
    ::close(m_listen);
    ::close(m_wake[0]);
    ::close(m_wake[1]);
}

std::string ScriptedPeer::connString() const
{
    char buf[COMM_CONN_STRING_SIZE] = {};
    comm_make_conn_string_net(buf, "127.0.0.1", static_cast<unsigned short>(m_port), 2000);
    return buf;
}

void ScriptedPeer::send(const Bytes &bytes)
{
    std::lock_guard<std::mutex> lock(m_lock);
    // Nothing is sent before a client connects or after closeClient. A failed send returns at once
    // and drops the rest of the bytes.
    if (m_client < 0 || m_closed)
        return;
    size_t at = 0;
    while (at < bytes.size()) {
        // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE in
        // the test process.
        ssize_t n = ::send(m_client, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        at += size_t(n);
    }
}

void ScriptedPeer::closeClient()
{
    // Shut down, not closed: the peer's thread, which may be polling the
    // socket, sees the end and leaves; the destructor closes it.
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_client >= 0 && !m_closed) {
        ::shutdown(m_client, SHUT_RDWR);
        m_closed = true;
    }
}

// Returns true once run has accepted a client, or false if timeout_ms passes first.
bool ScriptedPeer::waitClient(int timeout_ms)
{
    std::unique_lock<std::mutex> lock(m_lock);
    return m_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return m_has_client; });
}

std::vector<Received> ScriptedPeer::received()
{
    std::lock_guard<std::mutex> lock(m_lock);
    // Returns a copy, so the caller can use it while the thread keeps appending.
    return m_received;
}

// Returns the count reached, which can be below n if the wait timed out.
size_t ScriptedPeer::waitReceived(size_t n, int timeout_ms)
{
    std::unique_lock<std::mutex> lock(m_lock);
    m_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return m_received.size() >= n; });
    return m_received.size();
}

namespace {
struct ParseContext {
    ScriptedPeer *peer;
    std::vector<Received> *frames;
};
// Called by MXX_parse for each complete frame. It stores the id, the word, the payload, and the
// first size raw bytes of the frame.
void keep(const MXX_frame *f, int size, void *context)
{
    auto *c = static_cast<ParseContext *>(context);
    const unsigned char *d = MXX_frame_data(f);
    c->frames->push_back({MXX_frame_id(f), MXX_frame_word(f), Bytes(d, d + MXX_frame_data_size(f)),
                          Bytes(f->raw, f->raw + size)});
}
} // namespace

void ScriptedPeer::run()
{
    pollfd p[2] = {{m_listen, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
    // If the pipe is signalled before a client connects, the thread ends without accepting.
    if (::poll(p, 2, -1) <= 0 || (p[1].revents & POLLIN))
        return;
    int fd = ::accept(m_listen, nullptr, nullptr);
    // TCP_NODELAY sends small reply frames at once instead of holding them back.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_client = fd;
        m_has_client = true;
    }
    m_cv.notify_all();
    // The parser and the frame persist across recv calls, so a frame split over several reads is
    // still assembled.
    MXX_parser parser{};
    auto f = std::make_unique<MXX_frame>();
    unsigned char buf[4096];
    for (;;) {
        pollfd q[2] = {{fd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        if (::poll(q, 2, -1) <= 0 || (q[1].revents & POLLIN))
            return;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return;
        // Frames are collected first and handled after parsing. The handler runs without m_lock
        // held, so it can call send, which takes that lock.
        std::vector<Received> frames;
        ParseContext c{this, &frames};
        MXX_parse(&parser, f.get(), buf, int(n), keep, &c);
        for (const Received &r : frames) {
            {
                std::lock_guard<std::mutex> lock(m_lock);
                // Each frame is recorded and waiters are notified before the handler replies, so a
                // test waiting on a request sees it no later than the reply.
                m_received.push_back(r);
            }
            m_cv.notify_all();
            if (m_handler)
                m_handler(*this, r);
        }
    }
}

} // namespace mxx_test
