/*
 * Keeps the upload cache in an SQLite table through a Qt SQL connection, and reaches into the
 * driver's raw sqlite3 handle where Qt offers no call. openConnection tries openWritable first: a
 * new or empty file gets its schema at once through upgrade(), which sets WAL mode, creates the
 * table and its indexes and adds the checksum column. A file that cannot be written falls back to
 * an immutable read-only open. addData refuses records without a position, with a bad time or with
 * a bad serial, turns the rest into row values, and addRow inserts them with a checksum through
 * statements prepared once and cached. pendingRecords reads pending rows back in a time window and
 * sets aside any whose checksum fails, and mark() moves rows between the uploaded states. Separate
 * helpers keep a per-cache identity row, look up whether a row is already stored, and close a
 * connection without copying a large log into the database.
 */
#include "data/cache/sqlite_helper.h"

#include "data/cache/cache_log.h"
#include "data/cache/cache_row.h"
#include "data/cache/sqlite_pages.h"
#include "data/upload/upload_data.h"

#include <QDateTime>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QUrl>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QStringList>
#include <QUuid>
#include <QVariant>
#include <QtEndian>

#include <sqlite3.h>

#include <cmath>
#include <iterator>
#include <limits>

namespace {

// The table name used by the existence checks below and by the SQL that StoredRowLookup builds; it
// must match the name in CREATE_TABLE.
const char *const kTable = "db_upload_data";

} // namespace

// This statement has no IF NOT EXISTS. upgrade() runs it only after finding the table missing, and
// looks again when it fails.
const char *const SqliteHelper::CREATE_TABLE =
    "CREATE TABLE db_upload_data (id INTEGER PRIMARY KEY NOT NULL, timestamp INTEGER, groupId "
    "INTEGER,spectId INTEGER,spectData BLOB,liveTime INTEGER, clockTime INTEGER, fwhmCs137 FLOAT, "
    "latitude DOUBLE, longitude DOUBLE, altitude DOUBLE, barAltitude DOUBLE, doseRate "
    "FLOAT,doseRateUnits INTEGER, uploaded INTEGER, serial TEXT, checksum INTEGER);";

const char *const SqliteHelper::CREATE_HELD_TAKEN =
    "CREATE TABLE IF NOT EXISTS held_taken (batch TEXT PRIMARY KEY)";

// writeIdentity empties this table before inserting, so after a write it holds one row;
// readIdentity reads only the first row.
const char *const SqliteHelper::CREATE_CACHE_IDENTITY =
    "CREATE TABLE IF NOT EXISTS cache_identity (id BLOB NOT NULL, notesLost INTEGER NOT NULL)";

// The identity is reset first. A cache without the table therefore yields a default Identity and
// true, and false means only that a query failed.
bool SqliteHelper::readIdentity(const QSqlDatabase &db, Identity *identity, QString *error)
{
    *identity = Identity();
    QSqlQuery q(db);
    // The table is looked up in sqlite_master rather than selected from, so an older cache without
    // it is not an error.
    if (!q.exec("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'cache_identity'") ||
        !q.next()) {
        if (error)
            *error = q.lastError().databaseText();
        return false;
    }
    if (q.value(0).toInt() == 0)
        return true;
    if (!q.exec("SELECT id, notesLost FROM cache_identity")) {
        if (error)
            *error = q.lastError().databaseText();
        return false;
    }
    // An empty table leaves the default identity in place.
    if (q.next()) {
        identity->id = q.value(0).toByteArray();
        identity->notesLost = q.value(1).toLongLong();
    }
    // A failed step inside next() shows only in lastError, so it is checked here.
    return q.lastError().type() == QSqlError::NoError;
}

// Creates the table if needed, empties it and inserts one row. The && chain stops at the first
// step that fails, and that query's error text is reported. The delete and the insert are separate
// statements, so a failed insert leaves the table empty unless the caller runs this inside a
// transaction.
bool SqliteHelper::writeIdentity(const QSqlDatabase &db, const Identity &identity, QString *error)
{
    QSqlQuery q(db);
    bool ok = q.exec(CREATE_CACHE_IDENTITY) && q.exec("DELETE FROM cache_identity") &&
              q.prepare("INSERT INTO cache_identity (id, notesLost) VALUES (?, ?)");
    if (ok) {
        q.addBindValue(identity.id);
        q.addBindValue(qlonglong(identity.notesLost));
        ok = q.exec();
    }
    if (!ok && error)
        *error = q.lastError().databaseText();
    return ok;
}

QByteArray SqliteHelper::newIdentity()
{
    // Sixteen bytes of a random UUID, in RFC 4122 byte order.
    return QUuid::createUuid().toRfc4122();
}

qint64 SqliteHelper::newNotesMark()
{
    // Above 1, which a cache of an earlier release noted a loss with.
    qint64 mark = 0;
    // Shifting right by two leaves a value in [0, 2^62), so the cast to qint64 is never negative.
    // The loop repeats only when the draw is 0 or 1.
    while (mark <= 1)
        mark = qint64(QRandomGenerator::global()->generate64() >> 2);
    return mark;
}

