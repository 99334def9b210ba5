// The counts of the cache's file for the window's cache line, between the
// ends of upload runs (which count as they end).
#include "data/first_response.h"

#include "data/cache/cache_counter.h"
#include "data/upload/upload_runs.h"

#include <QFileInfo>

namespace {
// A file in place with no work under way on it: opened, checked, or one
// whose check could not run.
bool countable(FirstResponse::FileState state)
{
    using S = FirstResponse::FileState;
    return state == S::Unchecked || state == S::CheckMissed || state == S::Checked;
}
} // namespace

bool FirstResponse::refreshCounts()
{
    // Where runs read the file, with no work on it under way: a count
    // beside the check of first use would be stopped by the next piece.
    if (quitting() || !countable(fileState()) || m_work->busy())
        return false;
    if (!m_counter) {
        m_counter = new CacheCounter(this);
        connect(m_counter, &CacheCounter::counted, this, [this](qint64 pending, qint64 setAside) {
            // Counted in a file since replaced or worked on: the end of that
            // work counts again.
            if (!countable(fileState()) || m_work->busy())
                return;
            const qint64 unmarked = m_runs->adjustCounts(&pending, &setAside);
            emit cacheCounts(pending, setAside, -1, false, unmarked);
        });
    }
    m_counter->count(QFileInfo(SQLITE_PATH).absoluteFilePath());
    return true;
}

void FirstResponse::stopCount()
{
    if (m_counter)
        m_counter->stop();
}
