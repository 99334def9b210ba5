#pragma once
// Bounds every wait of an upload run on the server. libpq blocks in the
// socket for as long as the link is silent (no reset, no close), and a
// statement time-out on the server does not help when the server never
// sees the statement. The run kicks the watchdog before each statement;
// when no kick comes within the bound, or when the owner asks to stop at
// once, the watchdog shuts the connection's socket down so that the
// blocked call returns with an error.
#include <QSqlDatabase>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

class ServerWatchdog
{
public:
    ServerWatchdog();
    ~ServerWatchdog();
    ServerWatchdog(const ServerWatchdog &) = delete;
    ServerWatchdog &operator=(const ServerWatchdog &) = delete;

    // Watches the socket of an open QPSQL connection (false when it has none).
    bool watch(const QSqlDatabase &db, std::chrono::milliseconds bound);
    // Stops watching; call before the connection is closed.
    void release();
    // A statement is about to be sent: the bound starts again.
    void kick();
    // Cuts the link now (quitting); later watches are cut at once too.
    void abort();
    // Whether the watchdog cut the link.
    bool fired() const;

private:
    void loop();
    void cutLocked();

    mutable std::mutex m_lock;
    std::condition_variable m_wake;
    int m_fd = -1;
    std::chrono::milliseconds m_bound{0};
    std::chrono::steady_clock::time_point m_deadline;
    bool m_aborted = false;
    bool m_fired = false;
    bool m_quit = false;
    std::thread m_thread;
};
