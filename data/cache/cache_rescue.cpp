#include "data/cache/cache_rescue.h"
#include "data/cache/cache_log.h"
#include "data/cache/repair_note.h"

#include "data/cache/cache_row.h"
#include "data/cache/cache_words.h"
#include "base/file_steps.h"
#include "data/cache/sqlite_helper.h"
#include "data/cache/sqlite_pages.h"
#include "data/cache/step_budget.h"
#include "data/cache/work_progress.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMap>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QUrl>
#include <QVariant>
#include <QtEndian>

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>

#include <cstdio>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

void atStep(CacheRescueStep step, const QString &path);

// How far a rescue is, in per mille of the whole (work_progress.h): the
// copy of the damaged file read from, SQLite's look at that copy, then the
// rows read from it into the new cache; the rest (its last commit, its sync
// to the disk, the swap) is short.
constexpr int kCopiedPermille = 200;
constexpr int kCheckedPermille = 400;
constexpr int kCarriedPermille = 950;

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

// As rowSelect, but a column is read only for a row whose id `isNew`
// gives true (NULL else): a row met again is not read again, whatever
// its size.
QByteArray newRowSelect(const char *isNew, const char *where)
{
    QStringList columns{"uploaded"};
    for (const QString &column : QString(kCopyColumns).split(','))
        columns << column.trimmed();
    QStringList read;
    for (const QString &column : columns)
        read << QString("CASE WHEN %1(id) THEN %2 END").arg(isNew, column);
    return QString("SELECT id, %1 FROM db_upload_data %2").arg(read.join(", "), where).toUtf8();
}

// The longest statement of the schema SQLite parses on a copy: the
// program's are a few hundred bytes. A longer one fails to parse, however
// much work its parse would take (a CHECK of many branches).
constexpr int kMostSchemaStatementBytes = 64 * 1024;

// Opens the copy of the damaged file, its schema's parse bounded.
bool openCopy(const QString &copy, int flags, sqlite3 **db)
{
    const bool open = sqlite3_open_v2(QFile::encodeName(copy).constData(), db, flags, nullptr) == SQLITE_OK;
    if (*db)
        sqlite3_limit(*db, SQLITE_LIMIT_SQL_LENGTH, kMostSchemaStatementBytes);
    return open;
}

// The schema of the copy made the program's own: a statement of the
// cache's table that is not the program's becomes the program's (its rows
// are judged one by one all the same), and any other row that is none of
// the program's (a trigger, a view, an index of another's) goes. Whatever
// it held, SQLite then parses only the program's statements. SQLite's
// statistics tables stay, so that their leaves are known as none of the
// cache's (SQLite takes their figures as hints only, whatever they hold).
void ownSchema(sqlite3 *db)
{
    QString error;
    // Rows whose statement fails to parse count as read: they are the ones
    // to change.
    if (runSqliteStatement(db, "PRAGMA writable_schema = ON", &error) != SQLITE_OK)
        return;
    QVector<qint64> foreign;
    qint64 table = 0;
    runSqliteStatement(db, "SELECT rowid, type, name, sql FROM sqlite_master", &error, [&](sqlite3_stmt *row) {
        auto text = [row](int column) {
            return QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(row, column)));
        };
        if (cacheSchemaRow(text(1), text(2), text(3)))
            return;
        if (text(1) == "table" && text(2) == "db_upload_data")
            table = sqlite3_column_int64(row, 0);
        else
            foreign.append(sqlite3_column_int64(row, 0));
    });
    sqlite3_stmt *change = nullptr;
    if (table && sqlite3_prepare_v2(db, "UPDATE sqlite_master SET sql = ?1 WHERE rowid = ?2", -1, &change,
                                    nullptr) == SQLITE_OK) {
        QByteArray statement(SqliteHelper::CREATE_TABLE);
        if (statement.endsWith(';'))
            statement.chop(1);
        sqlite3_bind_text(change, 1, statement.constData(), statement.size(), SQLITE_TRANSIENT);
        sqlite3_bind_int64(change, 2, table);
        sqlite3_step(change);
        qDebug() << "cache rescue: the table's statement is not the program's; read as the program's";
    }
    sqlite3_finalize(change);
    for (const qint64 rowid : foreign)
        runSqliteStatement(db, QString("DELETE FROM sqlite_master WHERE rowid = %1").arg(rowid).toUtf8().constData(),
                           &error);
    if (!foreign.isEmpty())
        qDebug() << "cache rescue:" << foreign.size() << "rows of the schema that are none of the program's left out";
    runSqliteStatement(db, "PRAGMA writable_schema = OFF", &error);
}

// Copies a file piece by piece, the stop flag looked at between two: a
// copy of any size ends soon after a stop. False when it could not be
// copied whole (or was stopped); `to` must be free. Never while a
// connection of the process has `from` open (sqlite_files.h).
bool copyFile(const QString &from, const QString &to, const std::atomic<bool> *stop)
{
    constexpr qint64 kPieceBytes = 1 << 20;
    if (openInThisProcess(from)) {
        qWarning() << "cache rescue:" << from << "is open here: not copied";
        return false;
    }
    QFile in(from), out(to);
    if (!in.open(QIODevice::ReadOnly) || !out.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        return false;
    const qint64 size = in.size();
    workPart(0, kCopiedPermille, size);
    // The kernel copies where it can (a clone on file systems that share
    // blocks); else through a buffer.
    bool byKernel = true;
    QByteArray buffer;
    qint64 done = 0;
    while (done < size) {
        if (stop && stop->load())
            return false;
        const qint64 piece = qMin(kPieceBytes, size - done);
        if (byKernel) {
            loff_t inAt = done, outAt = done;
            const ssize_t n = ::copy_file_range(in.handle(), &inAt, out.handle(), &outAt, size_t(piece), 0);
            if (n > 0) {
                done += n;
                workReach(done);
                atStep(CacheRescueStep::Copying, to);
                continue;
            }
            if (n == 0)
                return false; // shorter than it was
            if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP)
                return false;
            byKernel = false;
            buffer.resize(int(kPieceBytes));
        }
        const qint64 n = in.seek(done) ? in.read(buffer.data(), piece) : -1;
        if (n <= 0 || !out.seek(done) || out.write(buffer.constData(), n) != n)
            return false;
        done += n;
        workReach(done);
        atStep(CacheRescueStep::Copying, to);
    }
    return out.flush();
}

// A copy of the damaged file to read from, in one file: what its
// write-ahead log holds is checkpointed into it. SQLite refuses to read any
// of a file shorter than its header says; in the copy of a truncated file
// the header gives the pages there are (the last one padded with zero
// bytes), so that SQLite reads those. Not the size the header gives: that
// may be any number, and the rescue reads no more than the file holds.
// A damaged file cut short, as its header tells: the pages it names (0:
// its count is not to be trusted) and those wholly there; lost: the
// records lost with the pages cut off (see CacheRescue::lostCutOff).
struct CutOff {
    bool cut = false;
    qint64 named = 0;
    qint64 whole = 0;
    qint64 pageSize = 0;
    int lost = -1;
    int estimate = -1; // see CacheRescue::cutOffEstimate
};

bool readableCopy(const QString &file, const QString &copy, const std::atomic<bool> *stop, CutOff *cut)
{
    if (!copyFile(file, copy, stop))
        return false;
    if (QFile::exists(file + "-wal") && !copyFile(file + "-wal", copy + "-wal", stop))
        return false;
    {
        QFile f(copy);
        if (!f.open(QIODevice::ReadWrite))
            return false;
        const QByteArray header = f.read(100);
        const qint64 pageSize = sqliteHeaderPageSize(header);
        if (pageSize > 0) {
            const qint64 pages = qFromBigEndian<quint32>(header.constData() + 28);
            const qint64 there = (f.size() + pageSize - 1) / pageSize;
            // Without a page count that holds, only a file ending inside a
            // page is known to be cut.
            const qint64 named = sqliteHeaderPageCount(header);
            cut->cut = named > 0 ? named * pageSize > f.size() : f.size() % pageSize != 0;
            cut->named = named;
            cut->whole = f.size() / pageSize;
            cut->pageSize = pageSize;
            uchar count[4];
            qToBigEndian<quint32>(quint32(there), count);
            if (pages > there &&
                !(f.resize(there * pageSize) && f.seek(28) && f.write(reinterpret_cast<char *>(count), 4) == 4))
                return false;
        }
    }
    // Its log may be as large as the file.
    StepBudget budget(stop);
    sqlite3 *db = nullptr;
    if (openCopy(copy, SQLITE_OPEN_READWRITE, &db)) {
        budget.watch(db);
        QString ignored;
        runSqliteStatement(db, "PRAGMA wal_checkpoint(TRUNCATE)", &ignored);
        if (!budget.stopped())
            ownSchema(db);
        budget.forget(db);
    }
    sqlite3_close_v2(db);
    // Pages its log held are no pages cut off (a checkpoint cut short may
    // have written the first page alone).
    if (cut->cut && cut->named > 0 && cut->pageSize > 0 && QFileInfo(file + "-wal").size() > 0) {
        const qint64 now = QFileInfo(copy).size() / cut->pageSize;
        cut->cut = now < cut->named;
        cut->whole = qMax(cut->whole, now);
    }
    return !budget.stopped();
}

