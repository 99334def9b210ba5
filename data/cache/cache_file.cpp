#include "data/cache/cache_file.h"

#include "data/cache/cache_words.h"
#include "data/cache/sqlite_files.h"
#include "data/cache/sqlite_helper.h"
#include "data/cache/sqlite_pages.h"
#include "data/cache/step_budget.h"
#include "data/cache/work_progress.h"

#include <QDateTime>
#include <QDebug>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <QHash>
#include <QMap>
#include <QRegularExpression>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QUrl>
#include <QVariant>

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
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

int runSqliteStatement(sqlite3 *db, const char *sql, QString *error, const std::function<void(sqlite3_stmt *)> &row)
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

namespace {

// What SQLite cannot see without reading the whole file: a file cut
// shorter than its header says. SQLite reads such a file until it meets a
// missing page. Read through the look's connection (sqlite_files.h). The
// technical detail, with the words in *words.
QString headerProblem(const SqliteFiles &files, const QString &file, QString *words)
{
    using Which = SqliteFiles::Which;
    const qint64 size = files.size(Which::Database);
    if (size < 0)
        return QString(); // SQLite tells why
    QByteArray header(int(qMin<qint64>(size, 100)), '\0');
    if (!files.read(Which::Database, 0, header.data(), header.size()))
        return QString();
    const qint64 pageSize = sqliteHeaderPageSize(header);
    if (pageSize == 0) {
        *words = CacheWords::damage(FileDamage::NotACache);
        return "file is not a database";
    }
    // Pages still in the write-ahead log are not in the file yet.
    const QFileInfo wal(file + "-wal");
    if (wal.exists() && wal.size() > 0)
        return QString();
    if (sqliteHeaderPageCount(header) * pageSize > size) {
        *words = CacheWords::damage(FileDamage::CutShort);
        return "database disk image is malformed (the file is shorter than its header says)";
    }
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

// What SQLite stores for a statement the program runs: without "IF NOT
// EXISTS" and the closing semicolon.
QString storedSql(QString statement)
{
    statement.replace("CREATE INDEX IF NOT EXISTS ", "CREATE INDEX ");
    statement.replace("CREATE TABLE IF NOT EXISTS ", "CREATE TABLE ");
    if (statement.endsWith(';'))
        statement.chop(1);
    return statement;
}

// How often the whole-file check begins its read transaction to learn
// which pages of the write-ahead log it sees.
constexpr int kSnapshotTries = 5;
// The share of the whole check the walk of the trees by hand takes (it reads
// the trees' pages, not the records' overflow pages the integrity check
// reads too), in per mille.
constexpr int kWalkPermille = 300;

// Once the whole file and its log passed, a large log is copied into the
// file here rather than by SQLite's automatic checkpoint at the first commit
// on the cache's own connection, on the window's thread (some 4 ms a MB).
// Only the frames the check saw: a log changed since is left to SQLite. A
// small log costs nothing and is left to SQLite too. A stop interrupts the
// copy between pages (through the budget's watch); a failure (a full disk,
// an I/O error) keeps the log as it was, whole, and SQLite copies it later.
void copyCheckedLog(sqlite3 *db, const SqliteLogIndexHeader &seen, const StepBudget &budget,
                    const LogCopy &copy)
{
    QString error;
    // The check's read transaction ends first: a checkpoint waits for none.
    if (!seen.valid || budget.stopped() || runSqliteStatement(db, "ROLLBACK", &error) != SQLITE_OK)
        return;
    const SqliteLogIndexHeader now = readSqliteLogIndexHeader(SqliteFiles(db));
    if (!now.valid || now.bytes != seen.bytes || logBytesLeftToCopy(db) <= SqliteHelper::LARGE_LOG_BYTES)
        return;
    if (copy.beforeCopy)
        copy.beforeCopy();
    int frames = 0, copied = 0;
    const int rc = sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_PASSIVE, &frames, &copied);
    if (rc == SQLITE_OK)
        qDebug() << "first response cache: copied" << copied << "of" << frames << "frames of its log into the file";
    else if (!budget.stopped())
        qWarning() << "first response cache: its log was not copied into the file, SQLite does it later:"
                   << sqlite3_errmsg(db);
}

// What a statement of the whole check that failed tells (error: what SQLite
// said): stopped by the flag, ended by the budget (damage: the rescue, which
// reads each page a bounded number of times, takes over), or SQLite's result.
CacheCheck statementFailed(const StepBudget &budget, int rc, const QString &error)
{
    CacheCheck check;
    if (budget.stopped()) {
        check.state = CacheCheck::State::Stopped;
    } else if (budget.spent()) {
        check.state = CacheCheck::State::Damaged;
        check.detail = "the check needs far more work than a sound file of its size";
    } else {
        check.state = failureState(rc);
        check.detail = error;
    }
    return check;
}

// Damage the check names itself, in the user's words too.
CacheCheck damaged(const QString &detail, FileDamage what)
{
    CacheCheck check;
    check.state = CacheCheck::State::Damaged;
    check.detail = detail;
    check.words = CacheWords::damage(what);
    return check;
}

// What a walk of the trees by hand that found no sound trees tells.
CacheCheck walkFailed(SqlitePages::Walk walk, const QString &problem)
{
    CacheCheck check;
    check.state = walk == SqlitePages::Walk::Stopped    ? CacheCheck::State::Stopped
                  : walk == SqlitePages::Walk::Damaged ? CacheCheck::State::Damaged
                                                       : CacheCheck::State::Inaccessible;
    check.detail = walk == SqlitePages::Walk::Damaged      ? problem
                   : walk == SqlitePages::Walk::Unreadable ? QString("the file could not be read")
                                                           : QString();
    return check;
}

// What the check's read transaction sees.
struct CheckSnapshot {
    // Its pages can be read by hand: from the file, and from the write-ahead
    // log where the snapshot has them there (log).
    bool byHand = false;
    SqliteLogPages log;
    SqliteLogIndexHeader seen; // the log as the snapshot saw it
};

std::atomic<void (*)()> g_snapshotHook{nullptr};

// The pages of a snapshot whose log is all in the file: the file alone.
SqliteLogPages fileAlone(const SqliteLogIndexHeader &index)
{
    SqliteLogPages pages;
    pages.valid = true;
    pages.pageSize = index.pageSize;
    pages.filePages = index.filePages;
    return pages;
}

// Begins the check's read transaction (what it sees does not change under
// it) and learns which pages of the log it sees, found through the log's
// index as SQLite finds them. The index is read before the transaction
// begins and after: a commit between leaves the snapshot's last frame
// unknown, so a few tries are made; after them (a writer busy) the pages are
// read through SQLite alone. SQLite's result, its message in *error.
int beginSnapshot(sqlite3 *db, const QString &file, bool readOnly, const StepBudget &budget,
                  CheckSnapshot *snapshot, QString *error)
{
    snapshot->byHand = readOnly;
    const SqliteFiles files(db);
    for (int tries = 1;; ++tries) {
        const SqliteLogIndexHeader before = readOnly ? SqliteLogIndexHeader() : readSqliteLogIndexHeader(files);
        int rc = runSqliteStatement(db, "BEGIN", error);
        if (rc == SQLITE_OK)
            rc = runSqliteStatement(db, "PRAGMA schema_version", error);
        if (rc != SQLITE_OK || readOnly)
            return rc;
        // Not in WAL mode: no log, and the transaction keeps every writer
        // out of the file.
        if (QFileInfo(file + "-wal").size() == 0 && !QFileInfo::exists(file + "-shm")) {
            snapshot->byHand = true;
            return SQLITE_OK;
        }
        const SqliteLogIndexHeader after = readSqliteLogIndexHeader(files);
        if (before.valid && after.valid && before.bytes == after.bytes) {
            // With every frame of the log copied into the file, SQLite reads
            // the snapshot from the file alone, and a writer may begin the
            // log again from its start under it: its frames are not read.
            snapshot->log = after.copied >= after.frames ? fileAlone(after) : readSqliteLogPages(files, after);
            snapshot->byHand = snapshot->log.valid;
            if (snapshot->byHand)
                snapshot->seen = after;
        }
        if (snapshot->byHand || tries == kSnapshotTries || budget.stopped())
            return SQLITE_OK;
        QString ignored;
        runSqliteStatement(db, "ROLLBACK", &ignored);
        QThread::msleep(10 * tries); // a writer's commit may be under way
    }
}

// The schema as the check reads it: the roots of the trees to walk (the
// schema's own first), and the first row that is not the cache's.
struct CheckedSchema {
    QVector<SqliteTreeRoot> roots{{1, true}};
    QString foreign;

