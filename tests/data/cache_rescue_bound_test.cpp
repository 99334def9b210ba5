// The rescue of a damaged cache on files whose damage would make a naive
// reader's work grow far faster than the file: cells named many times,
// cells that overlap, overflow pages two cells claim. Such cells are
// damage; the rest of the file is carried over as ever. And the count of
// records left behind counts only those that were waiting for upload.
#include "data_test_support.h"

#include "data/cache/cache_file.h"
#include "data/first_response.h"
#include "tests/support/sqlite_shapes.h"
#include "tests/support/test_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSqlQuery>
#include <QSqlDatabase>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QtEndian>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <map>
#include <set>
#include <thread>

using namespace data_test;

namespace {

using sqlite_shapes::bigEndian;

QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void writeAll(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(f.write(bytes), bytes.size());
}

class CacheRescueBoundTest : public WorkDirTest
{
protected:
    // `records` records, record id and row id 1 up, those up to
    // `uploaded` marked uploaded; checkpointed, the file alone holds them.
    void cacheOf(int records, int uploaded)
    {
        fill(records, "A123", 1);
        sideExec(QString("UPDATE db_upload_data SET uploaded = 1 WHERE id <= %1").arg(uploaded));
        checkpointedSize();
        ASSERT_FALSE(QFileInfo("firstResponse.sqlite-wal").size() > 0);
        for (const char *suffix : {"-wal", "-shm"})
            QFile::remove(QString("firstResponse.sqlite") + suffix);
    }

    int rootPage(const char *name)
    {
        return cacheInts(QString("SELECT rootpage FROM sqlite_master WHERE name = '%1'").arg(name)).value(0);
    }

    // Pending records of the new cache whose values are those stored, each
    // once; their record ids.
    std::set<int> carriedWhole()
    {
        EXPECT_EQ(cacheRows("substr(spectData, 1, 12) = x'000004000000000000000001' AND length(spectData) = 4100 "
                            "AND liveTime = spectId AND serial = 'A123' AND uploaded = 0"),
                  cacheRows())
            << "a garbage row carried over";
        const QVector<int> ids = cacheInts("SELECT spectId FROM db_upload_data");
        EXPECT_EQ(std::set<int>(ids.begin(), ids.end()).size(), size_t(ids.size())) << "a record carried twice";
        return std::set<int>(ids.begin(), ids.end());
    }

    static std::set<int> range(int first, int last, const std::set<int> &except = {})
    {
        std::set<int> ids;
        for (int id = first; id <= last; ++id)
            if (!except.count(id))
                ids.insert(id);
        return ids;
    }

    // Runs the statements in turn on one connection to the cache (a pragma
    // holds for those after it); fails the test when one fails.
    static void execTogether(const QStringList &statements)
    {
        sqlite3 *db = nullptr;
        const int rc = sqlite3_open("firstResponse.sqlite", &db);
        auto close = qScopeGuard([db] { sqlite3_close(db); });
        ASSERT_EQ(rc, SQLITE_OK);
        for (const QString &statement : statements) {
            char *error = nullptr;
            EXPECT_EQ(sqlite3_exec(db, statement.toUtf8().constData(), nullptr, nullptr, &error), SQLITE_OK)
                << statement.toStdString() << ": " << (error ? error : "");
            sqlite3_free(error);
        }
    }

