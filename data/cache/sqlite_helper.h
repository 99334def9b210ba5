#pragma once
// The first-response cache file: one table of measurement records waiting
// for upload. Runs in WAL mode with a busy timeout, so that the GUI thread's
// inserts and an upload run's marks, each on its own connection, wait for
// each other instead of failing.
#include "data/cache/cache_record.h"
#include "data/cache/cache_row.h"
#include "data/sql_helper.h"

#include <QByteArray>
#include <QVector>

#include <memory>
#include <optional>

class QSqlDatabase;
class QSqlError;
class QSqlQuery;
struct sqlite3;
struct sqlite3_stmt;

class UploadData;

// What identifies a cached row for marking: its row id, and the record it
// must still hold (a cleared cache reuses row ids).
struct CacheRowKey {
    int id = 0;
    int groupId = 0;
    int spectId = 0;
    QString serial;
};
CacheRowKey cacheRowKey(const UploadData &record);

// The SQLite connection under a connection of Qt's SQLite driver; null for
// another driver or a closed connection.
sqlite3 *sqliteHandle(const QSqlDatabase &db);

// Whether the cache holds a row with every stored value (cache_row's
// columns) the same as a given one: compared with IS, so a NULL matches a
// NULL, and a value bound matches as the table's column compares it. One
// statement, prepared once on the connection and reused for each look.
// Only the rows there when it was prepared are looked at: two records of
// one batch with the same values (a reading handed twice) are two records,
// and neither is taken for the other once it went in.
class StoredRowLookup
{
public:
    StoredRowLookup() = default;
    ~StoredRowLookup() { release(); }
    StoredRowLookup(const StoredRowLookup &) = delete;
    StoredRowLookup &operator=(const StoredRowLookup &) = delete;

    // False, and why in error(), when the statement cannot be prepared.
    // Inside the transaction that adds the rows looked for, so that the
    // rows there before it are those it sees.
    bool prepare(sqlite3 *db);
    // 1 present, 0 absent, -1 failed (or not prepared): error() says why.
    // These values as Qt's driver binds them, as a row from them was stored
    // through it (a null QVariant or QString is NULL).
    int present(const cache_row::Values &values);
    // The columns first .. first + cache_row::ColumnCount - 1 of `row` as
    // they are, of their own storage classes: those of a row of another
    // cache file.
    int present(sqlite3_stmt *row, int first);
    QString error() const { return m_error; }
    // Finalizes the statement: before the connection closes.
    void release();

private:
    int look();
    int failedBind();

    sqlite3 *m_db = nullptr;
    sqlite3_stmt *m_look = nullptr;
    QString m_error = "not prepared";
};

// Where `db` is the last connection to `file`, its close leaves a
// write-ahead log that holds something beside the file rather than copy it
// into the file (an empty one goes, as at any close).
void leaveTheLogAtClose(sqlite3 *db, const QString &file);

// The bytes of pages a checkpoint of the connection's file would still
// copy from its write-ahead log into it, as the log's index tells: the
// log's size once it wrapped says nothing of that. The log's size where the
// index cannot be read; 0 without a log.
qint64 logBytesLeftToCopy(sqlite3 *db);
// The same for `file`, looked at through a connection of its own that
// leaves the log as it is (sqlite_files.h).
qint64 logBytesLeftToCopy(const QString &file);

// Holds one connection to a file with a write-ahead log that holds
// something, so that the connections that come and go meanwhile share one
// index of the log: the first connection to a file reads the whole log to
// build it, which for a large log left by an earlier run takes a while.
// Reads and writes nothing; its close leaves the log as it is.
class LogIndexKeeper
{
public:
    explicit LogIndexKeeper(const QString &file);
    ~LogIndexKeeper() { release(); }
    LogIndexKeeper(const LogIndexKeeper &) = delete;
    LogIndexKeeper &operator=(const LogIndexKeeper &) = delete;
    void release();

private:
    sqlite3 *m_db = nullptr;
};

class SqliteHelper : public SqlHelper
{
    Q_OBJECT
public:
    // What became of a record handed to addData. NoPosition: latitude,
    // longitude and altitude all 0. Duplicate: with checkExist, the same
    // group and record id of the same serial is already cached. BadTime,
    // BadSerial: it could never be uploaded as it stands (no valid date and
    // time, a serial with control characters). Failed: a statement failed.
    // InUse: another running instance holds the cache (FirstResponse only).
    // Only a Stored record is in the cache.
    enum class AddResult { Stored, NoPosition, Duplicate, BadTime, BadSerial, Failed, InUse };

