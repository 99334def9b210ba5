#pragma once
// Bounds what SQLite does on the connections of a check or a rescue of the
// cache: the steps of each statement by the size of the file it reads, and
// everything it does by a stop flag set on another thread.
#include <QtGlobal>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

struct sqlite3;

// A statement past its budget, or running when the stop flag is set, is
// interrupted (SQLITE_INTERRUPT). The budget is counted by SQLite's progress
// handler, between the steps of its program; a stop reaches the steps the
// handler is not called in too (a checkpoint's copy, the walk of an
// integrity check, the writes of a commit) through sqlite3_interrupt, from a
// thread of its own that looks at the flag while a connection is watched.
class StepBudget
{
public:
    explicit StepBudget(const std::atomic<bool> *stop);
    // Forgets the connections still watched: they must still be open.
    ~StepBudget();
    StepBudget(const StepBudget &) = delete;
    StepBudget &operator=(const StepBudget &) = delete;

    // A stop ends what runs on the connection.
    void watch(sqlite3 *db);
    // And its statements' steps from now on are counted against a new budget
    // for a file of that size: many times what a sound file of that size
    // needs. Short statements are not counted, as each is bounded by the
    // depth of the file's trees.
    void limit(sqlite3 *db, qint64 fileBytes);
    // The pages SQLite reads from the file from now on tell the work's
    // progress (work_progress.h), as bytes of the file's size.
    // No more of either; before the connection closes.
    void forget(sqlite3 *db);

    bool stopped() const { return m_stop && m_stop->load(); }
    // A statement was interrupted for its budget.
    bool spent() const { return m_spent; }

private:
    static int progress(void *self);
    void watchStop();

    const std::atomic<bool> *m_stop;
    qint64 m_left = 0;
    sqlite3 *m_measured = nullptr; // the connection whose reads tell the progress
    qint64 m_pageBytes = 0;
    bool m_spent = false;
    std::vector<sqlite3 *> m_limited;
    // The connections a stop interrupts, under the lock: one is forgotten
    // before it closes, never while it is being interrupted.
    std::mutex m_lock;
    std::condition_variable m_wake;
    std::vector<sqlite3 *> m_watched;
    bool m_ending = false;
    std::thread m_watcher;
};
