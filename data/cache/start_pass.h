#pragma once
// The start's pass beside the cache file when it runs on a thread of its
// own (a large log a kill left, cache_opening.h): its progress and its
// end. At quit a pass left running notes for the next start what it did
// that nothing will find again.
#include "data/cache/cache_opening.h"

#include <QDeadlineTimer>
#include <QObject>
#include <QString>

class StartPass : public QObject
{
    Q_OBJECT
public:
    // cache: the cache file; held: its side file, as messages name it.
    StartPass(const QString &cache, const QString &held, QObject *parent = nullptr);

    // Begins the pass on a thread when the file wants one (ended follows);
    // false when it does not (findBesideTheCache does the pass at once).
    bool begin();
    bool running() const { return m_opening != nullptr; }
    // In per mille; -1 when none runs or it has not begun to tell.
    int permille() const { return m_opening ? m_opening->permille() : -1; }

    enum class End {
        None,    // no pass runs (or its end was taken)
        Running, // not ended by the deadline
        Stopped, // stopped at quit: the next start does it again
        Whole,   // every step done
    };
    // Waits for the pass's end until the deadline, and gives what it found
    // (once).
    End take(QDeadlineTimer deadline, CacheOpeningFound *found);
    // At quit: the pass is stopped and waited for until the deadline; one
    // left running ends on its own with the lock on the cache.
    void endAtQuit(QDeadlineTimer deadline, CacheLock &lock);

signals:
    void ended();

private:
    const QString m_cache;
    const QString m_held;
    CacheOpening *m_opening = nullptr; // while it runs
};