    static CacheCheck damaged()
    {
        CacheCheck check;
        check.state = CacheCheck::State::Damaged;
        return check;
    }
};

// The index of records lost, and stray table leaves each naming one cell
// a thousand times, every cell going on to one shared overflow chain: a
// rescue that reads each leaf for each of its ids, each cell as often as
// it is named and the chain for each cell never ends on a file of a few
// megabytes. Those cells are damage; the cache's own rows are carried
// over, through the table or read by hand from its leaves.
TEST_F(CacheRescueBoundTest, StrayLeavesNamingOneCellOverASharedChainEndAndCarryTheRightRows)
{
    constexpr int kRecords = 20, kUploaded = 4, kPageSize = 4096;
    constexpr int kPages = 512; // 2 MB
    const struct {
        const char *name;
        bool tableRootLost;
    } cases[] = {{"the table whole", false}, {"the table's root lost too: rows read by hand", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (const QFileInfo &old : QDir().entryInfoList({"firstResponse*"}, QDir::Files | QDir::Hidden))
            ASSERT_TRUE(QFile::remove(old.filePath()));
        ASSERT_NO_FATAL_FAILURE(cacheOf(kRecords, kUploaded));
        QByteArray file = readAll("firstResponse.sqlite");
        ASSERT_EQ(file.size() % kPageSize, 0);
        ASSERT_LT(file.size() / kPageSize, kPages / 4);
        const QByteArray junk(kPageSize, '\x5a');
        file.replace((rootPage("db_upload_data_group_spect") - 1) * kPageSize, kPageSize, junk);
        if (c.tableRootLost)
            file.replace((rootPage("db_upload_data") - 1) * kPageSize, kPageSize, junk);
        sqlite_shapes::addStrayLeavesSharingOneChain(file, kPageSize, kPages, 1000);
        ASSERT_EQ(file.size(), kPages * kPageSize);
        ASSERT_NO_FATAL_FAILURE(writeAll("firstResponse.sqlite", file));

        qint64 ms = 0;
        const CacheRescue rescue = rescueWithin("firstResponse.sqlite", damaged(), &ms);
        std::cout << "[ figure ] " << c.name << ", " << file.size() / 1024 << " KB: rescue " << ms << " ms"
                  << std::endl;
        ASSERT_TRUE(rescue.movedAside) << rescue.error.toStdString();
        EXPECT_EQ(carriedWhole(), range(kUploaded + 1, kRecords));
        EXPECT_EQ(rescue.carriedOver, kRecords - kUploaded);
        // The stray rows were never waiting for upload: the index of those
        // that were, whole, does not list them.
        EXPECT_EQ(rescue.unreadable, 0);
        EXPECT_EQ(rescue.unreadableMayBeUploaded, 0);
    }
}

// The table's root, and the interior pages below it, each naming one page
// hundreds of times: SQLite walks that page for each time it is named,
// some 10^11 rows from a file of a few pages. The whole-file check ends and
// finds it damaged; the rescue ends, and carries the one row over.
TEST_F(CacheRescueBoundTest, InteriorPagesNamingOnePageOverAndOverEnd)
{
    constexpr int kPageSize = 4096;
    // Many names on a few levels, and few names on many levels: fewer
    // repeated pages than SQLite's check lists before it gives up, so that
    // the check itself would walk the tree on and on.
    const struct {
        int levels, timesNamed;
    } shapes[] = {{4, 550}, {9, 12}};
    for (const auto &shape : shapes) {
        SCOPED_TRACE(testing::Message() << shape.timesNamed << "^" << shape.levels);
        for (const char *suffix : {"", "-wal", "-shm", "-journal"})
            QFile::remove(QString("firstResponse.sqlite") + suffix);
        ASSERT_NO_FATAL_FAILURE(cacheOf(1, 0));
        QByteArray file = readAll("firstResponse.sqlite");
        const int root = rootPage("db_upload_data");
        ASSERT_EQ(FilePages("firstResponse.sqlite").kind(root), 0x0d) << "one leaf, the root";
        // The leaf moves to the end of the file, below new interior pages;
        // the root becomes the first of them.
        const QByteArray leaf = file.mid((root - 1) * kPageSize, kPageSize);
        const quint32 first = quint32(file.size() / kPageSize) + 1;
        auto interior = [&](quint32 child) {
            QByteArray page(kPageSize, '\0');
            page[0] = char(0x05);
            const int content = kPageSize - 5 * shape.timesNamed;
            page.replace(3, 2, bigEndian(quint32(shape.timesNamed), 2));
            page.replace(5, 2, bigEndian(quint32(content), 2));
            page.replace(8, 4, bigEndian(child, 4)); // the right-most child
            for (int i = 0; i < shape.timesNamed; ++i) {
                const int at = content + 5 * i;
                page.replace(12 + 2 * i, 2, bigEndian(quint32(at), 2));
                page.replace(at, 5, bigEndian(child, 4) + sqlite_shapes::varint(1)); // the child, row id 1
            }
            return page;
        };
        file.replace((root - 1) * kPageSize, kPageSize, interior(first));
        for (int level = 1; level < shape.levels; ++level)
            file += interior(first + quint32(level));
        file += leaf;
        file.replace(28, 4, bigEndian(quint32(file.size() / kPageSize), 4));
        ASSERT_NO_FATAL_FAILURE(writeAll("firstResponse.sqlite", file));

        // The whole-file check, which decides on the rescue, ends too, and
        // finds the file damaged.
        qint64 ms = 0;
        const CacheCheck check = checkWithin("firstResponse.sqlite", &ms);
        std::cout << "[ figure ] " << file.size() / 1024 << " KB naming one leaf " << shape.timesNamed << "^"
                  << shape.levels << " times: check " << ms << " ms" << std::endl;
        EXPECT_EQ(check.state, CacheCheck::State::Damaged) << check.detail.toStdString();

        const CacheRescue rescue = rescueWithin("firstResponse.sqlite", damaged(), &ms);
        std::cout << "[ figure ] " << file.size() / 1024 << " KB naming one leaf " << shape.timesNamed << "^"
                  << shape.levels << " times: rescue " << ms << " ms" << std::endl;
        ASSERT_TRUE(rescue.movedAside) << rescue.error.toStdString();
        EXPECT_EQ(carriedWhole(), std::set<int>{1});
        EXPECT_EQ(rescue.unreadable, 0);
    }
}

// Two shapes of a file whose SQLite integrity check does far more work than
// the file's size: a table whose root and the interior pages below it each
// name the next twice and again as their right-most child (a walk of the
// table meets its one leaf 3^levels times), and the table's statement
// with a CHECK constraint of many branches, each tried on every row. The
// whole-file check of either ends and finds it damaged; so does the
// rescue then.
TEST_F(CacheRescueBoundTest, ChainedInteriorPagesAndACheckOfManyBranchesAreDamageFoundInBoundedTime)
{
    constexpr int kPageSize = 4096;
    enum Shape { Chain, CheckOfManyBranches };
    const struct {
        Shape shape;
        qint64 kilobytes;
    } cases[] = {{Chain, 68}, {Chain, 100}, {CheckOfManyBranches, 1700}, {CheckOfManyBranches, 6700}};
    for (const auto &c : cases) {
        const char *name = c.shape == Chain ? "interior pages naming the next three times" : "a CHECK of many branches";
        SCOPED_TRACE(testing::Message() << name << ", " << c.kilobytes << " KB");
        for (const QFileInfo &old : QDir().entryInfoList({"firstResponse*"}, QDir::Files | QDir::Hidden))
            ASSERT_TRUE(QFile::remove(old.filePath()));
        QByteArray file;
        int records = 0;
        if (c.shape == Chain) {
            ASSERT_NO_FATAL_FAILURE(cacheOf(1, 0));
            const int root = rootPage("db_upload_data");
            ASSERT_EQ(FilePages("firstResponse.sqlite").kind(root), 0x0d) << "one leaf, the root";
            file = readAll("firstResponse.sqlite");
            sqlite_shapes::chainAboveTableLeaf(file, kPageSize, quint32(root), int(c.kilobytes * 1024 / kPageSize));
            records = 1;
        } else {
            file = sqlite_shapes::checkSchemaCache(c.kilobytes * 1024);
        }
        ASSERT_NEAR(double(file.size()), double(c.kilobytes * 1024), c.kilobytes * 1024 / 20) << "the size asked for";
        ASSERT_NO_FATAL_FAILURE(writeAll("firstResponse.sqlite", file));
        if (c.shape == CheckOfManyBranches) {
            // A file SQLite reads as sound but for the CHECK, which a quick
            // check does not try.
            records = cacheInts("SELECT count(*) FROM db_upload_data").value(0);
            EXPECT_GT(records, 1000);
            EXPECT_EQ(cacheInts("SELECT max(id) = count(*) FROM db_upload_data").value(0), 1);
            sqlite3 *db = nullptr;
            QString result;
            ASSERT_EQ(sqlite3_open_v2("firstResponse.sqlite", &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
            runSqliteStatement(db, "PRAGMA quick_check", &result, [&](sqlite3_stmt *row) {
                result = QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(row, 0)));
            });
            sqlite3_close(db);
            EXPECT_EQ(result.toStdString(), "ok");
        }

        qint64 ms = 0;
        const CacheCheck check = checkWithin("firstResponse.sqlite", &ms);
        std::cout << "[ figure ] " << name << ", " << file.size() / 1024 << " KB: check " << ms << " ms ("
                  << check.detail.toStdString() << ")" << std::endl;
        EXPECT_EQ(check.state, CacheCheck::State::Damaged) << check.detail.toStdString();

        const CacheRescue rescue = rescueWithin("firstResponse.sqlite", damaged(), &ms);
        std::cout << "[ figure ] " << name << ", " << file.size() / 1024 << " KB: rescue " << ms << " ms, "
                  << rescue.carriedOver << " carried over" << std::endl;
        ASSERT_TRUE(rescue.movedAside) << rescue.error.toStdString();
        if (c.shape == Chain) {
            EXPECT_EQ(carriedWhole(), std::set<int>{1});
        }
        EXPECT_EQ(rescue.carriedOver + std::max(rescue.unreadable, 0), records);
    }
}

// The whole-file check takes for damage a schema other than the one the
// program writes: a cache as written and one written before the checksum
// column and the later indexes came pass.
TEST_F(CacheRescueBoundTest, SchemasOtherThanTheProgramsAreDamage)
{
    const QString oldTable = QString(SqliteHelper::CREATE_TABLE).replace(", checksum INTEGER)", ")");
    const struct {
        const char *name;
        QStringList statements; // on a cache of 3 records; "" for a cache made afresh of the old table
        bool damage;
    } cases[] = {
        {"as the program writes it", {}, false},
        {"an older cache: no checksum column, the first index alone", {"", oldTable,
          "CREATE INDEX IF NOT EXISTS db_upload_data_group_spect ON db_upload_data (groupId, spectId)"}, false},
        {"an older cache that gained the checksum column", {"", oldTable,
          "ALTER TABLE db_upload_data ADD COLUMN checksum INTEGER"}, false},
        {"an index of another's", {"CREATE INDEX by_time ON db_upload_data (timestamp)"}, true},
        {"one of the program's indexes on other columns",
         {"DROP INDEX db_upload_data_pending", "CREATE INDEX db_upload_data_pending ON db_upload_data (id)"}, true},
        {"a trigger", {"CREATE TRIGGER t AFTER INSERT ON db_upload_data BEGIN SELECT 1; END"}, true},
        {"a view", {"CREATE VIEW v AS SELECT id FROM db_upload_data"}, true},
        {"another table", {"CREATE TABLE other (x)"}, true},
        {"a column more", {"ALTER TABLE db_upload_data ADD COLUMN extra INTEGER"}, true},
        {"with the note of a side file taken",
         {SqliteHelper::CREATE_HELD_TAKEN, "INSERT INTO held_taken (batch) VALUES ('b')"}, false},
        {"the note's table of another shape", {"CREATE TABLE held_taken (batch TEXT PRIMARY KEY, x)"}, true},
        {"SQLite's statistics, after another tool ran ANALYZE", {"ANALYZE"}, false},
        // Debian's SQLite keeps no samples; a build that does makes this
        // table, and the samples are records of an index's keys.
        {"SQLite's statistics with samples",
         {"ANALYZE", "PRAGMA writable_schema = ON", "CREATE TABLE sqlite_stat4(tbl,idx,neq,nlt,ndlt,sample)",
          "INSERT INTO sqlite_stat4 VALUES ('db_upload_data', 'db_upload_data_group_spect', '1 1', '0 1', '0 1', "
          "x'04010101010202')"},
         false},
        {"a table named as SQLite's statistics, of another shape",
         {"PRAGMA writable_schema = ON", "CREATE TABLE sqlite_stat1(tbl,idx)"}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (const QFileInfo &old : QDir().entryInfoList({"firstResponse*"}, QDir::Files | QDir::Hidden))
            ASSERT_TRUE(QFile::remove(old.filePath()));
        const bool afresh = !c.statements.isEmpty() && c.statements.first().isEmpty();
        if (!afresh) {
            ASSERT_NO_FATAL_FAILURE(cacheOf(3, 0));
        }
        QStringList statements = c.statements;
        statements.removeAll(QString());
        ASSERT_NO_FATAL_FAILURE(execTogether(statements));
        if (afresh)
            sideExec("INSERT INTO db_upload_data (timestamp, groupId, spectId, spectData, uploaded, serial) "
                     "VALUES (1712345678, 1, 1, x'00000000', 0, 'A123')");
        checkpointedSize();
        qint64 ms = 0;
        const CacheCheck check = checkWithin("firstResponse.sqlite", &ms);
        EXPECT_EQ(check.state, c.damage ? CacheCheck::State::Damaged : CacheCheck::State::Fine)
            << check.detail.toStdString();
    }
}

// A cache another tool ran ANALYZE on holds SQLite's statistics tables,
// whose rows have row ids of their own (1, 2, ...). A damaged one is
// rescued with every waiting record that can be read and nothing from the
// statistics: their leaves are not taken for the cache's, also where the
// table's root is lost and its rows are read from its leaves by hand, and
// where the statistics were made before the records and lie ahead of them
// in the file.
TEST_F(CacheRescueBoundTest, StatisticsTablesAreNotTakenForRecordsByTheRescue)
{
    constexpr int kRecords = 40, kSamples = 8, kPageSize = 4096;
    for (const bool early : {false, true})
        for (const bool samples : {false, true})
            for (const bool rootLost : {false, true}) {
                SCOPED_TRACE(testing::Message() << (early ? "statistics made before the records" : "made after them")
                                                << (samples ? ", with samples" : "")
                                                << (rootLost ? ", the table's root lost" : ""));
                for (const QFileInfo &old : QDir().entryInfoList({"firstResponse*"}, QDir::Files | QDir::Hidden))
                    ASSERT_TRUE(QFile::remove(old.filePath()));
                // Samples are kept by builds of SQLite other than Debian's,
                // in this table; its rows are records of an index's keys.
                QStringList statistics{"ANALYZE"};
                if (samples)
                    statistics << "PRAGMA writable_schema = ON"
                               << "CREATE TABLE sqlite_stat4(tbl,idx,neq,nlt,ndlt,sample)";
                if (early) {
                    ASSERT_NO_FATAL_FAILURE(fill(0));
                    ASSERT_NO_FATAL_FAILURE(execTogether(statistics));
                }
                ASSERT_NO_FATAL_FAILURE(cacheOf(kRecords, 0));
                ASSERT_NO_FATAL_FAILURE(execTogether(early ? QStringList{"ANALYZE"} : statistics));
                // Group 1, record i, row id i.
                for (int i = 1; samples && i <= kSamples; ++i)
                    ASSERT_NO_FATAL_FAILURE(execTogether(
                        {QString::asprintf("INSERT INTO sqlite_stat4 VALUES ('db_upload_data', "
                                           "'db_upload_data_group_spect', '1 1', '0 %d', '0 %d', "
                                           "x'0401010101%02x%02x')",
                                           i, i, i, i)}));
                ASSERT_EQ(cacheInts("SELECT count(*) FROM sqlite_stat1").value(0), 2) << "a row per index with rows";
                checkpointedSize();
                for (const char *suffix : {"-wal", "-shm"})
                    QFile::remove(QString("firstResponse.sqlite") + suffix);
                qint64 ms = 0;
                EXPECT_EQ(checkWithin("firstResponse.sqlite", &ms).state, CacheCheck::State::Fine);

                const FilePages pages("firstResponse.sqlite");
                ASSERT_EQ(pages.pageSize(), kPageSize);
                const int root = rootPage("db_upload_data");
                const QVector<int> leaves = pages.tableLeaves(root);
                ASSERT_GE(leaves.size(), 3);
                if (early) {
                    ASSERT_LT(rootPage("sqlite_stat1"), leaves.first()) << "the statistics lie ahead of the records";
                }
                const int wiped = leaves[leaves.size() / 2];
                std::set<int> lost;
                for (const FilePages::Row &row : pages.leafRows(wiped))
                    lost.insert(int(row.id));
                ASSERT_FALSE(lost.empty());
                const QByteArray junk(kPageSize, '\x5a');
                ASSERT_NO_FATAL_FAILURE(overwrite("firstResponse.sqlite", pages.start(wiped), junk));
                if (rootLost) {
                    ASSERT_NO_FATAL_FAILURE(overwrite("firstResponse.sqlite", pages.start(root), junk));
                }

                const CacheRescue rescue = rescueWithin("firstResponse.sqlite", damaged(), &ms);
                ASSERT_TRUE(rescue.movedAside) << rescue.error.toStdString();
                EXPECT_EQ(carriedWhole(), range(1, kRecords, lost));
                EXPECT_EQ(rescue.carriedOver, kRecords - int(lost.size()));
                EXPECT_EQ(rescue.unreadable, int(lost.size()));
            }
}

// A set stop flag ends the whole-file check of a file the check would
// find damaged: stopped, not damaged.
TEST_F(CacheRescueBoundTest, TheStopFlagEndsTheWholeFileCheck)
{
    ASSERT_NO_FATAL_FAILURE(cacheOf(1, 0));
    QByteArray file = readAll("firstResponse.sqlite");
    sqlite_shapes::chainAboveTableLeaf(file, 4096, quint32(rootPage("db_upload_data")), 25);
    ASSERT_NO_FATAL_FAILURE(writeAll("firstResponse.sqlite", file));
    const std::atomic<bool> stop{true};
    EXPECT_EQ(checkCacheFile("firstResponse.sqlite", CheckDepth::Full, &stop).state, CacheCheck::State::Stopped);
    qint64 ms = 0;
    EXPECT_EQ(checkWithin("firstResponse.sqlite", &ms).state, CacheCheck::State::Damaged);

    // A file another program holds locked: the check waits for the lock no
    // longer than the stop flag lets it, and is stopped, not inaccessible.
    for (const QFileInfo &old : QDir().entryInfoList({"firstResponse*"}, QDir::Files | QDir::Hidden))
        ASSERT_TRUE(QFile::remove(old.filePath()));
    ASSERT_NO_FATAL_FAILURE(cacheOf(3, 0));
    auto dropLocker = qScopeGuard([] { QSqlDatabase::removeDatabase("locker"); });
    QSqlDatabase locker = QSqlDatabase::addDatabase("QSQLITE", "locker");
    locker.setDatabaseName("firstResponse.sqlite");
    ASSERT_TRUE(locker.open());
    {
        QSqlQuery lock(locker);
        ASSERT_TRUE(lock.exec("PRAGMA locking_mode = EXCLUSIVE"));
        ASSERT_TRUE(lock.exec("BEGIN EXCLUSIVE"));
        ASSERT_TRUE(lock.exec("UPDATE db_upload_data SET uploaded = 0 WHERE id < 0"));
    }
    QElapsedTimer waited;
    waited.start();
    EXPECT_EQ(checkCacheFile("firstResponse.sqlite", CheckDepth::Full, &stop).state, CacheCheck::State::Stopped);
    // Not the whole wait a lock is given otherwise.
    EXPECT_LT(waited.elapsed(), qint64(SqliteHelper::BUSY_TIMEOUT_MS));
    QSqlQuery(locker).exec("COMMIT");
    locker.close();
}

// Whole-file checks of a sound cache beside a writer of back-to-back
// transactions, as a download stores its records: the writer's automatic
// checkpoints copy pages into the file while a check reads it. No check
// calls the file damaged, and the file is sound after all.
TEST_F(CacheRescueBoundTest, WholeChecksBesideAWriterCallNoSoundFileDamaged)
{
    constexpr int kRecords = 20000, kBatch = 512, kChecks = 15;
    ASSERT_NO_FATAL_FAILURE(fill(kRecords, "A123", 1));
    std::atomic<bool> stopWriter{false}, writerFailed{false};
    std::atomic<int> commits{0};
    // The program's own writer: WAL mode, SQLite's automatic checkpoint.
    std::thread writer([&stopWriter, &writerFailed, &commits] {
        SqliteHelper cache("beside-writer");
        if (!cache.openConnection("firstResponse.sqlite")) {
            writerFailed = true;
            return;
        }
        const QDateTime first(QDate(2024, 4, 6), QTime(8, 0, 0), Qt::LocalTime);
        for (int next = kRecords + 1; !stopWriter && !writerFailed;) {
            writerFailed = !cache.database()->transaction();
            for (int i = 0; i < kBatch && !writerFailed; ++i, ++next) {
                Rec r;
                r.id = next;
                r.liveTime = next;
                r.setTime(first.addSecs(next));
                writerFailed = store(cache, r) != SqliteHelper::AddResult::Stored;
            }
            writerFailed = writerFailed || !cache.database()->commit();
            ++commits;
        }
    });
    auto endWriter = [&] {
        stopWriter = true;
        if (writer.joinable())
            writer.join();
    };
    auto ended = qScopeGuard(endWriter);
    std::map<CacheCheck::State, int> verdicts;
    for (int i = 0; i < kChecks; ++i) {
        const int before = commits;
        const CacheCheck check = checkCacheFile("firstResponse.sqlite");
        ++verdicts[check.state];
        EXPECT_NE(check.state, CacheCheck::State::Damaged) << "check " << i << ": " << check.detail.toStdString();
        // The writer went on beside it.
        ASSERT_TRUE(velox_test::waitFor([&] { return commits > before || writerFailed; }, std::chrono::minutes(2)));
        ASSERT_FALSE(writerFailed);
    }
    endWriter();
    ASSERT_FALSE(writerFailed);
    std::cout << "[ figure ] " << kChecks << " whole-file checks beside " << commits << " transactions of "
              << kBatch << " records: " << verdicts[CacheCheck::State::Damaged] << " damaged, "
              << verdicts[CacheCheck::State::Fine] << " fine, " << QFileInfo("firstResponse.sqlite").size() / 1024
              << " KB" << std::endl;
    EXPECT_EQ(verdicts[CacheCheck::State::Fine], kChecks);
    EXPECT_EQ(checkCacheFile("firstResponse.sqlite").state, CacheCheck::State::Fine);
    EXPECT_EQ(cacheRows(), kRecords + commits * kBatch);
}

// Stores a transaction of records on the writer the next test leaves
// open, from the check's thread, once the check's read has begun.
SqliteHelper *g_logWriter = nullptr;
int g_nextWritten = 0;
void writeTransaction()
{
    const QSharedPointer<QSqlDatabase> db = g_logWriter->database();
    bool ok = db->transaction();
    const QDateTime first(QDate(2024, 4, 6), QTime(8, 0, 0), Qt::LocalTime);
    for (int i = 0; i < 300 && ok; ++i, ++g_nextWritten) {
        Rec r;
        r.id = g_nextWritten;
        r.liveTime = g_nextWritten;
        r.setTime(first.addSecs(g_nextWritten));
        ok = store(*g_logWriter, r) == SqliteHelper::AddResult::Stored;
    }
    if (!ok || !db->commit())
        g_nextWritten = -1;
}

// A whole check whose read begins when every frame of the log is already
// in the file: SQLite then reads the snapshot from the file alone, and a
// writer begins the log again from its start, over the frames the log held.
// The check reads the file as SQLite does, and calls the sound file fine.
// Before, it read the written-over frames by hand and called it damaged (a
// needless rescue of a sound cache).
TEST_F(CacheRescueBoundTest, ALogBegunAgainUnderTheCheckIsNoDamage)
{
    constexpr int kRecords = 2000;
    ASSERT_NO_FATAL_FAILURE(fill(kRecords, "A123", 1));
    SqliteHelper writer("log-again-writer");
    ASSERT_TRUE(writer.openConnection("firstResponse.sqlite"));
    g_logWriter = &writer;
    g_nextWritten = kRecords + 1;
    const auto unhook = qScopeGuard([] {
        setCheckSnapshotHook(nullptr);
        g_logWriter = nullptr;
    });
    // A log whose every frame a checkpoint copied into the file; it stays.
    writeTransaction();
    ASSERT_GT(g_nextWritten, 0);
    QSqlQuery checkpoint(*writer.database());
    ASSERT_TRUE(checkpoint.exec("PRAGMA wal_checkpoint(PASSIVE)") && checkpoint.next());
    ASSERT_EQ(checkpoint.value(0).toInt(), 0) << "not busy";
    ASSERT_GT(checkpoint.value(1).toInt(), 0) << "frames in the log";
    ASSERT_EQ(checkpoint.value(1).toInt(), checkpoint.value(2).toInt()) << "every one copied";
    checkpoint.finish();

    setCheckSnapshotHook(&writeTransaction);
    const CacheCheck check = checkCacheFile("firstResponse.sqlite");
    setCheckSnapshotHook(nullptr);
    ASSERT_GT(g_nextWritten, 0) << "the writer stored beside the check";
    EXPECT_EQ(check.state, CacheCheck::State::Fine) << check.detail.toStdString();
    EXPECT_EQ(checkCacheFile("firstResponse.sqlite").state, CacheCheck::State::Fine);
    EXPECT_EQ(cacheRows(), kRecords + 600);
}

// Beside a reader of an older state (an upload's read) and records stored
// since, the file alone never holds what the check sees: its pages are
// read through SQLite alone, which tells a sound file from one with a
// leaf of the table lost, and does not take for damage a leaf torn in the
// file whose page the log holds whole (as a crash in a checkpoint leaves
// it, for the next checkpoint to write again).
TEST_F(CacheRescueBoundTest, BesideAReaderOfAnOlderStateTheCheckTellsSoundFromDamaged)
{
    enum Leaf { Whole, Lost, TornInTheFile };
    const struct {
        const char *name;
        Leaf leaf;
        CacheCheck::State state;
    } cases[] = {
        {"sound", Whole, CacheCheck::State::Fine},
        {"a leaf lost", Lost, CacheCheck::State::Damaged},
        {"a leaf torn in the file, whole in the log", TornInTheFile, CacheCheck::State::Fine},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (const QFileInfo &old : QDir().entryInfoList({"firstResponse*"}, QDir::Files | QDir::Hidden))
            ASSERT_TRUE(QFile::remove(old.filePath()));
        ASSERT_NO_FATAL_FAILURE(cacheOf(60, 0));
        const FilePages pages("firstResponse.sqlite");
        const QVector<int> leaves = pages.tableLeaves(rootPage("db_upload_data"));
        ASSERT_GE(leaves.size(), 3);
        const int leaf = leaves[leaves.size() / 2];
        auto wipe = [&] {
            overwrite("firstResponse.sqlite", pages.start(leaf), QByteArray(pages.pageSize(), '\x5a'));
        };
        if (c.leaf == Lost) {
            ASSERT_NO_FATAL_FAILURE(wipe());
        }
        sqlite3 *reader = nullptr;
        const int rc = sqlite3_open("firstResponse.sqlite", &reader);
        auto close = qScopeGuard([reader] { sqlite3_close(reader); });
        ASSERT_EQ(rc, SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT max(id) FROM db_upload_data", nullptr, nullptr, nullptr),
                  SQLITE_OK);
        // Stored after the reader began: in the log, where it stays while
        // the reader lasts.
        ASSERT_NO_FATAL_FAILURE(fill(10, "A123", 61));
        if (c.leaf == TornInTheFile) {
            const qint64 id = pages.leafRows(leaf).first().id;
            sideExec(QString("UPDATE db_upload_data SET uploaded = 1 WHERE id = %1").arg(id));
            ASSERT_NO_FATAL_FAILURE(wipe());
        }
        ASSERT_GT(QFileInfo("firstResponse.sqlite-wal").size(), 0);
        qint64 ms = 0;
        const CacheCheck check = checkWithin("firstResponse.sqlite", &ms);
        EXPECT_EQ(check.state, c.state) << check.detail.toStdString();
        sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr);
    }
}

// A cell named twice, cells that overlap, and a copy of a row's cell under
// another row id going on to the row's own overflow pages: none of them is
// read whole, through the table or by hand, and nothing else is lost.
TEST_F(CacheRescueBoundTest, CellsNamedTwiceOverlappingOrSharingOverflowPagesAreDamage)
{
    constexpr int kRecords = 40, kUploaded = 5;
    enum Damage { NamedTwice, Overlapping, SharedChain };
    // pastEnd: the damaged pointer is written one page size higher, past
    // the page's end; SQLite reads the cell it names all the same (it
    // takes the pointer modulo the page size).
    const struct {
        const char *name;
        Damage damage;
        bool pastEnd;
    } damages[] = {
        {"a cell named twice", NamedTwice, false},
        {"a cell starting inside another", Overlapping, false},
        {"a copy of a cell, under another row id, on a leaf of its own", SharedChain, false},
        {"a cell named twice, through a pointer past the page's end", NamedTwice, true},
        {"a cell starting inside another, through a pointer past the page's end", Overlapping, true},
    };
    for (const bool byHand : {false, true}) {
        for (const auto &d : damages) {
            SCOPED_TRACE(std::string(d.name) + (byHand ? ", the table's root lost" : ", through the table"));
            for (const QFileInfo &old : QDir().entryInfoList({"firstResponse*"}, QDir::Files | QDir::Hidden))
                ASSERT_TRUE(QFile::remove(old.filePath()));
            ASSERT_NO_FATAL_FAILURE(cacheOf(kRecords, kUploaded));
            const FilePages pages("firstResponse.sqlite");
            const int size = pages.pageSize();
            const int leaf = pages.middleLeaf();
            ASSERT_GT(leaf, 0);
            const QVector<FilePages::Row> rows = pages.leafRows(leaf);
            ASSERT_GE(rows.size(), 3);
            ASSERT_GT(rows[0].id, kUploaded);
            for (const FilePages::Row &row : rows)
                ASSERT_GT(row.overflow, 0) << "every row goes on to an overflow page";
            QByteArray file = readAll("firstResponse.sqlite");
            auto pointerAt = [&](int i) { return qint64(leaf - 1) * size + 8 + 2 * i; };
            auto cellAt = [&](int i) {
                return int(qFromBigEndian<quint16>(file.constData() + pointerAt(i)));
            };
            const quint32 past = d.pastEnd ? quint32(size) : 0;
            std::set<int> lost;
            switch (d.damage) {
            case NamedTwice:
                // The second cell's pointer names the first cell.
                file.replace(int(pointerAt(1)), 2, bigEndian(quint32(cellAt(0)) + past, 2));
                lost = {int(rows[0].id), int(rows[1].id)};
                break;
            case Overlapping:
                // Past the first cell's payload size: its row id read as a
                // payload size, and so on.
                file.replace(int(pointerAt(1)), 2, bigEndian(quint32(cellAt(0) + 2) + past, 2));
                lost = {int(rows[0].id), int(rows[1].id)};
                break;
            case SharedChain: {
                // The third row's cell as it is, with row id 120 (one byte,
                // as its own), on a new page at the end of the file.
                const int at = cellAt(2);
                const int end = int(rows[2].payload - (qint64(leaf - 1) * size)) + (size - 12) * 32 / 255 - 23 + 4;
                QByteArray cell = file.mid((leaf - 1) * size + at, end - at);
                ASSERT_EQ(uchar(cell[2]), uchar(rows[2].id)) << "a two-byte payload size, a one-byte row id";
                cell[2] = char(120);
                QByteArray page(size, '\0');
                page[0] = char(0x0d);
                page.replace(3, 2, bigEndian(1, 2));
                page.replace(5, 2, bigEndian(quint32(size - cell.size()), 2));
                page.replace(8, 2, bigEndian(quint32(size - cell.size()), 2));
                page.replace(size - cell.size(), cell.size(), cell);
                file += page;
                file.replace(28, 4, bigEndian(quint32(file.size() / size), 4));
                break;
            }
            }
            // The index of records is lost, so that the leaves' rows are
            // looked for too.
            const QByteArray junk(size, '\x5a');
            file.replace((rootPage("db_upload_data_group_spect") - 1) * size, size, junk);
            if (byHand)
                file.replace((rootPage("db_upload_data") - 1) * size, size, junk);
            ASSERT_NO_FATAL_FAILURE(writeAll("firstResponse.sqlite", file));

            qint64 ms = 0;
            const CacheRescue rescue = rescueWithin("firstResponse.sqlite", damaged(), &ms);
            ASSERT_TRUE(rescue.movedAside) << rescue.error.toStdString();
            EXPECT_EQ(carriedWhole(), range(kUploaded + 1, kRecords, lost));
            EXPECT_EQ(rescue.unreadable, int(lost.size()));
            EXPECT_EQ(rescue.unreadableMayBeUploaded, 0);
        }
    }
}

// One big row's leaf R named by the table's tree between every pair of
// its other leaves, each of those holding one small row: a scan in key
// order meets R after each of them, at a row id below the one it passed.
// A rescue that reads R's columns each time it is met reads the file
// over and over: at 8 MB for minutes. Each row is read once; every row is
// carried over, R's whole.
TEST_F(CacheRescueBoundTest, BigLeafNamedBetweenEveryPairIsReadOnce)
{
    constexpr int kPageSize = 512;
    constexpr qint64 kFileBytes = 8 << 20;
    // R's spectrum half the file; the small rows (64 channels) one to a
    // leaf, some 600 bytes of the file each with their index entries.
    constexpr int kBigChannels = int(kFileBytes / 2 / 4);
    constexpr int kSmall = int(kFileBytes / 2 / 600);
    {
        sqlite3 *db = nullptr;
        const QByteArray create = QByteArray("PRAGMA page_size = 512; ") + SqliteHelper::CREATE_TABLE;
        ASSERT_EQ(sqlite3_open("firstResponse.sqlite", &db), SQLITE_OK);
        const int rc = sqlite3_exec(db, create.constData(), nullptr, nullptr, nullptr);
        sqlite3_close(db);
        ASSERT_EQ(rc, SQLITE_OK);
    }
    ASSERT_NO_FATAL_FAILURE(fill(1, "A123", 1, kBigChannels));
    ASSERT_NO_FATAL_FAILURE(fill(kSmall, "A123", 2, 64));
    checkpointedSize();
    for (const char *suffix : {"-wal", "-shm"})
        QFile::remove(QString("firstResponse.sqlite") + suffix);
    const FilePages pages("firstResponse.sqlite");
    ASSERT_EQ(pages.pageSize(), kPageSize);
    const int root = rootPage("db_upload_data");
    // The table's tree, its root first; the indexes' pages.
    QVector<quint32> tree, clear;
    QVector<int> next{root};
    while (!next.isEmpty()) {
        const int page = next.takeFirst();
        tree.append(quint32(page));
        if (pages.kind(page) == 0x05)
            next += pages.children(page);
    }
    for (const int page : cacheInts("SELECT pageno FROM dbstat WHERE name LIKE 'db_upload_data_%'"))
        clear.append(quint32(page));
    const struct {
        const char *name;
        bool namedOnce;
    } shapes[] = {{"R named between every pair", false}, {"R named once", true}};
    const QByteArray written = readAll("firstResponse.sqlite");
    for (const auto &shape : shapes) {
        SCOPED_TRACE(shape.name);
        for (const QFileInfo &old : QDir().entryInfoList({"firstResponse*"}, QDir::Files | QDir::Hidden))
            ASSERT_TRUE(QFile::remove(old.filePath()));
        QByteArray file = written;
        sqlite_shapes::nameOneLeafBetweenEveryPair(file, kPageSize, tree, clear, 1, shape.namedOnce);
        ASSERT_NO_FATAL_FAILURE(writeAll("firstResponse.sqlite", file));

        qint64 ms = 0;
        const CacheRescue rescue = rescueWithin("firstResponse.sqlite", damaged(), &ms);
        std::cout << "[ figure ] " << shape.name << ", " << file.size() / 1024 << " KB: rescue " << ms << " ms"
                  << std::endl;
        ASSERT_TRUE(rescue.movedAside) << rescue.error.toStdString();
        EXPECT_EQ(rescue.carriedOver, kSmall + 1);
        EXPECT_EQ(rescue.unreadable, 0);
        const QVector<int> ids = cacheInts("SELECT spectId FROM db_upload_data ORDER BY spectId");
        EXPECT_EQ(std::set<int>(ids.begin(), ids.end()), range(1, kSmall + 1));
        EXPECT_EQ(ids.size(), kSmall + 1) << "a record carried twice";
        EXPECT_EQ(cacheInts("SELECT length(spectData) FROM db_upload_data WHERE spectId = 1").value(0),
                  4 + 4 * kBigChannels);
        EXPECT_EQ(cacheRows("spectId > 1 AND length(spectData) = 260 AND liveTime = spectId"), kSmall);
    }
}

// A stale copy of one table leaf written over another (a page image
// written to the wrong place): both copies name the same overflow pages
// and hold the same rows. The copy that stands in its place in the tree's
// key order is the leaf; its rows are carried over, once, and those of
// the leaf written over are lost. Either way round: the copy over a page
// with a higher number, or over a lower one.
TEST_F(CacheRescueBoundTest, LeafCopiedOverAnotherCarriesTheCopiedRowsOnce)
{
    constexpr int kRecords = 60, kUploaded = 4;
    for (const bool overLower : {false, true}) {
        SCOPED_TRACE(overLower ? "copied over a lower page" : "copied over a higher page");
        for (const QFileInfo &old : QDir().entryInfoList({"firstResponse*"}, QDir::Files | QDir::Hidden))
            ASSERT_TRUE(QFile::remove(old.filePath()));
        ASSERT_NO_FATAL_FAILURE(cacheOf(kRecords, kUploaded));
        const FilePages pages("firstResponse.sqlite");
        const QVector<int> leaves = pages.tableLeaves(rootPage("db_upload_data"));
        ASSERT_GE(leaves.size(), 5);
        // Two neighbours in the key order, in the middle: the lower page
        // number is copied over the higher, or the other way round.
        const int left = leaves[leaves.size() / 2], right = leaves[leaves.size() / 2 + 1];
        const int low = qMin(left, right), high = qMax(left, right);
        const int from = overLower ? high : low, over = overLower ? low : high;
        std::set<int> lost;
        for (const FilePages::Row &row : pages.leafRows(over))
            lost.insert(int(row.id));
        ASSERT_GT(*lost.begin(), kUploaded);
        for (const FilePages::Row &row : pages.leafRows(from))
            ASSERT_GT(row.overflow, 0) << "the copies share overflow pages";
        QByteArray file = readAll("firstResponse.sqlite");
        sqlite_shapes::copyPageOver(file, pages.pageSize(), quint32(from), quint32(over));
        ASSERT_NO_FATAL_FAILURE(writeAll("firstResponse.sqlite", file));

        qint64 ms = 0;
        const CacheRescue rescue = rescueWithin("firstResponse.sqlite", damaged(), &ms);
        ASSERT_TRUE(rescue.movedAside) << rescue.error.toStdString();
        EXPECT_EQ(carriedWhole(), range(kUploaded + 1, kRecords, lost));
        EXPECT_EQ(rescue.carriedOver, kRecords - kUploaded - int(lost.size()));
        EXPECT_EQ(rescue.unreadable, int(lost.size()));
        EXPECT_EQ(rescue.unreadableMayBeUploaded, 0);
    }
}

// The count of records left behind in the moved-aside file, and its words:
// records already uploaded are not among them; where the file no longer
// tells which were waiting, the message says that some may have been
// uploaded rather than count them as waiting.
TEST_F(CacheRescueBoundTest, RecordsLeftBehindCountOnlyThoseWaitingForUpload)
{
    constexpr int kRecords = 60;
    enum Marks { AllUploaded, OnePending, Mixed };
    // The leaf lost holds 8 records; Mixed: 4 pending, 1 refused by the
    // server, 3 uploaded.
    const struct {
        const char *name;
        Marks marks; // of the rows on the leaf lost
        bool pendingIndexLost;
        const char *told; // the message's last line, "" none
    } cases[] = {
        {"a leaf of uploaded records lost", AllUploaded, false, ""},
        {"a leaf of uploaded records but one lost", OnePending, false,
         "1 record could not be read and remains in the moved-aside file."},
        {"a leaf of uploaded, pending and refused records lost", Mixed, false,
         "5 records could not be read and remain in the moved-aside file."},
        {"that leaf and the index of pending records lost", Mixed, true,
         "8 records could not be read and remain in the moved-aside file (7 of them may have been uploaded "
         "already)."},
        {"a leaf of uploaded records and the index of pending records lost", AllUploaded, true,
         "8 records could not be read and remain in the moved-aside file (some of them may have been uploaded "
         "already)."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (const QFileInfo &old : QDir().entryInfoList({"firstResponse*"}, QDir::Files | QDir::Hidden))
            ASSERT_TRUE(QFile::remove(old.filePath()));
        fill(kRecords, "A123", 1);
        checkpointedSize();
        const FilePages pages("firstResponse.sqlite");
        const int leaf = pages.middleLeaf();
        ASSERT_GT(leaf, 0);
        const QVector<FilePages::Row> rows = pages.leafRows(leaf);
        ASSERT_EQ(rows.size(), 8);
        // Marks of the rows on the leaf, as the program sets them.
        int waiting = 0;
        for (int i = 0; i < rows.size(); ++i) {
            int mark = SqliteHelper::Uploaded;
            if ((c.marks == OnePending && i == 1) || (c.marks == Mixed && i % 2 == 0))
                mark = SqliteHelper::Pending;
            if (c.marks == Mixed && i == 1)
                mark = SqliteHelper::SetAside;
            waiting += mark != SqliteHelper::Uploaded;
            sideExec(QString("UPDATE db_upload_data SET uploaded = %1 WHERE id = %2").arg(mark).arg(rows[i].id));
        }
        const int pendingIndex = rootPage("db_upload_data_pending");
        checkpointedSize();
        QVector<qint64> before, after;
        for (const FilePages::Row &row : rows)
            before << row.id;
        for (const FilePages::Row &row : FilePages("firstResponse.sqlite").leafRows(leaf))
            after << row.id;
        ASSERT_EQ(after, before) << "the marks moved no row off its leaf";
        overwrite("firstResponse.sqlite", pages.start(leaf), QByteArray(pages.pageSize(), '\x5a'));
        if (c.pendingIndexLost) {
            ASSERT_EQ(FilePages("firstResponse.sqlite").kind(pendingIndex), 0x0a) << "the index on one page";
            overwrite("firstResponse.sqlite", pages.start(pendingIndex), QByteArray(pages.pageSize(), '\x5a'));
        }

        PromptRecorder prompts;
        {
            FirstResponse cache;
            showMessages(cache);
            QSignalSpy checked(&cache, &FirstResponse::cacheChecked);
            cache.doUpload(); // starts the whole-file check; no server to upload to
            ASSERT_TRUE(!checked.isEmpty() || checked.wait(60000));
            ASSERT_TRUE(waitForCacheReady(cache)); // the rescue has ended (quitting would stop it)
        }
        ASSERT_EQ(prompts.messages.size(), 1);
        const QString text = prompts.messages[0].text;
        std::cout << "[ figure ] " << c.name << " (" << rows.size() << " records, " << waiting
                  << " waiting): " << QString(text).replace('\n', ' ').toStdString() << std::endl;
        EXPECT_TRUE(text.contains(QString("\n%1 records waiting for upload were carried over.")
                                      .arg(kRecords - int(rows.size()))))
            << text.toStdString();
        // The technical detail comes last.
        const QString body = beforeDetail(text);
        ASSERT_LT(body.size(), text.size()) << text.toStdString();
        const QString last = body.mid(body.lastIndexOf('\n') + 1);
        if (*c.told)
            EXPECT_EQ(last.toStdString(), std::string(c.told));
        else
            EXPECT_TRUE(last.endsWith(" carried over.")) << text.toStdString();
        // Records that could not be read are worth a look; a repair that
        // lost nothing is news.
        EXPECT_EQ(prompts.messages[0].icon, *c.told ? Prompts::Icon::Warning : Prompts::Icon::Information);
        EXPECT_EQ(prompts.messages[0].title, "First response cache");
    }
}

} // namespace
