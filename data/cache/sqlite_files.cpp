#include "data/cache/sqlite_files.h"

#include <QDir>
#include <QFile>

#include <sqlite3.h>

#include <limits>

#include <sys/stat.h>

namespace {

// The log's index is memory shared with every process that has the
// database open, written by them as SQLite writes it: read without a lock,
// as SQLite reads it, where a torn read shows as two copies of its header
// that differ. Not instrumented by ThreadSanitizer: another connection's
// write to it is no race of this process's memory.
__attribute__((no_sanitize("thread"))) void copyShared(const volatile char *from, char *to, int length)
{
    for (int i = 0; i < length; ++i)
        to[i] = from[i];
}

} // namespace

SqliteFiles::SqliteFiles(sqlite3 *db) : m_db(db) {}

SqliteFiles::SqliteFiles(const QString &file, Log withLog) : m_own(true)
{
    if (sqlite3_open_v2(QFile::encodeName(file).constData(), &m_db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close_v2(m_db);
        m_db = nullptr;
        return;
    }
    sqlite3_db_config(m_db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    if (withLog == Log::With)
        sqlite3_exec(m_db, "PRAGMA schema_version", nullptr, nullptr, nullptr);
}

SqliteFiles::~SqliteFiles()
{
    if (m_own)
        sqlite3_close_v2(m_db);
}

SqliteFiles::SqliteFiles(SqliteFiles &&other) noexcept : m_db(other.m_db), m_own(other.m_own)
{
    other.m_db = nullptr;
    other.m_own = false;
}

sqlite3_file *SqliteFiles::file(Which which) const
{
    sqlite3_file *file = nullptr;
    if (!m_db)
        return nullptr;
    // The journal pointer is the log's file in WAL mode; outside WAL mode
    // it is the rollback journal, open only in a write transaction.
    if (which == Which::Log && sqlite3_txn_state(m_db, "main") == SQLITE_TXN_WRITE)
        return nullptr;
    const int op = which == Which::Database ? SQLITE_FCNTL_FILE_POINTER : SQLITE_FCNTL_JOURNAL_POINTER;
    if (sqlite3_file_control(m_db, "main", op, &file) != SQLITE_OK || !file || !file->pMethods)
        return nullptr;
    return file;
}

bool SqliteFiles::has(Which which) const
{
    return file(which) != nullptr;
}

qint64 SqliteFiles::size(Which which) const
{
    sqlite3_file *f = file(which);
    sqlite3_int64 bytes = 0;
    return f && f->pMethods->xFileSize(f, &bytes) == SQLITE_OK ? qint64(bytes) : -1;
}

bool SqliteFiles::read(Which which, qint64 at, char *into, qint64 length) const
{
    sqlite3_file *f = file(which);
    if (!f || at < 0 || length < 0 || length > std::numeric_limits<int>::max())
        return false;
    return length == 0 || f->pMethods->xRead(f, into, int(length), at) == SQLITE_OK;
}

QByteArray SqliteFiles::logIndex(int length) const
{
    // The index is mapped in regions of 32 KB. It is asked of the database's
    // file only while the connection has its log open: that connection has
    // mapped the index already, and is given the same region again.
    constexpr int kRegionBytes = 32768;
    sqlite3_file *db = file(Which::Database);
    if (!db || !has(Which::Log) || length < 0 || length > kRegionBytes || db->pMethods->iVersion < 2)
        return QByteArray();
    volatile void *region = nullptr;
    if (db->pMethods->xShmMap(db, 0, kRegionBytes, 0, &region) != SQLITE_OK || !region)
        return QByteArray();
    db->pMethods->xShmBarrier(db);
    QByteArray bytes(length, Qt::Uninitialized);
    copyShared(static_cast<volatile char *>(region), bytes.data(), length);
    return bytes;
}

bool openInThisProcess(const QString &path)
{
    struct stat wanted;
    if (::stat(QFile::encodeName(path).constData(), &wanted) != 0)
        return false;
    const QDir fds("/proc/self/fd");
    for (const QString &fd : fds.entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot)) {
        struct stat open;
        if (::stat(QFile::encodeName(fds.filePath(fd)).constData(), &open) == 0 && open.st_dev == wanted.st_dev &&
            open.st_ino == wanted.st_ino)
            return true;
    }
    return false;
}
