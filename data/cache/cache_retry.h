#pragma once
// When work on the cache file that could not be done is tried again: a
// rescue that could not move the damaged file aside after a back-off of
// minutes (2, 4, 8 ... 60), or as soon as what it lacked (room, the right
// to write) is seen back; a whole check that could not read the file (a
// lock, an I/O error) after a pause that grows. The pauses and the count
// of misses are CacheLife's; this keeps the timer, which says due.
#include "data/cache/cache_life.h"

#include <QObject>
#include <QString>

class QTimer;

class CacheRetry : public QObject
{
    Q_OBJECT
public:
    explicit CacheRetry(const QString &cache, QObject *parent = nullptr);

    // The rescue could not move the damaged file aside: due after its pause.
    void rescueFailed(CacheLife &life);
    // The whole check could not read the file (detail: what it met): due
    // after its pause. True when the misses are now to be told (once).
    bool checkMissed(CacheLife &life);
    void missedBecause(const QString &detail) { m_lastMissed = detail; }
    const QString &lastMissed() const { return m_lastMissed; }
    // What the failed rescue lacked is back, so it may go now. A few
    // system calls: looked at as records come and uploads are asked for.
    bool roomBack(const CacheLife &life) const;
    void stop();

signals:
    void due();

private:
    const QString m_cache;
    QTimer *m_timer;
    QString m_lastMissed;
};
