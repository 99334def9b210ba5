#include "data/cache_file.h"

#include "data/sqlite_helper.h"

#include <QDateTime>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QVariant>
#include <QtEndian>

#include <sqlite3.h>

#include <cerrno>
#include <functional>
#include <limits>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

CacheLock::~CacheLock()
{
    release();
}

CacheLock::Result CacheLock::acquire(const QString &cacheFile)
{
    release();
    const QByteArray path = QFile::encodeName(cacheFile + ".lock");
    int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        qDebug() << "cache lock file not available:" << std::strerror(errno);
        return Result::NotNeeded;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return Result::InUse;
    }
    m_fd = fd;
    return Result::Held;
}

void CacheLock::release()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

namespace {

// A read-only connection that creates no journal files, for looking at a
// file that may be damaged or lie in a folder we cannot write.
QSqlDatabase openReadOnly(const QString &connection, const QString &file)
{
    QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", connection);
    db.setConnectOptions("QSQLITE_OPEN_READONLY");
    db.setDatabaseName(file);
    db.open();
    return db;
}

// Runs one statement to its end, handing each row to `row`; the SQLite
// result, with its message in *error.
int runStatement(sqlite3 *db, const char *sql, QString *error,
                 const std::function<void(sqlite3_stmt *)> &row = {})
{
    sqlite3_stmt *statement = nullptr;
    int rc = sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
    if (rc == SQLITE_OK) {
        while ((rc = sqlite3_step(statement)) == SQLITE_ROW)
            if (row)
                row(statement);
        if (rc == SQLITE_DONE)
            rc = SQLITE_OK;
    }
    if (rc != SQLITE_OK)
        *error = QString::fromUtf8(sqlite3_errmsg(db));
    sqlite3_finalize(statement);
    return rc;
}

// What SQLite cannot see without reading the whole file: a file cut
// shorter than its header says. SQLite reads such a file until it meets a
// missing page.
QString headerProblem(const QString &file)
{
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return QString(); // SQLite tells why
    const QByteArray header = f.read(100);
    if (header.size() < 100 || !header.startsWith(QByteArray("SQLite format 3\0", 16)))
        return "file is not a database";
    const auto *h = reinterpret_cast<const uchar *>(header.constData());
    qint64 pageSize = (h[16] << 8) | h[17];
    if (pageSize == 1)
        pageSize = 65536;
    if (pageSize < 512 || (pageSize & (pageSize - 1)) != 0)
        return "file is not a database";
    // The page count holds when its change counter matches; pages still in
    // the write-ahead log are not in the file yet.
    const QFileInfo wal(file + "-wal");
    if ((wal.exists() && wal.size() > 0) || qFromBigEndian<quint32>(h + 24) != qFromBigEndian<quint32>(h + 92))
        return QString();
    const qint64 pages = qFromBigEndian<quint32>(h + 28);
    if (pages * pageSize > f.size())
        return "database disk image is malformed (the file is shorter than its header says)";
    return QString();
}

// A normal connection, so that the journal is taken into account.
CacheCheck examine(const QString &file, CheckDepth depth, const std::atomic<bool> *stop)
{
    CacheCheck check;
    if (depth == CheckDepth::Quick) {
        check.detail = headerProblem(file);
        if (!check.detail.isEmpty()) {
            check.state = CacheCheck::State::Damaged;
            return check;
        }
    }
    sqlite3 *db = nullptr;
    int rc = sqlite3_open_v2(QFile::encodeName(file).constData(), &db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) {
        check.state = CacheCheck::State::Damaged;
        check.detail = QString::fromUtf8(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        sqlite3_close_v2(db);
        return check;
    }
    sqlite3_busy_timeout(db, SqliteHelper::BUSY_TIMEOUT_MS);
    if (depth == CheckDepth::Quick) {
        // The schema, and the path from the table's root to either end.
        bool hasTable = false;
        rc = runStatement(db, "SELECT name FROM sqlite_master WHERE type = 'table'", &check.detail,
                          [&](sqlite3_stmt *row) {
                              const auto *name = reinterpret_cast<const char *>(sqlite3_column_text(row, 0));
                              hasTable = hasTable || (name && std::strcmp(name, "db_upload_data") == 0);
                          });
        for (const char *edge : {"SELECT min(id) FROM db_upload_data", "SELECT max(id) FROM db_upload_data"})
            if (rc == SQLITE_OK && hasTable)
                rc = runStatement(db, edge, &check.detail);
        if (rc != SQLITE_OK)
            check.state = CacheCheck::State::Damaged;
    } else {
        if (stop)
            sqlite3_progress_handler(
                db, 1000, [](void *flag) { return static_cast<const std::atomic<bool> *>(flag)->load() ? 1 : 0; },
                const_cast<std::atomic<bool> *>(stop));
        QStringList problems;
        rc = runStatement(db, "PRAGMA integrity_check", &check.detail, [&](sqlite3_stmt *row) {
            const QString line = QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(row, 0)))
                                     .remove("*** in database main ***")
                                     .trimmed();
            if (line != "ok")
                problems << line;
        });
        if (rc == SQLITE_INTERRUPT) {
            check.state = CacheCheck::State::Stopped;
            check.detail.clear();
        } else if (rc != SQLITE_OK) {
            check.state = CacheCheck::State::Damaged;
        } else if (!problems.isEmpty()) {
            check.state = CacheCheck::State::Damaged;
            check.detail = problems.first();
        }
    }
    sqlite3_close_v2(db);
    return check;
}

} // namespace