    void add(const QString &type, const QString &name, qint64 rootPage, const QString &sql)
    {
        if (!cacheSchemaRow(type, name, sql) && foreign.isEmpty())
            foreign = name;
        roots.append({quint32(qBound<qint64>(0, rootPage, std::numeric_limits<quint32>::max())), type == "table"});
    }
};

// The schema read by hand from its tree's pages: SQLite's parse of a
// statement in it cannot be stopped. Fine once it is read.
CacheCheck readSchemaByHand(SqlitePages &pages, const std::atomic<bool> *stop, CheckedSchema *schema)
{
    QString problem;
    const SqlitePages::Walk walk = pages.walkTrees({{1, true}}, stop, &problem);
    if (walk != SqlitePages::Walk::Sound)
        return walkFailed(walk, "in the schema's tree, " + problem);
    // Its rows: type, name, table, root page, statement.
    for (const quint32 page : pages.tableTree(1))
        for (const SqliteLeafRow &row : pages.leafRows(page)) {
            const QVector<SqliteValue> &v = row.values;
            if (!row.whole || v.size() != 5 || v[0].type != SqliteValue::Text || v[1].type != SqliteValue::Text ||
                v[3].type != SqliteValue::Integer)
                return damaged("the schema cannot be read", FileDamage::Unreadable);
            schema->add(QString::fromUtf8(v[0].bytes), QString::fromUtf8(v[1].bytes), v[3].integer,
                        v[4].type == SqliteValue::Text ? QString::fromUtf8(v[4].bytes) : QString());
        }
    return CacheCheck();
}

// The schema as SQLite reads it, where its pages cannot be read by hand.
CacheCheck readSchemaThroughSqlite(sqlite3 *db, const StepBudget &budget, CheckedSchema *schema)
{
    QString error;
    const int rc = runSqliteStatement(db, "SELECT type, name, rootpage, sql FROM sqlite_master", &error,
                                      [&](sqlite3_stmt *row) {
                                          auto text = [row](int column) {
                                              return QString::fromUtf8(
                                                  reinterpret_cast<const char *>(sqlite3_column_text(row, column)));
                                          };
                                          schema->add(text(0), text(1), sqlite3_column_int64(row, 2), text(3));
                                      });
    return rc == SQLITE_OK ? CacheCheck() : statementFailed(budget, rc, error);
}

// SQLite's integrity check, within the budget: a problem it lists is damage.
CacheCheck integrityCheck(sqlite3 *db, const StepBudget &budget)
{
    QString error;
    QStringList problems;
    // A row may hold several problems, a line each.
    const int rc = runSqliteStatement(db, "PRAGMA integrity_check", &error, [&](sqlite3_stmt *row) {
        const QString text = QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(row, 0)));
        for (QString line : text.split('\n')) {
            line = line.remove("*** in database main ***").trimmed();
            if (!line.isEmpty() && line != "ok")
                problems << line;
        }
    });
    if (rc == SQLITE_INTERRUPT || budget.stopped())
        return statementFailed(budget, rc, error);
    // The check may list what it found and then fail on it.
    if (!problems.isEmpty()) {
        CacheCheck check;
        check.state = CacheCheck::State::Damaged;
        check.detail = problems.first();
        return check;
    }
    return rc == SQLITE_OK ? CacheCheck() : statementFailed(budget, rc, error);
}