// Whether SQLite finds the table of the copy.
bool tableFound(const QString &copy)
{
    sqlite3 *db = nullptr;
    sqlite3_stmt *select = nullptr;
    const bool found =
        openCopy(copy, SQLITE_OPEN_READONLY, &db) &&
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
        openCopy(copy, SQLITE_OPEN_READWRITE, &db) &&
        runSqliteStatement(db, "ALTER TABLE db_upload_data ADD COLUMN checksum INTEGER", &error) == SQLITE_OK;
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
    for (const qint64 candidate : {sqliteHeaderPageSize(f.read(100)), qint64(4096), qint64(1024), qint64(2048),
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
        runSqliteStatement(db, QString("PRAGMA page_size = %1").arg(pageSize).toUtf8().constData(), &error) == SQLITE_OK &&
        runSqliteStatement(db, SqliteHelper::CREATE_TABLE, &error) == SQLITE_OK &&
        runSqliteStatement(db, "SELECT rootpage FROM sqlite_master WHERE name = 'db_upload_data'", &error,
                     [&](sqlite3_stmt *row) { root = sqlite3_column_int(row, 0); }) == SQLITE_OK;
    sqlite3_close_v2(db);
    QFile fresh(scratch);
    if (!made || root != 2 || !fresh.open(QIODevice::ReadOnly))
        return false;
    QByteArray first = fresh.read(pageSize);
    if (first.size() != pageSize)
        return false;
    uchar count[4];
    qToBigEndian<quint32>(quint32(size / pageSize), count);
    first.replace(28, 4, reinterpret_cast<const char *>(count), 4); // the page count
    qDebug() << "cache rescue: first page rebuilt";
    return f.seek(0) && f.write(first) == pageSize;
}

// The cells SQLite's check of the file's structure finds broken on a
// table leaf ("... page P cell C: ..."), and their rows: their columns may
// read, from pages that are not theirs. The quick check walks each page
// once and reads no row's columns; each page named is read once.
struct BrokenCells {
    QSet<qint64> rows;
    QSet<quint64> cells; // page << 32 | place in its cell pointers
};

quint64 cellKey(qint64 page, int cell)
{
    return (quint64(page) << 32) | quint32(cell);
}

BrokenCells brokenCells(sqlite3 *db, const std::atomic<bool> *stop)
{
    BrokenCells broken;
    QString error;
    qint64 pageSize = 0;
    runSqliteStatement(db, "PRAGMA page_size", &error, [&](sqlite3_stmt *row) { pageSize = sqlite3_column_int64(row, 0); });
    QMap<qint64, QSet<int>> cells;
    const QRegularExpression cell("page (\\d+) cell (\\d+)");
    runSqliteStatement(db, "PRAGMA quick_check(1000000)", &error, [&](sqlite3_stmt *row) {
        const QString line = QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(row, 0)));
        for (auto match = cell.globalMatch(line); match.hasNext();) {
            const QRegularExpressionMatch m = match.next();
            cells[m.captured(1).toLongLong()].insert(m.captured(2).toInt());
        }
    });
    // Through the connection's own file (sqlite_files.h).
    const SqliteFiles files(db);
    if (pageSize <= 0 || !files.has(SqliteFiles::Which::Database))
        return broken;
    QByteArray bytes(int(pageSize), Qt::Uninitialized);
    for (auto page = cells.constBegin(); page != cells.constEnd() && !(stop && stop->load()); ++page) {
        if (page.key() < 2 ||
            !files.read(SqliteFiles::Which::Database, (page.key() - 1) * pageSize, bytes.data(), pageSize))
            continue;
        qint64 rowid = 0;
        for (const int c : page.value())
            if (sqliteLeafCellRowid(bytes, c, &rowid)) {
                broken.rows.insert(rowid);
                broken.cells.insert(cellKey(page.key(), c));
            }
    }
    return broken;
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

// Reads an index's entries through `sql` in the index's order, handing
// each to `entry` (false: damage, the rest is not read); whether it was
// read to its end. An entry not above the one before is a pointer leading
// back, and the rest is not read. The cache's index entries are a few
// numbers and a serial: a longer one is damage too, and is not read.
bool readInOrder(sqlite3 *db, const char *sql, const std::function<bool(sqlite3_stmt *)> &entry)
{
    constexpr int kMostEntryBytes = 1024;
    const int limit = sqlite3_limit(db, SQLITE_LIMIT_LENGTH, kMostEntryBytes);
    // A column as it sorts: NULL, numbers, text, BLOB.
    using Key = QVector<std::tuple<int, qint64, double, std::string>>;
    Key previous;
    bool first = true;
    sqlite3_stmt *index = nullptr;
    int rc = sqlite3_prepare_v2(db, sql, -1, &index, nullptr);
    while (rc == SQLITE_OK || rc == SQLITE_ROW) {
        rc = sqlite3_step(index);
        if (rc != SQLITE_ROW)
            break;
        Key key;
        for (int c = 0; c < sqlite3_column_count(index); ++c) {
            const int type = sqlite3_column_type(index, c);
            const int rank = type == SQLITE_NULL ? 0 : type == SQLITE_TEXT ? 2 : type == SQLITE_BLOB ? 3 : 1;
            const auto *bytes = static_cast<const char *>(sqlite3_column_blob(index, c));
            key.append({rank, type == SQLITE_INTEGER ? sqlite3_column_int64(index, c) : 0,
                        type == SQLITE_FLOAT ? sqlite3_column_double(index, c) : 0.0,
                        rank >= 2 && bytes ? std::string(bytes, size_t(sqlite3_column_bytes(index, c))) : std::string()});
        }
        if ((!first && !(previous < key)) || !entry(index)) {
            rc = SQLITE_CORRUPT;
            break;
        }
        first = false;
        previous = key;
    }
    sqlite3_finalize(index);
    sqlite3_limit(db, SQLITE_LIMIT_LENGTH, limit);
    return rc == SQLITE_DONE;
}

// Reads the rows of a damaged file in id order, one stretch of readable
// pages after the other, and copies the pending ones that hold what the
// cache writes. Ids the stretches passed over, those the file's indexes
// list and those its table leaf pages hold are then looked up one by one:
// each is read after all (through the table, or from its leaf page where
// the way down to it is lost) or counted as unreadable.
//
// Every loop ends, and what it reads is bounded by the file's size: the
// scan only moves on to higher ids, each gap search takes a bounded number
// of probes, the ids looked up are bounded by what the file can hold, and
// each leaf page read by hand is read a few times at most. Each row's
// columns are read once: the scan reads them the first time it meets the
// row (a tree may name its leaf again and again), the probes read ids
// alone, an id is looked up only when no row of it was read, and a leaf
// page read by hand gives the records of the ids looked up alone. SQLite
// reads no row of a cell that overlaps another or whose overflow chain is
// not its own (such a cell may have the whole file read for it, and many
// may), nor a row longer than the file.
class Salvage
{
public:
    Salvage(sqlite3 *old, const QString &copy, bool firstPageRebuilt, QSqlQuery &insert, BrokenCells broken,
            const std::atomic<bool> *stop);
    ~Salvage()
    {
        sqlite3_finalize(m_from);
        sqlite3_finalize(m_probe);
        sqlite3_finalize(m_one);
        sqlite3_finalize(m_leafInsert);
        sqlite3_finalize(m_leafSelect);
        sqlite3_close_v2(m_scratch);
    }
    Salvage(const Salvage &) = delete;
    Salvage &operator=(const Salvage &) = delete;

    bool ready() const { return m_from && m_probe && m_one; }
    void run();
    int carried() const { return m_carried; }
    // Rows read from their leaf pages by hand, and rows that read as
    // garbage, for the rescue's summary.
    int fromLeaves() const { return m_fromLeaves; }
    int garbage() const { return m_garbage; }
    // Records waiting for upload that could not be read and are still in
    // the file (on its damaged pages), but for those of cutOff; of those,
    // the ones the file no longer tells were waiting (they may have been
    // uploaded already).
    void unreadable(const QSet<qint64> &cutOff, int *waitingCount, int *unsureCount) const;
    // At least how many records were lost with the pages a cut file lacks
    // (its header named `named`, 0 when not known): each page the table's
    // tree names past the file's end held one row at least, or as many as
    // the rows known lost in its range of row ids (those in *cutOff when
    // given: they are in no file). -1 when nothing tells (the tree's root
    // is lost, or what it names past the end may be damage); 0 when it
    // names no page past the end.
    int lostPastTheEnd(qint64 named, QSet<qint64> *cutOff = nullptr) const;
    // Rows read, whole or not (uploaded ones too).
    qint64 rowsRead() const { return m_seen.size(); }
    // Why the new cache refused a record, empty when it took them all.
    QString refused() const { return m_refused; }
    bool stopped() const { return m_stop && m_stop->load(); }
    // Called after each row that went into the new cache with its size
    // (the bytes read for it); why the new cache cannot go on, if so.
    void afterEachRow(std::function<QString(qint64 bytes)> written) { m_written = std::move(written); }

private:
    static constexpr qint64 kLast = std::numeric_limits<qint64>::max();
    // Most ids looked up one by one; a row takes more than this many bytes
    // of the file, which bounds them further.
    static constexpr qint64 kLookups = 1000000;
    static constexpr qint64 kLeastRowBytes = 20;

    struct Listed {
        qint64 groupId, spectId;
    };

    // Steps the ordered scan from `from` once: SQLITE_ROW (the row read
    // whole), SQLITE_DONE or the failure.
    int seek(qint64 from)
    {
        sqlite3_reset(m_from);
        sqlite3_bind_int64(m_from, 1, from);
        return sqlite3_step(m_from);
    }
    // A row at or past `from`, or the end: a tree that leads back to lower
    // ids is as broken as one that fails. Reads the row's id alone.
    bool readableFrom(qint64 from)
    {
        sqlite3_reset(m_probe);
        sqlite3_bind_int64(m_probe, 1, from);
        const int rc = sqlite3_step(m_probe);
        const bool readable = rc == SQLITE_DONE || (rc == SQLITE_ROW && sqlite3_column_int64(m_probe, 0) >= from);
        sqlite3_reset(m_probe);
        return readable;
    }
    QVector<QPair<qint64, qint64>> scan();
    void readIndex();
    void readWaiting();
    void readLeaves(bool firstPageRebuilt);
    // Before a page is read by hand in a loop over the file's pages: false
    // when the loop is to end there (stopped).
    bool pageRead()
    {
        if (++m_pagesRead % 64 == 0)
            atStep(CacheRescueStep::ReadingPages, m_copy);
        return !stopped();
    }
    bool takeFromLeaf(qint64 id, quint32 page, const QVector<SqliteLeafRow> &rows);
    // ownCell: read by hand from a sound cell the check does not name.
    void take(sqlite3_stmt *row, bool ownCell = false);
    int lookUp(qint64 id);
    // A record not read, or read as garbage with the mark it reads with
    // (-1 none).
    void lose(qint64 id, qint64 mark = -1) { m_lost.insert(id, mark); }
    bool going() const { return m_refused.isEmpty() && !stopped(); }
    // Whether a lost record counts among those waiting; *unsure: only
    // because the file no longer tells.
    bool waiting(qint64 id, qint64 mark, bool *unsure) const;

    sqlite3 *m_old;
    QSqlQuery &m_insert;
    // Cells SQLite's check finds broken, and their rows: never taken but
    // from another cell read by hand.
    const BrokenCells m_broken;
    const std::atomic<bool> *m_stop;
    // Rows SQLite does not read: those, and the rows of unsound cells of
    // the table's tree (a sound cell of the same id is read by hand).
    QSet<qint64> m_skipped;
    sqlite3_stmt *m_from = nullptr;
    sqlite3_stmt *m_probe = nullptr;
    sqlite3_stmt *m_one = nullptr;
    QSet<qint64> m_seen;
    // What the index of records lists: each row's group and record id.
    QHash<qint64, Listed> m_listed;
    bool m_indexWhole = false;
    // The records waiting for upload (pending or refused by the server,
    // retried later) as the partial indexes list them, and whether both
    // were read whole.
    QSet<qint64> m_waiting;
    bool m_waitingWhole = false;
    // The table leaf pages read by hand: the ids of every cell on those
    // not freed (read whole or not), and the page of each.
    std::unique_ptr<SqlitePages> m_pages;
    bool m_freelistKnown = false;
    QSet<qint64> m_leafIds;
    QHash<qint64, quint32> m_leafPage;
    QSet<qint64> m_leafSound; // those whose page holds a sound cell of theirs
    // The table's tree, when its root was there to walk, and the pages it
    // names past the file's end with their ranges of row ids.
    bool m_treeWalked = false;
    QHash<quint32, SqlitePages::KeyRange> m_pastTheEnd;
    // Ids known to have been rows (listed, or named by a leaf page).
    QSet<qint64> m_known;
    // Cells SQLite's check names that are read by hand all the same: those
    // of a leaf whose stale copy, written over another leaf, shares its
    // overflow pages and keys.
    QSet<quint64> m_copied;
    qint64 m_fileBytes = 0;
    // The leaf rows go through the same statement as any other row, from a
    // table of the cache's own definition in memory.
    sqlite3 *m_scratch = nullptr;
    sqlite3_stmt *m_leafInsert = nullptr;
    sqlite3_stmt *m_leafSelect = nullptr;
    int m_leafColumns = 0;
    int m_carried = 0;
    int m_fromLeaves = 0;
    int m_garbage = 0;
    QHash<qint64, qint64> m_lost;
    QString m_refused;
    std::function<QString(qint64)> m_written;
    QString m_copy;
    qint64 m_pagesRead = 0;
};

Salvage::Salvage(sqlite3 *old, const QString &copy, bool firstPageRebuilt, QSqlQuery &insert, BrokenCells broken,
                 const std::atomic<bool> *stop)
    : m_old(old), m_insert(insert), m_broken(std::move(broken)), m_stop(stop), m_skipped(m_broken.rows)
{
    m_fileBytes = QFileInfo(copy).size();
    m_copy = copy;
    sqlite3_limit(old, SQLITE_LIMIT_LENGTH, int(qBound<qint64>(1, m_fileBytes, std::numeric_limits<int>::max())));
    sqlite3_create_function_v2(
        old, "rescue_skipped", 1, SQLITE_UTF8, &m_skipped,
        [](sqlite3_context *context, int, sqlite3_value **id) {
            const auto *skipped = static_cast<const QSet<qint64> *>(sqlite3_user_data(context));
            sqlite3_result_int(context, skipped->contains(sqlite3_value_int64(id[0])) ? 1 : 0);
        },
        nullptr, nullptr, nullptr);
    sqlite3_create_function_v2(
        old, "rescue_new", 1, SQLITE_UTF8, &m_seen,
        [](sqlite3_context *context, int, sqlite3_value **id) {
            const auto *seen = static_cast<const QSet<qint64> *>(sqlite3_user_data(context));
            sqlite3_result_int(context, seen->contains(sqlite3_value_int64(id[0])) ? 0 : 1);
        },
        nullptr, nullptr, nullptr);
    // The scan meets a row again wherever the tree names its leaf again:
    // its columns are read the first time only, and the probes between
    // stretches read ids alone.
    sqlite3_prepare_v2(old,
                       newRowSelect("rescue_new", "WHERE id >= ?1 AND NOT rescue_skipped(id) ORDER BY id").constData(),
                       -1, &m_from, nullptr);
    sqlite3_prepare_v2(old, "SELECT id FROM db_upload_data WHERE id >= ?1 AND NOT rescue_skipped(id) ORDER BY id",
                       -1, &m_probe, nullptr);
    sqlite3_prepare_v2(old, rowSelect("WHERE id = ?1 AND NOT rescue_skipped(id)").constData(), -1, &m_one, nullptr);
    readLeaves(firstPageRebuilt);
}

// The ordered scan, stretch by stretch; the ids passed over, first to last.
QVector<QPair<qint64, qint64>> Salvage::scan()
{
    QVector<QPair<qint64, qint64>> gaps;
    // SQLite gives row ids from 1 up. `at` grows with every round: each
    // starts past the ids of the round before.
    qint64 at = 1;
    for (;;) {
        int rc = seek(at);
        qint64 next = at; // the first id not yet passed
        while (rc == SQLITE_ROW && going()) {
            const qint64 id = sqlite3_column_int64(m_from, Id);
            take(m_from);
            if (id < next) {
                // A pointer leads back to rows already passed.
                rc = SQLITE_CORRUPT;
                break;
            }
            if (id == kLast) {
                rc = SQLITE_DONE;
                break;
            }
            next = id + 1;
            rc = sqlite3_step(m_from);
        }
        if (rc == SQLITE_DONE || !going())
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
    return gaps;
}

// The whole index of records, as far as it reads in order.
void Salvage::readIndex()
{
    m_indexWhole = readInOrder(
        m_old, "SELECT groupId, spectId, id FROM db_upload_data INDEXED BY db_upload_data_group_spect",
        [this](sqlite3_stmt *entry) {
            for (int c = 0; c < 3; ++c)
                if (sqlite3_column_type(entry, c) != SQLITE_INTEGER)
                    return false;
            m_listed.insert(sqlite3_column_int64(entry, 2),
                            Listed{sqlite3_column_int64(entry, 0), sqlite3_column_int64(entry, 1)});
            return true;
        });
}

// The records waiting for upload, from the partial indexes that hold them
// alone (their entries only: the table is not read).
void Salvage::readWaiting()
{
    auto add = [this](sqlite3_stmt *entry) {
        const int id = sqlite3_column_count(entry) - 1;
        if (sqlite3_column_type(entry, id) != SQLITE_INTEGER)
            return false;
        m_waiting.insert(sqlite3_column_int64(entry, id));
        return true;
    };
    const bool pending = readInOrder(
        m_old, "SELECT serial, id FROM db_upload_data INDEXED BY db_upload_data_pending WHERE uploaded = 0", add);
    const bool setAside =
        readInOrder(m_old, "SELECT id FROM db_upload_data INDEXED BY db_upload_data_set_aside WHERE uploaded = 2", add);
    m_waitingWhole = pending && setAside;
}

// The table leaf pages of the file read by hand. A row read so is taken
// only when it is no stale copy: the index lists it with the same group
// and record id, or (the index lost) its page is not one the file freed.
// The leaves of the table's tree come first: their cells keep their
// overflow pages, and the rows of those that are unsound are known before
// SQLite reads any.
void Salvage::readLeaves(bool firstPageRebuilt)
{
    m_pages.reset(new SqlitePages(m_old, m_stop));
    if (!m_pages->valid())
        return;
    // A rebuilt first page knows no free pages.
    m_freelistKnown = m_pages->freelistKnown() && !firstPageRebuilt;
    qint64 root = 0;
    QString error;
    runSqliteStatement(m_old, "SELECT rootpage FROM sqlite_master WHERE name = 'db_upload_data'", &error,
                 [&](sqlite3_stmt *row) { root = sqlite3_column_int64(row, 0); });
    QHash<quint32, SqlitePages::KeyRange> ranges;
    m_treeWalked = root >= 1 && root <= m_pages->pageCount();
    const QSet<quint32> tree =
        m_treeWalked ? m_pages->tableTree(quint32(root), &ranges, &m_pastTheEnd) : QSet<quint32>();
    m_treeWalked = m_treeWalked && !stopped();
    const QVector<quint32> all = m_pages->tableLeaves();
    // A leaf of the tree stands in its place when the keys beside it in
    // its parent hold all its row ids. Where two leaves hold the same row
    // ids (a stale copy of one written over the other), the one in its
    // place is the leaf: it is read first, so that it keeps the overflow
    // pages they share, and what SQLite's check says of its cells (the
    // second use of those pages, row ids out of the order the copy breaks)
    // is said of the copy.
    QSet<quint32> inPlace;
    QHash<QVector<qint64>, QVector<quint32>> alike;
    for (const quint32 page : all) {
        if (!pageRead())
            return;
        if (!tree.contains(page))
            continue;
        const QVector<qint64> rowids = m_pages->leafRowids(page);
        if (rowids.isEmpty())
            continue;
        alike[rowids].append(page);
        const auto range = ranges.constFind(page);
        if (range != ranges.constEnd() &&
            std::all_of(rowids.begin(), rowids.end(), [&](qint64 id) { return range->holds(id); }))
            inPlace.insert(page);
    }
    QSet<quint32> original;
    for (const QVector<quint32> &copies : alike) {
        const auto placed = std::count_if(copies.begin(), copies.end(), [&](quint32 p) { return inPlace.contains(p); });
        if (copies.size() > 1 && placed == 1)
            for (const quint32 page : copies)
                if (inPlace.contains(page))
                    original.insert(page);
    }
    // The leaves of the tree in their place first, then the rest of the
    // tree, then the leaves outside it.
    QVector<quint32> leaves;
    if (tree.contains(1))
        leaves.append(1);
    for (const quint32 page : all)
        if (inPlace.contains(page))
            leaves.append(page);
    for (const quint32 page : all)
        if (tree.contains(page) && !inPlace.contains(page))
            leaves.append(page);
    // Not those of the list of tables (on pages of 512 bytes it outgrows
    // page 1), nor of the other tables (the note of a side file taken,
    // SQLite's statistics): their rows are none of the cache's.
    QSet<quint32> schema = m_pages->tableTree(1);
    runSqliteStatement(m_old, "SELECT rootpage FROM sqlite_master WHERE type = 'table' AND name <> 'db_upload_data'",
                       &error, [&](sqlite3_stmt *row) {
                           const qint64 other = sqlite3_column_int64(row, 0);
                           if (other > 1 && other <= m_pages->pageCount() && other != root)
                               schema.unite(m_pages->tableTree(quint32(other)));
                       });
    for (const quint32 page : all)
        if (!tree.contains(page) && !schema.contains(page))
            leaves.append(page);
    for (const quint32 page : leaves) {
        if (!pageRead())
            return;
        const bool inTree = tree.contains(page);
        const bool freed = m_freelistKnown && m_pages->isFree(page);
        if (freed && !inTree)
            continue;
        for (const SqliteLeafRow &cell : m_pages->leafCells(page)) {
            if (cell.rowid < 1)
                continue;
            if (inTree && !cell.sound)
                m_skipped.insert(cell.rowid);
            if (freed)
                continue;
            m_leafIds.insert(cell.rowid);
            // The first sound cell of an id is its row: the leaves in their
            // place come first.
            if (!m_leafSound.contains(cell.rowid) && (cell.sound || !m_leafPage.contains(cell.rowid)))
                m_leafPage.insert(cell.rowid, page);
            if (cell.sound) {
                m_leafSound.insert(cell.rowid);
                if (original.contains(page))
                    m_copied.insert(cellKey(page, cell.cell));
            }
        }
    }
    if (sqlite3_open_v2(":memory:", &m_scratch, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
        return;
    if (runSqliteStatement(m_scratch, SqliteHelper::CREATE_TABLE, &error) != SQLITE_OK)
        return;
    runSqliteStatement(m_scratch, "PRAGMA table_info(db_upload_data)", &error, [this](sqlite3_stmt *) { ++m_leafColumns; });
    QStringList marks;
    for (int c = 0; c < m_leafColumns; ++c)
        marks << "?";
    sqlite3_prepare_v2(m_scratch, QString("INSERT INTO db_upload_data VALUES (%1)").arg(marks.join(',')).toUtf8(), -1,
                       &m_leafInsert, nullptr);
    sqlite3_prepare_v2(m_scratch, rowSelect("WHERE id = ?1").constData(), -1, &m_leafSelect, nullptr);
}

// Takes the row of `id` from the rows read from its leaf page; false when
// there is none to take.
bool Salvage::takeFromLeaf(qint64 id, quint32 page, const QVector<SqliteLeafRow> &rows)
{
    if (!m_leafInsert || !m_leafSelect)
        return false;
    const auto found = std::find_if(rows.begin(), rows.end(), [&](const SqliteLeafRow &row) {
        const quint64 key = cellKey(page, row.cell);
        return row.rowid == id && row.whole && (!m_broken.cells.contains(key) || m_copied.contains(key));
    });
    if (found == rows.end())
        return false;
    const QVector<SqliteValue> &values = found->values;
    auto integer = [&](int c, qint64 *v) {
        if (c >= values.size() || values[c].type != SqliteValue::Integer)
            return false;
        *v = values[c].integer;
        return true;
    };
    // Columns 2 and 3 of the table are its group and record id.
    const auto listed = m_listed.constFind(id);
    qint64 groupId = 0, spectId = 0;
    if (listed != m_listed.constEnd()) {
        if (!integer(2, &groupId) || !integer(3, &spectId) || groupId != listed->groupId ||
            spectId != listed->spectId)
            return false;
    } else if (m_indexWhole || !m_freelistKnown) {
        return false;
    }
    if (values.size() > m_leafColumns)
        return false; // no row the cache writes
    sqlite3_reset(m_leafInsert);
    sqlite3_clear_bindings(m_leafInsert);
    sqlite3_bind_int64(m_leafInsert, 1, id); // the row id stands for the id column
    for (int c = 1; c < values.size(); ++c) {
        const SqliteValue &v = values[c];
        switch (v.type) {
        case SqliteValue::Integer:
            sqlite3_bind_int64(m_leafInsert, c + 1, v.integer);
            break;
        case SqliteValue::Real:
            sqlite3_bind_double(m_leafInsert, c + 1, v.real);
            break;
        case SqliteValue::Text:
            sqlite3_bind_text(m_leafInsert, c + 1, v.bytes.constData(), v.bytes.size(), SQLITE_TRANSIENT);
            break;
        case SqliteValue::Blob:
            sqlite3_bind_blob(m_leafInsert, c + 1, v.bytes.constData(), v.bytes.size(), SQLITE_TRANSIENT);
            break;
        case SqliteValue::Null:
            break;
        }
    }
    QString error;
    if (sqlite3_step(m_leafInsert) != SQLITE_DONE)
        return false;
    sqlite3_reset(m_leafSelect);
    sqlite3_bind_int64(m_leafSelect, 1, id);
    const bool taken = sqlite3_step(m_leafSelect) == SQLITE_ROW;
    if (taken) {
        qCDebug(lcCacheRows) << "cache rescue: row" << id << "read from its leaf page";
        ++m_fromLeaves;
        take(m_leafSelect, true);
    }
    sqlite3_reset(m_leafSelect);
    runSqliteStatement(m_scratch, "DELETE FROM db_upload_data", &error);
    return taken;
}

void Salvage::run()
{
    const QVector<QPair<qint64, qint64>> gaps = scan();
    if (!going())
        return;
    readIndex();
    readWaiting();

    // Ids known to have been rows: those the indexes list, those SQLite
    // does not read, and (unless the whole index was read, which lists
    // every row) those of the leaf pages.
    QSet<qint64> &known = m_known;
    known = m_waiting;
    known.unite(m_skipped);
    for (auto it = m_listed.constBegin(); it != m_listed.constEnd(); ++it)
        known.insert(it.key());
    if (!m_indexWhole)
        known.unite(m_leafIds);
    qint64 largest = 0;
    for (const qint64 id : known)
        largest = qMax(largest, id);
    for (const qint64 id : m_seen)
        largest = qMax(largest, id);

    // Looked up: the known ids, and (without a whole index) every id of the
    // gaps up to the largest known one, as SQLite numbers rows without
    // gaps. Bounded by what the file can hold.
    const qint64 most = qMin(kLookups, m_fileBytes / kLeastRowBytes + 1);
    QVector<qint64> ids;
    for (const qint64 id : known)
        if (!m_seen.contains(id) && ids.size() < most)
            ids.append(id);
    if (!m_indexWhole)
        for (const auto &gap : gaps)
            for (qint64 id = gap.first; id <= qMin(gap.second, largest) && ids.size() < most; ++id)
                if (!m_seen.contains(id) && !known.contains(id))
                    ids.append(id);
    std::sort(ids.begin(), ids.end());
    // Those SQLite cannot read are read from their leaf pages, each page
    // once for all its ids; counted as lost when not read there either
    // (an id nothing knows of and SQLite finds no row for was no row).
    QMap<quint32, QVector<QPair<qint64, bool>>> fromLeaf;
    for (int i = 0; i < ids.size() && going(); ++i) {
        const qint64 id = ids[i];
        if (m_seen.contains(id))
            continue;
        const int rc = lookUp(id);
        if (rc == SQLITE_ROW)
            continue;
        const bool lost = rc != SQLITE_DONE || known.contains(id);
        const auto place = m_leafPage.constFind(id);
        if (place != m_leafPage.constEnd())
            fromLeaf[*place].append({id, lost});
        else if (lost)
            lose(id);
    }
    for (auto page = fromLeaf.constBegin(); page != fromLeaf.constEnd() && going(); ++page) {
        // Only the rows wanted: the others were read through SQLite.
        QSet<qint64> ids;
        for (const auto &wanted : page.value())
            ids.insert(wanted.first);
        const QVector<SqliteLeafRow> rows = m_pages->leafRows(page.key(), &ids);
        for (const auto &wanted : page.value())
            if (!takeFromLeaf(wanted.first, page.key(), rows) && wanted.second && !m_seen.contains(wanted.first))
                lose(wanted.first);
    }
}

int Salvage::lostPastTheEnd(qint64 named, QSet<qint64> *cutOff) const
{
    if (cutOff)
        cutOff->clear();
    if (!m_treeWalked)
        return -1;
    if (m_pastTheEnd.isEmpty())
        return 0;
    if (named <= 0)
        return -1;
    // Counted: only ids known to have been rows (an id of a gap may never
    // have been); set apart as cut off: every id lost in a page's range.
    QVector<qint64> lost, knownLost;
    for (auto it = m_lost.constBegin(); it != m_lost.constEnd(); ++it) {
        lost.append(it.key());
        if (m_known.contains(it.key()))
            knownLost.append(it.key());
    }
    std::sort(lost.begin(), lost.end());
    std::sort(knownLost.begin(), knownLost.end());
    auto within = [](const QVector<qint64> &ids, const SqlitePages::KeyRange &range) {
        return std::make_pair(std::upper_bound(ids.begin(), ids.end(), range.low),
                              std::upper_bound(ids.begin(), ids.end(), range.high));
    };
    qint64 least = 0;
    QVector<SqlitePages::KeyRange> ranges;
    for (auto it = m_pastTheEnd.constBegin(); it != m_pastTheEnd.constEnd(); ++it) {
        // Beyond what the header names: damage, not a page cut off.
        if (it.key() > named)
            return -1;
        const SqlitePages::KeyRange range = it.value();
        qint64 known = 0;
        if (range.low < range.high) {
            const auto ids = within(knownLost, range);
            known = ids.second - ids.first;
            ranges.append(range);
        }
        least += qMax<qint64>(1, known);
    }
    // Each id once, however the ranges overlap.
    if (cutOff) {
        std::sort(ranges.begin(), ranges.end(),
                  [](const SqlitePages::KeyRange &a, const SqlitePages::KeyRange &b) { return a.low < b.low; });
        qint64 done = std::numeric_limits<qint64>::min();
        for (SqlitePages::KeyRange range : qAsConst(ranges)) {
            range.low = qMax(range.low, done);
            if (range.low >= range.high)
                continue;
            const auto ids = within(lost, range);
            for (auto id = ids.first; id != ids.second; ++id)
                cutOff->insert(*id);
            done = range.high;
        }
    }
    return int(qMin<qint64>(least, std::numeric_limits<int>::max()));
}

int Salvage::lookUp(qint64 id)
{
    sqlite3_reset(m_one);
    sqlite3_bind_int64(m_one, 1, id);
    int rc = sqlite3_step(m_one);
    // A row of another id is a tree that leads astray.
    if (rc == SQLITE_ROW && sqlite3_column_int64(m_one, Id) != id)
        rc = SQLITE_CORRUPT;
    if (rc == SQLITE_ROW)
        take(m_one);
    sqlite3_reset(m_one);
    return rc;
}

void Salvage::take(sqlite3_stmt *row, bool ownCell)
{
    const qint64 id = sqlite3_column_int64(row, Id);
    if (m_seen.contains(id))
        return;
    m_seen.insert(id);
    // Checked before any column is read as another type than its own.
    const bool whole = (ownCell || !m_broken.rows.contains(id)) && plausibleRow(row);
    const qint64 mark = sqlite3_column_int64(row, Mark);
    if (!whole) {
        qCDebug(lcCacheRows) << "cache rescue: row" << id << "reads as garbage";
        ++m_garbage;
        lose(id, sqlite3_column_type(row, Mark) == SQLITE_INTEGER ? mark : -1);
        return;
    }
    if (mark == SqliteHelper::Uploaded)
        return;
    for (int c = Timestamp; c < ColumnCount; ++c)
        m_insert.addBindValue(columnValue(row, c));
    if (!m_insert.exec()) {
        m_refused = m_insert.lastError().databaseText();
        return;
    }
    ++m_carried;
    if (m_written) {
        qint64 bytes = 0;
        for (int c = Timestamp; c < ColumnCount; ++c) {
            const int type = sqlite3_column_type(row, c);
            bytes += type == SQLITE_BLOB || type == SQLITE_TEXT ? sqlite3_column_bytes(row, c) : 8;
        }
        m_refused = m_written(bytes);
    }
}

// Where both partial indexes were read whole they tell which records were
// waiting; otherwise a record they list, or whose row reads with such a
// mark, was, and one they cannot tell of may have been.
bool Salvage::waiting(qint64 id, qint64 mark, bool *unsure) const
{
    *unsure = false;
    if (m_waitingWhole || m_waiting.contains(id))
        return m_waiting.contains(id);
    if (mark == SqliteHelper::Pending || mark == SqliteHelper::SetAside)
        return true;
    if (mark == SqliteHelper::Uploaded || mark == SqliteHelper::Damaged)
        return false;
    *unsure = true;
    return true;
}

void Salvage::unreadable(const QSet<qint64> &cutOff, int *waitingCount, int *unsureCount) const
{
    *waitingCount = *unsureCount = 0;
    for (auto it = m_lost.constBegin(); it != m_lost.constEnd(); ++it) {
        if (cutOff.contains(it.key()))
            continue;
        bool unsure = false;
        if (waiting(it.key(), it.value(), &unsure)) {
            ++*waitingCount;
            *unsureCount += unsure ? 1 : 0;
        }
    }
}

// Names beside the cache file that a rescue works under.
struct RescueNames {
    explicit RescueNames(const QString &file)
        : building(file + ".rescue-new"), copy(file + ".rescue-copy"), scratch(file + ".rescue-scratch"),
          readyPrefix(file + ".rescue-ready"), begun(file + ".rescue-begun")
    {
    }
    QString building;    // the new cache while it is built
    QString copy;        // the damaged file's copy read from
    QString scratch;     // where a lost first page is rebuilt
    // A finished new cache is "<readyPrefix><what follows the cache's name
    // in the name the damaged file goes to>": the name tells where the
    // damaged file goes, should the swap be cut short.
    QString readyPrefix;
    QString begun;       // the note of a rescue under way (see noteRescueBegun)

    // What a rescue cut short before its swap leaves.
    QStringList halfBuilt() const { return {building, copy, scratch}; }
};

const char *const kJournals[] = {"-wal", "-shm", "-journal"};

void removeWithJournals(const QString &file)
{
    for (const char *suffix : kJournals)
        QFile::remove(file + suffix);
    QFile::remove(file);
}

// Freeing a file's blocks takes time in proportion to its size (about half
// a second a gigabyte here): at a stop, a half-built file larger than this
// is left for the next start, which removes what a rescue left beside the
// cache before anything else, so that quitting ends soon on any size.
constexpr qint64 kLeftAtStopBytes = qint64(256) << 20;
std::atomic<qint64> leftAtStopBytes{kLeftAtStopBytes};

void removeHalfBuilt(const QString &file, const std::atomic<bool> *stop)
{
    qint64 bytes = QFileInfo(file).size();
    for (const char *suffix : kJournals)
        bytes += QFileInfo(file + suffix).size();
    if (stop && stop->load() && bytes > leftAtStopBytes.load()) {
        qDebug() << "cache rescue stopped:" << file << "left for the next start to remove";
        return;
    }
    removeWithJournals(file);
}

// Device and inode of the file at the name, as text; empty when none.
QByteArray nodeText(const QString &file)
{
    struct stat st;
    if (::lstat(QFile::encodeName(file).constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return QByteArray();
    return QByteArray::number(qulonglong(st.st_dev)) + ' ' + QByteArray::number(qulonglong(st.st_ino));
}

// Whether the note of a rescue under way names the file now at the name.
bool begunOn(const QString &note, const QString &file)
{
    QFile f(note);
    const QByteArray node = nodeText(file);
    return !node.isEmpty() && f.open(QIODevice::ReadOnly) && f.read(64).trimmed() == node;
}

// Notes, before a rescue writes anything, the damaged file it works on;
// removed when the rescue ends, but for a stop. A note found at a start
// thus tells a rescue cut short by a quit or a crash. Written under
// another name, synced and renamed, so that it is there whole or not at all.
void noteRescueBegun(const QString &note, const QString &file)
{
    const QString temp = note + ".new";
    QFile f(temp);
    const bool written = f.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
                         f.write(nodeText(file) + '\n') > 0 && f.flush() && ::fsync(f.handle()) == 0;
    f.close();
    if (!written || ::rename(QFile::encodeName(temp).constData(), QFile::encodeName(note).constData()) != 0) {
        qWarning() << "cache rescue: its beginning could not be noted in" << note;
        QFile::remove(temp);
        return;
    }
    syncFolder(note);
}

void removeRescueNote(const QString &note)
{
    QFile::remove(note + ".new");
    if (nameTaken(note) && QFile::remove(note))
        syncFolder(note);
}

// The note of the side file of records held at an exit already taken into
// the cache goes with its rows, so that the next start does not take them
// a second time. A note that cannot be read is left behind, and *lost says
// so with a mark of its own (a loss noted before keeps its mark): a take of
// a side file older than it then stores only records the cache does not
// hold.
QString carryHeldNote(sqlite3 *old, QSqlDatabase &fresh, qint64 *lost)
{
    QStringList batches;
    QString error;
    const int rc = runSqliteStatement(old, "SELECT batch FROM held_taken", &error, [&](sqlite3_stmt *row) {
        if (sqlite3_column_type(row, 0) == SQLITE_TEXT)
            batches << QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(row, 0)));
    });
    // No such table: no side file was ever taken into it.
    const bool lostNow = rc != SQLITE_OK && !error.contains("no such table");
    qint64 before = 0;
    QString ignored;
    runSqliteStatement(old, "SELECT notesLost FROM cache_identity", &ignored,
                       [&](sqlite3_stmt *row) { before = sqlite3_column_int64(row, 0); });
    *lost = lostNow ? SqliteHelper::newNotesMark() : before;
    if (lostNow)
        qWarning() << "cache rescue: the notes of side files taken could not be read:" << error;
    if (batches.isEmpty())
        return QString();
    QSqlQuery note(fresh);
    if (!note.exec(SqliteHelper::CREATE_HELD_TAKEN))
        return note.lastError().databaseText();
    for (const QString &batch : batches) {
        note.prepare("INSERT OR IGNORE INTO held_taken (batch) VALUES (?)");
        note.addBindValue(batch);
        if (!note.exec())
            return note.lastError().databaseText();
    }
    return QString();
}

// The new cache takes the rows in transactions of a bounded size, each
// copied from the log into the file by hand as soon as it is committed
// (SQLite's own checkpoint at a commit is off): no commit, checkpoint or
// sync takes longer than one batch's, whatever the size of the damaged
// file, and a stop is seen between two. Whatever ends the rescue before
// the new cache is finished removes all of it: the rows need not go in as
// one transaction.
class Batches
{
public:
    Batches(QSqlDatabase &fresh, const QString &file, const std::atomic<bool> *stop)
        : m_fresh(fresh), m_db(sqliteHandle(fresh)), m_file(file), m_stop(stop)
    {
        if (m_db)
            sqlite3_wal_autocheckpoint(m_db, 0);
    }
    Batches(const Batches &) = delete;
    Batches &operator=(const Batches &) = delete;

    bool begin() { return m_fresh.transaction(); }
    // After a row of `bytes` went in: a full batch is committed and copied
    // into the file, and the next one begun. Why not, else empty.
    QString wrote(qint64 bytes)
    {
        m_bytes += bytes;
        if (m_bytes < kBatchBytes)
            return QString();
        m_bytes = 0;
        QString why = commit();
        if (why.isEmpty() && !begin())
            why = m_fresh.lastError().databaseText();
        return why;
    }
    // Commits the batch begun and copies it into the file.
    QString commit()
    {
        if (!m_fresh.commit())
            return m_fresh.lastError().databaseText();
        if (stopped())
            return "stopped";
        int logFrames = 0, copiedFrames = 0;
        if (m_db && sqlite3_wal_checkpoint_v2(m_db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &logFrames, &copiedFrames) !=
                        SQLITE_OK)
            return stopped() ? QString("stopped") : QString::fromUtf8(sqlite3_errmsg(m_db));
        atStep(CacheRescueStep::Checkpointed, m_file);
        return stopped() ? QString("stopped") : QString();
    }

private:
    // Some tenths of a second to commit, copy and sync.
    static constexpr qint64 kBatchBytes = 8 << 20;
    bool stopped() const { return m_stop && m_stop->load(); }

    QSqlDatabase &m_fresh;
    sqlite3 *m_db;
    QString m_file;
    const std::atomic<bool> *m_stop;
    qint64 m_bytes = 0;
};

// What a rescue carried over into the new cache, and what it could not.
struct Carried {
    int rows = 0;       // committed into the new cache
    int unreadable = 0; // waiting, and not read (-1: none of the file could be)
    int unsure = 0;     // of those, the ones the file no longer tells were waiting
    qint64 notesLost = SqliteHelper::newNotesMark(); // see carryHeldNote
    CutOff cut;
};

// How the copy of the damaged file to read from was made.
enum class CopyMade { None, NoTable, TableFound };

// Makes the copy of the damaged file to read from, and finds the cache's
// table in it: under its checksum column's name, or through a first page
// rebuilt (*rebuilt; `scratch` is room for that).
CopyMade copyToRead(const QString &oldFile, const RescueNames &names, const std::atomic<bool> *stop, CutOff *cut,
                    bool *rebuilt)
{
    *rebuilt = false;
    if (!readableCopy(oldFile, names.copy, stop, cut))
        return CopyMade::None;
    if (!tableFound(names.copy))
        withChecksumColumn(names.copy);
    if (!tableFound(names.copy)) {
        *rebuilt = rebuildFirstPage(names.copy, names.scratch);
        if (!*rebuilt || !tableFound(names.copy))
            return CopyMade::NoTable;
    }
    return CopyMade::TableFound;
}

// What a salvage whose rows are committed carried over and lost. Each loss
// is counted once, where it is: the rows of the pages cut off are in no file.
void countCarried(const Salvage &salvage, bool rebuilt, Carried *carried)
{
    carried->rows = salvage.carried();
    CutOff &cut = carried->cut;
    QSet<qint64> cutOff;
    if (cut.cut)
        cut.lost = salvage.lostPastTheEnd(cut.named, &cutOff);
    salvage.unreadable(cutOff, &carried->unreadable, &carried->unsure);
    if (salvage.fromLeaves() > 0 || salvage.garbage() > 0 || rebuilt)
        qInfo().noquote() << QString("cache rescue: %1 rows read from their leaf pages by hand, "
                                     "%2 rows read as garbage%3")
                                 .arg(salvage.fromLeaves())
                                 .arg(salvage.garbage())
                                 .arg(rebuilt ? ", the first page rebuilt" : "");
    if (cut.cut && cut.named > cut.whole && cut.whole > 0)
        cut.estimate = int(
            qMin<qint64>(salvage.rowsRead() * (cut.named - cut.whole) / cut.whole, std::numeric_limits<int>::max()));
}

// Copies into `fresh` the pending rows that can be read from the damaged
// file through its copy (made here): *carried tells what. An empty result,
// or why `fresh` could not take them all (or no copy could be made to read
// from): then it is not to be used.
QString carryOver(const QString &oldFile, const RescueNames &names, QSqlDatabase &fresh,
                  const std::atomic<bool> *stop, Carried *carried)
{
    *carried = Carried();
    carried->unreadable = -1;
    bool rebuilt = false;
    const CopyMade made = copyToRead(oldFile, names, stop, &carried->cut, &rebuilt);
    if (made == CopyMade::None)
        return "the damaged file could not be copied to be read";
    if (made == CopyMade::NoTable)
        return QString();
    const QString &copy = names.copy;
    QString refused;
    // What SQLite does on the copy in one step (a check, a scan that passes
    // over rows it does not hand out) is bounded by the file's size, for
    // each phase of the rescue: a table whose interior pages name one page
    // again and again is walked for each time it is named, which on a file
    // of a few pages is for ever.
    StepBudget budget(stop);
    sqlite3 *old = nullptr;
    if (openCopy(copy, SQLITE_OPEN_READONLY, &old)) {
        QSqlQuery insert(fresh);
        insert.prepare(QString("INSERT INTO db_upload_data (%1, uploaded) VALUES "
                               "(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,0)")
                           .arg(QString(kCopyColumns)));
        const qint64 bytes = QFileInfo(copy).size();
        workPart(kCopiedPermille, kCheckedPermille, bytes);
        budget.limit(old, bytes);
        BrokenCells broken = brokenCells(old, stop);
        workPart(kCheckedPermille, kCarriedPermille, bytes);
        budget.limit(old, bytes);
        Salvage salvage(old, copy, rebuilt, insert, std::move(broken), stop);
        Batches batches(fresh, fresh.databaseName(), stop);
        salvage.afterEachRow([&batches](qint64 rowBytes) { return batches.wrote(rowBytes); });
        if (salvage.ready()) {
            if (batches.begin()) {
                salvage.run();
                refused = salvage.stopped() ? QString("stopped") : salvage.refused();
                // A first page rebuilt lost the schema: no table of notes
                // there says nothing of the notes the file had.
                if (refused.isEmpty())
                    refused = carryHeldNote(old, fresh, &carried->notesLost);
                if (rebuilt)
                    carried->notesLost = SqliteHelper::newNotesMark();
                if (refused.isEmpty())
                    refused = batches.commit();
            } else {
                refused = fresh.lastError().databaseText();
            }
            if (refused.isEmpty())
                countCarried(salvage, rebuilt, carried);
            else
                fresh.rollback();
        }
    }
    budget.forget(old);
    sqlite3_close_v2(old);
    return refused;
}

// Renames the journal files there are of `from` to those of `to`, never
// replacing a file: all of them, or none (those moved go back); what the
// system said when one could not be moved.
QString moveJournals(const QString &from, const QString &to)
{
    QStringList followed;
    for (const char *suffix : kJournals) {
        if (!nameTaken(from + suffix))
            continue;
        if (const int error = renameNoReplace(from + suffix, to + suffix)) {
            for (const QString &back : followed)
                renameNoReplace(to + back, from + back);
            return QString("%1%2: %3").arg(QFileInfo(from).fileName(), suffix, systemSays(error));
        }
        followed << suffix;
    }
    return QString();
}

// Renames the file, then those of its journal files there are, never
// replacing a file; what the system said when one could not be moved. A
// journal that cannot follow brings the file back: no file may stand
// beside journals not its own. *moved: the file is at `to` all the same
// (it could not come back).
QString moveWithJournals(const QString &from, const QString &to, bool *moved)
{
    *moved = false;
    if (const int error = renameNoReplace(from, to))
        return systemSays(error);
    *moved = true;
    const QString stuck = moveJournals(from, to);
    if (!stuck.isEmpty())
        *moved = renameNoReplace(to, from) != 0;
    return stuck;
}

// A name for the damaged file that nothing has, journals included:
// "<file>.<why>-<time>", then "-2", "-3", ... after it.
QString asideName(const QString &file, const QString &why)
{
    const QString base =
        QString("%1.%2-%3").arg(file, why, QDateTime::currentDateTime().toString("yyyyMMdd-hhmmss"));
    return freeName(base, [&](const QString &name) {
        bool free = !nameTaken(name) && !nameTaken(RescueNames(file).readyPrefix + name.mid(file.size()));
        for (const char *suffix : kJournals)
            free = free && !nameTaken(name + suffix);
        return free;
    });
}

// Why a rescue failed: what the system said (an errno; 0 when not known),
// else what the folder lacks, looked at once the half-built cache is gone.
CacheRescue::Failure failureOf(const QString &file, int error)
{
    using F = CacheRescue::Failure;
    switch (error) {
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
        return F::NoRoom;
    case EACCES:
    case EPERM:
    case EROFS:
        return F::NoRights;
    default:
        break;
    }
    const F lacks = rescueLacks(file);
    return lacks == F::None ? F::Other : lacks;
}

std::atomic<CacheRescueHook> rescueHook{nullptr};

void atStep(CacheRescueStep step, const QString &path)
{
    if (const CacheRescueHook hook = rescueHook.load())
        hook(step, path);
}

// Tells the seam of the rows carried over, as they go into the new cache.
struct CarriedRows {
    static void inserted(void *self, int, const char *, const char *, sqlite3_int64)
    {
        auto *rows = static_cast<CarriedRows *>(self);
        if (++rows->count % 4096 == 0)
            atStep(CacheRescueStep::CarryingOver, rows->file);
    }
    QString file;
    qint64 count = 0;
};

// Fills the new cache under its own name with what can be read of the
// damaged file (*carried tells what), and its identity; all of it copied
// into the file itself, and the connection closed. The reason when it
// could not.
QString fillNewCache(const QString &file, const CacheCheck &check, const RescueNames &names,
                     const QByteArray &identity, const std::atomic<bool> *stop, Carried *carried)
{
    SqliteHelper fresh("cache-rescue-new");
    if (!fresh.openConnection(names.building))
        return CacheWords::rescueFault(RescueFault::NotStarted, fresh.lastFailure());
    atStep(CacheRescueStep::Begun, names.building);
    // A stop reaches its commits and checkpoints too (until it closes,
    // before the connection does).
    StepBudget budget(stop);
    sqlite3 *const handle = sqliteHandle(*fresh.database());
    budget.watch(handle);
    if (check.state != CacheCheck::State::NotAFile) {
        CarriedRows rows{names.building};
        sqlite3 *db = rescueHook.load() ? handle : nullptr;
        if (db)
            sqlite3_update_hook(db, &CarriedRows::inserted, &rows);
        const QString refused = carryOver(file, names, *fresh.database(), stop, carried);
        if (db)
            sqlite3_update_hook(db, nullptr, nullptr);
        removeHalfBuilt(names.copy, stop);
        removeWithJournals(names.scratch);
        if (budget.stopped())
            return CacheWords::rescueFault(RescueFault::Stopped);
        if (!refused.isEmpty())
            return CacheWords::rescueFault(RescueFault::NotCarriedOver, refused);
    }
    // The identity this run knows, not the damaged file's copy of it:
    // the side file of this run names it.
    QString why;
    if (!SqliteHelper::writeIdentity(
            *fresh.database(), {identity.isEmpty() ? SqliteHelper::newIdentity() : identity, carried->notesLost}, &why))
        return CacheWords::rescueFault(RescueFault::NotCompleted, why);
    // All of it into the file itself: only the file takes the cache's
    // name. What is left in the log is one batch at most.
    QSqlQuery checkpoint(*fresh.database());
    const bool checkpointed = checkpoint.exec("PRAGMA wal_checkpoint(TRUNCATE)") && checkpoint.next();
    if (budget.stopped())
        return CacheWords::rescueFault(RescueFault::Stopped);
    if (!checkpointed)
        return CacheWords::rescueFault(RescueFault::NotCompleted, checkpoint.lastError().databaseText());
    if (checkpoint.value(0).toInt() != 0)
        return CacheWords::rescueFault(RescueFault::LogInUse);
    checkpoint.finish();
    checkpoint.clear();
    budget.forget(handle);
    fresh.closeConnection();
    return QString();
}

// Builds the new cache under its own name, with what can be read of the
// damaged file, committed and on disk; the reason when it could not (the
// caller removes what is left of it).
QString buildNewCache(const QString &file, const CacheCheck &check, const RescueNames &names,
                      const QByteArray &identity, const std::atomic<bool> *stop, CacheRescue *rescue)
{
    Carried carried;
    const QString unfilled = fillNewCache(file, check, names, identity, stop, &carried);
    if (!unfilled.isEmpty())
        return unfilled;
    if (QFileInfo(names.building + "-wal").size() > 0)
        return CacheWords::rescueFault(RescueFault::LogBeside);
    for (const char *suffix : kJournals)
        QFile::remove(names.building + suffix);
    if (stop && stop->load())
        return CacheWords::rescueFault(RescueFault::Stopped);
    if (!syncToDisk(names.building))
        return CacheWords::rescueFault(RescueFault::NotOnDisk, systemSays(errno));
    const CutOff &cut = carried.cut;
    rescue->carriedOver = carried.rows;
    rescue->unreadable = carried.unreadable;
    rescue->unreadableMayBeUploaded = carried.unsure;
    rescue->cutShort = cut.cut;
    rescue->pagesCutOff = cut.cut && cut.named > 0 ? cut.named - cut.whole : -1;
    rescue->lostCutOff = cut.cut ? cut.lost : 0;
    rescue->cutOffEstimate = cut.cut ? cut.estimate : -1;
    atStep(CacheRescueStep::Built, names.building);
    return QString();
}

// The identity a finished rescued cache carries; empty when none is read.
QByteArray identityIn(const QString &rescued)
{
    QUrl url = QUrl::fromLocalFile(QFileInfo(rescued).absoluteFilePath());
    url.setQuery("immutable=1");
    sqlite3 *db = nullptr;
    QByteArray id;
    QString ignored;
    if (sqlite3_open_v2(url.toString(QUrl::FullyEncoded).toUtf8().constData(), &db,
                        SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) == SQLITE_OK)
        runSqliteStatement(db, "SELECT id FROM cache_identity", &ignored, [&](sqlite3_stmt *row) {
            id = QByteArray(static_cast<const char *>(sqlite3_column_blob(row, 0)), sqlite3_column_bytes(row, 0));
        });
    sqlite3_close_v2(db);
    return id;
}

// Records of a rescued cache taken into a cache started at its name since.
struct TakenRows {
    int taken = 0;
    int present = 0;    // held by the cache already
    int unreadable = 0; // failed their check, left in the rescued cache
    QString error;      // why none was taken
};

// Takes the waiting records of the rescued cache (pending, and those the
// server refused, to be tried again) into the cache, with its notes of side
// files taken, in one transaction. A record the cache holds already with
// every stored value the same is the same record (taken before a crash cut
// the removal of the rescued cache short, or stored again by a download
// since): it is not added twice.
TakenRows takeWaitingRows(const QString &rescued, const QString &cache)
{
    TakenRows rows;
    // Finished, whole and without journals: read as it is, nothing made
    // beside it.
    QUrl url = QUrl::fromLocalFile(QFileInfo(rescued).absoluteFilePath());
    url.setQuery("immutable=1");
    sqlite3 *from = nullptr;
    if (sqlite3_open_v2(url.toString(QUrl::FullyEncoded).toUtf8().constData(), &from,
                        SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) != SQLITE_OK) {
        rows.error = QString("it could not be read (%1)").arg(from ? sqlite3_errmsg(from) : "out of memory");
        sqlite3_close_v2(from);
        return rows;
    }
    {
        SqliteHelper into("cache-rescue-take");
        sqlite3 *db = into.openConnection(cache) ? sqliteHandle(*into.database()) : nullptr;
        QString refused = db ? QString() : QString("the cache could not be opened: %1").arg(into.lastFailure());
        if (db && runSqliteStatement(db, "BEGIN IMMEDIATE", &refused) != SQLITE_OK)
            refused = QString("the cache could not be written: %1").arg(refused);
        const QByteArray insert = QString("INSERT INTO db_upload_data (%1, uploaded) VALUES (%2?)")
                                      .arg(QString(kCopyColumns), QString("?,").repeated(ColumnCount - Timestamp))
                                      .toUtf8();
        // The rescued row's values as they are stored in it.
        static_assert(Checksum - Timestamp == cache_row::ColumnCount, "the stored columns follow timestamp");
        StoredRowLookup look;
        sqlite3_stmt *add = nullptr;
        if (refused.isEmpty() && !look.prepare(db))
            refused = QString("the cache could not be written: %1").arg(look.error());
        else if (refused.isEmpty() && sqlite3_prepare_v2(db, insert.constData(), -1, &add, nullptr) != SQLITE_OK)
            refused = QString("the cache could not be written: %1").arg(sqlite3_errmsg(db));
        QString readError;
        if (refused.isEmpty() &&
            runSqliteStatement(from, rowSelect("WHERE uploaded IN (0, 2) ORDER BY id").constData(), &readError,
                               [&](sqlite3_stmt *row) {
                                   if (!refused.isEmpty())
                                       return;
                                   if (!plausibleRow(row)) {
                                       ++rows.unreadable;
                                       return;
                                   }
                                   const int found = look.present(row, Timestamp);
                                   if (found > 0) {
                                       ++rows.present;
                                       return;
                                   }
                                   for (int c = Timestamp; c < ColumnCount; ++c)
                                       sqlite3_bind_value(add, c - Timestamp + 1, sqlite3_column_value(row, c));
                                   sqlite3_bind_value(add, ColumnCount - Timestamp + 1, sqlite3_column_value(row, Mark));
                                   if (found < 0 || sqlite3_step(add) != SQLITE_DONE) {
                                       refused = QString("the cache could not be written: %1")
                                                     .arg(found < 0 ? look.error() : QString(sqlite3_errmsg(db)));
                                       sqlite3_interrupt(from); // none is taken: the rest is not read
                                   } else {
                                       ++rows.taken;
                                   }
                                   sqlite3_reset(add);
                               }) != SQLITE_OK &&
            refused.isEmpty())
            refused = QString("the rescued cache could not be read: %1").arg(readError);
        look.release();
        sqlite3_finalize(add);
        qint64 notesLost = 0;
        if (refused.isEmpty())
            refused = carryHeldNote(from, *into.database(), &notesLost);
        // The cache started since keeps an identity of its own; one without
        // takes the rescued cache's, which this run's side file names.
        if (refused.isEmpty()) {
            SqliteHelper::Identity mine, theirs;
            runSqliteStatement(from, "SELECT id FROM cache_identity", &refused, [&](sqlite3_stmt *row) {
                theirs.id = QByteArray(static_cast<const char *>(sqlite3_column_blob(row, 0)),
                                       sqlite3_column_bytes(row, 0));
            });
            if (refused.contains("no such table"))
                refused.clear();
            if (refused.isEmpty() && !SqliteHelper::readIdentity(*into.database(), &mine, &refused))
                refused = QString("the cache could not be read: %1").arg(refused);
            // Their notes lost: no side file written so far is known to be
            // younger than that loss.
            if (refused.isEmpty() && (mine.id.isEmpty() || notesLost != 0)) {
                mine.id = mine.id.isEmpty() ? (theirs.id.isEmpty() ? SqliteHelper::newIdentity() : theirs.id) : mine.id;
                if (notesLost != 0)
                    mine.notesLost = SqliteHelper::newNotesMark();
                if (!SqliteHelper::writeIdentity(*into.database(), mine, &refused))
                    refused = QString("the cache could not be written: %1").arg(refused);
            }
        }
        if (refused.isEmpty() && runSqliteStatement(db, "COMMIT", &refused) != SQLITE_OK)
            refused = QString("the cache could not be written: %1").arg(refused);
        if (!refused.isEmpty()) {
            if (db) {
                QString ignored;
                runSqliteStatement(db, "ROLLBACK", &ignored);
            }
            rows = TakenRows();
            rows.error = refused;
        }
        into.closeConnection();
    }
    sqlite3_close_v2(from);
    return rows;
}

} // namespace

QString rescueSummary(const QString &file, const CacheRescue &rescue, qint64 ms)
{
    const QString seconds = QString::number(ms / 1000.0, 'f', 1);
    if (rescue.stopped)
        return QString("cache rescue of %1 stopped after %2 s; the file stays where it was").arg(file, seconds);
    if (!rescue.movedAside)
        return QString("cache rescue of %1 not done (%2 s): %3").arg(file, seconds, rescue.error);
    QString cut;
    if (rescue.cutShort) {
        const QString pages = rescue.pagesCutOff > 0 ? QString(" (its last %1 pages)").arg(rescue.pagesCutOff)
                                                     : QString();
        const qint64 about = CacheWords::cutOffHeldAbout(rescue);
        cut = rescue.lostCutOff < 0    ? QString(", an unknown number lost in the part cut off%1").arg(pages)
              : rescue.lostCutOff == 0 ? QString(", none lay wholly in the part cut off%1").arg(pages)
                                       : QString(", at least %1 lost in the part cut off%2%3")
                                             .arg(rescue.lostCutOff)
                                             .arg(pages, about < 0 ? QString()
                                                                   : QString(", which held about %1").arg(about));
    }
    return QString("cache rescue of %1 in %2 s: %3 waiting records carried over, %4 could not be read%5%6; the "
                   "damaged file is now %7%8")
        .arg(file, seconds)
        .arg(rescue.carriedOver)
        .arg(rescue.unreadable < 0 ? QString("an unknown number") : QString::number(rescue.unreadable))
        .arg(rescue.unreadableMayBeUploaded > 0
                 ? QString(" (%1 of them may have been uploaded)").arg(rescue.unreadableMayBeUploaded)
                 : QString())
        .arg(cut, rescue.movedTo, rescue.error.isEmpty() ? QString() : "; " + rescue.error);
}

namespace {

// Nothing was carried over after all: no count of records is told.
void nothingCarried(CacheRescue *rescue)
{
    rescue->carriedOver = -1;
    rescue->unreadable = rescue->unreadableMayBeUploaded = 0;
}

// The renames that swap a finished new cache with the damaged file, each
// checked. Between any two, the names tell the next start what to finish
// (finishCutRescue).
class Swap
{
public:
    Swap(const QString &file, const RescueNames &names, const QString &why)
        : aside(asideName(file, why)), ready(names.readyPrefix + aside.mid(file.size())), m_file(file),
          m_building(names.building)
    {
    }

    // The new cache named as finished, its name telling where the damaged
    // file goes; 0, or what the system said (the new cache is then gone).
    int nameReady() const
    {
        int error = renameNoReplace(m_building, ready);
        if (error) {
            removeWithJournals(m_building);
        } else if (!syncFolder(m_file)) {
            error = errno;
            removeWithJournals(ready);
        }
        return error;
    }
    // The damaged file and its journals aside (see moveWithJournals).
    QString moveAside(bool *moved) const { return moveWithJournals(m_file, aside, moved); }
    // The new cache takes the name; 0, or what the system said.
    int takeName() const
    {
        const int error = renameNoReplace(ready, m_file);
        syncFolder(m_file);
        return error;
    }
    // The damaged file back at its name and the new cache gone; else what
    // kept it aside (the new cache then waits, finished).
    QString moveBack() const
    {
        bool moved = false;
        const QString stuck = moveWithJournals(aside, m_file, &moved);
        if (stuck.isEmpty()) {
            syncFolder(m_file);
            dropReady();
        }
        return stuck;
    }
    // The finished new cache removed: the damaged file stays in place.
    void dropReady() const { removeWithJournals(ready); }

    const QString aside; // the damaged file's name aside
    const QString ready; // the finished new cache's name

private:
    const QString m_file;
    const QString m_building;
};

// What the user is owed once the damaged file is aside, on disk before it
// goes: a program ended before the message is given leaves it for the next
// start. Not having it costs no record: the repair goes on.
void noteOwedRepair(const QString &file, const CacheCheck &check, CacheRescue owed, const QString &aside)
{
    owed.movedAside = true;
    owed.movedTo = aside;
    if (!writeRepairNote(file, check, owed))
        qWarning() << "cache rescue: what the repair owes the user could not be noted:" << systemSays(errno);
}

// Puts the finished new cache in the damaged file's place, a few renames
// that go to their end; the damaged file goes aside. What a step that fails
// leaves: the damaged file in place, or else the new cache waiting,
// finished, for the next start.
void swapIn(const QString &file, const CacheCheck &check, const RescueNames &names, bool noteOwed,
            CacheRescue *rescue)
{
    const Swap swap(file, names, check.state == CacheCheck::State::NotAFile ? "notafile" : "damaged");
    if (const int error = swap.nameReady()) {
        nothingCarried(rescue);
        rescue->error = CacheWords::rescueFault(RescueFault::NotCompleted, systemSays(error));
        rescue->failure = failureOf(file, error);
        return;
    }
    atStep(CacheRescueStep::Ready, swap.ready);

    if (noteOwed)
        noteOwedRepair(file, check, *rescue, swap.aside);
    bool moved = false;
    const QString notMoved = swap.moveAside(&moved);
    if (!notMoved.isEmpty() && !moved) {
        QFile::remove(repairNoteName(file));
        swap.dropReady();
        nothingCarried(rescue);
        rescue->error = notMoved;
        rescue->failure = failureOf(file, 0);
        return;
    }
    rescue->movedAside = true;
    rescue->movedTo = swap.aside;
    if (!notMoved.isEmpty()) {
        // Aside, one of its journals not: the new cache waits, finished,
        // for the next start to try again.
        rescue->error = CacheWords::rescueFault(RescueFault::NotInPlace, notMoved);
        rescue->notMovedBack = notMoved;
        rescue->failure = failureOf(file, 0);
        return;
    }
    atStep(CacheRescueStep::MovedAside, swap.aside);

    const int error = swap.takeName();
    if (!error)
        return;
    // The new cache cannot take the name: the damaged file goes back,
    // rather than no cache be there.
    rescue->error = CacheWords::rescueFault(RescueFault::NotInPlace, systemSays(error));
    rescue->failure = failureOf(file, error);
    rescue->notMovedBack = swap.moveBack();
    if (!rescue->notMovedBack.isEmpty()) {
        qWarning() << "damaged cache not moved back:" << rescue->notMovedBack;
        return; // the new cache waits, finished, for the next start
    }
    QFile::remove(repairNoteName(file));
    rescue->movedAside = false;
    rescue->movedTo.clear();
    nothingCarried(rescue);
}
} // namespace

void setCacheRescueLeftAtStopBytes(qint64 bytes)
{
    leftAtStopBytes.store(bytes < 0 ? kLeftAtStopBytes : bytes);
}

void setCacheRescueHook(CacheRescueHook hook)
{
    rescueHook.store(hook);
}

qint64 rescueRoom(const QString &file)
{
    return 3 * (QFileInfo(file).size() + QFileInfo(file + "-wal").size());
}

CacheRescue::Failure rescueLacks(const QString &file)
{
    using F = CacheRescue::Failure;
    const QByteArray folder = QFile::encodeName(QFileInfo(file).absolutePath());
    if (::access(folder.constData(), W_OK) != 0 && (errno == EACCES || errno == EPERM || errno == EROFS))
        return F::NoRights;
    struct statvfs fs;
    if (::statvfs(folder.constData(), &fs) == 0 && qint64(fs.f_bavail) * qint64(fs.f_frsize) < rescueRoom(file))
        return F::NoRoom;
    if (rescueFileSizeLimit(file) >= 0)
        return F::NoRoom;
    return F::None;
}

qint64 rescueFileSizeLimit(const QString &file, qint64 *needed)
{
    // Each of the rescue's files grows to about the file's size.
    const qint64 each = rescueRoom(file) / 3;
    if (needed)
        *needed = each;
    rlimit limit;
    if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && qint64(limit.rlim_cur) < each)
        return qint64(limit.rlim_cur);
    return -1;
}

CacheRescue rescueCacheFile(const QString &file, const CacheCheck &check, const std::atomic<bool> *stop,
                            const QByteArray &identity, bool noteOwed)
{
    CacheRescue rescue;
    const RescueNames names(file);
    QElapsedTimer took;
    took.start();
    const auto summary = qScopeGuard([&] { qInfo().noquote() << rescueSummary(file, rescue, took.elapsed()); });
    // Noted before anything else: a quit or a crash from here on leaves the
    // note, and the next start rescues the file again at once.
    rescue.redone = begunOn(names.begun, file);
    noteRescueBegun(names.begun, file);
    const auto ended = qScopeGuard([&] {
        if (!rescue.stopped)
            removeRescueNote(names.begun);
    });
    // What an earlier rescue left half-built: SQLite must not take its
    // journals for the new cache's.
    for (const QString &left : names.halfBuilt())
        removeWithJournals(left);

    rescue.error = stop && stop->load() ? CacheWords::rescueFault(RescueFault::Stopped)
                                        : buildNewCache(file, check, names, identity, stop, &rescue);
    if (rescue.error.isEmpty()) {
        swapIn(file, check, names, noteOwed, &rescue);
        return rescue;
    }
    // The damaged file stays where it was, as it was.
    removeHalfBuilt(names.building, stop);
    nothingCarried(&rescue);
    rescue.stopped = stop && stop->load();
    if (!rescue.stopped)
        rescue.failure = failureOf(file, 0);
    return rescue;
}

CutRescue finishCutRescue(const QString &file)
{
    CutRescue cut;
    QStringList failed;
    const RescueNames names(file);
    QFile::remove(names.begun + ".new"); // a note cut off as it was written
    // Half-built: cut before its swap (the damaged file is in place).
    bool cutBeforeSwap = false;
    for (const QString &left : names.halfBuilt()) {
        cutBeforeSwap = cutBeforeSwap || nameTaken(left);
        removeWithJournals(left);
    }

    const QFileInfo cache(file);
    auto full = [](const QString &name) { return QFileInfo(name).absoluteFilePath(); };
    const QString readyStart = QFileInfo(names.readyPrefix).fileName();
    for (const QString &name : cache.absoluteDir().entryList({readyStart + ".*"}, QDir::Files | QDir::Hidden, QDir::Name)) {
        if (name.endsWith("-wal") || name.endsWith("-shm") || name.endsWith("-journal"))
            continue;
        const QString ready = names.readyPrefix + name.mid(readyStart.size());
        const QString aside = file + name.mid(readyStart.size());
        if (nameTaken(file) && sameFile(file, ready)) {
            // Cut between the second name and the loss of the first.
            QFile::remove(ready);
            continue;
        }
        if (nameTaken(file) && sameFile(file, aside))
            QFile::remove(file);
        if (nameTaken(file) && nameTaken(aside)) {
            if (nodeText(file).isEmpty()) {
                // Not a file: nothing is made at that name, nor is it moved.
                cut.blocked = true;
                cut.waitingIdentity = identityIn(ready);
                failed << QString("the repaired cache %1 could not take the name %2: %3 has that name")
                              .arg(full(ready), full(file),
                                   QFileInfo(file).isDir() ? "a folder" : "something other than a file");
                continue;
            }
            // A cache was started since at the name: the rescued cache's
            // waiting records go into it once it has passed its whole check
            // (nothing is written into it before); the rescued cache waits.
            qWarning() << "cache rescue cut short:" << ready << "waits for the whole check of" << file;
            cut.takeOwed << ready;
            continue;
        }
        if (nameTaken(file)) {
            // Cut before the damaged file went aside: it is rescued again.
            qDebug() << "cache rescue: unfinished swap undone," << name << "removed";
            removeWithJournals(ready);
            cutBeforeSwap = true;
            continue;
        }
        // The damaged file went aside: its journals follow it, then the new
        // cache takes its place.
        QString stuck;
        for (const char *suffix : kJournals)
            if (nameTaken(file + suffix) && stuck.isEmpty())
                if (const int e = renameNoReplace(file + suffix, aside + suffix))
                    stuck = QString("%1%2: %3").arg(file, suffix, systemSays(e));
        int e = 0;
        if (stuck.isEmpty() && (e = renameNoReplace(ready, file)) != 0)
            stuck = systemSays(e);
        syncFolder(file);
        if (!stuck.isEmpty()) {
            failed << QString("the repaired cache %1 could not be put in place (%2)").arg(full(ready), stuck);
            cut.waitingIdentity = identityIn(ready);
            continue;
        }
        qWarning() << "cache rescue cut short: the new cache is put in place, the damaged file is" << aside;
        cut.finished = aside;
        cut.taken = -1;
    }

    // A rescue noted as begun on the file in place was cut short by a quit
    // or a crash; a note about any other file is old (its swap ended).
    // Half-built files with no note (a crash of an older program) are
    // noted here, so that the rescue to come knows it is done again.
    if (nameTaken(names.begun) && !begunOn(names.begun, file))
        removeRescueNote(names.begun);
    cut.redo = begunOn(names.begun, file);
    if (!cut.redo && cutBeforeSwap && !nodeText(file).isEmpty()) {
        noteRescueBegun(names.begun, file);
        cut.redo = true;
    }
    cut.error = failed.join("; ");
    if (!cut.error.isEmpty())
        qWarning() << "cache rescue cut short:" << cut.error;
    return cut;
}

EmptyFileWithALog setApartAnEmptyFileWithALog(const QString &file)
{
    EmptyFileWithALog apart;
    // A log of its 32-byte header alone holds no frame.
    const qint64 logHeaderBytes = 32;
    const QFileInfo info(file);
    const bool fileTaken = nameTaken(file);
    if (QFileInfo(file + "-wal").size() <= logHeaderBytes || (fileTaken && !(info.isFile() && info.size() == 0)))
        return apart;
    apart.found = true;
    const QString aside = asideName(file, "damaged");
    if (fileTaken) {
        bool moved = false;
        apart.error = moveWithJournals(file, aside, &moved);
        if (moved)
            apart.movedTo = aside;
    } else {
        apart.error = moveJournals(file, aside); // no file: its journals alone
    }
    syncFolder(file);
    if (apart.error.isEmpty())
        apart.movedTo = aside;
    qWarning() << "cache file empty beside a log that holds something:"
               << (apart.error.isEmpty() ? QString("moved aside as %1").arg(aside) : apart.error);
    return apart;
}

CutRescue takeCutRescue(const QString &file, const QString &ready)
{
    CutRescue cut;
    const RescueNames names(file);
    auto full = [](const QString &name) { return QFileInfo(name).absoluteFilePath(); };
    const QString suffix = ready.mid(names.readyPrefix.size());
    if (!ready.startsWith(names.readyPrefix) || !nameTaken(ready))
        return cut;
    const TakenRows rows = takeWaitingRows(ready, file);
    if (!rows.error.isEmpty()) {
        cut.error = QString("the records waiting in the repaired cache %1 could not be taken into the cache "
                            "started since (%2)")
                        .arg(full(ready), rows.error);
        qWarning() << "cache rescue cut short:" << cut.error;
        return cut;
    }
    qWarning() << "cache rescue cut short:" << rows.taken << "records of" << ready << "taken into" << file << ","
               << rows.present << "there already," << rows.unreadable << "unreadable";
    QString gone;
    if (rows.unreadable > 0) {
        // What failed its check stays, under a name no start takes from.
        const QString kept = freeName(file + ".rescued" + suffix);
        if (const int e = renameNoReplace(ready, kept))
            gone = systemSays(e);
        else
            cut.keptIn = kept;
    } else {
        removeWithJournals(ready);
        if (nameTaken(ready))
            gone = "it could not be removed";
    }
    syncFolder(file);
    if (!gone.isEmpty())
        cut.error = QString("the repaired cache %1, whose records were taken, stays (%2)").arg(full(ready), gone);
    cut.finished = file + suffix;
    cut.taken = rows.taken;
    cut.present = rows.present;
    cut.unreadable = rows.unreadable;
    return cut;
}

void rescueNotOwed(const QString &file)
{
    const RescueNames names(file);
    if (begunOn(names.begun, file))
        removeRescueNote(names.begun);
}
