#include "data/cache_file.h"

#include "data/cache_row.h"
#include "data/sqlite_helper.h"

#include <QDateTime>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QVariant>
#include <QtEndian>

#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>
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

// The page size a database header gives; 0 when it is no SQLite header.
qint64 headerPageSize(const QByteArray &header)
{
    if (header.size() < 100 || !header.startsWith(QByteArray("SQLite format 3\0", 16)))
        return 0;
    const auto *h = reinterpret_cast<const uchar *>(header.constData());
    const qint64 pageSize = h[16] == 0 && h[17] == 1 ? 65536 : (h[16] << 8) | h[17];
    return pageSize >= 512 && (pageSize & (pageSize - 1)) == 0 ? pageSize : 0;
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
    const qint64 pageSize = headerPageSize(header);
    if (pageSize == 0)
        return "file is not a database";
    const auto *h = reinterpret_cast<const uchar *>(header.constData());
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

// Only what SQLite finds in the file's content is damage; a file it may
// not open, lock or extend, or cannot read for an I/O error, is not.
CacheCheck::State failureState(int rc)
{
    rc &= 0xff;
    return rc == SQLITE_CORRUPT || rc == SQLITE_NOTADB ? CacheCheck::State::Damaged
                                                       : CacheCheck::State::Inaccessible;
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
        check.state = failureState(rc);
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
            check.state = failureState(rc);
    } else {
        if (stop)
            sqlite3_progress_handler(
                db, 1000, [](void *flag) { return static_cast<const std::atomic<bool> *>(flag)->load() ? 1 : 0; },
                const_cast<std::atomic<bool> *>(stop));
        QStringList problems;
        // A row may hold several problems, a line each.
        rc = runStatement(db, "PRAGMA integrity_check", &check.detail, [&](sqlite3_stmt *row) {
            const QString text = QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(row, 0)));
            for (QString line : text.split('\n')) {
                line = line.remove("*** in database main ***").trimmed();
                if (!line.isEmpty() && line != "ok")
                    problems << line;
            }
        });
        if (rc == SQLITE_INTERRUPT) {
            check.state = CacheCheck::State::Stopped;
            check.detail.clear();
        } else if (!problems.isEmpty()) {
            // The check may list what it found and then fail on it.
            check.state = CacheCheck::State::Damaged;
            check.detail = problems.first();
        } else if (rc != SQLITE_OK) {
            check.state = failureState(rc);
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
    if (result.state == CacheCheck::State::Inaccessible && !info.isReadable())
        result.detail = "not readable";
    return result;
}

