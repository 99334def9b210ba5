#pragma once
// A scripted instrument on 127.0.0.1: accepts one connection, assembles the
// frames it receives and answers each through a handler running on the
// peer's own thread (so a slow answer delays the next one, as on a device).

#include "mxx/mxx_frame.h"

#include <condition_variable>
#include <functional>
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

class ScriptedPeer
{
public:
    using Handler = std::function<void(ScriptedPeer &, const Received &)>;
    explicit ScriptedPeer(Handler handler = nullptr);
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
    void run();

    Handler m_handler;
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
