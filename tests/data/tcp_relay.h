#pragma once
// A TCP relay on 127.0.0.1 between the upload and the test server, with
// faults: drop the link right after a COMMIT went through (the server's
// answer is swallowed), or fall silent after it (nothing more passes
// either way, nothing is closed).
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace data_test {

class TcpRelay
{
public:
    enum class Fault { None, DropAfterCommit, SilentAfterCommit };

    explicit TcpRelay(int targetPort);
    ~TcpRelay();

    int port() const { return m_port; }
    // Applies to COMMITs seen from now on.
    void setFault(Fault fault) { m_fault.store(fault); }
    // COMMITs that met the fault so far.
    int faults() const { return m_faults.load(); }
    // Closes every relayed link (the server then ends those sessions).
    void closeAll();

private:
    struct Link {
        int client = -1;
        int server = -1;
        bool commitSent = false; // a COMMIT went to the server under a fault
        bool silent = false;
    };
    void loop();
    void close(Link &link);

    int m_target;
    int m_listen = -1;
    int m_port = 0;
    int m_wake[2] = {-1, -1};
    std::atomic<Fault> m_fault{Fault::None};
    std::atomic<int> m_faults{0};
    std::atomic<bool> m_closeAll{false};
    std::atomic<bool> m_quit{false};
    std::vector<Link> m_links;
    std::thread m_thread;
};

} // namespace data_test
