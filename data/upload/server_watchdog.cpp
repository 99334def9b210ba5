/*
 * Runs one background thread that cuts the server link when it stays silent too long. watch()
 * hands it the libpq socket and a time bound, and kick() moves the deadline on. release() stops
 * the watching, abort() cuts at once and also cuts any socket watched later, and fired() reports
 * whether a cut happened.
 */
#include "data/upload/server_watchdog.h"

#include "data/upload/postgre_helper.h"

#include <QDebug>

#include <libpq-fe.h>
#include <sys/socket.h>

ServerWatchdog::ServerWatchdog() : m_thread([this] { loop(); }) {}

ServerWatchdog::~ServerWatchdog()
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_quit = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

bool ServerWatchdog::watch(const QSqlDatabase &db, std::chrono::milliseconds bound)
{
    PGconn *conn = PostgreHelper::handle(db);
    const int fd = conn ? PQsocket(conn) : -1;
    if (fd < 0)
        return false;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_fd = fd;
        m_bound = bound;
        m_deadline = std::chrono::steady_clock::now() + bound;
        // After abort(), any socket watched later is cut here at once, so a run cannot go on with
        // a new link.
        if (m_aborted)
            cutLocked();
    }
    m_wake.notify_all();
    return true;
}

void ServerWatchdog::release()
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_fd = -1;
}

void ServerWatchdog::kick()
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_deadline = std::chrono::steady_clock::now() + m_bound;
}

void ServerWatchdog::abort()
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_aborted = true;
        cutLocked();
    }
    m_wake.notify_all();
}

bool ServerWatchdog::fired() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_fired;
}

void ServerWatchdog::cutLocked()
{
    if (m_fd < 0)
        return;
    // The descriptor stays libpq's; shutting it down makes its pending
    // and later reads and writes fail at once.
    ::shutdown(m_fd, SHUT_RDWR);
    m_fd = -1;
    m_fired = true;
}

void ServerWatchdog::loop()
{
    std::unique_lock<std::mutex> lock(m_lock);
    while (!m_quit) {
        if (m_fd < 0) {
            m_wake.wait(lock);
            continue;
        }
        // kick() does not notify, so the thread wakes at the old deadline and checks again against
        // the moved one.
        if (std::chrono::steady_clock::now() >= m_deadline) {
            qWarning("server silent for %lld ms: connection cut", static_cast<long long>(m_bound.count()));
            // Once the socket is cut, m_fd is -1, so the loop sleeps until the next watch().
            cutLocked();
            continue;
        }
        m_wake.wait_until(lock, m_deadline);
    }
}
