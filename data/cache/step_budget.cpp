#include "data/cache/step_budget.h"

#include "data/cache/sqlite_files.h"
#include "data/cache/work_progress.h"

#include <QtEndian>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>

namespace {

// How often the watcher looks at the stop flag: well within the time a
// stop may take.
constexpr std::chrono::milliseconds kLookEvery(50);

// The page size in the header of the connection's main file, read through
// the connection's own file (sqlite_files.h); 0 when it cannot be read.
qint64 pageBytesOf(sqlite3 *db)
{
    uchar header[18];
    if (!SqliteFiles(db).read(SqliteFiles::Which::Database, 0, reinterpret_cast<char *>(header), 18))
        return 0;
    const qint64 size = qFromBigEndian<quint16>(header + 16);
    return size == 1 ? 65536 : size;
}

} // namespace

StepBudget::StepBudget(const std::atomic<bool> *stop) : m_stop(stop) {}

StepBudget::~StepBudget()
{
    for (sqlite3 *db : std::vector<sqlite3 *>(m_limited))
        forget(db);
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_watched.clear();
        m_ending = true;
    }
    m_wake.notify_all();
    if (m_watcher.joinable())
        m_watcher.join();
}

void StepBudget::watch(sqlite3 *db)
{
    if (!db || !m_stop)
        return;
    std::lock_guard<std::mutex> lock(m_lock);
    if (std::find(m_watched.begin(), m_watched.end(), db) == m_watched.end())
        m_watched.push_back(db);
    if (!m_watcher.joinable())
        m_watcher = std::thread([this] { watchStop(); });
}

void StepBudget::limit(sqlite3 *db, qint64 fileBytes)
{
    if (!db)
        return;
    watch(db);
    // In thousands of steps.
    m_left = 1000 + fileBytes / 64;
    sqlite3_progress_handler(db, 1000, &StepBudget::progress, this);
    if (WorkProgress::current()) {
        int misses = 0, most = 0;
        sqlite3_db_status(db, SQLITE_DBSTATUS_CACHE_MISS, &misses, &most, 1);
        m_measured = db;
        m_pageBytes = pageBytesOf(db);
    }
    if (std::find(m_limited.begin(), m_limited.end(), db) == m_limited.end())
        m_limited.push_back(db);
}

void StepBudget::forget(sqlite3 *db)
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_watched.erase(std::remove(m_watched.begin(), m_watched.end(), db), m_watched.end());
    }
    const auto limited = std::find(m_limited.begin(), m_limited.end(), db);
    if (limited != m_limited.end()) {
        sqlite3_progress_handler(db, 0, nullptr, nullptr);
        m_limited.erase(limited);
        if (m_measured == db)
            m_measured = nullptr;
    }
}

int StepBudget::progress(void *self)
{
    auto *budget = static_cast<StepBudget *>(self);
    if (budget->stopped())
        return 1;
    budget->m_spent = --budget->m_left < 0;
    // Every 16 thousand steps, a few times a second at most: the pages read
    // so far tell how far the work is.
    if (budget->m_measured && (budget->m_left & 15) == 0) {
        int misses = 0, most = 0;
        sqlite3_db_status(budget->m_measured, SQLITE_DBSTATUS_CACHE_MISS, &misses, &most, 0);
        workReach(misses * budget->m_pageBytes);
    }
    return budget->m_spent ? 1 : 0;
}

// Interrupts the watched connections again and again once the flag is set:
// SQLite forgets an interrupt when a statement starts on a connection that
// runs none, which may be just after the flag was looked at.
void StepBudget::watchStop()
{
    std::unique_lock<std::mutex> lock(m_lock);
    while (!m_ending) {
        m_wake.wait_for(lock, kLookEvery, [this] { return m_ending; });
        if (!m_ending && m_stop->load())
            for (sqlite3 *db : m_watched)
                sqlite3_interrupt(db);
    }
}