CacheCheck checkCacheFile(const QString &file, CheckDepth depth, const std::atomic<bool> *stop)
{
    CacheCheck check;
    const QFileInfo info(file);
    if (!info.exists() && !info.isSymLink()) {
        check.state = CacheCheck::State::Absent;
        return check;
    }
    if (!info.isFile()) {
        check.state = CacheCheck::State::NotAFile;
        check.detail = info.isDir() ? "a folder" : "not a regular file";
        return check;
    }
    if (info.size() == 0) {
        check.state = CacheCheck::State::Absent;
        return check;
    }
    CacheCheck result = examine(file, depth, stop);
    if (result.state == CacheCheck::State::Damaged && !info.isReadable())
        result.detail = "not readable";
    return result;
}

namespace {

const char *const kCopyColumns =
    "timestamp, groupId, spectId, spectData, liveTime, clockTime, fwhmCs137, latitude, longitude, "
    "altitude, barAltitude, doseRate, doseRateUnits, serial";

// A copy of the damaged file to read from. A truncated file is padded with
// zero bytes to the size its header gives: SQLite refuses to read any of a
// file shorter than that, but reads the pages it still has from the copy.
bool readableCopy(const QString &file, const QString &copy)
{
    if (!QFile::copy(file, copy))
        return false;
    for (const char *suffix : {"-wal"})
        if (QFile::exists(file + suffix))
            QFile::copy(file + suffix, copy + suffix);
    QFile f(copy);
    if (!f.open(QIODevice::ReadWrite))
        return false;
    const QByteArray header = f.read(100);
    if (header.size() < 100 || !header.startsWith(QByteArray("SQLite format 3\0", 16)))
        return true;
    const auto *h = reinterpret_cast<const uchar *>(header.constData());
    qint64 pageSize = (h[16] << 8) | h[17];
    if (pageSize == 1)
        pageSize = 65536;
    const qint64 pages = (qint64(h[28]) << 24) | (h[29] << 16) | (h[30] << 8) | h[31];
    if (pages * pageSize > f.size() && pages * pageSize <= (qint64(1) << 40))
        f.resize(pages * pageSize);
    return true;
}

// Copies the pending rows the old file still yields, in id order. A
// damaged page breaks a scan; the scan then starts again past it.
int carryOver(const QString &oldFile, QSqlDatabase &fresh)
{
    int copied = 0;
    const QString name = "cache-rescue-old";
    QTemporaryDir work;
    const QString copy = work.filePath("salvage.sqlite");
    if (!work.isValid() || !readableCopy(oldFile, copy))
        return 0;
    {
        QSqlDatabase old = openReadOnly(name, copy);
        if (old.isOpen() && fresh.transaction()) {
            QSqlQuery insert(fresh);
            insert.prepare(QString("INSERT INTO db_upload_data (%1, uploaded) VALUES "
                                   "(?,?,?,?,?,?,?,?,?,?,?,?,?,?,0)")
                               .arg(kCopyColumns));
            qint64 next = std::numeric_limits<qint64>::min();
            qint64 jump = 1;
            for (int attempt = 0; attempt < 64; ++attempt) {
                QSqlQuery scan(old);
                scan.setForwardOnly(true);
                scan.prepare(QString("SELECT id, uploaded, %1 FROM db_upload_data WHERE id >= ? ORDER BY id")
                                 .arg(kCopyColumns));
                scan.addBindValue(next);
                if (!scan.exec())
                    break;
                bool any = false;
                while (scan.next()) {
                    any = true;
                    next = scan.value(0).toLongLong() + 1;
                    jump = 1;
                    if (scan.value(1).toInt() == SqliteHelper::Uploaded)
                        continue;
                    for (int c = 0; c < 14; ++c)
                        insert.addBindValue(scan.value(2 + c));
                    if (insert.exec())
                        ++copied;
                }
                if (!scan.lastError().isValid())
                    break; // the scan reached the end
                // Broken at a damaged page: try past it, ever farther.
                if (!any) {
                    next += jump;
                    jump *= 2;
                }
            }
            fresh.commit();
        }
        old.close();
    }
    QSqlDatabase::removeDatabase(name);
    return copied;
}

} // namespace

CacheRescue rescueCacheFile(const QString &file, const CacheCheck &check)
{
    CacheRescue rescue;
    const QString why = check.state == CacheCheck::State::NotAFile ? "notafile" : "damaged";
    const QString aside =
        QString("%1.%2-%3").arg(file, why, QDateTime::currentDateTime().toString("yyyyMMdd-hhmmss"));
    if (::rename(QFile::encodeName(file).constData(), QFile::encodeName(aside).constData()) != 0) {
        rescue.error = QString::fromLocal8Bit(std::strerror(errno));
        return rescue;
    }
    rescue.movedAside = true;
    rescue.movedTo = aside;
    for (const char *suffix : {"-wal", "-shm", "-journal"})
        if (QFile::exists(file + suffix))
            QFile::rename(file + suffix, aside + suffix);

    SqliteHelper fresh("cache-rescue-new");
    if (!fresh.openConnection(file))
        return rescue;
    rescue.carriedOver =
        check.state == CacheCheck::State::NotAFile ? 0 : carryOver(aside, *fresh.database());
    fresh.closeConnection();
    return rescue;
}
