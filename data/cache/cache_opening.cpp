#include "data/cache/cache_opening.h"

#include <QDebug>
#include <QFileInfo>
#include <QThread>

#include <atomic>
#include <utility>

namespace {
std::atomic<CacheOpening::Hook> hook{nullptr};
// The pass's share of reading the log's frames; SQLite's own read of it,
// which tells nothing as it goes, takes the rest (a little longer, as
// measured on a log of 160 MB).
constexpr int kFramesReadPermille = 450;
} // namespace

CacheOpeningFound findBesideTheCache(const QString &file, const std::atomic<bool> *stop)
{
    CacheOpeningFound found;
    auto stopped = [stop] { return stop && stop->load(); };
    workPart(0, kFramesReadPermille, QFileInfo(file + "-wal").size());
    found.dropped = keepDroppedLog(file, stop);
    if (stopped())
        return found;
    found.cut = finishCutRescue(file);
    found.emptied = setApartAnEmptyFileWithALog(file);
    // Nothing is opened at the name where something else has it.
    if (!found.cut.blocked && found.emptied.error.isEmpty() && !stopped()) {
        workPart(kFramesReadPermille, 1000, 0);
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

bool CacheOpening::endAtQuit(QDeadlineTimer deadline, CacheLock &lock)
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
        if (!m_pass->ended)
            m_pass->leftLock.reset(new CacheLock(std::move(lock)));
    }
    QThread *left = std::exchange(m_thread, nullptr);
    disconnect(left, nullptr, this, nullptr);
    connect(left, &QThread::finished, left, &QObject::deleteLater);
    if (left->isFinished())
        delete left;
    m_pass.reset();
    return false;
}