// The whole-file check, in one read transaction: the schema is the
// program's, the pages of its trees walked by hand are each in one place,
// and SQLite's integrity check finds nothing within its budget. Each step
// is bounded by the file's size.
CacheCheck fullCheck(sqlite3 *db, const QString &file, bool readOnly, const std::atomic<bool> *stop,
                     const LogCopy *copy)
{
    const qint64 bytes = QFileInfo(file).size() + (readOnly ? 0 : QFileInfo(file + "-wal").size());
    // The work SQLite may do: steps in proportion to the file. A sound
    // cache needs one thousand steps for every 4 KB of file or more (rows
    // without spectra, the smallest the program writes; some 140 KB with
    // spectra of 1024 channels): the budget is 60 times that. A file that
    // needs more is damage. A set stop flag ends it too, the integrity
    // check's walk of the pages included.
    StepBudget budget(stop);
    budget.limit(db, bytes);
    // Opened without reading the schema: SQLite's parse of a statement in
    // it cannot be stopped, so the schema is read by hand first.
    QString error;
    CheckSnapshot snapshot;
    int rc = runSqliteStatement(db, "PRAGMA schema_version", &error);
    if (rc == SQLITE_OK)
        rc = beginSnapshot(db, file, readOnly, budget, &snapshot, &error);
    if (rc != SQLITE_OK)
        return statementFailed(budget, rc, error);
    if (void (*hook)() = g_snapshotHook.load())
        hook();
    // Nothing is copied into a file that has not passed (a damaged one goes
    // aside as found): its pages are read as the snapshot sees them.
    std::unique_ptr<SqlitePages> pages;
    if (snapshot.byHand)
        pages.reset(new SqlitePages(db, stop, snapshot.log));
    else
        qDebug() << "cache check: the pages the check sees are not known; read through SQLite alone";
    CheckedSchema schema;
    CacheCheck check = pages ? readSchemaByHand(*pages, stop, &schema) : readSchemaThroughSqlite(db, budget, &schema);
    if (check.state != CacheCheck::State::Fine)
        return check;
    if (!schema.foreign.isEmpty())
        return damaged(QString("the schema is not the cache's: %1").arg(schema.foreign), FileDamage::ForeignTables);
    // How far it is: the pages of the trees walked by hand, then the bytes
    // SQLite's integrity check has read of the file.
    if (pages) {
        workPart(0, kWalkPermille, pages->pageCount());
        QString problem;
        const SqlitePages::Walk walk = pages->walkTrees(schema.roots, stop, &problem);
        if (walk != SqlitePages::Walk::Sound)
            return walkFailed(walk, problem);
    }
    workPart(pages ? kWalkPermille : 0, 1000, bytes);
    check = integrityCheck(db, budget);
    if (copy && check.state == CacheCheck::State::Fine)
        copyCheckedLog(db, snapshot.seen, budget, *copy);
    return check;
}

