#include "data/cache/cache_work.h"

#include <QDebug>
#include <QFile>

#include <utility>

#include <sys/stat.h>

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

CacheWork::CacheWork(QObject *parent) : QObject(parent), m_job(new CacheJob(this))
{
    connect(m_job, &CacheJob::ended, this, [this] { emit ended(std::exchange(m_piece, {})); });
}

CacheWork::~CacheWork()
{
    stop();
    m_job->quit(QDeadlineTimer(0));
}

void CacheWork::start(const QSharedPointer<Piece> &piece)
{
    // One piece at a time: a second would leave the first's end unheard.
    if (m_job->running()) {
        qCritical() << "first response cache: a piece of work asked for while one runs: refused";
        return;
    }
    if (m_stopped)
        return;
    m_piece = piece;
    m_job->start([this, piece](const CacheJob::Control &job) { run(piece, job, this); },
                 piece->kind == Kind::Check ? QThread::LowPriority : QThread::InheritPriority);
}

// The work of one piece, on its thread.
void CacheWork::run(const QSharedPointer<Piece> &shared, const CacheJob::Control &job, CacheWork *owner)
{
    Piece &piece = *shared;
    const std::atomic<bool> &stop = job.stop();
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
    if (piece.identityLater.valid()) {
        while (piece.identityLater.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready)
            if (stop.load())
                break;
        try {
            if (!stop.load())
                piece.identity = piece.identityLater.get();
        } catch (const std::future_error &) {
            // Never given: the run quits.
        }
        if (stop.load()) {
            piece.outcome = Outcome::Stopped;
            return;
        }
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
        job.tellOwner([owner, damage, file, shared] {
            if (owner->m_piece == shared && !owner->m_stopped)
                emit owner->rescueBegins(damage, file);
        });
    }
    qWarning() << "first response cache damaged:" << piece.damage.detail;
    piece.moved = rescueCacheFile(piece.file, piece.damage, &stop, piece.identity, true);
    piece.outcome = piece.moved.stopped            ? Outcome::Stopped
                    : !piece.moved.movedAside      ? Outcome::NotMovedAside
                    : !piece.moved.error.isEmpty() ? Outcome::NothingInPlace
                                                   : Outcome::Rescued;
}

void CacheWork::stop()
{
    m_stopped = true;
    m_job->cancel();
}

QSharedPointer<CacheWork::Piece> CacheWork::endAtQuit(QDeadlineTimer deadline, CacheLock &lock)
{
    if (!m_job->running())
        return {};
    if (m_job->quit(deadline, &lock))
        return std::exchange(m_piece, {});
    // Stopped, yet still at work: it ends on its own, as a stopped piece
    // does (the file as it was, a rescue cut short noted for the next
    // start), or with the process, as a crash there would.
    qWarning() << "first response work on the file still running at exit";
    m_piece.reset();
    return {};
}
