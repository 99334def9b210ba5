#pragma once
// Guards of the cache file around its opening: one writer per file, and a
// damaged file moved aside for a fresh one with its readable records.
#include <QString>

#include <atomic>

// An exclusive lock on "<cache>.lock" (flock: the kernel drops it when the
// process ends, so a crash leaves no stale lock). In a folder where the
// lock file can be neither created nor opened nobody can write the cache,
// so the lock is not needed there.
class CacheLock
{
public:
    CacheLock() = default;
    ~CacheLock();
    CacheLock(const CacheLock &) = delete;
    CacheLock &operator=(const CacheLock &) = delete;

    enum class Result { Held, NotNeeded, InUse };
    Result acquire(const QString &cacheFile);
    void release();

private:
    int m_fd = -1;
};

struct CacheCheck {
    // Damaged: SQLite finds the content broken or no database at all.
    // Inaccessible: the file could not be looked at (permissions, a lock
    //   held by another program, a full disk, an I/O error): no damage.
    // Stopped: a full check asked to stop before it ended.
    enum class State { Fine, Absent, Damaged, NotAFile, Inaccessible, Stopped };
    State state = State::Fine;
    QString detail; // what SQLite or the file system said
};

// Opens the file on a side connection and looks at it. A missing or empty
// file is Absent: SQLite starts an empty database there.
//  Quick: the header (a file cut shorter than its header says), the schema
//    and both ends of the table; a few pages whatever the file's size, for
//    the start-up.
//  Full: SQLite's integrity check, which reads every page; a set stop flag
//    ends it early (Stopped).
enum class CheckDepth { Quick, Full };
CacheCheck checkCacheFile(const QString &file, CheckDepth depth = CheckDepth::Full,
                          const std::atomic<bool> *stop = nullptr);

struct CacheRescue {
    bool movedAside = false;
    QString movedTo;  // name the damaged file now has
    QString error;    // why it could not be moved, or no new cache took its place
    // Why the damaged file, moved aside, could not be moved back when no
    // new cache took its place; empty when it went back (or never had to).
    QString notMovedBack;
    int carriedOver = -1; // pending records copied into the fresh file, -1 none attempted
    // Records waiting for upload (pending, or refused by the server and
    // tried again later) that could not be read (or read as garbage) and
    // stay behind in the old file; -1 when none of it could be read.
    int unreadable = 0;
    // Of those, the ones the file no longer tells were waiting: they may
    // have been uploaded already.
    int unreadableMayBeUploaded = 0;
};

// Moves the damaged file (and its journal files) aside as
// "<file>.<why>-<yyyyMMdd-hhmmss>", creates a fresh cache and copies into
// it every pending record that can still be read from the old one: past
// damaged pages, through a rebuilt first page when that one is lost, and
// from the table's leaf pages read by hand where the way down to them is
// lost. A row that reads but is not one the cache could have written is
// left behind. It ends on any file, in a time bounded by the file's size.
CacheRescue rescueCacheFile(const QString &file, const CacheCheck &check);

// Test seam: called once the damaged file has been moved aside, before a
// new cache is started in its place. None by default.
using CacheRescueHook = void (*)(const QString &movedTo);
void setCacheRescueHook(CacheRescueHook hook);

// "1 record", "2 records": a count of records in the cache's messages.
QString countOfRecords(int count);

// Why the cache file cannot be written here, in plain words: its folder,
// the file or one of its journal files is read-only. Empty when nothing
// stops writing as far as the file system tells.
QString cacheWriteProblem(const QString &file);
