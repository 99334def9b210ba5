#pragma once
// A named pipe in the place of a file the product reads. Opening it for
// reading blocks until a writer comes: while this object lives, a reader
// still waiting after a long while is let go by opening the writing end (so
// that a test which would hang fails instead), and stuck() says so.
#include <QFile>
#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace velox_test {

class NamedPipe
{
public:
    explicit NamedPipe(const QString &path)
        : m_path(QFile::encodeName(path)), m_ok(::mkfifo(m_path.constData(), 0600) == 0)
    {
        if (m_ok)
            m_watch = std::thread([this] { watch(); });
    }
    ~NamedPipe()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_done = true;
        }
        m_wake.notify_all();
        if (m_watch.joinable())
            m_watch.join();
    }
    NamedPipe(const NamedPipe &) = delete;
    NamedPipe &operator=(const NamedPipe &) = delete;

    bool ok() const { return m_ok; }
    // A reader waited for a writer until it was let go.
    bool stuck() const { return m_stuck; }

private:
    void watch()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_wake.wait_for(lock, std::chrono::seconds(30), [this] { return m_done; }))
            return;
        // Only a reader waiting in open() lets a writer open without blocking.
        while (!m_wake.wait_for(lock, std::chrono::milliseconds(100), [this] { return m_done; })) {
            const int fd = ::open(m_path.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                m_stuck = true;
                ::close(fd);
            }
        }
    }

    const QByteArray m_path;
    const bool m_ok;
    std::atomic<bool> m_stuck{false};
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_done = false;
    std::thread m_watch;
};

} // namespace velox_test