    // How long a statement waits for the other connection's lock.
    static const int BUSY_TIMEOUT_MS = 5000;
    // The statement that creates the table.
    static const char *const CREATE_TABLE;
    // The statements that create its indexes, where they are absent.
    static const QVector<const char *> &indexStatements();
    // The table that notes the side file of records held at an exit taken
    // into the cache (its one row: that file's batch), where it is absent.
    static const char *const CREATE_HELD_TAKEN;
    // The cache's identity, which side files name: one row, a random id,
    // and whether the notes of side files taken were lost (a rescue could
    // not read them): then a take of a side file that may be older than
    // that loss stores a record only where no row holds its values already.
    // The loss stays noted: a side file taken before it may come back at
    // any time (a backup restored).
    static const char *const CREATE_CACHE_IDENTITY;
    struct Identity {
        QByteArray id; // empty: none (a cache of an earlier release)
        // 0: the notes are whole; else the mark of the repair that lost
        // them, which the batches of side files written since carry
        // (notesMarked): their notes are whole.
        qint64 notesLost = 0;
    };
    // A mark for a loss of the notes, other than any before it.
    static qint64 newNotesMark();
    // A batch of a side file written for a cache whose notes carry `mark`,
    // and whether a batch was.
    static QString markedBatch(const QString &batch, qint64 mark);
    static bool notesMarked(const QString &batch, qint64 mark);
    // False when it could not be read (no table is an empty identity).
    static bool readIdentity(const QSqlDatabase &db, Identity *identity, QString *error = nullptr);
    // Sets it, in the caller's transaction when one is open.
    static bool writeIdentity(const QSqlDatabase &db, const Identity &identity, QString *error = nullptr);
    // A fresh random identity.
    static QByteArray newIdentity();
    // SQLite said the file is damaged (not a passing failure).
    static bool isDamage(const QSqlError &error);

    explicit SqliteHelper(QString connectionName, QObject *parent = nullptr);
    ~SqliteHelper() override;

    // Opens the file. One that does not exist yet, or is empty, is made
    // with the table, its indexes and the journal mode; into one that has
    // content nothing is written here (see upgrade). A file in a folder
    // that cannot be written is opened read-only.
    bool openConnection(QString file) override;
    // Opens the file for reading only, waiting busyMs at most for a lock:
    // nothing is created, changed or added in it (no table, no index, no
    // journal mode). False when it is absent or holds no table of records.
    bool openReadOnly(const QString &file, int busyMs);

    // For quitting: from now on a commit on the connection (or one opened
    // later) copies nothing of the file's write-ahead log into the file
    // (SQLite's automatic checkpoint, some 4 ms a MB of log).
    void deferCheckpoints();
    // More of a write-ahead log left to copy than SQLite's automatic
    // checkpoint lets grow (1000 pages of 4 KB): what a close leaves where
    // it is rather than copy it into the file.
    static constexpr qint64 LARGE_LOG_BYTES = 1000 * 4096;
    // Closes the connection. Where it is the last one to the file and a
    // large part of its log is still to be copied, the log stays beside it
    // (copying it would take some 4 ms a MB), and whoever opens the file
    // next reads it as SQLite always does; otherwise it goes into the file
    // as at any close, which leaves the file whole on its own.
    void closeLeavingALargeLog();
    // Closes the connection and leaves a log that holds something beside
    // the file whatever its size: nothing is copied into a file that has not
    // passed its check.
    void closeLeavingTheLog();

    // Brings an open file to what this release writes: the journal mode,
    // the table where it is absent, its indexes and the checksum column
    // (the table of side files taken comes with the first take). Writes
    // into the file: only once its whole check has passed. False when the
    // table is still missing.
    bool upgrade();

