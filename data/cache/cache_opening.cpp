#include "data/cache/cache_opening.h"

#include <QDebug>
#include <QFileInfo>

#include <atomic>
#include <utility>

namespace {
std::atomic<CacheOpening::Hook> hook{nullptr};
} // namespace

CacheOpeningFound findBesideTheCache(const QString &file, const std::atomic<bool> *stop)
{
    CacheOpeningFound found;
    auto stopped = [stop] { return stop && stop->load(); };
    found.dropped = keepDroppedLog(file, stop);
    if (stopped())
        return found;
    found.cut = finishCutRescue(file);
    found.emptied = setApartAnEmptyFileWithALog(file);
    // Nothing is opened at the name where something else has it.
    if (!found.cut.blocked && found.emptied.error.isEmpty() && !stopped())
        found.keeper = std::make_shared<LogIndexKeeper>(file);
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

bool CacheOpening::endAtQuit(QDeadlineTimer deadline, CacheLock &lock)
{
    if (m_job->quit(deadline, &lock))
        return true;
    qWarning() << "first response cache: the pass over its log still running at exit";
    m_found.reset();
    return false;
}