// Opens the file for a look on a normal connection, so that the journal is
// taken into account; read-only, as a folder nobody may write holds it: no
// journal can be made there, and nobody changes the file.
CacheCheck openForLook(const QString &file, bool readOnly, sqlite3 **db)
{
    CacheCheck check;
    const QByteArray name = readOnly ? QUrl::fromLocalFile(QFileInfo(file).absoluteFilePath()).toEncoded() + "?immutable=1"
                                     : QFile::encodeName(file);
    const int flags = readOnly ? SQLITE_OPEN_READONLY | SQLITE_OPEN_URI : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    const int rc = sqlite3_open_v2(name.constData(), db, flags, nullptr);
    if (rc != SQLITE_OK) {
        check.state = failureState(rc);
        check.detail = QString::fromUtf8(*db ? sqlite3_errmsg(*db) : sqlite3_errstr(rc));
        sqlite3_close_v2(*db);
        *db = nullptr;
    }
    return check;
}

// Waits out another connection's lock as long as the cache's own
// connections do, but no longer than a set stop flag lets it: quitting
// does not wait for a lock. Set on a connection for as long as it lives.
class LockWait
{
public:
    LockWait(sqlite3 *db, const std::atomic<bool> *stop) : m_stop(stop)
    {
        m_waited.start();
        sqlite3_busy_handler(db, &LockWait::busy, this);
    }

private:
    static int busy(void *context, int tries)
    {
        auto *wait = static_cast<LockWait *>(context);
        if (tries == 0)
            wait->m_waited.restart();
        if ((wait->m_stop && wait->m_stop->load()) || wait->m_waited.elapsed() >= SqliteHelper::BUSY_TIMEOUT_MS)
            return 0;
        QThread::msleep(10);
        return 1;
    }

    const std::atomic<bool> *m_stop;
    QElapsedTimer m_waited;
};

// The quick look: the schema, and the path from the table's root to either
// end.
CacheCheck quickLook(sqlite3 *db)
{
    CacheCheck check;
    bool hasTable = false;
    int rc = runSqliteStatement(db, "SELECT name FROM sqlite_master WHERE type = 'table'", &check.detail,
                                [&](sqlite3_stmt *row) {
                                    const auto *name = reinterpret_cast<const char *>(sqlite3_column_text(row, 0));
                                    hasTable = hasTable || (name && std::strcmp(name, "db_upload_data") == 0);
                                });
    for (const char *edge : {"SELECT min(id) FROM db_upload_data", "SELECT max(id) FROM db_upload_data"})
        if (rc == SQLITE_OK && hasTable)
            rc = runSqliteStatement(db, edge, &check.detail);
    if (rc != SQLITE_OK)
        check.state = failureState(rc);
    return check;
}

