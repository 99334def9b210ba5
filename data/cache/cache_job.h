#pragma once
// One piece of long work on the cache (a check or rescue, the start's pass
// beside the file, the read of the side file, the take of held records) on
// a thread of its own, and the one rule by which a quit ends it.
//
// The work reaches nothing of its owner: it sees its Control (a stop flag,
// a way to tell the owner something) and what the owner shares with it;
// it tells how far it is through work_progress.h, which the owner reads
// (permille) while it runs.
// What it found is read once the job has ended (ended() true, or wait()
// true): the end is handed over under a mutex, which orders every write of
// the work before the owner's reads.
//
// Quit: stop the job, then wait for it until a deadline the whole quit
// shares. A job not ended by then is left running with what it shares,
// and with what the owner hands it to hold until its end (the lock on the
// cache, so that nothing else opens the cache meanwhile); it tells its
// owner nothing any more. Every work writes what the next start needs
// before it may be cut short (the side file, a rescue's note), so a job
// left running is one a kill may end at any point.
#include "data/cache/cache_file.h"
#include "data/cache/work_progress.h"

#include <QDeadlineTimer>
#include <QObject>
#include <QThread>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

class CacheJob : public QObject
{
    Q_OBJECT
public:
    // What the work's thread sees.
    class Control
    {
    public:
        // Set by cancel and quit: the work ends early.
        const std::atomic<bool> &stop() const { return m_stop; }
        bool stopped() const { return m_stop.load(); }
        // Calls `what` on the owner's thread, unless the job was let go.
        void tellOwner(std::function<void()> what) const;

    private:
        friend class CacheJob;
        std::atomic<bool> m_stop{false};
        WorkProgress m_progress;
        mutable std::mutex m_lock; // over the members below
        std::condition_variable m_endedSignal;
        bool m_ended = false;
        CacheJob *m_owner = nullptr;          // null once let go
        std::unique_ptr<CacheLock> m_keep;    // held until the work ends
        std::function<void()> m_leftEnd;      // let go: called at the end, before m_keep goes
    };
    using Work = std::function<void(const Control &)>;

    explicit CacheJob(QObject *parent = nullptr);
    // A job still at work is stopped, and left to end on its own.
    ~CacheJob() override;

    // Starts `work` on a thread of its own; false when one runs already or
    // the job was quit.
    bool start(Work work, QThread::Priority priority = QThread::InheritPriority);
    // Started, and its end not taken yet (by wait, or the ended signal).
    bool running() const { return m_thread != nullptr; }
    // The work asked to end early (it ends at its next look at the flag).
    void cancel();
    // How far the last work started is, in per mille; -1 before it told.
    int permille() const { return m_control ? m_control->m_progress.permille() : -1; }
    // Waits for the work's end until the deadline; true when it ended (what
    // it found may be read). The thread is let go of then.
    bool wait(QDeadlineTimer deadline = QDeadlineTimer(QDeadlineTimer::Forever));
    // At quit: cancels, and waits until the deadline. False when it was
    // left running: it then holds the lock on the cache (when given) until
    // it ends, and calls atLeftEnd on its thread once the work has ended,
    // before it lets the lock go (to note on disk what the owner would have
    // told). Neither then nor after a quit that found the work ended is
    // ended emitted, and no job starts any more.
    bool quit(QDeadlineTimer deadline, CacheLock *lock = nullptr, std::function<void()> atLeftEnd = {});

    // How long a quit waits for its jobs, all of them together.
    static constexpr int QUIT_WAIT_MS = 2000;

signals:
    // The work has ended and its thread is let go (on the owner's thread).
    void ended();

private:
    void reap();

    std::shared_ptr<Control> m_control;
    QThread *m_thread = nullptr;
    bool m_quit = false;
};
