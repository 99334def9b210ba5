/*
 * Keeps one single-shot timer that emits due when a failed rescue or a missed whole check of the
 * cache file should be tried again. The pause lengths and miss counts come from the CacheLife
 * passed in. Each call restarts the timer, so only the latest pause counts.
 */
#include "data/cache/cache_retry.h"

#include "data/cache/cache_words.h"

#include <QDebug>
#include <QTimer>

CacheRetry::CacheRetry(const QString &cache, QObject *parent)
    : QObject(parent), m_cache(cache), m_timer(new QTimer(this))
{
    m_timer->setSingleShot(true);
    connect(m_timer, &QTimer::timeout, this, &CacheRetry::due);
}

void CacheRetry::rescueFailed(CacheLife &life)
{
    const int pause = life.rescuePauseMs();
    qWarning().noquote() << "first response cache not rescued: tried again"
                         << CacheWords::rescueAwaits(life.rescueLacked(), m_cache) + "in" << pause / 60000 << "min";
    m_timer->start(pause);
}

bool CacheRetry::checkMissed(CacheLife &life)
{
    const int pause = life.checkPauseMs();
    qWarning() << "first response cache check missed" << life.checkMisses() << "times; tried again in"
               << pause / 1000 << "s";
    m_timer->start(pause);
    // True only on the call where the misses first reach CHECK_MISSES_TOLD while checkMissTold()
    // is still false.
    return life.checkMisses() >= CacheLife::CHECK_MISSES_TOLD && !life.checkMissTold();
}

bool CacheRetry::roomBack(const CacheLife &life) const
{
    // The lack is looked at again only for a file damaged in place whose rescue recorded one, so
    // that needless system calls are avoided.
    return life.state() == CacheLife::State::DamagedInPlace && life.rescueLacked() != CacheRescue::Failure::None &&
           rescueLacks(m_cache) == CacheRescue::Failure::None;
}

void CacheRetry::stop()
{
    m_timer->stop();
}
