#include "data/cache/cache_work.h"

#include <QDebug>
#include <QFile>
#include <QMutex>
#include <QThread>

#include <memory>
#include <utility>

#include <sys/stat.h>

// Where the thread of a piece reports; cleared at quit, so that a piece
// quitting no longer waits for never reaches a destroyed object.
struct CacheWork::Sink {
    QMutex lock;
    CacheWork *owner = nullptr;
    // Set at quit: the piece under way ends early.
    std::atomic<bool> stop{false};
    // A piece runs; the lock on the cache, held for one still running after
    // the owner went, until it ends.
    bool running = false;
    std::unique_ptr<CacheLock> leftLock;
};

namespace {
std::atomic<CacheWork::Hook> hook{nullptr};
} // namespace

void CacheWork::setHook(Hook h)
{
    hook.store(h);
}

CacheWork::FileNode CacheWork::nodeOf(const QString &file)
{
    struct stat st;
    if (::stat(QFile::encodeName(file).constData(), &st) != 0)
        return {0, 0};
    return {quint64(st.st_dev), quint64(st.st_ino)};
}

CacheWork::CacheWork(QObject *parent) : QObject(parent), m_sink(new Sink)
{
    m_sink->owner = this;
}

CacheWork::~CacheWork()
{
    stop();
    CacheLock none;
    endAtQuit(QDeadlineTimer(0), none);
}

void CacheWork::start(const QSharedPointer<Piece> &piece)
{
    // One piece at a time: a second would leave the first's end unheard.
    if (m_thread) {
        qCritical() << "first response cache: a piece of work asked for while one runs: refused";
        return;
    }
    if (m_sink->stop.load())
        return;
    m_piece = piece;
    const QSharedPointer<Sink> sink = m_sink;
    {
        QMutexLocker lock(&sink->lock);
        sink->running = true;
    }
    m_thread = QThread::create([sink, piece] {
        run(piece, sink);
        QMutexLocker lock(&sink->lock);
        if (CacheWork *owner = sink->owner)
            QMetaObject::invokeMethod(owner, [owner, piece] { owner->finished(piece); }, Qt::QueuedConnection);
        sink->running = false;
        sink->leftLock.reset();
    });
    m_thread->start(piece->kind == Kind::Check ? QThread::LowPriority : QThread::InheritPriority);
}

// The work of one piece, on its thread.
void CacheWork::run(const QSharedPointer<Piece> &shared, const QSharedPointer<Sink> &sink)
{
    Piece &piece = *shared;
    const std::atomic<bool> &stop = sink->stop;
    const WorkProgress::Scope progress(piece.progress.get());
    const Hook h = hook.load();
    if (piece.kind != Kind::Rescue) {
        if (h)
            h(piece.kind == Kind::Check ? "check" : "check before rescue", stop);
        piece.damagedNode = nodeOf(piece.file);
        // A large log left by a kill goes into a file that passed, here
        // rather than at the first store on the owner's thread.
        LogCopy copy;
        if (h)
            copy.beforeCopy = [h, &stop] { h("copy log", stop); };
        piece.found = checkCacheFile(piece.file, CheckDepth::Full, &stop, &copy);
        if (piece.found.state == CacheCheck::State::Stopped) {
            piece.outcome = Outcome::Stopped;
            return;
        }
        if (!isDamage(piece.found)) {
            piece.outcome =
                piece.found.state == CacheCheck::State::Inaccessible ? Outcome::Unreadable : Outcome::Sound;
            return;
        }
        piece.damage = piece.found;
        piece.outcome = Outcome::Damaged;
        if (piece.kind == Kind::Check)
            return;
    }
    if (stop.load()) {
        piece.outcome = Outcome::Stopped;
        return;
    }
    // The damage was found in this very file, not in one since replaced.
    if (nodeOf(piece.file) != piece.damagedNode) {
        piece.outcome = Outcome::Replaced;
        return;
    }
    if (h)
        h("rescue", stop);
    {
        // The damage it rescues is known from here on, and not changed after.
        const CacheCheck damage = piece.damage;
        const FileNode file = piece.damagedNode;
        QMutexLocker lock(&sink->lock);
        if (CacheWork *owner = sink->owner)
            QMetaObject::invokeMethod(
                owner,
                [owner, damage, file, shared] {
                    if (owner->m_piece == shared)
                        emit owner->rescueBegins(damage, file);
                },
                Qt::QueuedConnection);
    }
    qWarning() << "first response cache damaged:" << piece.damage.detail;
    piece.moved = rescueCacheFile(piece.file, piece.damage, &stop, piece.identity, true);
    piece.outcome = piece.moved.stopped            ? Outcome::Stopped
                    : !piece.moved.movedAside      ? Outcome::NotMovedAside
                    : !piece.moved.error.isEmpty() ? Outcome::NothingInPlace
                                                   : Outcome::Rescued;
}

QSharedPointer<CacheWork::Piece> CacheWork::reap()
{
    m_thread->wait();
    delete std::exchange(m_thread, nullptr);
    return std::exchange(m_piece, {});
}

void CacheWork::finished(const QSharedPointer<Piece> &piece)
{
    if (piece != m_piece)
        return; // dealt with at quit
    emit ended(reap());
}

void CacheWork::stop()
{
    m_sink->stop.store(true);
    QMutexLocker lock(&m_sink->lock);
    m_sink->owner = nullptr;
}

QSharedPointer<CacheWork::Piece> CacheWork::endAtQuit(QDeadlineTimer deadline, CacheLock &lock)
{
    if (!m_thread)
        return {};
    if (m_thread->wait(deadline))
        return reap();
    // Stopped, yet still at work (a slow disk, a file system call that takes
    // its time): it ends on its own, as a stopped piece does (the file as it
    // was, a rescue cut short noted for the next start), or with the process,
    // as a crash there would.
    qWarning() << "first response work on the file still running at exit";
    {
        QMutexLocker sinkLock(&m_sink->lock);
        if (m_sink->running)
            m_sink->leftLock.reset(new CacheLock(std::move(lock)));
    }
    QThread *left = std::exchange(m_thread, nullptr);
    m_piece.reset();
    connect(left, &QThread::finished, left, &QObject::deleteLater);
    if (left->isFinished())
        delete left;
    return {};
}
