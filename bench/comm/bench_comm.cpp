// Loopback TCP into the communication library: bytes per second and
// per-chunk latency from the peer through the reader thread to the
// callback, next to a plain socket read of the same traffic.
#include "comm/comm.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// A connected loopback pair: `client` is our side, `peer` the instrument.
struct Loopback {
    // -1 marks a descriptor not yet opened, which the destructor skips.
    int listener = -1, peer = -1, client = -1, port = 0;
    Loopback()
    {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // sin_port stays 0, so bind takes any free port, and getsockname reads back which one.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
        // Backlog of 1: one pending connection, accepted later by accept_peer.
        listen(listener, 1);
    }
    void connect_raw()
    {
        client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // connect completes against the listen backlog, so the accept that follows it does not
        // block.
        connect(client, reinterpret_cast<sockaddr *>(&a), sizeof a);
        accept_peer();
    }
    void accept_peer()
    {
        peer = accept(listener, nullptr, nullptr);
        int one = 1;
        // No Nagle delay on the peer, so a 64-byte chunk leaves at once instead of waiting to be
        // merged.
        setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~Loopback()
    {
        for (int fd : {client, peer, listener})
            if (fd >= 0)
                close(fd);
    }
};

bool send_all(int fd, const char *data, size_t n)
{
    while (n > 0) {
        // send may take only part of the buffer, and the loop resends the rest; MSG_NOSIGNAL makes
        // a closed connection return an error instead of raising SIGPIPE.
        ssize_t k = send(fd, data, n, MSG_NOSIGNAL);
        if (k <= 0)
            return false;
        data += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

// Reads like the reader thread does: wait for readability, then one read of
// up to 4096 bytes.
size_t raw_read(int fd, char *buf)
{
    pollfd p{fd, POLLIN, 0};
    // 0 stands alike for a timeout after 5 s, an error or the end of the stream; callers stop on
    // it.
    if (poll(&p, 1, 5000) != 1)
        return 0;
    ssize_t k = recv(fd, buf, 4096, 0);
    return k > 0 ? static_cast<size_t>(k) : 0;
}

struct Sink {
    std::mutex m;
    std::condition_variable cv;
    std::atomic<long long> received{0};
    std::atomic<bool> opened{false};
    static int callback(int, int event, const unsigned char *, int length, void *user)
    {
        auto *s = static_cast<Sink *>(user);
        // Only the low byte of event selects the kind.
        if ((event & 0xff) == COMM_EVENT_OPENED)
            s->opened = true;
        if ((event & 0xff) == COMM_EVENT_DATA) {
            // Counting under the mutex the waiter holds while it checks keeps a notify from
            // slipping between its check and its sleep.
            std::lock_guard<std::mutex> g(s->m);
            s->received += length;
            s->cv.notify_one();
        }
        return 0;
    }
    bool wait_for(long long total)
    {
        std::unique_lock<std::mutex> g(m);
        // received is cumulative, so total is a running byte count; false after 5 s without
        // reaching it.
        return cv.wait_for(g, std::chrono::seconds(5), [&] { return received >= total; });
    }
};

// Our side through comm_connect; the reader delivers into a Sink.
struct CommLink {
    Loopback lb;
    Sink sink;
    int id = 0;
    bool ok = false;
    CommLink()
    {
        comm_init();
        // The port comes from the listener, so the library connects into lb.
        std::string s = "NETW/127.0.0.1/" + std::to_string(lb.port) + "/2000";
        if (comm_connect(&id, s.c_str(), Sink::callback, 4096, 200, &sink) != 0)
            return;
        // The library's connection waits in the backlog; accepting it makes lb.peer the instrument
        // side.
        lb.accept_peer();
        // Up to 5000 polls 1 ms apart, about 5 s, for the opened event from the callback.
        for (int i = 0; i < 5000 && !sink.opened; ++i)
            usleep(1000);
        ok = sink.opened;
    }
    ~CommLink()
    {
        // The destructor body runs before the members are destroyed, so the sink and the sockets
        // outlive the disconnect.
        comm_disconnect(id);
        comm_shut();
    }
};

// One chunk from the peer, timed until all of it has been read.
void BM_ChunkRawSocket(benchmark::State &state)
{
    Loopback lb;
    lb.connect_raw();
    std::vector<char> chunk(static_cast<size_t>(state.range(0)), 'c');
    char buf[4096];
    for (auto _ : state) {
        send_all(lb.peer, chunk.data(), chunk.size());
        size_t got = 0;
        // Each read returns at most 4096 bytes, so a 65536-byte chunk takes at least 16 reads.
        while (got < chunk.size()) {
            size_t k = raw_read(lb.client, buf);
            if (k == 0) {
                state.SkipWithError("raw read failed");
                return;
            }
            got += k;
        }
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_ChunkThroughReaderThread(benchmark::State &state)
{
    CommLink link;
    if (!link.ok) {
        state.SkipWithError("no connection");
        return;
    }
    std::vector<char> chunk(static_cast<size_t>(state.range(0)), 'c');
    long long total = 0;
    for (auto _ : state) {
        send_all(link.lb.peer, chunk.data(), chunk.size());
        // A running target, since the sink's count never resets between iterations.
        total += state.range(0);
        if (!link.sink.wait_for(total)) {
            state.SkipWithError("callback did not get the chunk");
            return;
        }
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The peer streams without pause; each iteration takes 1 MiB.
const long long STREAM_STEP = 1 << 20;

struct Streamer {
    std::atomic<bool> stop{false};
    std::thread t;
    explicit Streamer(int fd)
    {
        t = std::thread([this, fd] {
            // 64 KiB blocks sent until stop is set or a send fails.
            std::vector<char> block(65536, 's');
            while (!stop && send_all(fd, block.data(), block.size())) {
            }
        });
    }
    void finish(int fd)
    {
        stop = true;
        // shutdown wakes a send blocked on a full socket buffer, so the thread sees the failure or
        // stop and join returns.
        shutdown(fd, SHUT_RDWR);
        t.join();
    }
};

void BM_StreamRawSocket(benchmark::State &state)
{
    Loopback lb;
    lb.connect_raw();
    Streamer streamer(lb.peer);
    char buf[4096];
    for (auto _ : state) {
        long long got = 0;
        // got may pass 1 MiB on the last read; the surplus is not carried into the next iteration.
        while (got < STREAM_STEP) {
            size_t k = raw_read(lb.client, buf);
            if (k == 0)
                break;
            got += static_cast<long long>(k);
        }
    }
    state.SetBytesProcessed(state.iterations() * STREAM_STEP);
    streamer.finish(lb.peer);
}

void BM_StreamThroughReaderThread(benchmark::State &state)
{
    CommLink link;
    if (!link.ok) {
        state.SkipWithError("no connection");
        return;
    }
    Streamer streamer(link.lb.peer);
    // Starts from what has already arrived, since the streamer is running before this line.
    long long target = link.sink.received;
    for (auto _ : state) {
        target += STREAM_STEP;
        if (!link.sink.wait_for(target)) {
            state.SkipWithError("stream stalled");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * STREAM_STEP);
    streamer.finish(link.lb.peer);
}

// Real time, since the work being measured runs in the peer and reader threads as well as in this
// one.
BENCHMARK(BM_ChunkRawSocket)->Arg(64)->Arg(1024)->Arg(4096)->Arg(65536)->UseRealTime();
BENCHMARK(BM_ChunkThroughReaderThread)->Arg(64)->Arg(1024)->Arg(4096)->Arg(65536)->UseRealTime();
BENCHMARK(BM_StreamRawSocket)->UseRealTime();
BENCHMARK(BM_StreamThroughReaderThread)->UseRealTime();

} // namespace
