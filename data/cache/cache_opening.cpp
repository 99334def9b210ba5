#include "data/cache/cache_opening.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include <sys/syscall.h>
#include <unistd.h>

namespace {
std::atomic<CacheOpening::Hook> hook{nullptr};
std::atomic<CacheOpening::KeptHook> keptHook{nullptr};
// The pass's share of reading the log's frames; SQLite's own read of it
// takes the rest (a little longer, as measured on a log of 160 MB).
constexpr int kFramesReadPermille = 450;

// Bytes the thread has read through the system so far (read, pread), as
// the kernel counts them; -1 when it does not tell.
qint64 bytesReadBy(pid_t thread)
{
    QFile io(QString("/proc/self/task/%1/io").arg(thread));
    if (!io.open(QIODevice::ReadOnly))
        return -1;
    for (QByteArray line = io.readLine(); !line.isEmpty(); line = io.readLine())
        if (line.startsWith("rchar:"))
            return line.mid(6).trimmed().toLongLong();
    return -1;
}

// SQLite's read of the log says nothing as it goes: while this object lives,
// the bytes its thread reads tell the progress of the part under way, looked
// at from a thread of its own a few times a second, and once more at its
// end. The work's thread does not touch its progress meanwhile.
class ThreadReads
{
public:
    explicit ThreadReads(WorkProgress *progress)
        : m_progress(progress), m_thread(pid_t(::syscall(SYS_gettid))),
          m_start(progress ? bytesReadBy(m_thread) : -1)
    {
        if (m_start >= 0)
            m_watch = std::thread([this] { watch(); });
    }
    ~ThreadReads()
    {
        if (!m_watch.joinable())
            return;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_ended = true;
        }
        m_wake.notify_all();
        m_watch.join();
        reached();
    }
    ThreadReads(const ThreadReads &) = delete;
    ThreadReads &operator=(const ThreadReads &) = delete;

private:
    void watch()
    {
        std::unique_lock<std::mutex> lock(m_lock);
        while (!m_wake.wait_for(lock, std::chrono::milliseconds(100), [this] { return m_ended; }))
            reached();
    }
    void reached()
    {
        const qint64 now = bytesReadBy(m_thread);
        if (now >= m_start)
            m_progress->reach(now - m_start);
    }

    WorkProgress *m_progress;
    const pid_t m_thread;
    const qint64 m_start;
    std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_ended = false;
    std::thread m_watch;
};
} // namespace

CacheOpeningFound findBesideTheCache(const QString &file, const std::atomic<bool> *stop)
{
    CacheOpeningFound found;
    auto stopped = [stop] { return stop && stop->load(); };
    workPart(0, kFramesReadPermille, QFileInfo(file + "-wal").size());
    found.dropped = keepDroppedLog(file, stop);
    if (const CacheOpening::KeptHook h = keptHook.load(); h && !found.dropped.keptAs.isEmpty()) {
        static const std::atomic<bool> never{false};
        h(stop ? *stop : never);
    }
    if (stopped())
        return found;
    found.cut = finishCutRescue(file);
    found.emptied = setApartAnEmptyFileWithALog(file);
    // Nothing is opened at the name where something else has it.
    if (!found.cut.blocked && found.emptied.error.isEmpty() && !stopped()) {
        workPart(kFramesReadPermille, 1000, QFileInfo(file + "-wal").size());
        const ThreadReads reads(WorkProgress::current());
        found.keeper = std::make_shared<LogIndexKeeper>(file);
    }
    found.whole = !stopped();
    return found;
}

bool CacheOpening::wantsAThread(const QString &file)
{
    return QFileInfo(file + "-wal").size() > SqliteHelper::LARGE_LOG_BYTES;
}

void CacheOpening::setHook(Hook h)
{
    hook.store(h);
}

void CacheOpening::setKeptHook(KeptHook h)
{
    keptHook.store(h);
}

CacheOpening::CacheOpening(QObject *parent) : QObject(parent), m_job(new CacheJob(this))
{
    connect(m_job, &CacheJob::ended, this, &CacheOpening::ended);
}

void CacheOpening::start(const QString &file)
{
    m_found = std::make_shared<CacheOpeningFound>();
    m_job->start([found = m_found, file, h = hook.load()](const CacheJob::Control &job) {
        if (h)
            h();
        *found = findBesideTheCache(file, &job.stop());
    });
}

bool CacheOpening::take(QDeadlineTimer deadline, CacheOpeningFound *found)
{
    if (!m_job->wait(deadline))
        return false;
    if (m_found)
        *found = std::move(*std::exchange(m_found, {}));
    return true;
}

int CacheOpening::permille() const
{
    return m_found ? m_job->permille() : -1;
}

bool CacheOpening::endAtQuit(QDeadlineTimer deadline, CacheLock &lock, LeftEnd atLeftEnd)
{
    // Left running, the pass notes what it found once it ends, before it
    // lets the lock go; it owns what it found from then on.
    const std::shared_ptr<CacheOpeningFound> found = m_found;
    std::function<void()> atEnd;
    if (atLeftEnd)
        atEnd = [found, atLeftEnd = std::move(atLeftEnd)] { atLeftEnd(*found); };
    if (m_job->quit(deadline, &lock, std::move(atEnd)))
        return true;
    qWarning() << "first response cache: the pass over its log still running at exit";
    m_found.reset();
    return false;
}