    // Stores one record; what became of it (its tally is the caller's to
    // count into).
    AddResult addData(const CacheRecord &record);
    // Stores a row of values as rowValues gives them, with the checksum
    // they have; checkExist as a record's.
    AddResult addRow(const cache_row::Values &values, bool checkExist);
    // The values of the row a record is stored as; timestamp: its time, as
    // refusal gives it.
    static cache_row::Values rowValues(const CacheRecord &record, qint64 timestamp);
    // Why the record can never be stored as it stands, judged on its values
    // alone: NoPosition, BadTime or BadSerial; none when it can. *timestamp
    // (when given) gets its time when it can.
    static std::optional<AddResult> refusal(const CacheRecord &record, qint64 *timestamp = nullptr);

    // The counts as a Qt data stream of a vector of 32-bit integers.
    static QByteArray toByteArray(const QVector<int> &counts);
    // The reverse; an empty, short or damaged BLOB yields an empty vector.
    static QVector<int> toVectorI(const QByteArray &blob);

    // Pending records of the serial whose timestamp lies in [begin, end],
    // lowest ids first, at most limit. The caller owns the objects.
    // *ok (when given) tells whether the selection succeeded.
    // Rows whose id is in exclude are passed over. A row that does not
    // hold a record as the cache stores it, or whose values do not match
    // its checksum, is not returned: its key goes to *damaged.
    QVector<UploadData *> pendingRecords(qint64 begin, qint64 end, const QString &serial, int limit,
                                         bool *ok = nullptr, const QList<int> &exclude = {},
                                         QVector<CacheRowKey> *damaged = nullptr);

    // Seconds since the epoch of the unit's date and time, taken as local
    // time; false when they name no valid moment of the years 1 to 9999.
    static bool recordTime(int year, int month, int day, int hour, int minute, int second,
                           qint64 *timestamp);
    // A serial that can tag records: no control characters.
    static bool validSerial(const QString &serial);

    // Marks the record uploaded: 0 when the statement succeeded, -1 when it
    // failed. The row must still carry the record's group id, record id and
    // serial, so a row that took the same id after the cache was cleared
    // is left alone.
    int markUploaded(const CacheRowKey &row);
    // Marks the rows uploaded in one transaction: all of them (0), or none
    // (-1).
    int markUploaded(const QVector<CacheRowKey> &rows);
    // Sets the record aside (the server refuses it): no longer selected
    // until putBackSetAside(). 0 or -1 as markUploaded.
    int setAside(const CacheRowKey &row);
    // Sets the rows aside for good: their values are not those stored.
    int setDamaged(const QVector<CacheRowKey> &rows);
    // Makes every record the server refused pending again (damaged ones
    // stay aside).
    bool putBackSetAside();
    // Records waiting for upload (of every serial) and records set aside
    // (refused by the server or damaged).
    bool countRecords(qint64 *pending, qint64 *setAside);
    // Pending records of the serial whose timestamp lies outside [begin,
    // end]; -1 when the count failed.
    qint64 countPendingOutside(const QString &serial, qint64 begin, qint64 end);

    // Whether the last failed statement found the file damaged (or no
    // database at all).
    bool lastFailureWasDamage() const { return m_damaged; }
    // What SQLite said of the last failed opening or store.
    QString lastFailure() const { return m_failure; }
    // What the system said (an errno) of the last write of this connection
    // that failed, asked right after the failure; 0 when SQLite kept none.
    // The log's file first, where writes go in WAL mode, then what SQLite
    // reports for the connection, then the cache file's own.
    int writeErrno() const;

    // Values of the uploaded column. SetAside: the server refused the
    // record (tried again at the next start or new server parameters).
    // Damaged: its values are not those stored; never sent.
    enum Mark { Pending = 0, Uploaded = 1, SetAside = 2, Damaged = 3 };

protected:
    void dropStatements() override;

private:
    bool openWritable(const QString &file);
    // The statement of sql, prepared once per connection; null when it
    // cannot be prepared (the failure is noted).
    QSqlQuery *prepared(std::unique_ptr<QSqlQuery> &slot, const char *sql, const char *what);
    int mark(const QVector<CacheRowKey> &rows, Mark value);

    void noteFailure(const QSqlError &error);

    void applyDeferCheckpoints();

    QString m_ownConnectionName;
    bool m_deferCheckpoints = false;
    bool m_damaged = false;
    bool m_hasChecksum = false; // the table has the checksum column
    QString m_failure;
    // addData's statements, kept prepared while the connection is open.
    std::unique_ptr<QSqlQuery> m_exists;
    std::unique_ptr<QSqlQuery> m_insert;
};