namespace {

// The columns a rescue reads, in this order; those from Timestamp on are
// copied.
enum Column {
    Id, Mark, Timestamp, GroupId, SpectId, SpectData, LiveTime, ClockTime, Fwhm, Latitude, Longitude,
    Altitude, BarAltitude, DoseRate, DoseRateUnits, Serial, Checksum, ColumnCount
};

// The stored columns and the checksum over them, copied as they are.
const QByteArray kCopyColumns = QByteArray(cache_row::kColumns) + ", checksum";

QByteArray rowSelect(const char *where)
{
    return QString("SELECT id, uploaded, %1 FROM db_upload_data %2").arg(QString(kCopyColumns), where).toUtf8();
}

// A copy of the damaged file to read from, in one file: what its
// write-ahead log holds is checkpointed into it. A truncated file is
// padded with zero bytes to the size its header gives: SQLite refuses to
// read any of a file shorter than that, but reads the pages it still has
// from the copy.
bool readableCopy(const QString &file, const QString &copy)
{
    if (!QFile::copy(file, copy))
        return false;
    if (QFile::exists(file + "-wal"))
        QFile::copy(file + "-wal", copy + "-wal");
    {
        QFile f(copy);
        if (!f.open(QIODevice::ReadWrite))
            return false;
        const QByteArray header = f.read(100);
        const qint64 pageSize = headerPageSize(header);
        if (pageSize > 0) {
            const qint64 pages = qFromBigEndian<quint32>(header.constData() + 28);
            if (pages * pageSize > f.size() && pages * pageSize <= (qint64(1) << 40))
                f.resize(pages * pageSize);
        }
    }
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(QFile::encodeName(copy).constData(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        QString ignored;
        runStatement(db, "PRAGMA wal_checkpoint(TRUNCATE)", &ignored);
    }
    sqlite3_close_v2(db);
    return true;
}

// Whether SQLite finds the table of the copy.
bool tableFound(const QString &copy)
{
    sqlite3 *db = nullptr;
    sqlite3_stmt *select = nullptr;
    const bool found =
        sqlite3_open_v2(QFile::encodeName(copy).constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db, rowSelect("WHERE id >= ?1 ORDER BY id").constData(), -1, &select, nullptr) ==
            SQLITE_OK;
    sqlite3_finalize(select);
    sqlite3_close_v2(db);
    return found;
}

// A cache written before its rows carried a checksum gains the column on
// the copy (the schema alone changes), so that one statement reads both.
bool withChecksumColumn(const QString &copy)
{
    sqlite3 *db = nullptr;
    QString error;
    const bool added =
        sqlite3_open_v2(QFile::encodeName(copy).constData(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
        runStatement(db, "ALTER TABLE db_upload_data ADD COLUMN checksum INTEGER", &error) == SQLITE_OK;
    sqlite3_close_v2(db);
    return added;
}

// Rebuilds a lost first page of the copy (the header and the list of
// tables) as SQLite writes it for a new cache, whose table lies on page 2:
// so does the table of every cache, which is created in an empty file.
// Only done when page 2 is a table page; the rows read through it are
// checked one by one all the same.
bool rebuildFirstPage(const QString &copy, const QString &scratch)
{
    QFile f(copy);
    if (!f.open(QIODevice::ReadWrite))
        return false;
    const qint64 size = f.size();
    auto tablePageAt = [&](qint64 pageSize) {
        char kind = 0;
        return pageSize > 0 && size % pageSize == 0 && size >= 2 * pageSize && f.seek(pageSize) &&
               f.getChar(&kind) && (kind == 0x05 || kind == 0x0d);
    };
    qint64 pageSize = 0;
    for (const qint64 candidate : {headerPageSize(f.read(100)), qint64(4096), qint64(1024), qint64(2048),
                                   qint64(8192), qint64(16384), qint64(32768), qint64(65536), qint64(512)})
        if (!pageSize && tablePageAt(candidate))
            pageSize = candidate;
    if (!pageSize)
        return false;

    sqlite3 *db = nullptr;
    QString error;
    int root = 0;
    bool made =
        sqlite3_open_v2(QFile::encodeName(scratch).constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                        nullptr) == SQLITE_OK &&
        runStatement(db, QString("PRAGMA page_size = %1").arg(pageSize).toUtf8().constData(), &error) == SQLITE_OK &&
        runStatement(db, SqliteHelper::CREATE_TABLE, &error) == SQLITE_OK &&
        runStatement(db, "SELECT rootpage FROM sqlite_master WHERE name = 'db_upload_data'", &error,
                     [&](sqlite3_stmt *row) { root = sqlite3_column_int(row, 0); }) == SQLITE_OK;
    sqlite3_close_v2(db);
    QFile fresh(scratch);
    if (!made || root != 2 || !fresh.open(QIODevice::ReadOnly))
        return false;
    QByteArray first = fresh.read(pageSize);
    if (first.size() != pageSize)
        return false;
    qToBigEndian<quint32>(quint32(size / pageSize), first.data() + 28); // the page count
    qDebug() << "cache rescue: first page rebuilt";
    return f.seek(0) && f.write(first) == pageSize;
}

// The row id of cell `index` of a table leaf page; false when the page is
// none or the cell does not lie inside it.
bool leafCellRow(const QByteArray &page, int index, qint64 *rowid)
{
    const auto *p = reinterpret_cast<const uchar *>(page.constData());
    const int size = page.size();
    if (size < 8 || p[0] != 0x0d)
        return false;
    const int cells = (p[3] << 8) | p[4];
    if (index < 0 || index >= cells || 10 + 2 * index > size)
        return false;
    int at = (p[8 + 2 * index] << 8) | p[9 + 2 * index];
    qint64 value = 0;
    for (int field = 0; field < 2; ++field) { // the record's size, then the row id
        value = 0;
        for (int i = 0;; ++i) {
            if (at >= size)
                return false;
            const uchar b = p[at++];
            if (i == 8) {
                value = (value << 8) | b;
                break;
            }
            value = (value << 7) | (b & 0x7f);
            if (!(b & 0x80))
                break;
        }
    }
    *rowid = value;
    return true;
}

// Rows whose cells SQLite's check finds broken on a table leaf ("... page P
// cell C: ..."): their columns may read, from pages that are not theirs.
QSet<qint64> brokenRows(sqlite3 *db, const QString &file)
{
    QSet<qint64> rows;
    QString error;
    qint64 pageSize = 0;
    runStatement(db, "PRAGMA page_size", &error, [&](sqlite3_stmt *row) { pageSize = sqlite3_column_int64(row, 0); });
    QVector<QPair<qint64, int>> cells;
    const QRegularExpression cell("page (\\d+) cell (\\d+)");
    runStatement(db, "PRAGMA integrity_check(1000000)", &error, [&](sqlite3_stmt *row) {
        const QString line = QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(row, 0)));
        for (auto match = cell.globalMatch(line); match.hasNext();) {
            const QRegularExpressionMatch m = match.next();
            cells.append({m.captured(1).toLongLong(), m.captured(2).toInt()});
        }
    });
    QFile f(file);
    if (pageSize <= 0 || !f.open(QIODevice::ReadOnly))
        return rows;
    for (const auto &c : cells) {
        qint64 rowid = 0;
        if (c.first >= 2 && f.seek((c.first - 1) * pageSize) && leafCellRow(f.read(pageSize), c.second, &rowid))
            rows.insert(rowid);
    }
    return rows;
}

// What a column holds, as Qt's driver would give it. Text that is not
// UTF-8 comes as bytes, which no text column holds.
QVariant columnValue(sqlite3_stmt *row, int c)
{
    switch (sqlite3_column_type(row, c)) {
    case SQLITE_INTEGER:
        return QVariant(qlonglong(sqlite3_column_int64(row, c)));
    case SQLITE_FLOAT:
        return QVariant(sqlite3_column_double(row, c));
    case SQLITE_BLOB:
        return QVariant(QByteArray(static_cast<const char *>(sqlite3_column_blob(row, c)), sqlite3_column_bytes(row, c)));
    case SQLITE_TEXT: {
        const QByteArray text(reinterpret_cast<const char *>(sqlite3_column_text(row, c)), sqlite3_column_bytes(row, c));
        const QString decoded = QString::fromUtf8(text);
        return decoded.toUtf8() == text ? QVariant(decoded) : QVariant(text);
    }
    default:
        return QVariant();
    }
}

// Whether a row read from a damaged file is one the cache could have
// written, with the values it was stored with: the rule of the upload.
// Damage can leave a row that reads but holds garbage.
bool plausibleRow(sqlite3_stmt *row)
{
    if (sqlite3_column_type(row, Id) != SQLITE_INTEGER)
        return false;
    cache_row::Values stored;
    for (int c = 0; c < cache_row::ColumnCount; ++c)
        stored[c] = columnValue(row, Timestamp + c);
    return cache_row::check(columnValue(row, Mark), stored, columnValue(row, Checksum)) == cache_row::Verdict::Whole;
}

// Reads the rows of a damaged file in id order, one stretch of readable
// pages after the other, and copies the pending ones that hold what the
// cache writes. Row ids missing between the stretches are then looked up
// one by one, as the file's index of records lists them (or, without it,
// every id of the gap): each is either read after all or counted as
// unreadable.
class Salvage
{
public:
    Salvage(sqlite3 *old, QSqlQuery &insert, QSet<qint64> broken)
        : m_old(old), m_insert(insert), m_broken(std::move(broken))
    {
        sqlite3_prepare_v2(old, rowSelect("WHERE id >= ?1 ORDER BY id").constData(), -1, &m_from, nullptr);
        sqlite3_prepare_v2(old, rowSelect("WHERE id = ?1").constData(), -1, &m_one, nullptr);
    }
    ~Salvage()
    {
        sqlite3_finalize(m_from);
        sqlite3_finalize(m_one);
    }
    Salvage(const Salvage &) = delete;
    Salvage &operator=(const Salvage &) = delete;

    bool ready() const { return m_from && m_one; }
    void run();
    int carried() const { return m_carried; }
    int unreadable() const { return m_unreadable; }
    // Why the new cache refused a record, empty when it took them all.
    QString refused() const { return m_refused; }

private:
    static constexpr qint64 kLast = std::numeric_limits<qint64>::max();
    // Most ids of gaps looked up one by one when the index is lost.
    static constexpr int kGapLookups = 1000000;

    // Steps the ordered scan from `from` once: SQLITE_ROW (the row read
    // whole), SQLITE_DONE or the failure.
    int seek(qint64 from)
    {
        sqlite3_reset(m_from);
        sqlite3_bind_int64(m_from, 1, from);
        return sqlite3_step(m_from);
    }
    bool readableFrom(qint64 from)
    {
        const int rc = seek(from);
        return rc == SQLITE_ROW || rc == SQLITE_DONE;
    }
    void take(sqlite3_stmt *row);
    void lookUp(qint64 id);

    sqlite3 *m_old;
    QSqlQuery &m_insert;
    const QSet<qint64> m_broken;
    sqlite3_stmt *m_from = nullptr;
    sqlite3_stmt *m_one = nullptr;
    QSet<qint64> m_seen;
    int m_carried = 0;
    int m_unreadable = 0;
    QString m_refused;
};

void Salvage::run()
{
    // SQLite gives row ids from 1 up.
    qint64 at = 1;
    QVector<QPair<qint64, qint64>> gaps; // ids passed over, first to last
    for (;;) {
        int rc = seek(at);
        qint64 next = at; // the first id not yet passed
        while (rc == SQLITE_ROW && m_refused.isEmpty()) {
            const qint64 id = sqlite3_column_int64(m_from, Id);
            take(m_from);
            if (id == kLast) {
                rc = SQLITE_DONE;
                break;
            }
            next = id + 1;
            rc = sqlite3_step(m_from);
        }
        if (rc == SQLITE_DONE || !m_refused.isEmpty())
            break;
        // The row at or after `next` cannot be read. Reading goes on at the
        // lowest id from which a scan reads again: found by steps that
        // double, then halving back between the last failing one and the
        // first that reads.
        qint64 failing = next, resume = 0;
        for (int k = 0; k < 63 && resume == 0; ++k) {
            const qint64 step = qint64(1) << k;
            if (next > kLast - step)
                break;
            if (readableFrom(next + step))
                resume = next + step;
            else
                failing = next + step;
        }
        if (resume == 0) {
            gaps.append({next, kLast});
            break;
        }
        while (resume - failing > 1) {
            const qint64 middle = failing + (resume - failing) / 2;
            if (readableFrom(middle))
                resume = middle;
            else
                failing = middle;
        }
        gaps.append({next, resume - 1});
        at = resume;
    }
    sqlite3_reset(m_from);
    if (!m_refused.isEmpty())
        return;

    // The records the file lists in its index, wherever the table's pages
    // are lost; without it, the ids of the gaps (SQLite numbers rows
    // without gaps, and rows go only with the whole cache).
    QVector<qint64> listed;
    sqlite3_stmt *index = nullptr;
    int rc = sqlite3_prepare_v2(m_old, "SELECT id FROM db_upload_data INDEXED BY db_upload_data_group_spect", -1,
                                &index, nullptr);
    while (rc == SQLITE_OK && (rc = sqlite3_step(index)) == SQLITE_ROW)
        listed.append(sqlite3_column_int64(index, 0));
    sqlite3_finalize(index);
    if (rc != SQLITE_DONE) {
        int lookups = 0;
        for (const auto &gap : gaps)
            for (qint64 id = gap.first; gap.second != kLast && id <= gap.second && lookups < kGapLookups; ++id, ++lookups)
                listed.append(id);
    }
    for (int i = 0; i < listed.size() && m_refused.isEmpty(); ++i)
        if (!m_seen.contains(listed[i]))
            lookUp(listed[i]);
}

void Salvage::lookUp(qint64 id)
{
    sqlite3_reset(m_one);
    sqlite3_bind_int64(m_one, 1, id);
    const int rc = sqlite3_step(m_one);
    if (rc == SQLITE_ROW)
        take(m_one);
    else if (rc != SQLITE_DONE)
        ++m_unreadable;
    sqlite3_reset(m_one);
}

void Salvage::take(sqlite3_stmt *row)
{
    const qint64 id = sqlite3_column_int64(row, Id);
    if (m_seen.contains(id))
        return;
    m_seen.insert(id);
    // Checked before any column is read as another type than its own.
    const bool whole = !m_broken.contains(id) && plausibleRow(row);
    const qint64 mark = sqlite3_column_int64(row, Mark);
    if (!whole) {
        qDebug() << "cache rescue: row" << id << "reads as garbage";
        if (mark != SqliteHelper::Uploaded)
            ++m_unreadable;
        return;
    }
    if (mark == SqliteHelper::Uploaded)
        return;
    for (int c = Timestamp; c < ColumnCount; ++c)
        m_insert.addBindValue(columnValue(row, c));
    if (m_insert.exec())
        ++m_carried;
    else
        m_refused = m_insert.lastError().databaseText();
}

// Copies into `fresh`, in one transaction, the pending rows that can be
// read from the damaged file: *carried gets those committed, *unreadable
// those that could not be read (-1: none of the file). An empty result, or
// why `fresh` could not take them all: then it takes none.
QString carryOver(const QString &oldFile, QSqlDatabase &fresh, int *carried, int *unreadable)
{
    *carried = 0;
    *unreadable = -1;
    QTemporaryDir work;
    const QString copy = work.filePath("salvage.sqlite");
    if (!work.isValid() || !readableCopy(oldFile, copy))
        return QString();
    if (!tableFound(copy))
        withChecksumColumn(copy);
    if (!tableFound(copy) && !(rebuildFirstPage(copy, work.filePath("first-page.sqlite")) && tableFound(copy)))
        return QString();
    QString refused;
    sqlite3 *old = nullptr;
    if (sqlite3_open_v2(QFile::encodeName(copy).constData(), &old, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        QSqlQuery insert(fresh);
        insert.prepare(QString("INSERT INTO db_upload_data (%1, uploaded) VALUES "
                               "(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,0)")
                           .arg(QString(kCopyColumns)));
        Salvage salvage(old, insert, brokenRows(old, copy));
        if (salvage.ready()) {
            if (fresh.transaction()) {
                salvage.run();
                refused = salvage.refused();
                if (refused.isEmpty() && !fresh.commit())
                    refused = fresh.lastError().databaseText();
            } else {
                refused = fresh.lastError().databaseText();
            }
            if (refused.isEmpty()) {
                *carried = salvage.carried();
                *unreadable = salvage.unreadable();
            } else {
                fresh.rollback();
            }
        }
    }
    sqlite3_close_v2(old);
    return refused;
}

// Renames the cache file, then those of its journal files there are; what
// the system said when the file itself could not be renamed.
QString moveWithJournals(const QString &from, const QString &to)
{
    if (::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0)
        return QString::fromLocal8Bit(std::strerror(errno));
    for (const char *suffix : {"-wal", "-shm", "-journal"})
        if (QFile::exists(from + suffix))
            QFile::rename(from + suffix, to + suffix);
    return QString();
}

} // namespace

CacheRescue rescueCacheFile(const QString &file, const CacheCheck &check)
{
    CacheRescue rescue;
    const QString why = check.state == CacheCheck::State::NotAFile ? "notafile" : "damaged";
    const QString aside =
        QString("%1.%2-%3").arg(file, why, QDateTime::currentDateTime().toString("yyyyMMdd-hhmmss"));
    rescue.error = moveWithJournals(file, aside);
    if (!rescue.error.isEmpty())
        return rescue;
    rescue.movedAside = true;
    rescue.movedTo = aside;

    SqliteHelper fresh("cache-rescue-new");
    int carried = 0, unreadable = 0;
    QString refused;
    if (!fresh.openConnection(file))
        rescue.error = QString("a new cache could not be started: %1").arg(fresh.lastFailure());
    else if (check.state != CacheCheck::State::NotAFile)
        refused = carryOver(aside, *fresh.database(), &carried, &unreadable);
    if (!refused.isEmpty())
        rescue.error = QString("its records could not be carried over to a new cache: %1").arg(refused);
    fresh.closeConnection();
    if (rescue.error.isEmpty()) {
        rescue.carriedOver = carried;
        rescue.unreadable = unreadable;
        return rescue;
    }
    // No new cache can be started or take the records (a full disk): the
    // damaged file goes back, rather than its records be left in a file
    // nothing reads.
    for (const char *suffix : {"", "-wal", "-shm", "-journal"})
        QFile::remove(file + suffix);
    const QString notBack = moveWithJournals(aside, file);
    if (!notBack.isEmpty()) {
        qWarning() << "damaged cache not moved back:" << notBack;
        return rescue;
    }
    rescue.movedAside = false;
    rescue.movedTo.clear();
    return rescue;
}

QString cacheWriteProblem(const QString &file)
{
    const QFileInfo info(file);
    auto refused = [](const QString &path) {
        return ::access(QFile::encodeName(path).constData(), W_OK) == 0 ? 0 : errno;
    };
    auto why = [](int error) { return QString::fromLocal8Bit(std::strerror(error)); };
    if (const int error = refused(info.absolutePath()))
        return QString("its folder cannot be written: %1").arg(why(error));
    if (!info.exists())
        return QString();
    if (const int error = refused(file))
        return QString("the file cannot be written: %1").arg(why(error));
    for (const char *suffix : {"-wal", "-shm", "-journal"}) {
        const QString journal = file + suffix;
        if (QFileInfo::exists(journal))
            if (const int error = refused(journal))
                return QString("its journal file %1 cannot be written: %2").arg(QFileInfo(journal).fileName(), why(error));
    }
    return QString();
}
