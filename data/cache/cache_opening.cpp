#include "data/cache/cache_opening.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QThread>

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

CacheOpening::CacheOpening(QObject *parent)
    : QObject(parent)
{
}

CacheOpening::~CacheOpening()
{
    take();
}

void CacheOpening::start(const QString &file)
{
    m_pass = std::make_shared<Pass>();
    m_thread = QThread::create([pass = m_pass, file, h = hook.load()] {
        if (h)
            h();
        const WorkProgress::Scope progress(&pass->progress);
        pass->found = findBesideTheCache(file, &pass->stop);
        std::lock_guard<std::mutex> ended(pass->lock);
        pass->ended = true;
        if (pass->leftLock && pass->leftEnd)
            pass->leftEnd(pass->found);
        pass->leftLock.reset();
    });
    connect(m_thread, &QThread::finished, this, &CacheOpening::ended);
    m_thread->start();
}

CacheOpeningFound CacheOpening::take()
{
    if (m_thread) {
        m_thread->wait();
        delete m_thread;
        m_thread = nullptr;
    }
    CacheOpeningFound found;
    if (m_pass)
        found = std::move(m_pass->found);
    m_pass.reset();
    return found;
}

int CacheOpening::permille() const
{
    return m_pass ? m_pass->progress.permille() : -1;
}

bool CacheOpening::endAtQuit(QDeadlineTimer deadline, CacheLock &lock, LeftEnd atLeftEnd)
{
    if (!m_thread)
        return true;
    m_pass->stop = true;
    if (m_thread->wait(deadline))
        return true;
    qWarning() << "first response cache: the pass over its log still running at exit";
    // The thread holds the pass until it ends, and with it the lock.
    {
        std::lock_guard<std::mutex> ended(m_pass->lock);
        // Ended meanwhile: what it found is taken as at any end.
        if (m_pass->ended)
            return true;
        m_pass->leftLock.reset(new CacheLock(std::move(lock)));
        m_pass->leftEnd = std::move(atLeftEnd);
    }
    QThread *left = std::exchange(m_thread, nullptr);
    disconnect(left, nullptr, this, nullptr);
    connect(left, &QThread::finished, left, &QObject::deleteLater);
    if (left->isFinished())
        delete left;
    m_pass.reset();
    return false;
}
