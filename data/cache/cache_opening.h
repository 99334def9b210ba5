#pragma once
// What the start does beside the cache file before anything opens it, in
// this order: a log SQLite reads only in part is copied aside as found and
// cut where SQLite stops (sqlite_log.h); a rescue cut short is finished or
// undone; an empty file beside a log that holds something goes aside with
// it; then one connection reads the log whole to build its index, which the
// looks at the file that follow share (LogIndexKeeper). Each of these
// renames, copies or reads; none writes into the file or its log, so that
// a kill at any point leaves what the next start does again.
//
// Beside a large log (one left by a kill, or by a quit with much left to
// copy) the log is read twice (its frames' checksums, SQLite's recovery),
// in time in proportion to its size: that is done as a CacheJob
// (cache_job.h), and FirstResponse stays Opening until it ends; how far it
// is goes to the job's progress.
#include "data/cache/cache_file.h"
#include "data/cache/cache_job.h"
#include "data/cache/cache_rescue.h"
#include "data/cache/sqlite_helper.h"
#include "data/cache/sqlite_log.h"
#include "data/cache/work_progress.h"

#include <QDeadlineTimer>
#include <QObject>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>

struct CacheOpeningFound {
    DroppedLog dropped;
    CutRescue cut;
    EmptyFileWithALog emptied;
    // Holds the log's index until the looks at the file have been made
    // (none where nothing is to be opened there).
    std::shared_ptr<LogIndexKeeper> keeper;
    // Every step was done: not stopped.
    bool whole = false;
};

// The steps above, on the calling thread. A set stop flag ends them early
// (a log found dropping is then neither copied nor cut).
CacheOpeningFound findBesideTheCache(const QString &file, const std::atomic<bool> *stop = nullptr);

class CacheOpening : public QObject
{
    Q_OBJECT
public:
    // The log beside the file is larger than the window's thread may read.
    static bool wantsAThread(const QString &file);

    explicit CacheOpening(QObject *parent = nullptr);

    // Starts the pass beside `file` on a thread; ended follows.
    void start(const QString &file);
    // Waits for the pass's end until the deadline; what it found (once),
    // or false when it has not ended by then.
    bool take(QDeadlineTimer deadline, CacheOpeningFound *found);
    // How far the pass is, in per mille; -1 when none runs or it has not
    // begun to tell. Cheap: polled a few times a second.
    int permille() const;
    // At quit: the pass is stopped and waited for until the deadline; false
    // when it was left running (a slow disk): it ends on its own with the
    // lock on the cache, so that nothing else opens the cache meanwhile,
    // and hands what it found to atLeftEnd on its thread before it lets
    // the lock go (its log, stopped before the cut, is found again at the
    // next start), or ends with the process, as a kill there would.
    using LeftEnd = std::function<void(const CacheOpeningFound &found)>;
    bool endAtQuit(QDeadlineTimer deadline, CacheLock &lock, LeftEnd atLeftEnd = {});

    // Test seam: called on the pass's thread before it begins. None by
    // default.
    using Hook = void (*)();
    static void setHook(Hook hook);
    // Test seam: called on the pass's thread once a log found dropping was
    // kept aside and cut, with the flag a quit sets. None by default.
    using KeptHook = void (*)(const std::atomic<bool> &stop);
    static void setKeptHook(KeptHook hook);

signals:
    void ended();

private:
    CacheJob *m_job;
    // What the pass found: written by its job, read once it ended.
    std::shared_ptr<CacheOpeningFound> m_found;
};
