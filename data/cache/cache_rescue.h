#pragma once
// The rescue of a damaged cache file: a fresh cache with every waiting
// record that can still be read from the damaged one.
#include "data/cache/cache_file.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <atomic>

struct CacheRescue {
    bool movedAside = false;
    QString movedTo;  // name the damaged file now has
    QString error;    // why no new cache took its place
    // Why the damaged file, once aside, could not be moved back when the new
    // cache could not take its place (the only move that can fail half-way);
    // empty when it went back (or never had to). The new cache then waits
    // beside, finished, for finishCutRescue.
    QString notMovedBack;
    int carriedOver = -1; // pending records copied into the fresh file, -1 none attempted
    // Records waiting for upload (pending, or refused by the server and
    // tried again later) that could not be read (or read as garbage) and
    // stay behind in the old file; -1 when none of it could be read.
    int unreadable = 0;
    // Of those, the ones the file no longer tells were waiting: they may
    // have been uploaded already.
    int unreadableMayBeUploaded = 0;
    // The damaged file was cut short (shorter than its header says; without
    // a page count to trust, ending inside a page): the pages missing at
    // its end (-1: not known), and the records lost with them: at least
    // lostCutOff (each page of the table's tree named past the end held
    // one at least); -1 a number not known, 0 no page of the table's was
    // among them.
    bool cutShort = false;
    qint64 pagesCutOff = -1;
    int lostCutOff = -1;
    // No bound but a guess, named as one: the records the pages cut off
    // held if they held as many a page as the part left (-1 none).
    int cutOffEstimate = -1;
    // Asked to stop before it ended: the damaged file is where it was.
    bool stopped = false;
    // A rescue of this very file was begun before and cut short (a quit, a
    // crash): this one does it again.
    bool redone = false;
    // Why no new cache took the damaged file's place, where that may pass
    // by itself: no room for the rescue (a full disk, a limit on the size
    // of files) or no right to write in the folder. Other: anything else;
    // None: it did not fail (or was stopped).
    enum class Failure { None, NoRoom, NoRights, Other };
    Failure failure = Failure::None;
};

// Room a rescue of `file` needs in its folder: a copy of the damaged file
// to read from, the new cache and the log it is written through, each at
// most the file's size with its log.
qint64 rescueRoom(const QString &file);

// What the folder of `file` lacks for a rescue of it, as far as the file
// system tells: the right to write there (NoRights), or rescueRoom free
// or the size a file of this process may grow to (NoRoom); else None.
CacheRescue::Failure rescueLacks(const QString &file);

// The limit on the size of this process's files (RLIMIT_FSIZE) when it is
// below what each file of a rescue of `file` grows to (its size with its
// log, in *needed when given); -1 when it is not.
qint64 rescueFileSizeLimit(const QString &file, qint64 *needed = nullptr);

// Builds a fresh cache beside the damaged file ("<file>.rescue-new") with
// every pending record that can still be read from the old one: past
// damaged pages, through a rebuilt first page when that one is lost, and
// from the table's leaf pages read by hand where the way down to them is
// lost. A row that reads but is not one the cache could have written is
// left behind. It ends on any file, in a time bounded by the file's size.
//
// Only once the new cache is committed and on disk does the damaged file
// (and its journal files) go aside as "<file>.<why>-<yyyyMMdd-hhmmss>"
// (with "-2", "-3", ... when that name is taken: no file is ever replaced)
// and the new one take its name. Cut short anywhere (a crash, a power cut),
// the damaged file is still in place, or the finished new cache is, or
// finishCutRescue puts it there at the next start. A set stop flag, or a
// new cache that cannot be built (a full disk, a read-only folder), ends
// it before the swap: the half-built cache goes and the damaged file stays
// where it was, untouched (stopped tells the first).
// identity: the cache's, as this run knows it, written into the new cache
// (a new one when empty), with a note that the notes of side files taken
// were lost when they could not be read.
// noteOwed: what the user is to be told is noted beside the cache before
// the damaged file goes aside (see repair_note.h), for the caller to remove
// once it is told.
CacheRescue rescueCacheFile(const QString &file, const CacheCheck &check,
                            const std::atomic<bool> *stop = nullptr, const QByteArray &identity = QByteArray(),
                            bool noteOwed = false);