QString SqliteHelper::markedBatch(const QString &batch, qint64 mark)
{
    // A mark of 0 leaves the batch unchanged. Otherwise '@' and the mark in base 36 are appended:
    // batch "b7" with mark 46655 gives "b7@zzz".
    return mark != 0 ? batch + '@' + QString::number(mark, 36) : batch;
}

bool SqliteHelper::notesMarked(const QString &batch, qint64 mark)
{
    // A mark of 0 never matches. The test is only a suffix match, so "b7@zzz" is marked for 46655,
    // and so is any batch text that happens to end in "@zzz".
    return mark != 0 && batch.endsWith('@' + QString::number(mark, 36));
}

namespace {

// Keep the duplicate test of checkExist, the selection of pending rows and
// the return of set-aside rows at start-up fast on a large cache; the last
// two hold only the rows they look for.
const char *const kIndexes[] = {
    "CREATE INDEX IF NOT EXISTS db_upload_data_group_spect ON db_upload_data (groupId, spectId)",
    "CREATE INDEX IF NOT EXISTS db_upload_data_pending ON db_upload_data (serial, id) WHERE uploaded = 0",
    "CREATE INDEX IF NOT EXISTS db_upload_data_set_aside ON db_upload_data (id) WHERE uploaded = 2",
    "CREATE INDEX IF NOT EXISTS db_upload_data_damaged ON db_upload_data (id) WHERE uploaded = 3",
};

} // namespace

const QVector<const char *> &SqliteHelper::indexStatements()
{
    // Built once from kIndexes, in the same order. upgrade() runs kIndexes directly.
    static const QVector<const char *> statements(std::begin(kIndexes), std::end(kIndexes));
    return statements;
}

namespace {

// Caches written before rows carried a checksum gain the column; their
// rows keep none.
const char *const kAddChecksum = "ALTER TABLE db_upload_data ADD COLUMN checksum INTEGER";

// A duplicate is matched by group, spectrum and serial only, not by time or data. The group_spect
// index serves this query.
const char *const kExists =
    "SELECT id FROM db_upload_data WHERE (groupId = ? AND spectId = ? AND serial = ?)";

// Fifteen parameters: the row's values in this column order, then the checksum. uploaded is fixed
// at 0, so every new row starts out pending.
const char *const kInsert =
    "INSERT INTO db_upload_data "
    "(timestamp,groupId,spectId,spectData,liveTime,clockTime,fwhmCs137,latitude,longitude,altitude,"
    "barAltitude,doseRate,doseRateUnits,uploaded,serial,checksum)values (?,?,?,?,?,?,?,?,?,?,?,?,?,0,?,?)";

// %1: the checksum column, or NULL where the file cannot gain it (read-only).
const char *const kSelect =
    "SELECT id, timestamp, groupId, spectId, spectData,liveTime, clockTime, fwhmCs137, latitude, "
    "longitude, altitude, barAltitude, doseRate, doseRateUnits, uploaded, serial, %1 FROM "
    "db_upload_data WHERE (timestamp >= ? AND timestamp <= ? AND serial = ? AND uploaded = 0) "
    "AND id NOT IN (SELECT value FROM json_each(?)) ORDER BY id LIMIT ?";

// The id and the key columns must all match. A key that matches no row changes nothing, yet exec
// still succeeds, so mark() reports no error for it.
const char *const kMark =
    "UPDATE db_upload_data SET uploaded=? WHERE id = ? AND groupId = ? AND spectId = ? AND serial = ?";

// Returns every set-aside row (2) to pending (0). Damaged rows (3) stay where they are.
const char *const kPutBack = "UPDATE db_upload_data SET uploaded=0 WHERE uploaded=2";

// Each count reads only its partial index.
const char *const kCountPending = "SELECT count(*) FROM db_upload_data WHERE uploaded = 0";
const char *const kCountSetAside = "SELECT count(*) FROM db_upload_data WHERE uploaded = 2";
const char *const kCountDamaged = "SELECT count(*) FROM db_upload_data WHERE uploaded = 3";
// The bounds are inclusive in kSelect's window, so this counts the pending rows of the serial that
// a window of [begin, end] would not return.
const char *const kCountOutside = "SELECT count(*) FROM db_upload_data WHERE uploaded = 0 AND serial = ? "
                                  "AND (timestamp < ? OR timestamp > ?)";

// SQLite stores a NaN as NULL; read it back as NaN rather than 0.
double realOrNan(const QVariant &v)
{
    return v.isNull() ? std::numeric_limits<double>::quiet_NaN() : v.toDouble();
}

} // namespace

// The name is kept for reset() on every open, so each open replaces this helper's own named
// connection rather than a shared one.
SqliteHelper::SqliteHelper(QString connectionName, QObject *parent)
    : SqlHelper(parent), m_ownConnectionName(std::move(connectionName))
{
}

// The statements go before the base class closes the connection.
SqliteHelper::~SqliteHelper() = default;

// The QSQLite driver exposes its handle as a QVariant whose type is named "sqlite3*". Any other
// type, or a missing driver, yields null, and every caller must accept that.
sqlite3 *sqliteHandle(const QSqlDatabase &db)
{
    const QVariant handle = db.driver() ? db.driver()->handle() : QVariant();
    return handle.isValid() && qstrcmp(handle.typeName(), "sqlite3*") == 0
               ? *static_cast<sqlite3 *const *>(handle.constData())
               : nullptr;
}

