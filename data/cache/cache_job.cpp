#include "data/cache/cache_job.h"

#include <QDebug>

#include <chrono>
#include <utility>

void CacheJob::Control::tellOwner(std::function<void()> what) const
{
    std::lock_guard<std::mutex> hold(m_lock);
    if (CacheJob *owner = m_owner)
        QMetaObject::invokeMethod(owner, std::move(what), Qt::QueuedConnection);
}

CacheJob::CacheJob(QObject *parent) : QObject(parent) {}

CacheJob::~CacheJob()
{
    quit(QDeadlineTimer(0));
}

bool CacheJob::start(Work work, QThread::Priority priority)
{
    if (m_thread || m_quit)
        return false;
    const auto control = std::make_shared<Control>();
    control->m_owner = this;
    m_control = control;
    m_thread = QThread::create([control, work = std::move(work)] {
        {
            const WorkProgress::Scope progress(&control->m_progress);
            work(*control);
        }
        std::unique_ptr<CacheLock> kept;
        std::function<void()> leftEnd;
        {
            std::lock_guard<std::mutex> hold(control->m_lock);
            control->m_ended = true;
            kept = std::move(control->m_keep);
            leftEnd = std::move(control->m_leftEnd);
            if (CacheJob *owner = control->m_owner) {
                const std::weak_ptr<Control> mine = control;
                QMetaObject::invokeMethod(
                    owner,
                    [owner, mine] {
                        // Not taken yet by a wait, nor let go. The wait
                        // sees the end under the lock, which orders what
                        // the work wrote before what the owner reads.
                        if (owner->m_thread && owner->m_control == mine.lock() && owner->wait())
                            emit owner->ended();
                    },
                    Qt::QueuedConnection);
            }
        }
        control->m_endedSignal.notify_all();
        // Let go at quit: what the owner would have told is noted while the
        // lock is still held, then the lock goes.
        if (leftEnd)
            leftEnd();
    });
    m_thread->start(priority);
    return true;
}

void CacheJob::cancel()
{
    if (m_control)
        m_control->m_stop.store(true);
}

bool CacheJob::wait(QDeadlineTimer deadline)
{
    if (!m_thread)
        return true;
    {
        std::unique_lock<std::mutex> hold(m_control->m_lock);
        const auto ended = [this] { return m_control->m_ended; };
        if (deadline.isForever())
            m_control->m_endedSignal.wait(hold, ended);
        else if (!m_control->m_endedSignal.wait_for(hold, std::chrono::milliseconds(deadline.remainingTime()), ended))
            return false;
    }
    reap();
    return true;
}

// The work has ended: its thread has only to return.
void CacheJob::reap()
{
    m_thread->wait();
    delete std::exchange(m_thread, nullptr);
}

bool CacheJob::quit(QDeadlineTimer deadline, CacheLock *lock, std::function<void()> atLeftEnd)
{
    m_quit = true;
    cancel();
    if (m_control) {
        std::lock_guard<std::mutex> hold(m_control->m_lock);
        m_control->m_owner = nullptr;
    }
    if (!m_thread || wait(deadline))
        return true;
    // Stopped, yet still at work (a storage that hangs, a file system call
    // that takes its time): it ends on its own, touching only what it
    // shares, or with the process, as a kill there would.
    bool endedMeanwhile = false;
    {
        std::lock_guard<std::mutex> hold(m_control->m_lock);
        endedMeanwhile = m_control->m_ended;
        if (!endedMeanwhile) {
            if (lock)
                m_control->m_keep.reset(new CacheLock(std::move(*lock)));
            m_control->m_leftEnd = std::move(atLeftEnd);
        }
    }
    // Ended meanwhile: what it found is taken as at any end.
    if (endedMeanwhile) {
        reap();
        return true;
    }
    QThread *left = std::exchange(m_thread, nullptr);
    connect(left, &QThread::finished, left, &QObject::deleteLater);
    if (left->isFinished())
        delete left;
    return false;
}