// The console's line at the end of a rescue (ms: how long it took): what
// was done, and every loss its message names, with the same figures.
QString rescueSummary(const QString &file, const CacheRescue &rescue, qint64 ms);

// What the start found of a rescue cut short, and did with it.
struct CutRescue {
    // A rescue was cut short (a quit, a crash) before its swap: what it had
    // built is gone, the damaged file is in place and is to be rescued again
    // at once. Stays so until a rescue of that file ends or a whole check
    // finds it sound (rescueNotOwed).
    bool redo = false;
    // The damaged file's name aside, when a swap cut short was finished
    // here: the rescued cache took the cache's name (taken < 0), or its
    // waiting records went into a cache started since at that name.
    QString finished;
    int taken = -1;       // records taken into the cache started since
    int present = 0;      // of the rescued cache's waiting records, those it held already
    int unreadable = 0;   // those that failed their check: kept in keptIn
    QString keptIn;
    // A rescued cache waits, and something other than a file has the
    // cache's name: nothing may be made there.
    bool blocked = false;
    // A rescued cache waits for the next start: the identity it carries,
    // which side files written meanwhile name.
    QByteArray waitingIdentity;
    // What could not be done, in plain words with the file names; empty
    // when nothing failed. The rescued cache then waits for the next start.
    QString error;
    // Rescued caches, finished, whose waiting records are owed to a cache
    // started since at the name: taken (takeCutRescue) once that cache has
    // passed its whole check; until then they wait beside it.
    QStringList takeOwed;
};

// Deals with what a rescue cut short left beside the cache; called where the
// cache is opened, under its lock, before the file is looked at. A new cache
// not finished (and a copy of the damaged file read from) is removed: the
// damaged file is still in place and is rescued again (redo). A finished one
// whose swap was cut short after the damaged file went aside is put in its
// place; where a cache was started at the name since, it waits beside that
// cache for its whole check (takeOwed). Writes nothing into a cache file.
CutRescue finishCutRescue(const QString &file);

// The rescued cache `ready` (one of takeOwed) gives its waiting records to
// the cache at `file`, which has passed its whole check: in one transaction
// with its notes of side files taken, and then it is removed. A record the
// cache holds already (every stored value the same) is not added again: a
// crash between the commit and the removal doubles nothing. What became of
// it, as finishCutRescue tells it.
CutRescue takeCutRescue(const QString &file, const QString &ready);

// A cache file of 0 bytes, or none, beside a write-ahead log that holds a
// frame: SQLite would delete the log at the first read of the file (its
// rule for an empty file), and what it holds with it. Called where the
// cache is opened, under its lock, before anything opens the file: both
// go aside as they were found, as "<file>.damaged-<yyyyMMdd-hhmmss>" with
// the log's suffix, and a fresh cache is made at the name.
struct EmptyFileWithALog {
    bool found = false;
    // The name they have aside (the log's: with "-wal"); set where the file
    // went aside even when its log could not follow.
    QString movedTo;
    // Why they could not be moved: nothing may open the file then (both
    // are where they were, or the file is aside and its log is not).
    QString error;
};
EmptyFileWithALog setApartAnEmptyFileWithALog(const QString &file);

// The file at the cache's name was found sound by a whole check: a rescue
// of it noted as cut short is not owed.
void rescueNotOwed(const QString &file);

// Test seam: called on the rescue's thread as it goes (path: the file the
// step names). None by default.
enum class CacheRescueStep {
    Begun,        // the new cache is created, empty (path: its name)
    CarryingOver, // after each 4096 rows carried over
    Built,        // the new cache is committed and on disk, under its own name
    Ready,        // it is named as finished; the damaged file is still in place
    MovedAside,   // the damaged file is aside (path: its new name); the new
                  // cache does not have its place yet
    Copying,      // after each piece of the damaged file (or its log) is
                  // copied to be read (path: the copy)
    ReadingPages, // after each 64 pages read by hand (path: the copy)
    Checkpointed, // a batch of rows is committed and copied into the new
                  // cache's file (path: its name)
};
using CacheRescueHook = void (*)(CacheRescueStep step, const QString &path);
void setCacheRescueHook(CacheRescueHook hook);
// Test seam: a stopped rescue leaves a half-built file larger than this for
// the next start to remove (freeing a large file takes a while). 256 MB by
// default; a negative value restores it.
void setCacheRescueLeftAtStopBytes(qint64 bytes);
