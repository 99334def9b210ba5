#pragma once
// The words the user reads about the first-response cache: what became of
// its file, of a repair, of records it could not store. Kept in one place
// so that what the cache does and what it says can be read apart; each
// function only builds the text, the cache decides when it is said.
#include "data/cache/cache_file.h"
#include "data/cache/cache_record.h"
#include "data/cache/cache_rescue.h"
#include "data/cache/held_file.h"
#include "data/cache/sqlite_helper.h"
#include "data/cache/sqlite_log.h"

#include <QList>
#include <QString>
#include <QStringList>

// What a message tells: what was done with nothing lost, something the user
// should look at (records that could not be read or are kept apart, a
// repair that waits), or what failed.
enum class ToldKind { Information, Warning, Error };

struct Told {
    QString text;
    ToldKind kind = ToldKind::Error;
};

// What is wrong with a damaged cache file (CacheCheck::words).
enum class FileDamage { Unreadable, CutShort, NotACache, ForeignTables, AFolder };

// Why a rescue put no new cache in the damaged file's place
// (CacheRescue::error).
enum class RescueFault { Stopped, NotStarted, NotCarriedOver, NotCompleted, LogInUse, LogBeside, NotOnDisk, NotInPlace };

// "1 record", "2 records": a count of records in the cache's messages.
QString countOfRecords(int count);

namespace CacheWords {

// What is wrong with a damaged cache file, as a repair's message says it.
QString damage(FileDamage what);

// Why a rescue put no new cache in the damaged file's place, as a repair's
// message says it; why: what the system or SQLite said, where it follows.
QString rescueFault(RescueFault what, const QString &why = QString());

// Another running instance has the cache's lock.
Told inUse(const QString &cache);

// What the start made of a rescue cut short at the last exit: a repair
// finished (a warning when records could not be read), one that waits.
QList<Told> cutRescue(const CutRescue &cut, const QString &cache);

// The cache file found empty (or missing) beside its log, which holds what
// was written to it: both kept as found, or why they could not be.
Told emptyFileWithALog(const QString &cache, const EmptyFileWithALog &apart, const QString &heldFile);

// The whole check could not read the file, time after time.
Told checkMissed(const QString &cache, const QString &why, const QString &heldFile);

// What a rescue that could not be built waits for, as the message puts it
// ("once ..., "); empty when nothing it lacked can be seen coming back. A
// limit on the size of files is named as such: the folder may well have
// the room.
QString rescueAwaits(CacheRescue::Failure lacked, const QString &file);

// What became of a rescue: the file could not be moved aside (lacked: what
// it waits for), or nothing took its place, or a new cache did.
// heldWrittenDown: the records handed over meanwhile are in the side file.
Told rescued(const QString &cache, const CacheCheck &check, const CacheRescue &moved,
             CacheRescue::Failure lacked, bool heldWrittenDown, const QString &heldFile);

// What a repair of a file cut short says of the records in the part cut
// off: at least how many are lost (a lower bound, named as one), or that
// their number is not known.
QString cutOffLoss(const CacheRescue &moved);
// The guess that message gives of how many records the part cut off held,
// rounded as it says it; -1 where it gives none (no lower bound, or the
// guess not well above it). The console says the same figure.
qint64 cutOffHeldAbout(const CacheRescue &moved);

// The message of a repair the last run ended before giving, from what it
// noted on disk.
Told repairOfLastRun(const QString &cache, const CacheCheck &check, const CacheRescue &moved);

// The same when its note is damaged: that a repair was made is all it
// tells; damagedFiles: files moved aside found beside the cache.
Told repairMessageLost(const QString &cache, const QStringList &damagedFiles);

// A message the last run owed when it ended, from its note.
Told owedOfLastRun(const Told &owed);

// Messages of that note that could not be read (count: how many, -1 when
// the note as a whole could not be).
Told owedMessagesLost(const QString &cache, int count);

// A log left beside the cache of which committed changes cannot be read.
Told logDropped(const QString &cache, const DroppedLog &dropped);

// Why the cache file cannot be written, in plain words; empty for none.
QString writeRefused(const WriteRefusal &refusal);
// The same in a few words, for a narrow line: what cannot be written.
QString writeRefusedBriefly(const WriteRefusal &refusal);

// The cache file cannot be written (why: in plain words, or what SQLite
// said); without a file in place, the folder cannot.
Told cannotWrite(const QString &cache, bool isFile, const QString &why);

// The cache file, or its log, has reached the limit on the size of this
// program's files (limit, in bytes): a store fails though the disk is fine.
Told limitReached(const QString &cache, qint64 limit);
// Why records cannot be stored, as the cache line and the console say it:
// the file-size limit reached (limit >= 0), else why.
QString whyNotStored(qint64 limit, const QString &why);

// A record its own values refuse; empty text for one that is skipped
// without a word (no position).
Told refused(const CacheRecord &record, SqliteHelper::AddResult result);

// Records an upload run found damaged in the cache and kept aside.
Told damagedRecords(int count);

// A clearing that failed.
Told notCleared(const QString &cache, const QString &why);
// A clearing asked for while records are held, that the file beside the
// cache could not note (a full disk): done later, but lost at a stop before.
Told clearingNotKept(const QString &cache, const QString &why);

// A serial refused.
Told invalidSerial();

// What of a damaged side file could not be read.
QString heldDamage(const HeldContents &found);
// Records kept at the last exit (file: as the user is to read its name).
// A file read with damage (damage: what of it could not be read), after
// its take: the records that could be read, stored; onlyWhereAbsent: it
// names no cache for certain, so a record went in only where the cache
// did not hold it already (already: those it held); clearingNotDone: the
// clearing it asks for is not done.
QString heldDamaged(const QString &file, const QString &damage, int stored, int already, bool onlyWhereAbsent,
                    bool clearingNotDone);
// The same file, kept apart as found before its take: the records that
// could be read go into the cache with those held now.
QString heldDamagedKeptBeforeTake(const QString &file, const QString &damage, int readable, bool onlyWhereAbsent);
// A file that names this cache, whose own identity could not be read: its
// records stored only where the cache did not hold them already.
Told heldIdentityUnread(const QString &file, int stored, int already, bool clearingNotDone);
// A file that names another cache than the one taking it (the cache was
// replaced since the start): nothing stored, the file kept.
QString heldOfReplacedCache(const QString &file);
// A file of the earlier layout, which names no cache, with a clearing or
// records failing their checksum (failing): stored, those the cache did
// not hold already; the clearing not done.
QString heldOfEarlierVersion(const QString &file, int stored, bool clearing, int failing);
// A file with a clearing that may have been done already (the notes of
// what was taken could not be read): not done, the records stored.
QString heldClearingMayBeDone(const QString &file, int stored);
// Records kept at the last exit, stored.
Told heldStored(int stored);
// Records held cannot be written to `file` (why): kept in memory only.
Told heldNotWritten(const QString &file, const QString &why);
// Records that were in memory only (the side file could not take them)
// are stored now: the warning that they would be lost is withdrawn.
Told heldNowStored();
// Records held in memory only that could not be stored before the
// program stopped.
Told heldLostAtExit(int count);

} // namespace CacheWords
