#include "data/cache/cache_teller.h"

#include "base/file_steps.h"
#include "data/cache/cache_opening.h"
#include "data/cache/repair_note.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>

#include <utility>

namespace {
// What the user reads goes to the console too, in the same words, one line
// a message: a loss or a reason a box names is never missing there. A
// message that reaches no one is a warning, whatever it tells.
void sayOnConsole(const Told &told, const char *how, bool unsaid = false)
{
    const QString line = QString("first response cache, %1: %2").arg(how, QString(told.text).replace('\n', ' '));
    if (told.kind == ToldKind::Information && !unsaid)
        qInfo().noquote() << line;
    else
        qWarning().noquote() << line;
}
} // namespace

CacheTeller::CacheTeller(const QString &cache, const QString &held, QObject *parent)
    : QObject(parent), m_cache(cache), m_held(held)
{
}

void CacheTeller::tell(const Told &told)
{
    if (m_holdBack) {
        m_heldBack.append(told);
        return;
    }
    // While quitting nobody is left to read it: the next start tells it.
    if (m_toNote) {
        owe(m_cache, told);
        return;
    }
    sayOnConsole(told, "told the user");
    if (m_ready)
        emit message(told);
    else
        QMetaObject::invokeMethod(this, [this, told] { emit message(told); }, Qt::QueuedConnection);
}

void CacheTeller::giveHeldBack()
{
    m_holdBack = false;
    for (const Told &told : std::exchange(m_heldBack, {}))
        tell(told);
}

void CacheTeller::owe(const QString &cache, const Told &told)
{
    const bool noted = oweMessage(cache, told);
    sayOnConsole(told, noted ? "noted for the next start" : "not noted for the next start, and so lost", !noted);
}

void CacheTeller::tellFound(const CacheOpeningFound &found)
{
    const DroppedLog &dropped = found.dropped;
    // A swap finished here ends a repair whose own words may be owed: one
    // box for it, the loss first.
    QList<Told> cutTold = CacheWords::cutRescue(found.cut, m_cache);
    const Told finishing = !found.cut.finished.isEmpty() && !cutTold.isEmpty() ? cutTold.takeFirst() : Told();
    if (!tellRepairOwed(finishing) && !finishing.text.isEmpty())
        tell(finishing);
    for (const Told &told : qAsConst(cutTold))
        tell(told);
    tellOwed();
    if (dropped.end.commitsDropped > 0) {
        qWarning() << "first response cache: its log drops" << dropped.end.commitsDropped << "commits,"
                   << dropped.end.framesDropped << "frames; kept as" << dropped.keptAs << dropped.error;
        tell(CacheWords::logDropped(m_cache, dropped));
    }
    // A file of 0 bytes (or none) beside a log that holds something: the
    // first read would delete the log. Both went aside as found before
    // anything opened the file, and a cache is made afresh; where they could
    // not, nothing opens the file and records are held.
    if (found.emptied.found)
        tell(CacheWords::emptyFileWithALog(m_cache, found.emptied, m_held));
}

QList<Told> CacheTeller::doneByAStoppedPass(const CacheOpeningFound &found, const QString &cache,
                                            const QString &held)
{
    CutRescue finished = found.cut;
    finished.error.clear(); // tried again at the next start, and told then
    QList<Told> told = CacheWords::cutRescue(finished, cache);
    if (found.dropped.end.commitsDropped > 0 && !found.dropped.keptAs.isEmpty())
        told << CacheWords::logDropped(cache, found.dropped);
    if (found.emptied.found && found.emptied.error.isEmpty())
        told << CacheWords::emptyFileWithALog(cache, found.emptied, held);
    return told;
}

void CacheTeller::tellRescue(const Told &told, const CacheRescue &moved)
{
    // Handed over: the note kept for a program ended before this goes. At
    // quit that note gives the message at the next start.
    const RepairNote note = readRepairNote(m_cache);
    const bool noted =
        moved.movedAside && note.whole && note.moved.movedTo == QFileInfo(moved.movedTo).absoluteFilePath();
    if (noted && m_toNote)
        return;
    tell(told);
    if (noted)
        removeRepairNote(m_cache, note.bytes);
}

// A repair the last run ended before telling of: its message now, the
// note removed once the message is handed to the window. A note whose
// damaged file never went aside (the end came before) was owed nothing:
// the repair is done again and says so itself.
bool CacheTeller::tellRepairOwed(const Told &finishing)
{
    const RepairNote note = readRepairNote(m_cache);
    if (!note.present)
        return false;
    Told told;
    if (note.whole && !nameTaken(note.moved.movedTo)) {
        qDebug() << "first response cache: a repair noted but not done" << note.moved.movedTo;
        removeRepairNote(m_cache, note.bytes);
        return false;
    }
    if (note.whole) {
        told = CacheWords::repairOfLastRun(note.cache, note.check, note.moved);
    } else {
        qWarning() << "first response cache: the note of a repair's message is damaged";
        const QFileInfo cache(m_cache);
        QStringList aside;
        for (const QString &name : cache.absoluteDir().entryList({cache.fileName() + ".damaged-*",
                                                                  cache.fileName() + ".notafile-*"},
                                                                 QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot,
                                                                 QDir::Name))
            if (!name.endsWith("-wal") && !name.endsWith("-shm") && !name.endsWith("-journal"))
                aside << cache.absoluteDir().filePath(name);
        told = CacheWords::repairMessageLost(m_cache, aside);
    }
    if (!finishing.text.isEmpty())
        told.text += "\n" + finishing.text;
    const QByteArray bytes = note.bytes;
    QMetaObject::invokeMethod(
        this,
        [this, told, bytes] {
            tell(told);
            removeRepairNote(m_cache, bytes);
        },
        Qt::QueuedConnection);
    return true;
}

// What the last run owed when it ended: told now, in order, the note
// removed once handed to the window. While quitting it stays for the next
// start, which tells it before what this run owes.
void CacheTeller::tellOwed()
{
    if (m_toNote)
        return;
    const OwedNote note = readOwedNote(m_cache);
    if (!note.present)
        return;
    QList<Told> told;
    for (const OwedNote::Entry &entry : note.entries)
        told << (entry.unread != 0 ? CacheWords::owedMessagesLost(m_cache, entry.unread)
                                   : CacheWords::owedOfLastRun(entry.told));
    const QByteArray bytes = note.bytes;
    QMetaObject::invokeMethod(
        this,
        [this, told, bytes] {
            for (const Told &t : told)
                tell(t);
            removeOwedNote(m_cache, bytes);
        },
        Qt::QueuedConnection);
}
