#pragma once
// What the cache tells the user, in order. A message goes out at once (at
// the next turn of the event loop until the owner has connected), waits
// behind a repair's words while the end of a piece of work is dealt with,
// or, while quitting, is noted beside the cache (repair_note.h) for the
// next start, which tells what the last run owed before anything new.
// Each message goes to the console too, in the same words, as it goes out
// or is noted.
#include "data/cache/cache_words.h"

#include <QList>
#include <QObject>
#include <QString>

struct CacheOpeningFound;
struct CacheRescue;

class CacheTeller : public QObject
{
    Q_OBJECT
public:
    // cache: the cache file; held: its side file, as messages name it.
    CacheTeller(const QString &cache, const QString &held, QObject *parent = nullptr);

    void tell(const Told &told);
    // The owner has connected: messages go out at once from here on.
    void ready() { m_ready = true; }
    // Quitting: from here on messages go to the note for the next start.
    void toNote() { m_toNote = true; }
    // Messages wait (holdBack(true)) until the words that come first are
    // told; giveHeldBack tells them after.
    void holdBack(bool on) { m_holdBack = on; }
    void giveHeldBack();

    // A message nobody is left to read: noted for the next start. Safe on
    // any thread.
    static void owe(const QString &cache, const Told &told);
    // What the start found beside the file (a rescue cut short, a log that
    // drops commits, an empty file beside a log), after the repair's words
    // and the messages the last run owed.
    void tellFound(const CacheOpeningFound &found);
    // What a pass beside the file stopped at quit did that the next start
    // will not find again.
    static QList<Told> doneByAStoppedPass(const CacheOpeningFound &found, const QString &cache,
                                          const QString &held);
    // A rescue's words. At quit the repair's note gives them at the next
    // start; once told, that note goes.
    void tellRescue(const Told &told, const CacheRescue &moved);

signals:
    void message(const Told &told);

private:
    // The repair's words owed from the last run, with `finishing` (what this
    // start did to end that repair) in the same box; false when none was owed.
    bool tellRepairOwed(const Told &finishing);
    void tellOwed();

    const QString m_cache;
    const QString m_held;
    bool m_ready = false;
    bool m_toNote = false;
    bool m_holdBack = false;
    QList<Told> m_heldBack;
};