void StoredRowLookup::release()
{
    // Finalizing a null statement is a no-op in SQLite, so release() may run more than once.
    sqlite3_finalize(m_look);
    m_look = nullptr;
    m_error = "not prepared";
}

// Builds "SELECT 1 FROM table WHERE col IS ? AND ... AND id <= N LIMIT 1". IS treats two NULLs as
// equal, so a NULL value matches a NULL field. The id bound limits the look to rows present at
// prepare time, so rows inserted later do not find themselves.
bool StoredRowLookup::prepare(sqlite3 *db)
{
    release();
    m_db = db;
    if (!db) {
        m_error = "no connection";
        return false;
    }
    // Rows go in with ids above the largest there: those up to it are the
    // rows there now.
    qint64 before = 0;
    sqlite3_stmt *largest = nullptr;
    const QByteArray max = QString("SELECT max(id) FROM %1").arg(kTable).toUtf8();
    int rc = sqlite3_prepare_v2(db, max.constData(), -1, &largest, nullptr);
    if (rc == SQLITE_OK && (rc = sqlite3_step(largest)) == SQLITE_ROW)
        before = sqlite3_column_int64(largest, 0);
    sqlite3_finalize(largest);
    // rc holds either the prepare error or the step result, and only SQLITE_ROW counts as success.
    if (rc != SQLITE_ROW) {
        m_error = QString::fromUtf8(sqlite3_errmsg(db));
        return false;
    }
    QStringList same;
    // Each column named in cache_row::kColumns becomes one parameter, in that order. Both
    // present() overloads bind parameters 1 to ColumnCount in the same order, so the two must
    // agree.
    for (const QString &column : QString(cache_row::kColumns).split(','))
        same << column.trimmed() + " IS ?";
    same << QString("id <= %1").arg(before);
    const QByteArray sql = QString("SELECT 1 FROM %1 WHERE %2 LIMIT 1").arg(kTable, same.join(" AND ")).toUtf8();
    if (sqlite3_prepare_v2(db, sql.constData(), -1, &m_look, nullptr) != SQLITE_OK) {
        m_error = QString::fromUtf8(sqlite3_errmsg(db));
        sqlite3_finalize(m_look);
        m_look = nullptr;
        return false;
    }
    m_error.clear();
    return true;
}

// Returns 1 when an equal row was stored by prepare time, 0 when none was, and -1 when there is no
// statement or a bind or step fails; the reason is then in m_error.
int StoredRowLookup::present(const cache_row::Values &values)
{
    if (!m_look)
        return -1;
    // As QSQLiteResult binds: a null value (a null string or byte array
    // too) as NULL, integers and reals as such, text as UTF-16, a byte
    // array as a blob, any other type as its text. The values live until
    // the look ends, and are unbound before it returns.
    bool bound = true;
    for (int c = 0; c < cache_row::ColumnCount && bound; ++c) {
        const QVariant &v = values[size_t(c)];
        const int at = c + 1;
        int result;
        if (v.isNull()) {
            result = sqlite3_bind_null(m_look, at);
        } else {
            switch (v.userType()) {
            case QMetaType::QByteArray: {
                const auto *bytes = static_cast<const QByteArray *>(v.constData());
                // SQLITE_STATIC means no copy is made, so the byte array inside values must live
                // until look() clears the bindings, which it does before returning.
                result = sqlite3_bind_blob(m_look, at, bytes->constData(), bytes->size(), SQLITE_STATIC);
                break;
            }
            case QMetaType::Int:
            case QMetaType::Bool:
                result = sqlite3_bind_int(m_look, at, v.toInt());
                break;
            case QMetaType::Double:
                result = sqlite3_bind_double(m_look, at, v.toDouble());
                break;
            case QMetaType::UInt:
            case QMetaType::LongLong:
                result = sqlite3_bind_int64(m_look, at, v.toLongLong());
                break;
            case QMetaType::QString: {
                const auto *text = static_cast<const QString *>(v.constData());
                // The length is in bytes: UTF-16 units times two.
                result = sqlite3_bind_text16(m_look, at, text->utf16(), text->size() * int(sizeof(QChar)),
                                             SQLITE_STATIC);
                break;
            }
            default: {
                // This text is a temporary that dies at the end of the case, so SQLITE_TRANSIENT
                // makes SQLite take its own copy.
                const QString text = v.toString();
                result = sqlite3_bind_text16(m_look, at, text.utf16(), text.size() * int(sizeof(QChar)),
                                             SQLITE_TRANSIENT);
                break;
            }
            }
        }
        bound = result == SQLITE_OK;
    }
    return bound ? look() : failedBind();
}

// Takes the values from columns first to first+ColumnCount-1 of another statement's current row.
// That statement must be stepped onto a row and must stay there until this call returns.
int StoredRowLookup::present(sqlite3_stmt *row, int first)
{
    if (!m_look)
        return -1;
    for (int c = 0; c < cache_row::ColumnCount; ++c)
        if (sqlite3_bind_value(m_look, c + 1, sqlite3_column_value(row, first + c)) != SQLITE_OK)
            return failedBind();
    return look();
}

