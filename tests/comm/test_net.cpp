// TCP transport against a loopback server made in the test.
#include "comm/comm.h"
#include "comm_test_util.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <thread>
#include <sys/socket.h>
#include <unistd.h>

using comm_test::Recorder;
using velox_test::waitFor;

namespace {

// A listening (or, with listen_too false, bound only) socket on 127.0.0.1
// with a port chosen by the system.
struct Server {
    int fd = -1;
    // The accepted connection, -1 until accept_one succeeds. A test that closes it itself must
    // reset it to -1, or the destructor would close the same descriptor a second time.
    int peer = -1;
    // Filled in by bindLoopback through the pointer with the port the system chose. conn_string
    // and the filler sockets in ConnectTimeOut connect to this port.
    int port = 0;
    explicit Server(bool listen_too = true)
    {
        fd = velox_test::bindLoopback(SOCK_STREAM, &port);
        EXPECT_GE(fd, 0);
        if (listen_too) {
            // The backlog of 4 is small, so the 16 unaccepted connects in ConnectTimeOut are
            // enough to fill the accept queue.
            EXPECT_EQ(listen(fd, 4), 0);
        }
    }
    ~Server()
    {
        if (peer >= 0)
            close(peer);
        close(fd);
    }
    // Polls for up to 10 s before calling accept, so a client that never connects fails the test
    // instead of hanging it. Returns false on time-out or on accept failure.
    bool accept_one()
    {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 10000) != 1)
            return false;
        peer = accept(fd, nullptr, nullptr);
        return peer >= 0;
    }
    std::string conn_string(int timeout_ms = 2000) const
    {
        return "NETW/127.0.0.1/" + std::to_string(port) + "/" + std::to_string(timeout_ms);
    }
    // Keeps reading until n bytes have arrived, and stops early after 10 s of silence, on an error
    // or at the peer's end. A short result therefore marks a failure, and receive(1) returning ""
    // detects a closed connection.
    std::string receive(size_t n)
    {
        std::string got;
        while (got.size() < n) {
            pollfd p{peer, POLLIN, 0};
            if (poll(&p, 1, 10000) != 1)
                break;
            char buf[4096];
            ssize_t k = recv(peer, buf, sizeof buf, 0);
            if (k <= 0)
                break;
            got.append(buf, static_cast<size_t>(k));
        }
        return got;
    }
};

class Net : public comm_test::CommFixture {
protected:
    // Connects to the server and accepts the connection there.
    int open(Server &server, Recorder &r, int wait_ms)
    {
        int id = 0;
        EXPECT_EQ(comm_connect(&id, server.conn_string().c_str(), Recorder::callback, 4096, wait_ms, &r), 0);
        EXPECT_TRUE(server.accept_one());
        // Waits for OPENED only after accept_one, so both ends are connected before the test uses
        // server.peer.
        EXPECT_TRUE(waitFor([&] { return r.count(COMM_EVENT_OPENED) == 1; }));
        return id;
    }
};

TEST_F(Net, DataBothWaysAndThePeerClosing)
{
    Server server;
    Recorder r;
    int id = open(server, r, 10000);
    ASSERT_EQ(comm_get_state(id), COMM_STATE_CONNECTED);

    ASSERT_EQ(send(server.peer, "hello", 5, 0), 5);
    // r.bytes() holds every byte handed to the callback, so this checks that the peer's data
    // arrives whole and in order.
    ASSERT_TRUE(waitFor([&] { return r.bytes() == "hello"; }));

    std::string big(200000, 'b'); // more than the socket buffers hold at once
    // A repeating a..z pattern means a dropped or reordered chunk changes the content, which a run
    // of one letter would not show.
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>('a' + i % 26);
    int written = 0;
    std::string got;
    // comm_write blocks until every byte is sent, which cannot happen unless the other end is
    // drained at the same time. Without this reader the write would stall until its 5000 ms limit.
    std::thread reader([&] { got = server.receive(big.size()); });
    EXPECT_EQ(comm_write(id, big.data(), static_cast<int>(big.size()), &written, 5000), 0);
    reader.join();
    EXPECT_EQ(written, static_cast<int>(big.size()));
    EXPECT_EQ(got, big);

    // Closing from the server side must produce ENDED without any call from us. peer is set to -1
    // so that the destructor skips it.
    close(server.peer);
    server.peer = -1;
    ASSERT_TRUE(waitFor([&] { return r.ended(); }));
    comm_disconnect(id);
    std::vector<int> ev = r.snapshot();
    EXPECT_EQ(ev.front(), COMM_EVENT_OPENED);
    EXPECT_EQ(ev.back(), COMM_EVENT_ENDED);
    // After comm_disconnect the id no longer accepts writes, and a null written pointer is
    // accepted.
    EXPECT_EQ(comm_write(id, "x", 1, nullptr, 100), -1);
}

