#pragma once
// The cache file as it is opened: one writer per file, and a look at the
// file (a few pages at start-up, the whole file later) that tells whether
// it is damaged. The rescue of a damaged file is in cache_rescue.h.
#include <QString>

#include <atomic>
#include <functional>

struct sqlite3;
struct sqlite3_stmt;

// An exclusive lock on "<cache>.lock" (flock: the kernel drops it when the
// process ends, so a crash leaves no stale lock). In a folder where the
// lock file can be neither created nor opened nobody can write the cache,
// so the lock is not needed there.
class CacheLock
{
public:
    CacheLock() = default;
    ~CacheLock();
    // The lock goes with the object (to a piece of work left running).
    CacheLock(CacheLock &&other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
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
    QString detail; // what SQLite or the file system said: the technical detail
    // Damaged and NotAFile: what is wrong, in plain words for the user
    // ("part of the file is unreadable", "the file is cut short", ...).
    QString words;
};

// What a check found is damage to rescue: a broken file, or something
// other than a file at its name.
inline bool isDamage(const CacheCheck &check)
{
    return check.state == CacheCheck::State::Damaged || check.state == CacheCheck::State::NotAFile;
}

// Opens the file on a side connection and looks at it. A missing or empty
// file is Absent: SQLite starts an empty database there.
//  Quick: the header (a file cut shorter than its header says), the schema
//    and both ends of the table; a few pages whatever the file's size, for
//    the start-up.
//  Full: the whole file, in time bounded by its size: a schema other than
//    the one the program writes, a page of its trees named twice or out of
//    place, or an integrity check by SQLite that finds a problem or needs
//    far more work than a sound file of that size is damage. A set stop
//    flag ends it early (Stopped).
enum class CheckDepth { Quick, Full };
// With a full check, asks that once the file and its log passed, a large
// log (more than SqliteHelper::LARGE_LOG_BYTES still to copy) be copied
// into the file on the check's connection: the first commit of the cache's
// own connection would copy it otherwise, on the window's thread. Only what
// the check saw is copied; a stop ends the copy early, and a copy that
// fails (full disk, I/O error) leaves the log whole: neither changes what
// the check found. beforeCopy (test seam) is called just before it begins.
struct LogCopy {
    std::function<void()> beforeCopy;
};
CacheCheck checkCacheFile(const QString &file, CheckDepth depth = CheckDepth::Full,
                          const std::atomic<bool> *stop = nullptr, const LogCopy *copy = nullptr);
// Test seam: called on the check's thread once a full check's read
// transaction has begun, before it reads a page; nullptr for none.
void setCheckSnapshotHook(void (*hook)());

// What stops writing the cache file here, as the file system tells: its
// folder, the file or one of its journal files (journal: its name) is
// read-only; error: the errno. None when nothing does.
struct WriteRefusal {
    enum class Of { None, Folder, File, Journal } of = Of::None;
    QString journal;
    int error = 0;
};
WriteRefusal cacheWriteRefusal(const QString &file);

// Whether a row of the schema (its type, name and statement as SQLite
// stores it) is one the program writes: its table (as created, or as older
// caches had it before they gained the checksum column) and its indexes,
// and the note of the side file taken with the index SQLite makes for its
// key; and SQLite's statistics tables, as its ANALYZE makes them.
bool cacheSchemaRow(const QString &type, const QString &name, const QString &sql);

// Runs one statement to its end, handing each row to `row`; the SQLite
// result, with its message in *error. For the check and the rescue.
int runSqliteStatement(sqlite3 *db, const char *sql, QString *error,
                       const std::function<void(sqlite3_stmt *)> &row = {});