int StoredRowLookup::look()
{
    // The error message is read before reset, which would otherwise replace it.
    const int step = sqlite3_step(m_look);
    if (step != SQLITE_ROW && step != SQLITE_DONE)
        m_error = QString::fromUtf8(sqlite3_errmsg(m_db));
    // Resetting and clearing after every step makes the statement reusable and leaves no bound
    // pointer to the caller's values behind.
    sqlite3_reset(m_look);
    sqlite3_clear_bindings(m_look);
    return step == SQLITE_ROW ? 1 : step == SQLITE_DONE ? 0 : -1;
}

int StoredRowLookup::failedBind()
{
    // The bindings made before the failure are cleared, so none of them keeps pointing at the
    // caller's values.
    m_error = QString::fromUtf8(sqlite3_errmsg(m_db));
    sqlite3_clear_bindings(m_look);
    return -1;
}

void leaveTheLogAtClose(sqlite3 *db, const QString &file)
{
    // Only a log with content triggers this. The flag stops this connection's close from
    // checkpointing, so even as the last connection it leaves the -wal file in place. A missing or
    // empty log keeps SQLite's default close.
    if (db && QFileInfo(file + "-wal").size() > 0)
        sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
}

// Opens a connection of its own, held until release(), whose read makes SQLite open the log and
// its index. It is skipped when the log is missing or empty, or when the database is not a file or
// has no bytes.
LogIndexKeeper::LogIndexKeeper(const QString &file)
{
    // SQLite deletes a log beside an empty file at the first read.
    if (QFileInfo(file + "-wal").size() == 0 || !QFileInfo(file).isFile() || QFileInfo(file).size() == 0)
        return;
    if (sqlite3_open_v2(QFile::encodeName(file).constData(), &m_db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        release();
        return;
    }
    // Without this, closing this connection while it is the last one could copy the log into the
    // file and delete it.
    sqlite3_db_config(m_db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    // A read builds the index; a file that refuses it is the others' to say.
    sqlite3_exec(m_db, "PRAGMA schema_version", nullptr, nullptr, nullptr);
}

void LogIndexKeeper::release()
{
    // close_v2 defers the real close until any statements on the handle are finalized. Nulling the
    // handle makes a second release() a no-op.
    if (m_db)
        sqlite3_close_v2(m_db);
    m_db = nullptr;
}

void SqliteHelper::deferCheckpoints()
{
    // The flag outlives the connection. openWritable and the read-only fallback of openConnection
    // apply it again after each open.
    m_deferCheckpoints = true;
    applyDeferCheckpoints();
}

void SqliteHelper::applyDeferCheckpoints()
{
    if (!m_deferCheckpoints || !m_db || !m_db->isOpen())
        return;
    if (sqlite3 *db = sqliteHandle(*m_db))
        sqlite3_wal_autocheckpoint(db, 0);
}

// Returns 0 with no handle, no file name or an empty log, and the whole log size when the index
// cannot be read. Otherwise it is the frames not yet copied times the page size: 1200 frames, 200
// copied and 4096-byte pages give 4,096,000 bytes.
qint64 logBytesLeftToCopy(sqlite3 *db)
{
    const char *name = db ? sqlite3_db_filename(db, "main") : nullptr;
    const qint64 logSize = name && *name ? QFileInfo(QFile::decodeName(name) + "-wal").size() : 0;
    if (logSize == 0)
        return 0;
    // The index is read through SQLite's own open file for this connection, never through a
    // descriptor of ours, as sqlite_files.h requires.
    const SqliteLogIndexHeader index = readSqliteLogIndexHeader(SqliteFiles(db));
    if (!index.valid)
        return logSize;
    return index.frames > index.copied ? qint64(index.frames - index.copied) * index.pageSize : 0;
}

qint64 logBytesLeftToCopy(const QString &file)
{
    // A read-only connection of its own that also opens the log. It closes when files goes out of
    // scope and leaves the log as it is.
    const SqliteFiles files(file, SqliteFiles::Log::With);
    return logBytesLeftToCopy(files.connection());
}

void SqliteHelper::closeLeavingALargeLog()
{
    // Only a log with more than LARGE_LOG_BYTES left to copy is left in place at close. A smaller
    // one gets the ordinary close, which may checkpoint it.
    if (m_db && m_db->isOpen() && logBytesLeftToCopy(sqliteHandle(*m_db)) > LARGE_LOG_BYTES)
        closeLeavingTheLog();
    else
        closeConnection();
}

void SqliteHelper::closeLeavingTheLog()
{
    // The flag must be set before closeConnection(), since the close is when SQLite would
    // checkpoint.
    if (m_db && m_db->isOpen())
        leaveTheLogAtClose(sqliteHandle(*m_db), m_databaseName);
    closeConnection();
}

// The read-only fallback is taken only when the writable open fails and the file exists, can be
// read, and lies in a folder that cannot be written. Any other failure is returned as it is.
bool SqliteHelper::openConnection(QString file)
{
    if (openWritable(file))
        return true;
    // A folder we may not write (no journal files can be made there): the
    // records can still be read and uploaded.
    const QFileInfo info(file);
    if (!info.isFile() || !info.isReadable() || QFileInfo(info.absolutePath()).isWritable())
        return false;
    reset("QSQLITE", m_ownConnectionName);
    // The path becomes a percent-encoded file: URL so that, with QSQLITE_OPEN_URI, SQLite sees
    // immutable=1. SQLite then opens the file without locks and without making journal files.
    QUrl url = QUrl::fromLocalFile(info.absoluteFilePath());
    url.setQuery("immutable=1");
    m_db->setDatabaseName(url.toString(QUrl::FullyEncoded));
    m_db->setConnectOptions("QSQLITE_OPEN_READONLY;QSQLITE_OPEN_URI");
    // A readable SQLite file without the table counts as a failure.
    if (m_db->open() && m_db->tables(QSql::Tables).contains(kTable, Qt::CaseSensitive)) {
        applyDeferCheckpoints();
        m_hasChecksum = m_db->record(kTable).contains("checksum");
        qDebug() << "cache opened read-only:" << file;
        return true;
    }
    qDebug() << "cache open failed:" << m_db->lastError().text();
    m_db->close();
    return false;
}

// The busy timeout makes a read wait up to busyMs for a writer's lock instead of failing at once.
// No schema is created or changed here.
bool SqliteHelper::openReadOnly(const QString &file, int busyMs)
{
    reset("QSQLITE", m_ownConnectionName);
    setDatabaseName(file);
    m_db->setConnectOptions(QString("QSQLITE_OPEN_READONLY;QSQLITE_BUSY_TIMEOUT=%1").arg(busyMs));
    if (m_db->open() && m_db->tables(QSql::Tables).contains(kTable, Qt::CaseSensitive)) {
        m_hasChecksum = m_db->record(kTable).contains("checksum");
        return true;
    }
    qDebug() << "cache open for reading failed:" << m_db->lastError().text();
    m_db->close();
    return false;
}

bool SqliteHelper::openWritable(const QString &file)
{
    // A file with content is only opened here: its upgrade waits for its
    // whole check (upgrade()). A new or empty one is made at once.
    const QFileInfo info(file);
    // Fresh means missing, or a zero-length file beside an empty or missing log. A zero-length
    // file beside a log with content is not fresh, so it waits for upgrade() like a file with
    // content.
    const bool fresh = !info.exists() || (info.isFile() && info.size() == 0 && QFileInfo(file + "-wal").size() == 0);
    reset("QSQLITE", m_ownConnectionName);
    setDatabaseName(file);
    m_db->setConnectOptions(QString("QSQLITE_BUSY_TIMEOUT=%1").arg(BUSY_TIMEOUT_MS));
    if (!m_db->open()) {
        qDebug() << "cache open failed:" << m_db->lastError().text();
        m_failure = m_db->lastError().databaseText();
        return false;
    }
    // Applied before upgrade(), so the schema writes of a fresh file already run without automatic
    // checkpoints.
    applyDeferCheckpoints();
    if (fresh && !upgrade()) {
        m_db->close();
        return false;
    }
    // Its schema must be readable here (a folder where no -shm can be made
    // is not): reading it writes nothing.
    if (!fresh) {
        QSqlQuery schema(*m_db);
        if (!schema.exec("SELECT count(*) FROM sqlite_master")) {
            qDebug() << "cache open failed:" << schema.lastError().text();
            m_failure = schema.lastError().databaseText();
            // The statement is finished first, so no open statement remains when the connection
            // closes.
            schema.finish();
            m_db->close();
            return false;
        }
    }
    // record() of a missing table is empty, which leaves m_hasChecksum false.
    m_hasChecksum = m_db->record(kTable).contains("checksum");
    return true;
}

// A failure to enter WAL mode is recorded in m_failure but does not stop the upgrade. The index
// statements' results are ignored, and only a table that cannot be found or made returns false.
bool SqliteHelper::upgrade()
{
    if (!m_db || !m_db->isOpen())
        return false;
    {
        QSqlQuery wal(*m_db);
        if (!wal.exec("PRAGMA journal_mode=WAL")) {
            qDebug() << "cache WAL mode:" << wal.lastError().text();
            m_failure = wal.lastError().databaseText();
        }
    }
    bool ok = m_db->tables(QSql::Tables).contains(kTable, Qt::CaseSensitive);
    if (!ok) {
        QSqlQuery create(*m_db);
        ok = create.exec(CREATE_TABLE);
        if (!ok)
            m_failure = create.lastError().databaseText();
        // The other connection may have created it at the same moment.
        if (!ok)
            ok = m_db->tables(QSql::Tables).contains(kTable, Qt::CaseSensitive);
    }
    if (!ok)
        return false;
    QSqlQuery index(*m_db);
    for (const char *statement : kIndexes)
        index.exec(statement);
    m_hasChecksum = m_db->record(kTable).contains("checksum");
    // The other connection may add it at the same moment.
    if (!m_hasChecksum && !QSqlQuery(*m_db).exec(kAddChecksum))
        qDebug() << "cache checksum column not added:" << m_db->lastError().text();
    // Read again after the ALTER: it may have failed because another connection already added the
    // column, and then the column is there anyway.
    m_hasChecksum = m_db->record(kTable).contains("checksum");
    return true;
}

// The tests run in a fixed order: position, then time, then serial. The first that fails is
// returned, and *timestamp is written only for an accepted record. A position is missing only when
// all three coordinates are exactly 0.
std::optional<SqliteHelper::AddResult> SqliteHelper::refusal(const CacheRecord &r, qint64 *timestamp)
{
    if (r.latitude == 0 && r.longitude == 0 && r.altitude == 0) {
        qDebug() << "no gps data";
        return AddResult::NoPosition;
    }
    // Such a record would stay pending forever: refused here, where the
    // caller can still be told.
    qint64 at = 0;
    if (!recordTime(r.year, r.month, r.day, r.hour, r.minute, r.second, &at)) {
        qWarning("first response record %d/%d refused: invalid date %d-%d-%d %d:%d:%d", r.groupId, r.id,
                 r.year, r.month, r.day, r.hour, r.minute, r.second);
        return AddResult::BadTime;
    }
    if (!validSerial(r.serial)) {
        qWarning("first response record %d/%d refused: serial with control characters", r.groupId, r.id);
        return AddResult::BadSerial;
    }
    if (timestamp)
        *timestamp = at;
    return std::nullopt;
}

SqliteHelper::AddResult SqliteHelper::addData(const CacheRecord &r)
{
    // Cleared on every call, so m_damaged reflects only this record's failure.
    m_damaged = false;
    if (!m_db)
        return AddResult::Failed;
    qint64 timestamp = 0;
    if (const std::optional<AddResult> refused = refusal(r, &timestamp))
        return *refused;
    return addRow(rowValues(r, timestamp), r.checkExist);
}

cache_row::Values SqliteHelper::rowValues(const CacheRecord &r, qint64 timestamp)
{
    // Floats go in as doubles: the driver would otherwise store their text.
    return {timestamp,
            r.groupId,
            r.id,
            toByteArray(r.spectData),
            static_cast<qint64>(r.liveTime),
            static_cast<qint64>(r.clockTime),
            static_cast<double>(r.fwhmCs137),
            r.latitude,
            r.longitude,
            static_cast<double>(r.altitude),
            static_cast<double>(r.barAltitude),
            static_cast<double>(r.doseRate),
            r.doseRateUnits,
            r.serial};
}

// Returns Duplicate without inserting when checkExist is set and a row with the same group,
// spectrum and serial exists. Every failure is recorded through noteFailure.
SqliteHelper::AddResult SqliteHelper::addRow(const cache_row::Values &values, bool checkExist)
{
    m_damaged = false;
    if (!m_db)
        return AddResult::Failed;
    if (checkExist) {
        // The prepared statement is cached in m_exists and reused across calls until
        // dropStatements().
        QSqlQuery *exists = prepared(m_exists, kExists, "cache lookup");
        if (!exists)
            return AddResult::Failed;
        exists->bindValue(0, values[cache_row::GroupId]);
        exists->bindValue(1, values[cache_row::SpectId]);
        exists->bindValue(2, values[cache_row::Serial]);
        const bool ran = exists->exec();
        const bool found = ran && exists->next();
        if (!ran) {
            qCDebug(lcCacheRows) << "cache lookup failed:" << exists->lastError().text();
            noteFailure(exists->lastError());
        }
        // No read cursor may stay open between records.
        exists->finish();
        if (!ran)
            return AddResult::Failed;
        if (found)
            return AddResult::Duplicate;
    }

    QSqlQuery *insert = prepared(m_insert, kInsert, "cache insert");
    if (!insert)
        return AddResult::Failed;
    for (int c = 0; c < cache_row::ColumnCount; ++c)
        insert->bindValue(c, values[c]);
    // The checksum is computed over the same values just bound and goes into the last parameter.
    insert->bindValue(cache_row::ColumnCount, qint64(cache_row::checksum(values)));
    const bool stored = insert->exec();
    // Per record: the caller says a stretch of failures once.
    if (!stored) {
        qCDebug(lcCacheRows) << "cache insert failed:" << insert->lastError().text();
        noteFailure(insert->lastError());
    }
    insert->finish();
    return stored ? AddResult::Stored : AddResult::Failed;
}

// Prepares once per slot. On failure the slot stays empty, so the next call tries to prepare
// again.
QSqlQuery *SqliteHelper::prepared(std::unique_ptr<QSqlQuery> &slot, const char *sql, const char *what)
{
    if (slot)
        return slot.get();
    std::unique_ptr<QSqlQuery> query(new QSqlQuery(*m_db));
    query->setForwardOnly(true);
    if (!query->prepare(sql)) {
        qDebug() << what << "failed:" << query->lastError().text();
        noteFailure(query->lastError());
        return nullptr;
    }
    slot = std::move(query);
    return slot.get();
}

void SqliteHelper::dropStatements()
{
    // Resetting the slots finalizes their statements, so they must be dropped before the
    // connection they were prepared on is closed.
    m_exists.reset();
    m_insert.reset();
}

bool SqliteHelper::isDamage(const QSqlError &error)
{
    // SQLITE_CORRUPT and SQLITE_NOTADB, also as the low byte of an
    // extended code.
    const int code = error.nativeErrorCode().toInt() & 0xff;
    return code == 11 || code == 26;
}

// Prefers the errno kept by the log (or journal) file, then SQLite's reported system errno, then
// the database file's own. Returns 0 when there is no handle or no errno.
int SqliteHelper::writeErrno() const
{
    sqlite3 *db = m_db ? sqliteHandle(*m_db) : nullptr;
    if (!db)
        return 0;
    // SQLite's own report is only set on some paths (not at a commit), and
    // each file keeps the errno of its last failed write.
    auto fileErrno = [db](int which) {
        sqlite3_file *file = nullptr;
        int error = 0;
        // A file without a method table is not open, so the call to xFileControl is guarded. A
        // failed query counts as no errno.
        if (sqlite3_file_control(db, "main", which, &file) == SQLITE_OK && file && file->pMethods &&
            file->pMethods->xFileControl(file, SQLITE_FCNTL_LAST_ERRNO, &error) != SQLITE_OK)
            error = 0;
        return error;
    };
    if (const int log = fileErrno(SQLITE_FCNTL_JOURNAL_POINTER))
        return log;
    if (const int reported = sqlite3_system_errno(db))
        return reported;
    return fileErrno(SQLITE_FCNTL_FILE_POINTER);
}

void SqliteHelper::noteFailure(const QSqlError &error)
{
    // Overwritten on each failure, so it describes the most recent one.
    m_damaged = isDamage(error);
    m_failure = error.databaseText();
}

bool SqliteHelper::recordTime(int year, int month, int day, int hour, int minute, int second,
                              qint64 *timestamp)
{
    // Day 30 of month 2, or hour 24, is invalid here and refused.
    const QDate date(year, month, day);
    const QTime time(hour, minute, second);
    if (year < 1 || year > 9999 || !date.isValid() || !time.isValid())
        return false;
    // A local time that Qt cannot place is refused too.
    const QDateTime local(date, time, Qt::LocalTime);
    if (!local.isValid())
        return false;
    *timestamp = local.toSecsSinceEpoch();
    return true;
}

bool SqliteHelper::validSerial(const QString &serial)
{
    // Any Cc character, such as a tab, newline or NUL, refuses the serial. An empty serial passes.
    for (const QChar c : serial)
        if (c.category() == QChar::Other_Control)
            return false;
    return true;
}

QByteArray SqliteHelper::toByteArray(const QVector<int> &counts)
{
    // Written by hand, in one allocation: what a QDataStream makes of the
    // vector, a big-endian count and then each value big-endian.
    QByteArray blob(4 + 4 * counts.size(), Qt::Uninitialized);
    auto *bytes = reinterpret_cast<uchar *>(blob.data());
    qToBigEndian<qint32>(counts.size(), bytes);
    for (int i = 0; i < counts.size(); ++i)
        qToBigEndian<qint32>(counts[i], bytes + 4 + 4 * i);
    return blob;
}

QVector<int> SqliteHelper::toVectorI(const QByteArray &blob)
{
    // Decoded by hand: the element count comes from the file and must not
    // size an allocation before it is checked against the bytes present.
    if (blob.size() < 4)
        return {};
    const auto *bytes = reinterpret_cast<const uchar *>(blob.constData());
    const qint32 count = qFromBigEndian<qint32>(bytes);
    // A 12-byte blob admits a count of at most (12-4)/4 = 2. A negative or larger count gives an
    // empty vector, as a blob under 4 bytes does, and bytes beyond the count are ignored.
    if (count < 0 || count > (blob.size() - 4) / 4)
        return {};
    QVector<int> counts(count);
    for (qint32 i = 0; i < count; ++i)
        counts[i] = qFromBigEndian<qint32>(bytes + 4 + 4 * i);
    return counts;
}

// The caller owns the UploadData objects in the result. *ok turns true only after all rows were
// read. LIMIT applies before the checksum check, so rows set aside into damaged can leave fewer
// than limit records even when more are pending.
QVector<UploadData *> SqliteHelper::pendingRecords(qint64 begin, qint64 end, const QString &serial,
                                                   int limit, bool *ok, const QList<int> &exclude,
                                                   QVector<CacheRowKey> *damaged)
{
    QVector<UploadData *> records;
    if (ok)
        *ok = false;
    if (!m_db)
        return records;
    QSqlQuery select(*m_db);
    select.setForwardOnly(true);
    // When the file has no checksum column, NULL is selected in its place, so the column positions
    // stay the same.
    if (!select.prepare(QString(kSelect).arg(m_hasChecksum ? "checksum" : "NULL"))) {
        qDebug() << "cache select failed:" << select.lastError().text();
        return records;
    }
    select.addBindValue(begin);
    select.addBindValue(end);
    select.addBindValue(serial);
    QStringList ids;
    ids.reserve(exclude.size());
    for (int id : exclude)
        ids << QString::number(id);
    // The excluded ids go in as one JSON array for json_each: {4, 9} becomes "[4,9]", and an empty
    // list becomes "[]", which excludes nothing.
    select.addBindValue(QString("[%1]").arg(ids.join(',')));
    select.addBindValue(limit);
    if (!select.exec()) {
        qDebug() << "cache select failed:" << select.lastError().text();
        return records;
    }
    while (select.next()) {
        // The stored columns: 1 to 13, then the serial after the mark.
        cache_row::Values stored;
        for (int c = 0; c < cache_row::Serial; ++c)
            stored[c] = select.value(1 + c);
        stored[cache_row::Serial] = select.value(15);
        // The uploaded column, the stored values and the checksum column are given to check()
        // separately.
        const cache_row::Verdict verdict = cache_row::check(select.value(14), stored, select.value(16));
        if (verdict != cache_row::Verdict::Whole) {
            const int id = select.value(0).toInt();
            qWarning("first response cache row %d %s: kept aside, not uploaded", id,
                     verdict == cache_row::Verdict::ChecksumFails ? "does not match its checksum"
                                                                   : "does not hold a record");
            if (damaged)
                damaged->append({id, stored[cache_row::GroupId].toInt(), stored[cache_row::SpectId].toInt(),
                                 stored[cache_row::Serial].toString()});
            // Such rows are not marked here; only their keys go back to the caller.
            continue;
        }
        // The constructor takes the selected columns in order, with the float columns narrowed
        // after a NULL has been turned into NaN.
        records.append(new UploadData(
            select.value(0).toInt(), select.value(1).toLongLong(),
            select.value(2).toInt(), select.value(3).toInt(), toVectorI(select.value(4).toByteArray()),
            select.value(5).toLongLong(), select.value(6).toLongLong(),
            static_cast<float>(realOrNan(select.value(7))), realOrNan(select.value(8)),
            realOrNan(select.value(9)), realOrNan(select.value(10)), realOrNan(select.value(11)),
            static_cast<float>(realOrNan(select.value(12))), select.value(13).toInt(),
            select.value(14).toInt(), select.value(15).toString()));
    }
    if (ok)
        *ok = true;
    return records;
}

CacheRowKey cacheRowKey(const UploadData &record)
{
    return {record.id(), record.groupId(), record.spectId(), record.serial()};
}

int SqliteHelper::markUploaded(const CacheRowKey &row)
{
    return mark({row}, Uploaded);
}

int SqliteHelper::markUploaded(const QVector<CacheRowKey> &rows)
{
    return mark(rows, Uploaded);
}

int SqliteHelper::setAside(const CacheRowKey &row)
{
    return mark({row}, SetAside);
}

int SqliteHelper::setDamaged(const QVector<CacheRowKey> &rows)
{
    return mark(rows, Damaged);
}

// Several rows are updated inside one transaction, so either all change or none do. A single row
// runs without one. Returns 0 or -1.
int SqliteHelper::mark(const QVector<CacheRowKey> &rows, Mark value)
{
    if (!m_db)
        return -1;
    const bool together = rows.size() > 1;
    if (together && !m_db->transaction()) {
        qDebug() << "cache mark failed:" << m_db->lastError().text();
        return -1;
    }
    QSqlQuery mark(*m_db);
    bool ok = mark.prepare(kMark);
    for (int i = 0; ok && i < rows.size(); ++i) {
        mark.addBindValue(int(value));
        mark.addBindValue(rows[i].id);
        mark.addBindValue(rows[i].groupId);
        mark.addBindValue(rows[i].spectId);
        mark.addBindValue(rows[i].serial);
        ok = mark.exec();
    }
    if (!ok)
        qDebug() << "cache mark failed:" << mark.lastError().text();
    mark.finish();
    if (together) {
        if (ok && !m_db->commit()) {
            qDebug() << "cache mark failed:" << m_db->lastError().text();
            ok = false;
        }
        // Rolled back after a failed update or a failed commit.
        if (!ok)
            m_db->rollback();
    }
    return ok ? 0 : -1;
}

// Both pointers are written, so neither may be null. Damaged rows are added into *setAside, and a
// failure returns false with some outputs possibly already written.
bool SqliteHelper::countRecords(qint64 *pending, qint64 *setAside)
{
    if (!m_db)
        return false;
    qint64 damaged = 0;
    qint64 *const out[] = {pending, setAside, &damaged};
    const char *const statements[] = {kCountPending, kCountSetAside, kCountDamaged};
    for (int i = 0; i < 3; ++i) {
        QSqlQuery count(*m_db);
        if (!count.exec(statements[i]) || !count.next()) {
            qDebug() << "cache count failed:" << count.lastError().text();
            return false;
        }
        *out[i] = count.value(0).toLongLong();
    }
    *setAside += damaged;
    return true;
}

// Returns -1 on failure. With the window [100, 200] and pending rows of the serial at 50, 150 and
// 250, it returns 2.
qint64 SqliteHelper::countPendingOutside(const QString &serial, qint64 begin, qint64 end)
{
    if (!m_db)
        return -1;
    QSqlQuery count(*m_db);
    count.setForwardOnly(true);
    if (!count.prepare(kCountOutside)) {
        qDebug() << "cache count failed:" << count.lastError().text();
        return -1;
    }
    count.addBindValue(serial);
    count.addBindValue(begin);
    count.addBindValue(end);
    if (!count.exec() || !count.next()) {
        qDebug() << "cache count failed:" << count.lastError().text();
        return -1;
    }
    return count.value(0).toLongLong();
}

// Returns only whether the update ran; zero rows changed is still true.
bool SqliteHelper::putBackSetAside()
{
    if (!m_db)
        return false;
    QSqlQuery putBack(*m_db);
    if (!putBack.exec(kPutBack)) {
        qDebug() << "cache put back failed:" << putBack.lastError().text();
        return false;
    }
    return true;
}