CacheCheck examine(const QString &file, CheckDepth depth, const std::atomic<bool> *stop, bool readOnly,
                   const LogCopy *copy)
{
    sqlite3 *db = nullptr;
    CacheCheck check = openForLook(file, readOnly, &db);
    if (!db)
        return check;
    // Until the connection is closed.
    const LockWait wait(db, stop);
    const SqliteFiles files(db);
    if (depth == CheckDepth::Quick)
        check.detail = headerProblem(files, file, &check.words);
    if (!check.detail.isEmpty())
        check.state = CacheCheck::State::Damaged;
    else
        check = depth == CheckDepth::Quick ? quickLook(db) : fullCheck(db, file, readOnly, stop, readOnly ? nullptr : copy);
    // A lock given up on at quit: the check was stopped.
    if (stop && stop->load() && check.state == CacheCheck::State::Inaccessible) {
        check.state = CacheCheck::State::Stopped;
        check.detail.clear();
    }
    // Damage said by SQLite or found in the pages: the header tells a file
    // that is no database or is cut short from one that is partly unreadable.
    if (check.state == CacheCheck::State::Damaged && check.words.isEmpty()) {
        QString words;
        headerProblem(files, file, &words);
        check.words = words.isEmpty() ? CacheWords::damage(FileDamage::Unreadable) : words;
    }
    // Where this look is the last connection, its close would copy the log
    // into the file: a look writes nothing (the file may not have passed its
    // check, or be damaged), and the log is left to the cache's own
    // connections.
    leaveTheLogAtClose(db, file);
    sqlite3_close_v2(db);
    return check;
}

} // namespace

// Whether a row of the schema is one the program writes: its table (as
// created, or as older caches had it before they gained the checksum
// column) and its indexes, or fewer of them; and the note of the side file
// taken, with the index SQLite makes for its key; its identity. And SQLite's statistics
// tables, as its ANALYZE makes them (another tool may have run it): walked
// and checked as tables, their rows none of the cache's.
bool cacheSchemaRow(const QString &type, const QString &name, const QString &sql)
{
    static const QHash<QString, QString> statistics{
        {"sqlite_stat1", "CREATE TABLE sqlite_stat1(tbl,idx,stat)"},
        {"sqlite_stat4", "CREATE TABLE sqlite_stat4(tbl,idx,neq,nlt,ndlt,sample)"}};
    if (type == "table" && statistics.contains(name))
        return statistics.value(name) == sql;
    static const QStringList tables = [] {
        const QString table = storedSql(SqliteHelper::CREATE_TABLE);
        return QStringList{table, QString(table).replace(", checksum INTEGER)", ")"),
                           storedSql(SqliteHelper::CREATE_HELD_TAKEN),
                           storedSql(SqliteHelper::CREATE_CACHE_IDENTITY)};
    }();
    if (type == "index" && sql.isEmpty())
        return name == "sqlite_autoindex_held_taken_1";
    static const QStringList indexes = [] {
        QStringList statements;
        for (const char *statement : SqliteHelper::indexStatements())
            statements << storedSql(statement);
        return statements;
    }();
    return (type == "table" && tables.contains(sql)) || (type == "index" && indexes.contains(sql));
}

CacheCheck checkCacheFile(const QString &file, CheckDepth depth, const std::atomic<bool> *stop,
                          const LogCopy *copy)
{
    CacheCheck check;
    // Stopped before it began (quitting): the file is not even opened.
    if (stop && stop->load()) {
        check.state = CacheCheck::State::Stopped;
        return check;
    }
    const QFileInfo info(file);
    if (!info.exists() && !info.isSymLink()) {
        check.state = CacheCheck::State::Absent;
        return check;
    }
    if (!info.isFile()) {
        check.state = CacheCheck::State::NotAFile;
        check.detail = info.isDir() ? "a folder" : "not a regular file";
        check.words = CacheWords::damage(info.isDir() ? FileDamage::AFolder : FileDamage::NotACache);
        return check;
    }
    if (info.size() == 0) {
        check.state = CacheCheck::State::Absent;
        return check;
    }
    CacheCheck result = examine(file, depth, stop, false, copy);
    // A file in a folder that cannot be written (read-only media) can still
    // be read.
    if (result.state == CacheCheck::State::Inaccessible && !QFileInfo(info.absolutePath()).isWritable())
        result = examine(file, depth, stop, true, nullptr);
    if (result.state == CacheCheck::State::Inaccessible && !info.isReadable())
        result.detail = "not readable";
    return result;
}

WriteRefusal cacheWriteRefusal(const QString &file)
{
    const QFileInfo info(file);
    auto refused = [](const QString &path) {
        return ::access(QFile::encodeName(path).constData(), W_OK) == 0 ? 0 : errno;
    };
    if (const int error = refused(info.absolutePath()))
        return {WriteRefusal::Of::Folder, QString(), error};
    if (!info.exists())
        return {};
    if (const int error = refused(file))
        return {WriteRefusal::Of::File, QString(), error};
    for (const char *suffix : {"-wal", "-shm", "-journal"}) {
        const QString journal = file + suffix;
        if (QFileInfo::exists(journal))
            if (const int error = refused(journal))
                return {WriteRefusal::Of::Journal, QFileInfo(journal).fileName(), error};
    }
    return {};
}

void setCheckSnapshotHook(void (*hook)())
{
    g_snapshotHook = hook;
}
