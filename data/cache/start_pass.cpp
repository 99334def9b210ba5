/*
 * Runs a cache opening on its own thread, only when the cache wants one, and hands its findings
 * back once. begin starts it, take polls it up to a deadline, and endAtQuit settles one still
 * running at quit.
 */
#include "data/cache/start_pass.h"

#include "data/cache/cache_teller.h"

#include <utility>

StartPass::StartPass(const QString &cache, const QString &held, QObject *parent)
    : QObject(parent), m_cache(cache), m_held(held)
{
}

bool StartPass::begin()
{
    if (!CacheOpening::wantsAThread(m_cache))
        return false;
    m_opening = new CacheOpening(this);
    connect(m_opening, &CacheOpening::ended, this, &StartPass::ended);
    m_opening->start(m_cache);
    return true;
}

StartPass::End StartPass::take(QDeadlineTimer deadline, CacheOpeningFound *found)
{
    if (!m_opening)
        return End::None;
    // Running when the deadline passes first; m_opening stays set, so a later take can ask again.
    if (!m_opening->take(deadline, found))
        return End::Running;
    // Cleared before returning, so later take and endAtQuit calls return at once.
    CacheOpening *opening = std::exchange(m_opening, nullptr);
    opening->deleteLater(); // its signal may be what called
    return found->whole ? End::Whole : End::Stopped;
}

void StartPass::endAtQuit(QDeadlineTimer deadline, CacheLock &lock)
{
    if (!m_opening)
        return;
    // One left running notes what it did for the next start, on its thread.
    const QString cache = m_cache, held = m_held;
    auto noteLeftPass = [cache, held](const CacheOpeningFound &found) {
        for (const Told &told : CacheTeller::doneByAStoppedPass(found, cache, held))
            CacheTeller::owe(cache, told);
    };
    // On false the opening is deleted here; the lambda holds copies of both paths, not this
    // object.
    if (!m_opening->endAtQuit(deadline, lock, noteLeftPass))
        delete std::exchange(m_opening, nullptr);
}
