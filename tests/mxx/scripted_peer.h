#pragma once
// A scripted instrument on 127.0.0.1: accepts one connection, assembles the
// frames it receives and answers each through a handler running on the
// peer's own thread (so a slow answer delays the next one, as on a device).
//
// The peer's thread may still be answering requests after a test body has
// returned (until the fixture disconnects), so a handler must never reach the
// test's locals: it is a plain function (a lambda without captures, which
// the compiler enforces), and what it needs to keep or read travels in a
// state that the peer owns (the two-argument constructor).

#include "mxx/mxx_frame.h"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mxx_test {

using Bytes = std::vector<unsigned char>;

struct Received {
    unsigned id, word;
    Bytes data;
    Bytes raw;
};

Bytes frame(unsigned id, unsigned word, const Bytes &data = {}, unsigned status = 0);

template <class T> struct Same {
    using type = T;
};

class ScriptedPeer
{
public:
    using Handler = void (*)(ScriptedPeer &, const Received &);
    template <class State> using StateHandler = void (*)(ScriptedPeer &, const Received &, State &);

    explicit ScriptedPeer(Handler handler = nullptr);
    // The peer keeps its own copy of the state and hands it to every call of
    // the handler (all on the peer's thread). State the test must also read
    // while the peer runs is shared through a std::shared_ptr in it.
    template <class State>
    ScriptedPeer(State state, StateHandler<typename Same<State>::type> handler)
        : ScriptedPeer(Owned{}, Call([handler, owned = std::make_shared<State>(std::move(state))](
                                ScriptedPeer &p, const Received &r) { handler(p, r, *owned); }))
    {
    }
    ~ScriptedPeer();

    int port() const { return m_port; }
    std::string connString() const;

    void send(const Bytes &bytes);
    void closeClient();
    bool waitClient(int timeout_ms = 10000);

    std::vector<Received> received();
    // Waits until at least n frames arrived; returns the count.
    size_t waitReceived(size_t n, int timeout_ms = 10000);

private:
    using Call = std::function<void(ScriptedPeer &, const Received &)>;
    struct Owned {};
    ScriptedPeer(Owned, Call call);
    void run();

    Call m_handler;
    int m_listen = -1;
    int m_client = -1;
    int m_port = 0;
    int m_wake[2] = {-1, -1};
    std::thread m_thread;
    std::mutex m_lock;
    std::condition_variable m_cv;
    std::vector<Received> m_received;
    bool m_has_client = false;
    bool m_closed = false; // closeClient() shut the client socket down
};

} // namespace mxx_test