TEST_F(Net, IdleEventsAtTheWaitPeriod)
{
    Server server;
    Recorder r;
    int id = open(server, r, 20);
    // With a 20 ms wait period and no traffic, at least three IDLE events must arrive within
    // waitFor's limit.
    EXPECT_TRUE(waitFor([&] { return r.count(COMM_EVENT_IDLE) >= 3; }));
    comm_disconnect(id);
    EXPECT_EQ(r.snapshot().back(), COMM_EVENT_ENDED);
}

TEST_F(Net, RefusedOrUnreachableGivesEventTwoOnly)
{
    Server closed_port(false); // bound, not listening: the connection is refused
    // The second target expects nothing to be listening on local port 80.
    std::vector<std::string> targets = {closed_port.conn_string(), "NETW/localhost/80/500"};
    for (const std::string &s : targets) {
        SCOPED_TRACE(s);
        comm_test::Traces traces;
        Recorder r;
        int id = 0;
        // comm_connect still returns 0. The failure is reported only as a single OPEN_FAILED
        // event, which r.ended() counts as the end because no ENDED follows it.
        ASSERT_EQ(comm_connect(&id, s.c_str(), Recorder::callback, 4096, 100, &r), 0);
        ASSERT_TRUE(waitFor([&] { return r.ended(); }));
        comm_disconnect(id);
        EXPECT_EQ(r.snapshot(), std::vector<int>({COMM_EVENT_OPEN_FAILED}));
        bool traced = false;
        for (const std::string &t : traces.all())
            traced = traced || t.rfind("ERROR|Net socket connection error", 0) == 0;
        EXPECT_TRUE(traced);
    }
}

TEST_F(Net, ConnectTimeOut)
{
    // A listener whose accept queue is full: the kernel drops further
    // connection requests, so a connect stays pending until its time-out.
    Server server;
    std::vector<int> fillers;
    for (int i = 0; i < 16; ++i) {
        // Non-blocking, so each connect returns at once instead of waiting for a queue slot.
        int f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(server.port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The result is ignored because a non-blocking connect normally reports that it is still
        // in progress.
        connect(f, reinterpret_cast<sockaddr *>(&a), sizeof a);
        fillers.push_back(f);
    }
    comm_test::Traces traces;
    Recorder r;
    int id = 0;
    // The 50 ms connect time-out expires while the request sits unanswered behind the full queue.
    ASSERT_EQ(comm_connect(&id, server.conn_string(50).c_str(), Recorder::callback, 4096, 100, &r), 0);
    ASSERT_TRUE(waitFor([&] { return r.ended(); }));
    comm_disconnect(id);
    // The fillers are closed only after the outcome is recorded, so the queue stays full for the
    // whole attempt.
    for (int f : fillers)
        close(f);
    EXPECT_EQ(r.snapshot(), std::vector<int>({COMM_EVENT_OPEN_FAILED}));
    bool traced = false;
    for (const std::string &t : traces.all())
        traced = traced || t.rfind("ERROR|Net socket connection timeout", 0) == 0;
    EXPECT_TRUE(traced);
}

TEST_F(Net, DisconnectFromOurSideWhileBlocked)
{
    Server server;
    Recorder r;
    int id = open(server, r, 60000);
    ASSERT_EQ(comm_disconnect(id), 0); // returns well before the 60 s wait period
    // By the time comm_disconnect returns, both events are recorded and the slot is FREE.
    EXPECT_EQ(r.snapshot(), std::vector<int>({COMM_EVENT_OPENED, COMM_EVENT_ENDED}));
    EXPECT_EQ(comm_get_state(id), COMM_STATE_FREE);
    EXPECT_EQ(server.receive(1), ""); // the socket was closed: the server sees the end
}

TEST_F(Net, DirectEntryPoint)
{
    Server server;
    Recorder r;
    int id = 0;
    // Takes the host, the port and the connect time-out as separate arguments instead of a
    // connection string. The state is polled because no recorder event is awaited here.
    ASSERT_EQ(comm_connect_net(&id, "127.0.0.1", server.port, 2000, Recorder::callback, 4096, 10000, &r), 0);
    ASSERT_TRUE(server.accept_one());
    ASSERT_TRUE(waitFor([&] { return comm_get_state(id) == COMM_STATE_CONNECTED; }));
    EXPECT_EQ(comm_write(id, "ping", 4, nullptr, 1000), 0);
    EXPECT_EQ(server.receive(4), "ping");
    comm_disconnect(id);
}

} // namespace
