// The first-response cache file: its table, the stored rows, the BLOB form,
// the selection for upload and the marks.
#include "data_test_support.h"

#include "data/cache/cache_file.h"
#include "data/cache/cache_rescue.h"
#include "data/first_response.h"
#include "data/cache/sqlite_helper.h"
#include "data/cache/sqlite_pages.h"
#include "data/upload/upload_data.h"
#include "tests/support/console_lines.h"
#include "tests/support/test_support.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QDir>
#include <QRegularExpression>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QProcess>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QVariant>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <unistd.h>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

using namespace data_test;

namespace {

class CacheTest : public WorkDirTest
{
protected:
    // A cache of 20 records cut to half its size, damage start-up sees;
    // the bytes the damaged file has.
    QByteArray halvedCache()
    {
        fill(20, "A123", 1);
        const qint64 size = checkpointedSize();
        EXPECT_TRUE(QFile::resize("firstResponse.sqlite", size / 2));
        QFile damaged("firstResponse.sqlite");
        EXPECT_TRUE(damaged.open(QIODevice::ReadOnly));
        return damaged.readAll();
    }
};

TEST_F(CacheTest, FirstStartCreatesTableAndLaterStartsKeepIt)
{
    {
        FirstResponse cache;
        EXPECT_TRUE(QFileInfo::exists("firstResponse.sqlite"));
        EXPECT_EQ(cacheRows(), 0);
        store(cache, Rec{});
    }
    {
        FirstResponse cache;
        EXPECT_EQ(cacheRows(), 1);
    }
    // The table is created with exactly the statement the cache knows.
    QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "schema");
    db.setDatabaseName("firstResponse.sqlite");
    ASSERT_TRUE(db.open());
    QSqlQuery q(db);
    ASSERT_TRUE(q.exec("SELECT sql FROM sqlite_master WHERE name = 'db_upload_data'") && q.next());
    EXPECT_EQ(q.value(0).toString(),
              "CREATE TABLE db_upload_data (id INTEGER PRIMARY KEY NOT NULL, timestamp INTEGER, "
              "groupId INTEGER,spectId INTEGER,spectData BLOB,liveTime INTEGER, clockTime INTEGER, "
              "fwhmCs137 FLOAT, latitude DOUBLE, longitude DOUBLE, altitude DOUBLE, barAltitude DOUBLE, "
              "doseRate FLOAT,doseRateUnits INTEGER, uploaded INTEGER, serial TEXT, checksum INTEGER)");
    q.finish();
    ASSERT_TRUE(q.exec("PRAGMA journal_mode") && q.next());
    EXPECT_EQ(q.value(0).toString(), "wal");
    db.close();
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase("schema");
}

TEST_F(CacheTest, StoredRowHoldsEveryValue)
{
    TimeZone utc("UTC");
    FirstResponse cache;
    Rec r;
    r.groupId = 17;
    r.id = 4711;
    r.liveTime = 5000000000ULL; // beyond 32 bits
    r.clockTime = 5000000123ULL;
    r.doseRateUnits = 1;
    store(cache, r);

    SqliteHelper reader("reader");
    ASSERT_TRUE(reader.openConnection("firstResponse.sqlite"));
    bool ok = false;
    QVector<UploadData *> rows = reader.pendingRecords(0, 2000000000, "A123", 300, &ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(rows.size(), 1);
    const UploadData &u = *rows[0];
    EXPECT_EQ(u.timestamp(), 1712345678);
    EXPECT_EQ(u.groupId(), 17);
    EXPECT_EQ(u.spectId(), 4711);
    EXPECT_EQ(u.spectData(), Rec::ramp());
    EXPECT_EQ(u.liveTime(), 5000000000LL);
    EXPECT_EQ(u.clockTime(), 5000000123LL);
    EXPECT_EQ(u.fwhmCs137(), 7.5f);
    EXPECT_EQ(u.latitude(), r.latitude);
    EXPECT_EQ(u.longitude(), r.longitude);
    EXPECT_EQ(u.altitude(), double(r.altitude));
    EXPECT_EQ(u.barAltitude(), double(r.barAltitude));
    EXPECT_EQ(u.doseRate(), r.doseRate);
    EXPECT_EQ(u.doseRateUnits(), 1);
    EXPECT_EQ(u.uploaded(), 0);
    EXPECT_EQ(u.serial(), "A123");
    qDeleteAll(rows);
}

// The lookup of a row with every stored value binds as Qt's driver binds
// (the values of a side file's entries were stored through it) and, for a
// row of another file, takes its columns as they are. The oracle is the
// same statement bound through the driver.
TEST_F(CacheTest, StoredRowLookupFindsWhatTheDriverWouldFind)
{
    SqliteHelper cache("lookup");
    ASSERT_TRUE(cache.openConnection("firstResponse.sqlite"));
    Rec r;
    cache_row::Values stored = SqliteHelper::rowValues(r.record(), 1712345678);
    cache_row::Values withNulls = stored;
    withNulls[cache_row::Fwhm] = QVariant(QVariant::Double);
    withNulls[cache_row::Serial] = QVariant(QVariant::String);
    cache_row::Values odd = stored; // values no record holds: bound as their text
    odd[cache_row::GroupId] = QVariant(qulonglong(4711));
    odd[cache_row::DoseRate] = QVariant(2.5f);
    for (const cache_row::Values &v : {stored, withNulls, odd})
        ASSERT_EQ(cache.addRow(v, false), SqliteHelper::AddResult::Stored);

    QSqlQuery oracle(*cache.database());
    QStringList same;
    for (const QString &column : QString(cache_row::kColumns).split(','))
        same << column.trimmed() + " IS ?";
    ASSERT_TRUE(oracle.prepare(QString("SELECT 1 FROM db_upload_data WHERE %1 LIMIT 1").arg(same.join(" AND "))));
    auto driverFinds = [&](const cache_row::Values &v) {
        for (int c = 0; c < cache_row::ColumnCount; ++c)
            oracle.bindValue(c, v[size_t(c)]);
        EXPECT_TRUE(oracle.exec());
        const bool found = oracle.next();
        oracle.finish();
        return found;
    };

    struct Probe {
        const char *what;
        cache_row::Values base;
        cache_row::Column column;
        QVariant value;
        bool found;
    };
    const QByteArray ramp = stored[cache_row::SpectData].toByteArray();
    const Probe probes[] = {
        {"as stored", stored, cache_row::Serial, stored[cache_row::Serial], true},
        {"an int for a 64-bit integer", stored, cache_row::Timestamp, QVariant(1712345678), true},
        {"a bool for an integer", stored, cache_row::DoseRateUnits, QVariant(r.doseRateUnits != 0), true},
        {"an unsigned for an integer", stored, cache_row::GroupId, QVariant(uint(r.groupId)), true},
        {"an integer one off", stored, cache_row::GroupId, QVariant(r.groupId + 1), false},
        {"a real a bit off", stored, cache_row::Latitude, std::nextafter(r.latitude, 90.0), false},
        {"a real as text", stored, cache_row::Latitude, QString::number(r.latitude, 'g', 17), true},
        {"NULL for a real", stored, cache_row::Fwhm, QVariant(QVariant::Double), false},
        {"NaN for a real stored NULL", withNulls, cache_row::Fwhm, std::nan(""), true},
        {"NULL for NULL", withNulls, cache_row::Fwhm, QVariant(), true},
        {"a null string for NULL", withNulls, cache_row::Serial, QString(), true},
        {"an empty string for NULL", withNulls, cache_row::Serial, QString(""), false},
        {"the counts as text", stored, cache_row::SpectData, QString::fromLatin1(ramp), false},
        {"the counts cut short", stored, cache_row::SpectData, ramp.left(ramp.size() - 4), false},
        {"an unsigned 64-bit integer", odd, cache_row::GroupId, QVariant(qulonglong(4711)), true},
        {"a float", odd, cache_row::DoseRate, QVariant(2.5f), true},
        {"a double for a float", odd, cache_row::DoseRate, QVariant(2.5), true},
    };
    StoredRowLookup look;
    ASSERT_TRUE(look.prepare(sqliteHandle(*cache.database())));
    for (const Probe &p : probes) {
        cache_row::Values v = p.base;
        v[p.column] = p.value;
        EXPECT_EQ(driverFinds(v), p.found) << p.what;
        EXPECT_EQ(look.present(v), p.found ? 1 : 0) << p.what;
    }
    look.release(); // before the connection closes
    oracle.finish();

    // Every row of a copy, as it is stored there, is found; a row the
    // cache does not hold is not.
    cache.closeConnection();
    ASSERT_TRUE(QFile::copy("firstResponse.sqlite", "copy.sqlite"));
    ASSERT_TRUE(cache.openConnection("firstResponse.sqlite"));
    ASSERT_TRUE(look.prepare(sqliteHandle(*cache.database())));
    SqliteHelper copy("lookup-copy");
    ASSERT_TRUE(copy.openConnection("copy.sqlite"));
    QSqlQuery change(*copy.database());
    ASSERT_TRUE(change.exec("INSERT INTO db_upload_data (timestamp, groupId, spectId, spectData, liveTime, clockTime, "
                            "fwhmCs137, latitude, longitude, altitude, barAltitude, doseRate, doseRateUnits, serial) "
                            "SELECT timestamp, groupId, spectId + 1, spectData, liveTime, clockTime, fwhmCs137, "
                            "latitude, longitude, altitude, barAltitude, doseRate, doseRateUnits, serial "
                            "FROM db_upload_data WHERE id = 1"));
    std::vector<int> found;
    QString error;
    ASSERT_EQ(runSqliteStatement(sqliteHandle(*copy.database()),
                                 QString("SELECT %1 FROM db_upload_data ORDER BY id").arg(cache_row::kColumns)
                                     .toUtf8()
                                     .constData(),
                                 &error, [&](sqlite3_stmt *row) { found.push_back(look.present(row, 0)); }),
              0)
        << error.toStdString();
    EXPECT_EQ(found, (std::vector<int>{1, 1, 1, 0}));
    look.release();
}

TEST_F(CacheTest, TimestampTakesTheDateAsLocalTime)
{
    struct Case {
        const char *tz;
        qint64 expected;
    } cases[] = {
        {"UTC", 1712345678},
        {"CET-1CEST,M3.5.0,M10.5.0/3", 1712345678 - 2 * 3600}, // summer time, UTC+2
        {"EST5", 1712345678 + 5 * 3600},
    };
    FirstResponse cache;
    int id = 0;
    for (const Case &c : cases) {
        TimeZone tz(c.tz);
        Rec r;
        r.id = ++id;
        store(cache, r);
        EXPECT_EQ(cacheRows(QString("spectId = %1 AND timestamp = %2").arg(id).arg(c.expected)), 1) << c.tz;
    }
}

TEST_F(CacheTest, RecordWithoutPositionIsRefused)
{
    struct Case {
        double latitude, longitude;
        float altitude;
        bool stored;
    } cases[] = {
        {0, 0, 0, false}, {0, 0, 5, true}, {0, 1, 0, true}, {1, 0, 0, true}, {-0.0, 0, -0.0f, false},
    };
    SqliteHelper cache("W-test");
    ASSERT_TRUE(cache.openConnection("firstResponse.sqlite"));
    int id = 0;
    for (const Case &c : cases) {
        for (bool checkExist : {false, true}) {
            Rec r;
            r.id = ++id;
            r.latitude = c.latitude;
            r.longitude = c.longitude;
            r.altitude = c.altitude;
            r.checkExist = checkExist;
            EXPECT_EQ(store(cache, r),
                      c.stored ? SqliteHelper::AddResult::Stored : SqliteHelper::AddResult::NoPosition)
                << c.latitude << " " << c.longitude << " " << c.altitude;
        }
    }
}

TEST_F(CacheTest, CheckExistSkipsTheSameGroupAndRecord)
{
    SqliteHelper cache("W-test");
    ASSERT_TRUE(cache.openConnection("firstResponse.sqlite"));
    Rec r;
    r.checkExist = true;
    EXPECT_EQ(store(cache, r), SqliteHelper::AddResult::Stored);
    EXPECT_EQ(store(cache, r), SqliteHelper::AddResult::Duplicate);
    r.groupId = 2; // same record id in another group
    EXPECT_EQ(store(cache, r), SqliteHelper::AddResult::Stored);
    r.serial = "B456"; // same ids from another unit
    EXPECT_EQ(store(cache, r), SqliteHelper::AddResult::Stored);
    EXPECT_EQ(store(cache, r), SqliteHelper::AddResult::Duplicate);
    EXPECT_EQ(cacheRows(), 3);

    r.checkExist = false; // the live path stores without looking
    EXPECT_EQ(store(cache, r), SqliteHelper::AddResult::Stored);
    EXPECT_EQ(store(cache, r), SqliteHelper::AddResult::Stored);
    EXPECT_EQ(cacheRows(), 5);
}

// The statements stay prepared between records: no read cursor may stay
// open on the file, and a new connection (a file moved aside) gets its own.
TEST_F(CacheTest, KeptStatementsHoldNoCursorAndFollowTheConnection)
{
    SqliteHelper cache("W-test");
    ASSERT_TRUE(cache.openConnection("firstResponse.sqlite"));
    Rec r;
    r.checkExist = true;
    ASSERT_EQ(store(cache, r), SqliteHelper::AddResult::Stored);
    ASSERT_EQ(store(cache, r), SqliteHelper::AddResult::Duplicate); // the lookup found a row
    {
        // A cursor left open would hold the WAL and the checkpoint stays busy.
        QSqlDatabase other = QSqlDatabase::addDatabase("QSQLITE", "checkpoint");
        other.setDatabaseName("firstResponse.sqlite");
        other.setConnectOptions("QSQLITE_BUSY_TIMEOUT=100");
        ASSERT_TRUE(other.open());
        QSqlQuery checkpoint(other);
        ASSERT_TRUE(checkpoint.exec("PRAGMA wal_checkpoint(TRUNCATE)"));
        ASSERT_TRUE(checkpoint.next());
        EXPECT_EQ(checkpoint.value(0).toInt(), 0);
        checkpoint.finish();
        other.close();
    }
    QSqlDatabase::removeDatabase("checkpoint");

    cache.closeConnection();
    ASSERT_TRUE(QFile::rename("firstResponse.sqlite", "aside.sqlite"));
    QFile::remove("firstResponse.sqlite-wal");
    QFile::remove("firstResponse.sqlite-shm");
    ASSERT_TRUE(cache.openConnection("firstResponse.sqlite"));
    EXPECT_EQ(store(cache, r), SqliteHelper::AddResult::Stored);
    EXPECT_EQ(store(cache, r), SqliteHelper::AddResult::Duplicate);
    EXPECT_EQ(cacheRows(), 1);
}

TEST_F(CacheTest, RecordThatCouldNeverUploadIsRefusedAndReported)
{
    struct Case {
        const char *name;
        int year, month, day, hour, minute, second;
        QString serial;
        const char *why;
    } cases[] = {
        {"month 13", 2024, 13, 5, 19, 34, 38, "A123", "date"},
        {"day 0", 2024, 4, 0, 19, 34, 38, "A123", "date"},
        {"30 February", 2024, 2, 30, 19, 34, 38, "A123", "date"},
        {"hour 24", 2024, 4, 5, 24, 0, 0, "A123", "date"},
        {"second 60", 2024, 4, 5, 19, 34, 60, "A123", "date"},
        {"year 0", 0, 4, 5, 19, 34, 38, "A123", "date"},
        {"year 10000", 10000, 4, 5, 19, 34, 38, "A123", "date"},
        {"NUL in serial", 2024, 4, 5, 19, 34, 38, QString::fromUtf8("A1\0" "3", 4), "serial"},
        {"tab in serial", 2024, 4, 5, 19, 34, 38, "A\t23", "serial"},
        {"DEL in serial", 2024, 4, 5, 19, 34, 38, "A12\x7f", "serial"},
    };
    FirstResponse cache;
    showMessages(cache);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PromptRecorder prompts;
        Rec bad;
        bad.groupId = 3;
        bad.id = 9;
        bad.year = c.year;
        bad.month = c.month;
        bad.day = c.day;
        bad.hour = c.hour;
        bad.minute = c.minute;
        bad.second = c.second;
        bad.serial = c.serial;
        store(cache, bad);
        store(cache, bad); // once per stretch of refusals
        EXPECT_EQ(cacheRows("groupId = 3"), 0);
        ASSERT_EQ(prompts.messages.size(), 1);
        EXPECT_EQ(prompts.messages[0].title, "First response error");
        EXPECT_TRUE(prompts.messages[0].text.startsWith("Record 9 of group 3 was not stored"));
        EXPECT_TRUE(prompts.messages[0].text.contains(c.why)) << prompts.messages[0].text.toStdString();
        store(cache, Rec{}); // a good record ends the stretch
        store(cache, bad);
        EXPECT_EQ(prompts.messages.size(), 2);
        store(cache, Rec{});
    }
}

TEST_F(CacheTest, DeviceSerialWithControlCharactersIsRefused)
{
    FirstResponse cache;
    showMessages(cache);
    for (const QString &serial : {QString::fromUtf8("A1\0" "3", 4), QString("A12\n")}) {
        PromptRecorder prompts;
        cache.setDeviceSerial(serial);
        ASSERT_EQ(prompts.messages.size(), 1);
        EXPECT_EQ(prompts.messages[0].text, "Invalid serial number for device.");
    }
    PromptRecorder prompts;
    cache.setDeviceSerial("A123");
    EXPECT_TRUE(prompts.messages.isEmpty());
}

TEST(CacheBlob, CountsAreAQtStreamOfInt32)
{
    QVector<int> counts = Rec::ramp();
    counts[1] = -2;
    const QByteArray blob = SqliteHelper::toByteArray(counts);
    ASSERT_EQ(blob.size(), 4100);
    EXPECT_EQ(blob.left(12), QByteArray::fromHex("00000400" "00000000" "fffffffe"));
    EXPECT_EQ(blob.mid(4 + 4 * 1023, 4), QByteArray::fromHex("000003ff"));
    EXPECT_EQ(SqliteHelper::toVectorI(blob), counts);
    EXPECT_EQ(SqliteHelper::toVectorI(SqliteHelper::toByteArray({})), QVector<int>());
}

TEST(CacheBlob, DamagedBlobYieldsAnEmptyVector)
{
    const QByteArray cases[] = {
        QByteArray(),
        QByteArray::fromHex("0000"),
        QByteArray::fromHex("00000002" "00000001"),          // ends early
        QByteArray::fromHex("7fffffff" "00000001"),          // count far beyond the data
        QByteArray::fromHex("ffffffff"),                     // negative count
        QByteArray::fromHex("00000001" "000000"),            // element cut short
    };
    for (const QByteArray &blob : cases)
        EXPECT_TRUE(SqliteHelper::toVectorI(blob).isEmpty()) << blob.toHex().toStdString();
    // Bytes after the counted elements are ignored, as by a data stream.
    EXPECT_EQ(SqliteHelper::toVectorI(QByteArray::fromHex("00000001" "00000009" "ff")), QVector<int>{9});
}

// A cell whose payload size lies beyond what one row can hold is passed
// over, not read: a cache file of some gigabytes (sparse here) leaves room
// for such a size within the file's own bounds.
TEST(CachePages, PayloadSizeBeyondAnyRowIsNotRead)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath("big.sqlite");
    const int pageSize = 4096;
    QByteArray head(2 * pageSize, '\0');
    head.replace(0, 16, QByteArray("SQLite format 3\0", 16));
    head[16] = char(0x10); // page size 4096, no reserved bytes
    QByteArray leaf = QByteArray::fromHex("0d0000000100000000");
    leaf.resize(10);
    leaf[8] = char(0x00); // the one cell at 16
    leaf[9] = char(0x10);
    head.replace(pageSize, leaf.size(), leaf);
    // 3000000000 as a varint, then row id 1; the overflow pointer is 0.
    const QByteArray cell = QByteArray::fromHex("8b96c1bc00" "01");
    head.replace(pageSize + 0x10, cell.size(), cell);
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(head), head.size());
    ASSERT_TRUE(file.resize(qint64(3) << 30));
    file.close();

    SqlitePages pages(path);
    ASSERT_TRUE(pages.valid());
    const QVector<SqliteLeafRow> rows = pages.leafRows(2);
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0].rowid, 1);
    EXPECT_FALSE(rows[0].whole);
}

TEST_F(CacheTest, SelectionTakesPendingRowsOfTheSerialInTheWindowLowestIdsFirst)
{
    TimeZone utc("UTC");
    SqliteHelper cache("W-test");
    ASSERT_TRUE(cache.openConnection("firstResponse.sqlite"));
    // 2024-04-05 19:34:38 UTC = 1712345678; window [..78, ..78 + 3600].
    const qint64 begin = 1712345678, end = begin + 3600;
    auto rec = [](int id, int hour, int minute, int second, const QString &serial) {
        Rec r;
        r.id = id;
        r.hour = hour;
        r.minute = minute;
        r.second = second;
        r.serial = serial;
        return r;
    };
    int id = 0;
    store(cache, rec(++id, 19, 34, 37, "A123")); // 1 s before the window
    store(cache, rec(++id, 19, 34, 38, "B999")); // other serial
    for (int i = 0; i < 305; ++i)
        store(cache, rec(++id, 19, 34, 38, "A123")); // ids 3..307, first second of the window
    store(cache, rec(++id, 20, 34, 38, "A123")); // id 308, last second
    store(cache, rec(++id, 20, 34, 39, "A123")); // after the window

    {
        QSqlQuery mark(*cache.database());
        ASSERT_TRUE(mark.exec("UPDATE db_upload_data SET uploaded=1 WHERE id IN (3, 5)"));
    }
    bool ok = false;
    QVector<UploadData *> rows = cache.pendingRecords(begin, end, "A123", 300, &ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(rows.size(), 300);
    EXPECT_EQ(rows.first()->id(), 4);
    EXPECT_EQ(rows[1]->id(), 6);
    EXPECT_EQ(rows.last()->id(), 304); // 4, then 6..304
    for (int i = 1; i < rows.size(); ++i)
        EXPECT_LT(rows[i - 1]->id(), rows[i]->id());
    qDeleteAll(rows);

    rows = cache.pendingRecords(begin, end, "A123", 1000, &ok);
    ASSERT_EQ(rows.size(), 304);
    EXPECT_EQ(rows.last()->id(), 308);
    qDeleteAll(rows);
}

TEST_F(CacheTest, MarkAfterClearCacheLeavesTheNewRowPending)
{
    FirstResponse cache;
    Rec first;
    first.groupId = 1;
    first.id = 10;
    store(cache, first);
    SqliteHelper reader("reader");
    ASSERT_TRUE(reader.openConnection("firstResponse.sqlite"));
    bool ok = false;
    QVector<UploadData *> selected = reader.pendingRecords(0, 2000000000, "A123", 300, &ok);
    ASSERT_EQ(selected.size(), 1);

    // The user clears the cache while that record is on its way; a new
    // record then takes the same row id.
    cache.clearCache();
    ASSERT_TRUE(waitForCacheReady(cache));
    EXPECT_EQ(cacheRows(), 0);
    Rec second;
    second.groupId = 2;
    second.id = 20;
    store(cache, second);
    ASSERT_EQ(pendingIds(), QVector<int>{selected[0]->id()});

    EXPECT_EQ(reader.markUploaded(cacheRowKey(*selected[0])), 0);
    EXPECT_EQ(pendingIds(), QVector<int>{selected[0]->id()});
    qDeleteAll(selected);
}

TEST_F(CacheTest, ClearCacheOnEmptyTableKeepsTheTable)
{
    FirstResponse cache;
    cache.clearCache();
    ASSERT_TRUE(waitForCacheReady(cache));
    EXPECT_EQ(cacheRows(), 0);
    store(cache, Rec{});
    EXPECT_EQ(cacheRows(), 1);
}

TEST_F(CacheTest, UnwritableFolderShowsItsMessageOnce)
{
    PromptRecorder prompts;
    {
        ReadOnlyFolder readOnly(m_dir.path());
        if (!readOnly.ok())
            GTEST_SKIP() << "cannot make a read-only folder here";
        FirstResponse cache;
        showMessages(cache);
        for (int i = 0; i < 3; ++i)
            store(cache, Rec{});
    }
    ASSERT_EQ(prompts.messages.size(), 1);
    EXPECT_EQ(prompts.messages[0].title, "First response error");
    EXPECT_EQ(prompts.messages[0].text,
              "Cannot store data on disk\nPlease check write privileges for program directory.");
}

TEST_F(CacheTest, FailedInsertIsReportedAndTheMessageReturnsAfterARecovery)
{
    PromptRecorder prompts;
    FirstResponse cache;
    showMessages(cache);
    store(cache, Rec{});
    ASSERT_TRUE(prompts.messages.isEmpty());

    // Another program renames the table away: inserts fail.
    sideExec("ALTER TABLE db_upload_data RENAME TO kept");
    store(cache, Rec{});
    store(cache, Rec{});
    EXPECT_EQ(prompts.messages.size(), 1);

    sideExec("ALTER TABLE kept RENAME TO db_upload_data");
    store(cache, Rec{});
    EXPECT_EQ(prompts.messages.size(), 1);
    EXPECT_EQ(cacheRows(), 2);

    sideExec("ALTER TABLE db_upload_data RENAME TO kept");
    store(cache, Rec{});
    EXPECT_EQ(prompts.messages.size(), 2); // a new stretch of failures
}

// A cache that cannot be written is no damaged cache: it stays where it is
// with its records, which can still be read for upload, and the user is
// told why it cannot be written, never to remove it.
TEST_F(CacheTest, CacheThatCannotBeWrittenIsNeitherDamagedNorMovedAside)
{
    enum Why { Folder, File, Journal, FullDisk };
    struct Case {
        const char *name;
        Why why;
        bool readable; // by an upload run while it lasts
        const char *reason;
        // The records handed over before the whole check are held in the
        // side file, which cannot be written either: said too.
        bool heldTold;
        // On a full disk SQLite cannot even read the file (no index of its
        // log can be made): the check cannot run, the records stay held,
        // and what is said is that they are kept in memory only.
        bool cacheTold;
        // What the window's narrow line says of it, when told.
        const char *brief;
    } cases[] = {
        {"read-only folder", Folder, true, "its folder cannot be written", true, true, "folder not writable"},
        {"read-only file", File, true, "the file cannot be written", false, true, "file not writable"},
        {"read-only journal file", Journal, true, "cannot be written", false, true, "journal not writable"},
        {"full disk", FullDisk, false, "cannot be written", true, false, ""},
    };
    const int records = 5;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (const QFileInfo &old : QDir().entryInfoList({"firstResponse*"}, QDir::Files | QDir::Hidden))
            ASSERT_TRUE(QFile::remove(old.filePath()));
        fill(records, "A123", 1);
        checkpointedSize();
        PromptRecorder prompts;
        {
            std::unique_ptr<ReadOnlyFolder> readOnly;
            std::unique_ptr<FileSizeLimit> full;
            switch (c.why) {
            case Folder:
                readOnly.reset(new ReadOnlyFolder(m_dir.path()));
                break;
            case File:
                readOnly.reset(new ReadOnlyFile("firstResponse.sqlite"));
                break;
            case Journal: {
                // Left by a program that ended without closing the cache.
                QFile wal("firstResponse.sqlite-wal");
                ASSERT_TRUE(wal.open(QIODevice::WriteOnly));
                wal.close();
                readOnly.reset(new ReadOnlyFile("firstResponse.sqlite-wal"));
                break;
            }
            case FullDisk:
                full.reset(new FileSizeLimit(1));
                ASSERT_TRUE(full->ok());
                break;
            }
            if (readOnly && !readOnly->ok())
                GTEST_SKIP() << "cannot make a read-only file here";
            FirstResponse cache;
            showMessages(cache);
            QSignalSpy checked(&cache, &FirstResponse::cacheChecked);
            Rec r;
            r.groupId = 77;
            store(cache, r);
            store(cache, r);
            ASSERT_TRUE(!checked.isEmpty() || checked.wait(60000));
            EXPECT_FALSE(checked.first().at(0).toBool()) << "found damaged";

            SqliteHelper reader("R-test");
            bool ok = false;
            QVector<UploadData *> pending;
            if (reader.openConnection("firstResponse.sqlite"))
                pending = reader.pendingRecords(0, 2000000000, "A123", 300, &ok);
            EXPECT_EQ(ok, c.readable);
            EXPECT_EQ(pending.size(), c.readable ? records : 0);
            qDeleteAll(pending);
            if (c.cacheTold) {
                EXPECT_TRUE(cache.storeFailing().now);
                EXPECT_EQ(cache.storeFailing().brief.toStdString(), c.brief);
            }
        }
        QCoreApplication::processEvents();
        EXPECT_TRUE(QDir().entryList({"firstResponse.sqlite.*"}, QDir::AllEntries).filter(QRegExp("^firstResponse\\.sqlite\\.[a-z]+-\\d{8}-\\d{6}$")).isEmpty());
        EXPECT_EQ(cacheRows("groupId = 1"), records);
        QStringList texts;
        for (const PromptRecorder::Message &m : prompts.messages)
            texts << m.text;
        ASSERT_EQ(prompts.messages.size(), int(c.heldTold) + int(c.cacheTold)) << texts.join("\n--\n").toStdString();
        int cacheText = 0;
        if (c.heldTold) {
            const int heldText = prompts.messages[0].text.contains("kept in memory only") ? 0 : 1;
            cacheText = 1 - heldText;
            EXPECT_TRUE(prompts.messages[heldText].text.startsWith(
                QString("First-response records held while the cache is checked or repaired cannot be written to %1 (")
                    .arg(QDir::current().absoluteFilePath(FirstResponse::HELD_PATH))))
                << prompts.messages[heldText].text.toStdString();
        }
        if (!c.cacheTold)
            continue;
        const QString text = prompts.messages[cacheText].text;
        EXPECT_EQ(prompts.messages[cacheText].title, "First response error");
        EXPECT_TRUE(text.startsWith(QString("The first-response cache %1 cannot be written (")
                                        .arg(QDir::current().absoluteFilePath("firstResponse.sqlite"))))
            << text.toStdString();
        EXPECT_TRUE(text.contains(c.reason)) << text.toStdString();
        EXPECT_FALSE(text.contains("damaged")) << text.toStdString();
        EXPECT_FALSE(text.contains("remove")) << text.toStdString();
        EXPECT_FALSE(text.contains("/n")) << text.toStdString();
    }
}

// A store that fails at the program's file-size limit (EFBIG, which SQLite
// reports as a disk I/O error) is told as that limit, with its size, and
// with what happens to new records meanwhile; not as a fault of the disk.
// Once told, the failures that follow say nothing new.
TEST_F(CacheTest, StoreAtTheFileSizeLimitNamesTheLimit)
{
    constexpr rlim_t kLimit = 256 * 1024;
    PromptRecorder prompts;
    FirstResponse cache;
    showMessages(cache);
    Rec r;
    r.groupId = 5;
    SqliteHelper::AddResult last = SqliteHelper::AddResult::Stored;
    {
        FileSizeLimit limit(kLimit);
        ASSERT_TRUE(limit.ok());
        // Each record with its spectrum takes a few KB: the limit is met
        // well before the bound.
        for (r.id = 1; r.id <= 1000 && last == SqliteHelper::AddResult::Stored; ++r.id) {
            r.second = r.id % 60;
            r.minute = r.id / 60 % 60;
            last = store(cache, r);
        }
        EXPECT_EQ(last, SqliteHelper::AddResult::Failed) << "the limit was never met";
        for (int more = 0; more < 3; ++more, ++r.id)
            EXPECT_EQ(store(cache, r), SqliteHelper::AddResult::Failed);
    }
    QCoreApplication::processEvents();
    ASSERT_EQ(prompts.messages.size(), 1);
    const QString text = prompts.messages[0].text;
    EXPECT_EQ(text, QString("The first-response cache %1 cannot grow: it has reached the program's file-size limit "
                            "of 262 kB; the disk itself may have room.\nNew first-response records are not stored "
                            "until the program runs with a larger limit (or none); the records already in it are "
                            "kept and still uploaded.")
                        .arg(QDir::current().absoluteFilePath(FirstResponse::SQLITE_PATH)));
    EXPECT_FALSE(text.contains("disk I/O error")) << "before: \"cannot be written (disk I/O error)\"";
    EXPECT_GT(cacheRows("groupId = 5"), 0) << "what was stored before the limit stays";
}

// Stores that keep failing at the program's file-size limit (which SQLite
// reports as a disk I/O error) are said on the console once, with the
// reason the box and the cache line give, and counted once at the
// stretch's end: a record that goes in again, or the quit while they still
// fail. The records of a download lost at a failed commit are counted
// there; the box's own words are on the console too. Meanwhile the cache
// says that records cannot be stored, why, and how many were lost. Before,
// the console said "disk I/O error" alone, and a stretch under way at the
// quit was never counted.
TEST_F(CacheTest, AStretchOfStoreFailuresIsSaidWithItsReasonAndCountedAtItsEnd)
{
    constexpr rlim_t kLimit = 256 * 1024;
    constexpr int kFailures = 4;
    using R = SqliteHelper::AddResult;
    const QString begins = "first response record not stored: file-size limit of 262 kB reached";
    const struct {
        const char *name;
        int downloaded; // records of a download whose commit fails after the failures
        bool quit;      // the stretch is still under way at the quit, else a store ends it
        QStringList lines;
    } cases[] = {
        {"ended by a record stored", 0, false,
         {begins, "first response record not stored (4 times in a row, now ended): file-size limit of 262 kB "
                  "reached"}},
        {"still under way at the quit", 0, true,
         {begins, "first response record not stored (4 times in a row, not ended at the quit): file-size limit "
                  "of 262 kB reached"}},
        {"a download's commit fails in it", 3, true,
         {begins, "first response records not committed, 3 records lost: ",
          "first response record not stored (5 times in a row, not ended at the quit): file-size limit of 262 kB "
          "reached"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (const QString &name : QDir(".").entryList(QDir::Files))
            ASSERT_TRUE(QFile::remove(name));
        PromptRecorder prompts;
        velox_test::ConsoleLines console;
        auto cache = std::make_unique<FirstResponse>();
        showMessages(*cache);
        QSignalSpy changed(cache.get(), &FirstResponse::stateChanged);
        Rec r;
        r.groupId = 6;
        auto next = [&r] {
            ++r.id;
            r.second = r.id % 60;
            r.minute = r.id / 60 % 60;
        };
        {
            FileSizeLimit limit(kLimit);
            ASSERT_TRUE(limit.ok());
            R last = R::Stored;
            for (r.id = 1; r.id <= 1000 && last == R::Stored; next())
                last = store(*cache, r);
            ASSERT_EQ(last, R::Failed) << "the limit was never met";
            EXPECT_TRUE(cache->storeFailing().now);
            EXPECT_FALSE(changed.isEmpty()) << "the window's line is told";
            for (int more = 1; more < kFailures; ++more, next())
                EXPECT_EQ(store(*cache, r), R::Failed);
            // A download's records wait for their commit, which the limit
            // refuses: all of them are lost at once.
            if (c.downloaded > 0) {
                Rec d = r;
                d.checkExist = true;
                for (int i = 0; i < c.downloaded; ++i, ++d.id)
                    EXPECT_EQ(store(*cache, d), R::Stored);
                EXPECT_FALSE(cache->commitStored());
                r.id = d.id;
            }
            const CacheStore::Failing failing = cache->storeFailing();
            EXPECT_TRUE(failing.now);
            EXPECT_EQ(failing.notStored, kFailures + c.downloaded);
            EXPECT_EQ(failing.limit, qint64(kLimit));
        }
        if (c.quit) {
            cache.reset();
        } else {
            EXPECT_EQ(store(*cache, r), R::Stored);
            EXPECT_FALSE(cache->storeFailing().now);
            EXPECT_EQ(cache->storeFailing().notStored, 0);
        }
        QStringList lines = velox_test::ConsoleLines::lines("first response record");
        ASSERT_EQ(lines.size(), c.lines.size()) << lines.join("\n").toStdString();
        for (int i = 0; i < lines.size(); ++i)
            EXPECT_TRUE(lines[i].startsWith(c.lines[i])) << lines[i].toStdString();
        EXPECT_TRUE(velox_test::ConsoleLines::lines("not stored: disk I/O error").isEmpty());
        // What the box said, in its words.
        const QStringList told = velox_test::ConsoleLines::lines("first response cache, told the user: ");
        ASSERT_EQ(told.size(), 1) << told.join("\n").toStdString();
        EXPECT_TRUE(told[0].contains("it has reached the program's file-size limit of 262 kB")) << told[0].toStdString();
        cache.reset();
    }
}

namespace {
// A disk that fails the cache's log with EIO while armed: SQLite's own VFS
// under a thin one that fails each write of a write-ahead log and gives
// the errno as the real file would.
std::atomic<bool> logFault{false};
sqlite3_vfs *realVfs = nullptr;
std::atomic<const sqlite3_io_methods *> realMethods{nullptr};
sqlite3_io_methods faultMethods;
sqlite3_vfs faultVfs;
std::mutex logFilesLock;
std::set<sqlite3_file *> logFiles;

bool aLog(sqlite3_file *file)
{
    std::lock_guard<std::mutex> lock(logFilesLock);
    return logFiles.count(file) > 0;
}
int faultWrite(sqlite3_file *file, const void *data, int amount, sqlite3_int64 offset)
{
    if (logFault.load() && aLog(file))
        return SQLITE_IOERR_WRITE;
    return realMethods.load()->xWrite(file, data, amount, offset);
}
int faultFileControl(sqlite3_file *file, int op, void *arg)
{
    if (op == SQLITE_FCNTL_LAST_ERRNO && logFault.load() && aLog(file)) {
        *static_cast<int *>(arg) = EIO;
        return SQLITE_OK;
    }
    return realMethods.load()->xFileControl(file, op, arg);
}
int faultClose(sqlite3_file *file)
{
    {
        std::lock_guard<std::mutex> lock(logFilesLock);
        logFiles.erase(file);
    }
    return realMethods.load()->xClose(file);
}
int faultOpen(sqlite3_vfs *, const char *name, sqlite3_file *file, int flags, int *outFlags)
{
    const int rc = realVfs->xOpen(realVfs, name, file, flags, outFlags);
    if (rc != SQLITE_OK || !file->pMethods || !(flags & SQLITE_OPEN_WAL))
        return rc;
    std::lock_guard<std::mutex> lock(logFilesLock);
    // A log's methods, learnt from the first one opened.
    if (!realMethods.load()) {
        faultMethods = *file->pMethods;
        realMethods = file->pMethods;
        faultMethods.xWrite = faultWrite;
        faultMethods.xFileControl = faultFileControl;
        faultMethods.xClose = faultClose;
    }
    if (file->pMethods == realMethods.load()) {
        file->pMethods = &faultMethods;
        logFiles.insert(file);
    }
    return rc;
}

// Made the default VFS while it lives: connections opened meanwhile use it.
class FaultyLogDisk
{
public:
    FaultyLogDisk()
    {
        realVfs = sqlite3_vfs_find(nullptr);
        faultVfs = *realVfs;
        faultVfs.zName = "velox-test-faulty-log";
        faultVfs.xOpen = faultOpen;
        m_ok = sqlite3_vfs_register(&faultVfs, 1) == SQLITE_OK;
    }
    ~FaultyLogDisk()
    {
        logFault = false;
        if (m_ok)
            sqlite3_vfs_unregister(&faultVfs);
    }
    FaultyLogDisk(const FaultyLogDisk &) = delete;
    FaultyLogDisk &operator=(const FaultyLogDisk &) = delete;
    bool ok() const { return m_ok; }

private:
    bool m_ok = false;
};
} // namespace

// Which of the two a store that fails with SQLite's "disk I/O error" met
// is what the system said of it: a file-size limit far from where any
// file's pages end is named as the limit, and a fault of the disk while a
// file is near the limit as the fault, with the system's words.
TEST_F(CacheTest, AStoreFailureIsNamedByWhatTheSystemSaid)
{
    enum Cause { Limit, DiskFault };
    const struct {
        const char *name;
        Cause cause;
        qint64 aboveLargest; // the limit: bytes above the largest file of the cache
        const char *told;
    } cases[] = {
        {"a limit far from a page boundary", Limit, 200 * 1000 + 1234,
         "cannot grow: it has reached the program's file-size limit of "},
        {"a disk fault 10 kB below the limit", DiskFault, 10 * 1000,
         "cannot be written (disk I/O error: Input/output error).\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (const QFileInfo &old : QDir().entryInfoList({"firstResponse*"}, QDir::Files | QDir::Hidden))
            ASSERT_TRUE(QFile::remove(old.filePath()));
        PromptRecorder prompts;
        {
            FaultyLogDisk disk;
            ASSERT_TRUE(disk.ok());
            FirstResponse cache;
            showMessages(cache);
            Rec r;
            r.groupId = 5;
            r.id = 1;
            ASSERT_EQ(store(cache, r), SqliteHelper::AddResult::Stored);
            const qint64 largest = qMax(QFileInfo(FirstResponse::SQLITE_PATH).size(),
                                        QFileInfo(FirstResponse::SQLITE_PATH + "-wal").size());
            FileSizeLimit limit(rlim_t(largest + c.aboveLargest));
            ASSERT_TRUE(limit.ok());
            logFault = c.cause == DiskFault;
            SqliteHelper::AddResult last = SqliteHelper::AddResult::Stored;
            for (r.id = 2; r.id <= 1000 && last == SqliteHelper::AddResult::Stored; ++r.id) {
                r.second = r.id % 60;
                r.minute = r.id / 60 % 60;
                last = store(cache, r);
            }
            logFault = false;
            EXPECT_EQ(last, SqliteHelper::AddResult::Failed);
        }
        QCoreApplication::processEvents();
        ASSERT_EQ(prompts.messages.size(), 1);
        std::cout << "[ figure ] a store failing at " << c.name << " is told: "
                  << prompts.messages[0].text.toStdString() << std::endl;
        EXPECT_TRUE(prompts.messages[0].text.contains(c.told)) << prompts.messages[0].text.toStdString();
    }
}

// A damaged cache that cannot be replaced (its folder is read-only, or no
// new cache fits on the disk) stays in place, whole; the user is told so,
// and to keep it.
TEST_F(CacheTest, DamagedCacheThatCannotBeReplacedStaysInPlace)
{
    enum Why { Folder, FullDisk };
    const struct {
        const char *name;
        Why why;
    } cases[] = {{"read-only folder", Folder}, {"full disk", FullDisk}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (const QFileInfo &old : QDir().entryInfoList({"firstResponse*"}, QDir::Files | QDir::Hidden))
            ASSERT_TRUE(QFile::remove(old.filePath()));
        QByteArray bytes;
        ASSERT_NO_FATAL_FAILURE(bytes = halvedCache());
        QFile damaged("firstResponse.sqlite");
        PromptRecorder prompts;
        {
            std::unique_ptr<ReadOnlyFolder> readOnly;
            std::unique_ptr<FileSizeLimit> full;
            if (c.why == Folder) {
                readOnly.reset(new ReadOnlyFolder(m_dir.path()));
                if (!readOnly->ok())
                    GTEST_SKIP() << "cannot make a read-only folder here";
            } else {
                full.reset(new FileSizeLimit(1));
                ASSERT_TRUE(full->ok());
            }
            FirstResponse cache;
            showMessages(cache);
            ASSERT_TRUE(velox_test::waitFor(
                [&] { return cache.fileState() == FirstResponse::FileState::DamagedInPlace; },
                std::chrono::minutes(3)));
            EXPECT_EQ(store(cache, Rec{}), SqliteHelper::AddResult::Stored);
            EXPECT_EQ(cache.storeCounts().held, 1) << "held, as the message says, not stored into it";
        }
        EXPECT_TRUE(QDir().entryList({"firstResponse.sqlite.*"}, QDir::AllEntries)
                        .filter(QRegExp("^firstResponse\\.sqlite\\.[a-z]+-\\d{8}-\\d{6}$"))
                        .isEmpty());
        ASSERT_TRUE(damaged.open(QIODevice::ReadOnly));
        EXPECT_TRUE(damaged.readAll() == bytes) << "the damaged file, as it was";
        damaged.close();
        // Where the rescue could not write, the record held cannot go to
        // the side file either, and that is said too.
        ASSERT_EQ(prompts.messages.size(), 2);
        EXPECT_TRUE(prompts.messages[1].text.startsWith(
            "First-response records held while the cache is checked or repaired cannot be written to "))
            << prompts.messages[1].text.toStdString();
        const QString text = prompts.messages[0].text;
        EXPECT_TRUE(text.startsWith(QString("The first-response cache %1 is damaged: ")
                                        .arg(QDir::current().absoluteFilePath("firstResponse.sqlite"))))
            << text.toStdString();
        EXPECT_TRUE(text.contains(". It cannot be moved aside (")) << text.toStdString();
        EXPECT_TRUE(text.contains("\nTechnical detail: ")) << text.toStdString();
        EXPECT_TRUE(text.contains("Keep the file")) << text.toStdString();
        EXPECT_FALSE(text.contains("remove")) << text.toStdString();
    }
}

// Made read-only by the rescue's seam, the moment the damaged file has been
// moved aside: the new cache cannot take its place, and the damaged file
// cannot go back.
std::unique_ptr<ReadOnlyFolder> folderMadeReadOnly;
QString folderToMakeReadOnly;

void makeFolderReadOnly(CacheRescueStep step, const QString &)
{
    if (step == CacheRescueStep::MovedAside)
        folderMadeReadOnly.reset(new ReadOnlyFolder(folderToMakeReadOnly));
}

// A damaged file moved aside that can neither be replaced nor moved back:
// the user is told that no cache is left in its place and where the
// records are, not that a new cache took them. The next start puts the
// finished new cache in its place.
TEST_F(CacheTest, DamagedCacheMovedAsideThatCannotGoBackIsSaidToBeSo)
{
    // Small records, all on the table's first page: the half of the file
    // left holds them.
    fill(20, "A123", 1, 16);
    ASSERT_TRUE(QFile::resize("firstResponse.sqlite", checkpointedSize() / 2));
    QByteArray bytes;
    {
        QFile damaged("firstResponse.sqlite");
        ASSERT_TRUE(damaged.open(QIODevice::ReadOnly));
        bytes = damaged.readAll();
    }
    CacheCheck damaged;
    damaged.state = CacheCheck::State::Damaged;
    QVector<int> expected;
    {
        // What a rescue carries over from this file, found on a copy of it
        // in a folder of its own.
        QTemporaryDir other;
        ASSERT_TRUE(other.isValid());
        const QString copy = other.filePath("firstResponse.sqlite");
        ASSERT_TRUE(QFile::copy("firstResponse.sqlite", copy));
        ASSERT_TRUE(rescueCacheFile(copy, damaged).error.isEmpty());
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "expected");
        db.setDatabaseName(copy);
        ASSERT_TRUE(db.open());
        QSqlQuery q("SELECT spectId FROM db_upload_data ORDER BY spectId", db);
        while (q.next())
            expected << q.value(0).toInt();
        db.close();
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase("expected");
    }
    ASSERT_EQ(expected.size(), 20);

    PromptRecorder prompts;
    folderToMakeReadOnly = m_dir.path();
    setCacheRescueHook(makeFolderReadOnly);
    Rec meanwhile;
    meanwhile.groupId = 77;
    {
        FirstResponse cache;
        showMessages(cache);
        const bool ready = velox_test::waitFor(
            [&] { return cache.fileState() == FirstResponse::FileState::NothingInPlace; }, std::chrono::minutes(3));
        setCacheRescueHook(nullptr);
        ASSERT_TRUE(ready);
        ASSERT_TRUE(folderMadeReadOnly);
        if (!folderMadeReadOnly->ok()) {
            folderMadeReadOnly.reset();
            GTEST_SKIP() << "cannot make a read-only folder here";
        }
        // Held until the next start; the side file cannot take it while the
        // folder is read-only (said), and does at the quit.
        store(cache, meanwhile);
        QCoreApplication::processEvents();
        folderMadeReadOnly.reset();
    }
    EXPECT_FALSE(QFileInfo::exists("firstResponse.sqlite")) << "no cache in its place";
    const QStringList aside = QDir().entryList({"firstResponse.sqlite.damaged-*"}, QDir::Files)
                                  .filter(QRegExp("^firstResponse\\.sqlite\\.damaged-\\d{8}-\\d{6}$"));
    ASSERT_EQ(aside.size(), 1);
    QFile moved(aside[0]);
    ASSERT_TRUE(moved.open(QIODevice::ReadOnly));
    EXPECT_TRUE(moved.readAll() == bytes) << "the damaged file, as it was";

    ASSERT_EQ(prompts.messages.size(), 2);
    EXPECT_TRUE(prompts.messages[1].text.startsWith(
        "First-response records held while the cache is checked or repaired cannot be written to "))
        << prompts.messages[1].text.toStdString();
    const QString text = prompts.messages[0].text;
    std::cout << "[ figure ] moved aside, not replaced, not moved back: " << text.toStdString() << std::endl;
    EXPECT_TRUE(text.startsWith(QString("The first-response cache %1 was damaged: ")
                                    .arg(QDir::current().absoluteFilePath("firstResponse.sqlite"))))
        << text.toStdString();
    EXPECT_TRUE(text.contains(QString("It was moved aside to %1 and could not be moved back (")
                                  .arg(QDir::current().absoluteFilePath(aside[0]))))
        << text.toStdString();
    EXPECT_TRUE(text.contains("); the new cache could not be put in its place: ")) << text.toStdString();
    EXPECT_TRUE(text.contains("\nNo cache is left in its place until the program starts again, which puts the new "
                              "cache there with the records it could read;"))
        << text.toStdString();
    EXPECT_FALSE(text.contains("carried over")) << text.toStdString();
    EXPECT_FALSE(text.contains("a new cache was started")) << text.toStdString();

    {
        FirstResponse cache;
        ASSERT_TRUE(waitForCacheReady(cache));
    }
    EXPECT_EQ(cacheInts("SELECT spectId FROM db_upload_data WHERE groupId <> 77 ORDER BY spectId"), expected)
        << "the new cache, in place at the next start";
    EXPECT_EQ(cacheRows("groupId = 77"), 1) << "the record held meanwhile, stored there";
    EXPECT_EQ(QDir().entryList({"firstResponse.sqlite.*"}, QDir::AllEntries),
              QStringList({aside[0], "firstResponse.sqlite.lock"}));
    ASSERT_TRUE(moved.seek(0));
    EXPECT_TRUE(moved.readAll() == bytes) << "the damaged file, still aside";
}

// Counts in the cache's messages: one record, or several.
TEST_F(CacheTest, RescueMessageSaysOneRecordInTheSingular)
{
    // Two records; the second's overflow page, the file's last, is cut
    // away: one carried over, one not read.
    fill(2, "A123", 1);
    checkpointedSize();
    const FilePages pages("firstResponse.sqlite");
    const int root = cacheInts("SELECT rootpage FROM sqlite_master WHERE name = 'db_upload_data'").value(0);
    const QVector<FilePages::Row> rows = pages.leafRows(root);
    ASSERT_EQ(rows.size(), 2);
    ASSERT_EQ(pages.overflowChain(rows[1]), QVector<int>{pages.pages()});
    ASSERT_LT(pages.overflowChain(rows[0]).value(0), pages.pages());
    ASSERT_TRUE(QFile::resize("firstResponse.sqlite", pages.start(pages.pages())));

    PromptRecorder prompts;
    FirstResponse cache;
    showMessages(cache);
    ASSERT_TRUE(waitForCacheReady(cache));
    ASSERT_EQ(prompts.messages.size(), 1);
    const QString text = prompts.messages[0].text;
    EXPECT_TRUE(text.contains("\n1 record waiting for upload was carried over.")) << text.toStdString();
    EXPECT_TRUE(text.contains("\n1 record could not be read and remains in the moved-aside file.\n"))
        << text.toStdString();
    // What is wrong in words first, what the check found last.
    EXPECT_TRUE(text.contains(" was damaged: the file is cut short. It was moved aside to ")) << text.toStdString();
    EXPECT_TRUE(text.endsWith(
        "\nTechnical detail: database disk image is malformed (the file is shorter than its header says)."))
        << text.toStdString();
    EXPECT_EQ(prompts.messages[0].icon, Prompts::Icon::Warning) << "a record could not be read";
}

// What the check finds wrong is said in words a user reads, beside the
// technical detail kept for whoever is asked for help: a page of the table
// overwritten (its type byte is whatever the damage wrote), a file cut
// short, a file that is no database, a folder, a table that is not the
// cache's. Each at the depth that finds it.
TEST_F(CacheTest, DamageIsSaidInWordsWithTheTechnicalDetailBeside)
{
    const struct {
        const char *name;
        std::function<void()> damage;
        CheckDepth depth;
        CacheCheck::State state;
        const char *words;
        const char *detail; // a pattern
    } cases[] = {
        {"a page of the table overwritten",
         [] { ASSERT_GT(wipeMiddleLeaf("firstResponse.sqlite"), 0); }, CheckDepth::Full,
         CacheCheck::State::Damaged, "part of the file is unreadable",
         "^page \\d+ is not a page of its tree \\(type 90\\)$"},
        {"cut short, at start-up",
         [this] { ASSERT_TRUE(QFile::resize("firstResponse.sqlite", checkpointedSize() / 2)); },
         CheckDepth::Quick, CacheCheck::State::Damaged, "the file is cut short", "shorter than its header says"},
        {"cut short, whole",
         [this] { ASSERT_TRUE(QFile::resize("firstResponse.sqlite", checkpointedSize() / 2)); },
         CheckDepth::Full, CacheCheck::State::Damaged, "the file is cut short", "."},
        {"no database",
         [] {
             QFile file("firstResponse.sqlite");
             ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
             ASSERT_EQ(file.write(QByteArray(8192, 'x')), 8192);
         },
         CheckDepth::Quick, CacheCheck::State::Damaged, "it is not a cache file", "^file is not a database$"},
        {"a folder",
         [] {
             for (const QString &f : QDir().entryList({"firstResponse.sqlite*"}, QDir::Files))
                 ASSERT_TRUE(QFile::remove(f));
             ASSERT_TRUE(QDir().mkdir("firstResponse.sqlite"));
         },
         CheckDepth::Quick, CacheCheck::State::NotAFile, "it is a folder, not a cache file", "^a folder$"},
        {"a table not the cache's",
         [] { sideExec("CREATE TABLE notes (x)"); }, CheckDepth::Full, CacheCheck::State::Damaged,
         "it holds tables that are not the cache's", "^the schema is not the cache's: notes$"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QDir().rmdir("firstResponse.sqlite");
        for (const QString &f : QDir().entryList({"firstResponse.sqlite*"}, QDir::Files))
            ASSERT_TRUE(QFile::remove(f));
        fill(300);
        checkpointedSize();
        ASSERT_NO_FATAL_FAILURE(c.damage());
        const CacheCheck check = checkCacheFile("firstResponse.sqlite", c.depth);
        EXPECT_EQ(check.state, c.state) << check.detail.toStdString();
        EXPECT_EQ(check.words.toStdString(), c.words);
        EXPECT_TRUE(QRegularExpression(c.detail).match(check.detail).hasMatch()) << check.detail.toStdString();
    }
    QDir().rmdir("firstResponse.sqlite");
}

// A download of the unit's log into the cache: records go in transactions,
// and a program killed in the middle of one keeps every record of those
// committed before, each once; downloading again stores the rest.
constexpr int kDownloadRecords = 3 * FirstResponse::BATCH_RECORDS;
constexpr int kKilledAfter = FirstResponse::BATCH_RECORDS + FirstResponse::BATCH_RECORDS / 2;

Rec downloaded(int i)
{
    Rec r;
    r.groupId = 1 + i / 100;
    r.id = i;
    r.checkExist = true;
    return r;
}

// The killed program: run by the test below as a child process. It stores
// the records up to kKilledAfter, says so, and waits for its end.
TEST(CacheDownloadChild, StoresRecordsThenWaitsToBeKilled)
{
    const QByteArray folder = qgetenv("VELOX_CACHE_CHILD_FOLDER");
    if (folder.isEmpty())
        GTEST_SKIP() << "runs only as the child of CacheTest.DownloadKilledMidTransactionKeepsWhatWasCommitted";
    ASSERT_TRUE(QDir::setCurrent(QString::fromLocal8Bit(folder)));
    FirstResponse cache;
    for (int i = 0; i <= kKilledAfter; ++i)
        store(cache, downloaded(i));
    std::printf("stored %d\n", kKilledAfter + 1);
    std::fflush(stdout);
    for (;;)
        pause();
}

TEST_F(CacheTest, DownloadKilledMidTransactionKeepsWhatWasCommitted)
{
    QProcess child;
    QProcessEnvironment env = childEnvironment();
    env.insert("VELOX_CACHE_CHILD_FOLDER", m_dir.path());
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::SeparateChannels);
    child.start(QCoreApplication::applicationFilePath(),
                {"--gtest_filter=CacheDownloadChild.StoresRecordsThenWaitsToBeKilled"});
    ASSERT_TRUE(child.waitForStarted(30000));
    QByteArray out;
    QDeadlineTimer deadline(300000);
    while (!out.contains("stored ") && child.state() == QProcess::Running && !deadline.hasExpired()) {
        child.waitForReadyRead(1000);
        out += child.readAllStandardOutput();
    }
    ASSERT_TRUE(out.contains(QByteArray("stored ") + QByteArray::number(kKilledAfter + 1)))
        << out.toStdString() << child.readAllStandardError().toStdString();
    killChild(child);
    ASSERT_TRUE(child.waitForFinished(30000));

    // Whole transactions, in order, each record once. Only the open
    // transaction is lost, and it never holds more than BATCH_RECORDS; how
    // many went by time rather than by count depends on the machine's load.
    QVector<int> kept;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "killed");
        db.setDatabaseName("firstResponse.sqlite");
        ASSERT_TRUE(db.open());
        QSqlQuery q("SELECT spectId FROM db_upload_data ORDER BY id", db);
        while (q.next())
            kept.append(q.value(0).toInt());
    }
    QSqlDatabase::removeDatabase("killed");
    ASSERT_GE(kept.size(), kKilledAfter + 1 - FirstResponse::BATCH_RECORDS);
    ASSERT_LE(kept.size(), kKilledAfter + 1);
    for (int i = 0; i < kept.size(); ++i)
        ASSERT_EQ(kept[i], i);
    std::printf("[ figure ] killed after %d records: %d committed\n", kKilledAfter + 1, int(kept.size()));

    // The same download again: the records not kept go in, the others are
    // skipped as cached.
    {
        FirstResponse cache;
        for (int i = 0; i < kDownloadRecords; ++i)
            store(cache, downloaded(i));
        EXPECT_TRUE(cache.commitStored());
    }
    // Those held during the check of first use, if the quit came before
    // their take, wait in the side file for the next start.
    {
        FirstResponse cache;
        ASSERT_TRUE(waitForCacheReady(cache));
    }
    EXPECT_EQ(cacheRows(), kDownloadRecords);
    EXPECT_EQ(cacheRows("id IN (SELECT min(id) FROM db_upload_data GROUP BY groupId, spectId)"),
              kDownloadRecords) << "none twice";
}

// Download records are committed together, but each is visible to the next
// lookup at once and to a reader once committed: at the end, when records
// stop coming, or when an upload starts.
TEST_F(CacheTest, DownloadRecordsAreCommittedInTransactions)
{
    FirstResponse cache;
    for (int i = 0; i < 10; ++i) {
        store(cache, downloaded(i));
        store(cache, downloaded(i)); // the duplicate test sees the open transaction
    }
    EXPECT_TRUE(cache.commitStored());
    EXPECT_EQ(cacheRows(), 10);

    store(cache, downloaded(10));
    EXPECT_EQ(cacheRows(), 10) << "not committed yet";
    EXPECT_TRUE(velox_test::waitFor([&] { return cacheRows() == 11; },
                                    std::chrono::milliseconds(FirstResponse::BATCH_MS * 30)))
        << "records that stopped coming are committed";

    store(cache, downloaded(11));
    Rec live; // the live path commits each record, with what waits before it
    live.groupId = 99;
    store(cache, live);
    EXPECT_EQ(cacheRows(), 13);

    // However slowly they come, no transaction holds more than BATCH_RECORDS.
    for (int i = 12; i < 12 + 2 * FirstResponse::BATCH_RECORDS; ++i)
        store(cache, downloaded(i));
    EXPECT_GE(cacheRows(), 13 + FirstResponse::BATCH_RECORDS);
    EXPECT_TRUE(cache.commitStored());
    EXPECT_EQ(cacheRows(), 13 + 2 * FirstResponse::BATCH_RECORDS);
}

// Each record's fate is told to the caller, and counted, in the cache's
// counts and in the tally the record carries: a stored record of a download
// once its transaction is committed, as failed when the commit fails;
// another instance holding the cache stores nothing.
TEST_F(CacheTest, StoreResultsAreToldAndCountedOnceCommitted)
{
    using R = SqliteHelper::AddResult;
    using Counts = FirstResponse::StoreCounts;
    auto downloadTally = QSharedPointer<Counts>::create();
    auto download = [&](int id) {
        Rec r;
        r.id = id;
        r.checkExist = true;
        r.tally = downloadTally;
        return r;
    };
    auto expectCounts = [](const Counts &counts, const Counts &expected) {
        EXPECT_EQ(counts.stored, expected.stored);
        EXPECT_EQ(counts.noPosition, expected.noPosition);
        EXPECT_EQ(counts.duplicate, expected.duplicate);
        EXPECT_EQ(counts.badTime, expected.badTime);
        EXPECT_EQ(counts.badSerial, expected.badSerial);
        EXPECT_EQ(counts.failed, expected.failed);
        EXPECT_EQ(counts.inUse, expected.inUse);
        EXPECT_EQ(counts.held, expected.held);
    };
    Rec noPosition = download(2);
    noPosition.latitude = noPosition.longitude = noPosition.altitude = 0;
    Rec badTime = download(3);
    badTime.month = 13;
    Rec badSerial = download(4);
    badSerial.serial = "A\t23";
    Rec live; // committed by itself
    live.id = 5;
    live.tally = QSharedPointer<Counts>::create();
    const struct {
        Rec record;
        R result;
    } cases[] = {
        {download(1), R::Stored},  {download(1), R::Duplicate}, {noPosition, R::NoPosition},
        {badTime, R::BadTime},     {badSerial, R::BadSerial},   {live, R::Stored},
        {download(6), R::Stored},
    };
    FirstResponse cache;
    for (const auto &c : cases)
        EXPECT_EQ(store(cache, c.record), c.result) << c.record.id;
    FirstResponse::StoreCounts counts = cache.storeCounts();
    EXPECT_EQ(counts.stored, 2) << "the download's first record and the live one, committed with it";
    EXPECT_EQ(counts.duplicate, 1);
    EXPECT_EQ(counts.noPosition, 1);
    EXPECT_EQ(counts.badTime, 1);
    EXPECT_EQ(counts.badSerial, 1);
    EXPECT_EQ(counts.failed + counts.inUse, 0);
    EXPECT_TRUE(cache.commitStored());
    EXPECT_EQ(cache.storeCounts().stored, 3);
    EXPECT_EQ(cacheRows(), 3);
    {
        SCOPED_TRACE("the tallies");
        Counts downloaded;
        downloaded.stored = 2;
        downloaded.duplicate = downloaded.noPosition = downloaded.badTime = downloaded.badSerial = 1;
        expectCounts(*downloadTally, downloaded);
        Counts stored;
        stored.stored = 1;
        expectCounts(*live.tally, stored);
    }

    // The disk is full at the commit: the transaction's records are lost,
    // each counted into its own tally (two downloads' records in one).
    const FirstResponse::StoreCounts before = cache.storeCounts();
    auto other = QSharedPointer<Counts>::create();
    *downloadTally = Counts();
    for (int id = 10; id < 14; ++id) {
        Rec r = download(id);
        if (id == 11)
            r.tally = other;
        EXPECT_EQ(store(cache, r), R::Stored);
    }
    {
        FileSizeLimit full(1);
        ASSERT_TRUE(full.ok());
        EXPECT_FALSE(cache.commitStored());
    }
    counts = cache.storeCounts().since(before);
    EXPECT_EQ(counts.stored, 0);
    EXPECT_EQ(counts.failed, 4);
    EXPECT_EQ(cacheRows(), 3);
    Counts failed;
    failed.failed = 3;
    expectCounts(*downloadTally, failed);
    failed.failed = 1;
    expectCounts(*other, failed);

    FirstResponse second;
    EXPECT_EQ(store(second, download(20)), R::InUse);
    EXPECT_EQ(second.storeCounts().inUse, 1);
    EXPECT_EQ(downloadTally->inUse, 1);
    EXPECT_EQ(cacheRows(), 3);
}

// A disk that fills up during a download: every transaction's commit fails,
// yet the records of each went in before it. The user is told once for the
// whole stretch of failures, however the transactions end, and again only
// after something was really stored in between.
TEST_F(CacheTest, FullDiskDuringADownloadIsToldOncePerStretch)
{
    enum Ending { BySize, ByTimer };
    const struct {
        const char *name;
        Ending ending;
    } cases[] = {{"a download's worth, committed every BATCH_RECORDS", BySize},
                 {"small downloads the timer commits", ByTimer}};
    int next = 0;
    // Stores a download under a full disk (records: of one ending by size);
    // returns the messages it gave.
    auto fullDiskDownload = [&](FirstResponse &cache, PromptRecorder &prompts, Ending ending, int records) {
        const int before = prompts.messages.size();
        velox_test::FileSizeLimit full(1);
        EXPECT_TRUE(full.ok());
        if (ending == BySize) {
            for (int i = 0; i < records; ++i)
                store(cache, downloaded(next++));
            cache.commitStored(); // the end of the download
        } else {
            for (int round = 0; round < 3; ++round) {
                const qint64 failed = cache.storeCounts().failed;
                for (int i = 0; i < 3; ++i)
                    store(cache, downloaded(next++));
                EXPECT_TRUE(velox_test::waitFor([&] { return cache.storeCounts().failed >= failed + 3; },
                                                std::chrono::milliseconds(FirstResponse::BATCH_MS * 30)))
                    << "records that stopped coming are committed (and fail)";
            }
        }
        return prompts.messages.size() - before;
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (const QFileInfo &old : QDir().entryInfoList({"firstResponse*"}, QDir::Files | QDir::Hidden))
            ASSERT_TRUE(QFile::remove(old.filePath()));
        PromptRecorder prompts;
        FirstResponse cache;
        showMessages(cache);
        store(cache, downloaded(next++));
        ASSERT_TRUE(cache.commitStored());
        ASSERT_EQ(cacheRows(), 1);

        // Two full transactions and the rest at the end.
        const int download = 2 * FirstResponse::BATCH_RECORDS + 10;
        EXPECT_EQ(fullDiskDownload(cache, prompts, c.ending, download), 1);
        ASSERT_FALSE(prompts.messages.isEmpty());
        // The full disk here is a file-size limit of the process: told as such.
        EXPECT_TRUE(prompts.messages.last().text.contains("cannot grow: it has reached the program's file-size limit"))
            << prompts.messages.last().text.toStdString();
        EXPECT_EQ(cacheRows(), 1);
        EXPECT_EQ(cache.storeCounts().stored, 1);
        // Still full: the same stretch, nothing more to say.
        EXPECT_EQ(fullDiskDownload(cache, prompts, c.ending, FirstResponse::BATCH_RECORDS + 10), 0);

        // Room again: a record is really stored, and the stretch ends.
        store(cache, downloaded(next++));
        ASSERT_TRUE(cache.commitStored());
        EXPECT_EQ(cacheRows(), 2);
        EXPECT_EQ(fullDiskDownload(cache, prompts, c.ending, FirstResponse::BATCH_RECORDS + 10), 1)
            << "a new stretch of failures";
        EXPECT_EQ(cacheRows(), 2);
    }
}

// Every run reports what the cache holds, of every serial, also when the
// server cannot be reached; clearing the cache reports it empty.
TEST_F(CacheTest, RunsReportPendingAndSetAsideRecords)
{
    FirstResponse cache;
    for (int i = 1; i <= 5; ++i) {
        Rec r;
        r.id = i;
        r.serial = i == 5 ? "B456" : "A123";
        store(cache, r);
    }
    sideExec("UPDATE db_upload_data SET uploaded = 1 WHERE spectId = 1");
    sideExec("UPDATE db_upload_data SET uploaded = 2 WHERE spectId = 2");
    QVector<QPair<qint64, qint64>> counts; // received on this thread
    QObject::connect(&cache, &FirstResponse::cacheCounts, &cache,
                     [&](qint64 pending, qint64 setAside) { counts.append({pending, setAside}); },
                     Qt::QueuedConnection);
    QVector<int> codes;
    QObject::connect(&cache, &FirstResponse::uploadResults, &cache, [&](int code) { codes << code; },
                     Qt::QueuedConnection);
    cache.setDeviceSerial("A123");
    cache.doUpload(); // no server parameters: -3
    ASSERT_TRUE(velox_test::waitFor([&] { return codes.size() >= 2; }, std::chrono::seconds(60)));
    EXPECT_EQ(codes, QVector<int>({-2, -3}));
    ASSERT_EQ(counts.size(), 1);
    EXPECT_EQ(counts[0].first, 3) << "pending, of both serials";
    EXPECT_EQ(counts[0].second, 1) << "set aside";

    cache.clearCache();
    QCoreApplication::processEvents();
    ASSERT_EQ(counts.size(), 2);
    EXPECT_EQ(counts[1], qMakePair(qint64(0), qint64(0)));
}

class CacheRescueTest : public CacheTest
{
protected:
    static constexpr int kRecords = 300;
    static constexpr int kUploaded = 10; // the first ones

    // 300 records, row id and record id 1 to 300, the first ten uploaded;
    // checkpointed, so that the file alone holds them. A page size other
    // than SQLite's default gives a deeper tree.
    void fillAndMark(int pageSize = 0)
    {
        if (pageSize > 0) {
            QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "page-size");
            db.setDatabaseName("firstResponse.sqlite");
            ASSERT_TRUE(db.open());
            ASSERT_TRUE(QSqlQuery(db).exec(QString("PRAGMA page_size = %1").arg(pageSize)));
            ASSERT_TRUE(QSqlQuery(db).exec(SqliteHelper::CREATE_TABLE));
        }
        QSqlDatabase::removeDatabase("page-size");
        fill(kRecords, "A123", 1);
        {
            QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "mark-some");
            db.setDatabaseName("firstResponse.sqlite");
            ASSERT_TRUE(db.open());
            ASSERT_TRUE(QSqlQuery(db).exec(QString("UPDATE db_upload_data SET uploaded = 1 WHERE id <= %1").arg(kUploaded)));
        }
        QSqlDatabase::removeDatabase("mark-some");
        checkpointedSize();
        ASSERT_FALSE(QFileInfo("firstResponse.sqlite-wal").size() > 0);
    }

};

// A rescue carries over every pending record that can still be read,
// wherever the damage lies, and counts those that cannot be read: never
// fewer than were lost. A row that reads but is not what the cache writes
// is not carried over. What can be read is worked out here from the file's
// pages: a row is lost with its leaf page or any of its overflow pages.
TEST_F(CacheRescueTest, EveryReadableRecordIsCarriedOverAndTheRestCounted)
{
    enum Damage {
        TableLeaf, OverflowPage, IndexPage, FirstPage, GarbageRow, LastLeaf, LoopingLastChild, CutTo60,
        TableRoot, InteriorPage, HugePageCount
    };
    struct Case {
        const char *name;
        Damage damage;
        int pageSize;
        bool integrityFails; // a garbage row alone passes SQLite's check
    } cases[] = {
        {"a table leaf in the middle", TableLeaf, 4096, true},
        {"the overflow page of a row in the middle", OverflowPage, 4096, true},
        {"the root page of the pending index", IndexPage, 4096, true},
        {"the first page", FirstPage, 4096, true},
        {"a row whose counts read but are garbage", GarbageRow, 4096, false},
        {"the last table leaf", LastLeaf, 4096, true},
        {"the last leaf lost, the pointer before it naming an earlier leaf", LoopingLastChild, 4096, true},
        {"the file cut to 60 %", CutTo60, 4096, true},
        {"the table's root page, its index whole", TableRoot, 4096, true},
        {"the table's root page in a deeper tree", TableRoot, 512, true},
        {"an interior page of the table", InteriorPage, 512, true},
        {"the last leaf lost in a deeper tree, the pointer before it naming the first leaf",
         LoopingLastChild, 512, true},
        {"a header that counts a terabyte of pages", HugePageCount, 4096, true},
    };
    for (const int pageSize : {4096, 512}) {
        fillAndMark(pageSize);
        ASSERT_TRUE(QFile::rename("firstResponse.sqlite", QString("pristine-%1.sqlite").arg(pageSize)));
        for (const char *suffix : {"-wal", "-shm"})
            QFile::remove(QString("firstResponse.sqlite") + suffix);
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (const QFileInfo &old : QDir().entryInfoList({"firstResponse*"}, QDir::Files | QDir::Hidden))
            ASSERT_TRUE(QFile::remove(old.filePath()));
        ASSERT_TRUE(QFile::copy(QString("pristine-%1.sqlite").arg(c.pageSize), "firstResponse.sqlite"));

        const FilePages pages("firstResponse.sqlite");
        ASSERT_EQ(pages.pageSize(), c.pageSize);
        const int root = cacheInts("SELECT rootpage FROM sqlite_master WHERE name = 'db_upload_data'").value(0);
        ASSERT_EQ(pages.kind(root), 0x05);
        // Every row and the pages it lies on.
        std::map<qint64, std::set<int>> rowPages;
        const QVector<int> leaves = pages.tableLeaves(root);
        for (int leaf : leaves)
            for (const FilePages::Row &row : pages.leafRows(leaf)) {
                std::set<int> &on = rowPages[row.id];
                on.insert(leaf);
                for (int page : pages.overflowChain(row))
                    on.insert(page);
            }
        ASSERT_EQ(int(rowPages.size()), kRecords);
        ASSERT_EQ(rowPages.rbegin()->first, kRecords);
        const int middle = pages.middleLeaf();
        ASSERT_GT(middle, 0);
        const QVector<FilePages::Row> rows = pages.leafRows(middle);
        ASSERT_GE(rows.size(), 2);
        ASSERT_LT(rows.last().id, kRecords - 100) << "records after the damaged page";
        // The interior page above the last leaf.
        int lastParent = root;
        while (pages.kind(pages.children(lastParent).last()) == 0x05)
            lastParent = pages.children(lastParent).last();

        const QByteArray junk(pages.pageSize(), '\x5a');
        std::set<int> damaged; // pages whose content is gone
        std::set<qint64> garbage; // rows that read as what the cache never writes
        switch (c.damage) {
        case TableLeaf:
            damaged.insert(middle);
            break;
        case OverflowPage:
            ASSERT_GT(rows[1].overflow, 0);
            damaged.insert(rows[1].overflow);
            break;
        case IndexPage:
            damaged.insert(
                cacheInts("SELECT rootpage FROM sqlite_master WHERE name = 'db_upload_data_pending'").value(0));
            break;
        case FirstPage:
            damaged.insert(1);
            break;
        case GarbageRow: {
            // The counts' element count, the first bytes of its BLOB on the leaf.
            QFile f("firstResponse.sqlite");
            ASSERT_TRUE(f.open(QIODevice::ReadOnly));
            ASSERT_TRUE(f.seek(rows[1].payload));
            const int at = f.read(200).indexOf(QByteArray::fromHex("00000400" "00000000" "00000001"));
            ASSERT_GE(at, 0);
            f.close();
            overwrite("firstResponse.sqlite", rows[1].payload + at, QByteArray::fromHex("00000401"));
            garbage.insert(rows[1].id);
            break;
        }
        case LastLeaf:
            damaged.insert(leaves.last());
            break;
        case LoopingLastChild: {
            // The pointer before the right-most one names the first leaf
            // again; the leaf it named is whole but no longer in the tree.
            const QVector<int> below = pages.children(lastParent);
            ASSERT_GE(below.size(), 3);
            const int earlier = c.pageSize == 512 ? leaves.first() : below.first();
            ASSERT_EQ(pages.kind(earlier), 0x0d);
            overwrite("firstResponse.sqlite", pages.childPointerAt(lastParent, below.size() - 2),
                      QByteArray::fromHex(QByteArray::number(earlier, 16).rightJustified(8, '0')));
            damaged.insert(leaves.last());
            break;
        }
        case CutTo60: {
            const qint64 cut = qint64(pages.pages()) * pages.pageSize() * 6 / 10;
            ASSERT_TRUE(QFile::resize("firstResponse.sqlite", cut));
            for (int page = 1; page <= pages.pages(); ++page)
                if (pages.start(page) + pages.pageSize() > cut)
                    damaged.insert(page);
            break;
        }
        case TableRoot:
            ASSERT_GE(pages.children(root).size(), 2);
            damaged.insert(root);
            break;
        case HugePageCount:
            overwrite("firstResponse.sqlite", 28, QByteArray::fromHex("10000000"));
            break;
        case InteriorPage: {
            const QVector<int> below = pages.children(root);
            const int interior = below[below.size() / 2];
            ASSERT_EQ(pages.kind(interior), 0x05) << "a tree of three levels";
            damaged.insert(interior);
            break;
        }
        }
        if (c.damage != CutTo60)
            for (int page : damaged)
                overwrite("firstResponse.sqlite", pages.start(page), junk);

        std::set<int> expected; // pending records that can be read
        std::set<int> lostPending, lostAll;
        for (const auto &row : rowPages) {
            bool lost = garbage.count(row.first) > 0;
            for (int page : row.second)
                lost = lost || damaged.count(page) > 0;
            if (lost)
                lostAll.insert(int(row.first));
            if (row.first <= kUploaded)
                continue;
            if (lost)
                lostPending.insert(int(row.first));
            else
                expected.insert(int(row.first));
        }

        const CacheCheck check = checkCacheFile("firstResponse.sqlite");
        EXPECT_EQ(check.state == CacheCheck::State::Damaged, c.integrityFails) << check.detail.toStdString();
        CacheCheck damagedState;
        damagedState.state = CacheCheck::State::Damaged;
        qint64 ms = 0;
        const CacheRescue rescue =
            rescueWithin("firstResponse.sqlite", c.integrityFails ? check : damagedState, &ms);
        ASSERT_TRUE(rescue.movedAside) << rescue.error.toStdString();
        std::cout << "[ figure ] " << kRecords << " records (" << kRecords - kUploaded << " pending), "
                  << c.pageSize << "-byte pages, damage in " << c.name << ": " << rescue.carriedOver
                  << " carried over, " << rescue.unreadable << " counted as not read, " << lostPending.size()
                  << " pending lost (" << lostAll.size() << " with those uploaded); rescue " << ms << " ms"
                  << std::endl;
        const QVector<int> carried = cacheInts("SELECT spectId FROM db_upload_data WHERE uploaded = 0");
        EXPECT_EQ(std::set<int>(carried.begin(), carried.end()), expected);
        EXPECT_EQ(rescue.carriedOver, int(expected.size()));
        // Each loss counted once: those of the part cut off are in no file,
        // and not among those that remain in the moved-aside file.
        EXPECT_LE(rescue.unreadable + qMax(rescue.lostCutOff, 0), int(lostAll.size()));
        if (!rescue.cutShort) {
            EXPECT_GE(rescue.unreadable, int(lostPending.size()));
        }
        // Exact where the file still tells which records were waiting.
        if (rescue.unreadableMayBeUploaded == 0 && !rescue.cutShort) {
            EXPECT_EQ(rescue.unreadable, int(lostPending.size()));
        }
        // Carried over whole, and nothing but pending records.
        EXPECT_EQ(cacheRows("substr(spectData, 1, 12) = x'000004000000000000000001' AND length(spectData) = 4100 "
                            "AND liveTime = spectId AND serial = 'A123' AND uploaded = 0"),
                  int(expected.size()));
        EXPECT_EQ(cacheRows(), int(expected.size()));
        EXPECT_TRUE(QFile::exists(rescue.movedTo));
    }
}

// Pages freed when the cache was cleared still hold the old rows, with the
// ids the new rows have again. Rows read from leaf pages by hand are the
// cache's own: with the table's root lost, the new records are carried
// over and none of the cleared ones comes back, whether the index of
// records is there to tell them apart or not.
// The console: a repair that reads rows from their leaf pages one by one
// says so in a line or two at its end, never a line per row, unless the
// rows' own category is switched on.
namespace {
std::mutex consoleLock;
QStringList consoleLines;
void keepConsoleLine(QtMsgType, const QMessageLogContext &, const QString &message)
{
    std::lock_guard<std::mutex> lock(consoleLock);
    consoleLines.append(message);
}
} // namespace

TEST_F(CacheRescueTest, TheConsoleSummarisesARepairAndKeepsItsRowsBehindACategory)
{
    fillAndMark();
    ASSERT_TRUE(QFile::rename("firstResponse.sqlite", "pristine.sqlite"));
    for (const char *suffix : {"-wal", "-shm"})
        QFile::remove(QString("firstResponse.sqlite") + suffix);
    for (const bool rowsAsked : {false, true}) {
        SCOPED_TRACE(rowsAsked ? "rows asked for" : "by default");
        for (const QFileInfo &old : QDir().entryInfoList({"firstResponse*"}, QDir::Files | QDir::Hidden))
            ASSERT_TRUE(QFile::remove(old.filePath()));
        ASSERT_TRUE(QFile::copy("pristine.sqlite", "firstResponse.sqlite"));
        // The table's root lost: every row is read from its leaf page.
        const int root = cacheInts("SELECT rootpage FROM sqlite_master WHERE name = 'db_upload_data'").value(0);
        const FilePages pages("firstResponse.sqlite");
        ASSERT_GE(pages.children(root).size(), 2);
        overwrite("firstResponse.sqlite", pages.start(root), QByteArray(pages.pageSize(), '\x5a'));

        QLoggingCategory::setFilterRules(rowsAsked ? "velox.cache.rows.debug=true" : "");
        {
            std::lock_guard<std::mutex> lock(consoleLock);
            consoleLines.clear();
        }
        const QtMessageHandler previous = qInstallMessageHandler(keepConsoleLine);
        qint64 ms = 0;
        CacheCheck damaged;
        damaged.state = CacheCheck::State::Damaged;
        const CacheRescue rescue = rescueWithin("firstResponse.sqlite", damaged, &ms);
        qInstallMessageHandler(previous);
        QLoggingCategory::setFilterRules("");
        ASSERT_TRUE(rescue.movedAside) << rescue.error.toStdString();
        ASSERT_GT(rescue.carriedOver, 0);

        QStringList lines;
        {
            std::lock_guard<std::mutex> lock(consoleLock);
            lines = consoleLines;
        }
        const QStringList rows = lines.filter("read from its leaf page");
        const QStringList ends = lines.filter(QRegularExpression("^cache rescue of .* in [0-9.]+ s: "));
        ASSERT_EQ(ends.size(), 1) << lines.join('\n').toStdString();
        EXPECT_TRUE(ends[0].contains(QString("%1 waiting records carried over, %2 could not be read")
                                         .arg(rescue.carriedOver)
                                         .arg(rescue.unreadable)))
            << ends[0].toStdString();
        EXPECT_TRUE(ends[0].contains(rescue.movedTo)) << ends[0].toStdString();
        const QStringList leaves = lines.filter(QRegularExpression("^cache rescue: [0-9]+ rows read from their leaf pages by hand"));
        ASSERT_EQ(leaves.size(), 1) << lines.join('\n').toStdString();
        if (rowsAsked) {
            EXPECT_GT(rows.size(), 0);
            EXPECT_TRUE(leaves[0].startsWith(QString("cache rescue: %1 rows").arg(rows.size()))) << leaves[0].toStdString();
        } else {
            EXPECT_EQ(rows.size(), 0) << rows.value(0).toStdString();
            EXPECT_LE(lines.size(), 10) << lines.join('\n').toStdString();
        }
    }
}

TEST_F(CacheRescueTest, RowsOfAClearedCacheDoNotComeBack)
{
    for (const bool indexLost : {false, true}) {
        SCOPED_TRACE(indexLost ? "index lost too" : "index whole");
        for (const QFileInfo &old : QDir().entryInfoList({"firstResponse*"}, QDir::Files | QDir::Hidden))
            ASSERT_TRUE(QFile::remove(old.filePath()));
        fill(kRecords, "A123", 1);
        {
            QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "clear");
            db.setDatabaseName("firstResponse.sqlite");
            ASSERT_TRUE(db.open());
            // Freed pages kept as they were, as most builds of SQLite do.
            ASSERT_TRUE(QSqlQuery(db).exec("PRAGMA secure_delete = OFF"));
            ASSERT_TRUE(QSqlQuery(db).exec("DELETE FROM db_upload_data"));
        }
        QSqlDatabase::removeDatabase("clear");
        const int fresh = 40;
        fill(fresh, "A123", 1001); // ids 1 to 40 again
        checkpointedSize();
        const int root = cacheInts("SELECT rootpage FROM sqlite_master WHERE name = 'db_upload_data'").value(0);
        const int index =
            cacheInts("SELECT rootpage FROM sqlite_master WHERE name = 'db_upload_data_group_spect'").value(0);
        const FilePages pages("firstResponse.sqlite");
        int stale = 0; // leaves beside the table's that still hold rows
        for (int page = 2; page <= pages.pages(); ++page)
            stale += pages.kind(page) == 0x0d && !pages.tableLeaves(root).contains(page);
        ASSERT_GT(stale, 0);
        overwrite("firstResponse.sqlite", pages.start(root), QByteArray(pages.pageSize(), '\x5a'));
        if (indexLost)
            overwrite("firstResponse.sqlite", pages.start(index), QByteArray(pages.pageSize(), '\x5a'));

        CacheCheck damaged;
        damaged.state = CacheCheck::State::Damaged;
        qint64 ms = 0;
        const CacheRescue rescue = rescueWithin("firstResponse.sqlite", damaged, &ms);
        ASSERT_TRUE(rescue.movedAside) << rescue.error.toStdString();
        const QVector<int> carried = cacheInts("SELECT spectId FROM db_upload_data");
        EXPECT_TRUE(std::all_of(carried.begin(), carried.end(), [](int id) { return id > 1000; }))
            << "a cleared record came back";
        EXPECT_EQ(carried.size(), fresh);
        EXPECT_EQ(rescue.carriedOver, fresh);
    }
}

// A new cache with no room for the records read from the damaged one (a
// full disk): nothing is said to be carried over, and the damaged file
// goes back in place with every record, as when no new cache can be
// started at all.
TEST_F(CacheRescueTest, RecordsTheNewCacheCannotTakeStayInTheDamagedFile)
{
    // The damaged file has large pages, which hold these records of half a
    // small page closely; the new cache's small pages hold one each. The
    // copy read from fits under the limit, the new cache's records do not.
    {
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "large-pages");
        db.setDatabaseName("firstResponse.sqlite");
        ASSERT_TRUE(db.open());
        ASSERT_TRUE(QSqlQuery(db).exec("PRAGMA page_size = 65536"));
        ASSERT_TRUE(QSqlQuery(db).exec(SqliteHelper::CREATE_TABLE));
    }
    QSqlDatabase::removeDatabase("large-pages");
    const int records = 400;
    fill(records, "A123", 1, 500);
    const qint64 size = checkpointedSize();
    QFile file("firstResponse.sqlite");
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    file.close();

    CacheCheck damaged;
    damaged.state = CacheCheck::State::Damaged;
    CacheRescue rescue;
    {
        FileSizeLimit full{rlim_t(size)};
        ASSERT_TRUE(full.ok());
        rescue = rescueCacheFile("firstResponse.sqlite", damaged);
    }
    EXPECT_FALSE(rescue.movedAside);
    EXPECT_EQ(rescue.carriedOver, -1);
    EXPECT_TRUE(rescue.error.startsWith("its records could not be carried over to a new cache: "))
        << rescue.error.toStdString();
    EXPECT_TRUE(QDir().entryList({"firstResponse.sqlite.*"}, QDir::AllEntries).isEmpty());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_TRUE(file.readAll() == bytes) << "the damaged file, as it was";
    file.close();
    EXPECT_EQ(cacheRows(), records);
}

// The figure of a 300-record cache with one table page damaged in the
// middle, found after start-up, and what the user is told of it.
TEST_F(CacheRescueTest, UserIsToldHowManyRecordsCouldNotBeRead)
{
    fillAndMark();
    const int lost = wipeMiddleLeaf("firstResponse.sqlite");
    ASSERT_GE(lost, 0);

    PromptRecorder prompts;
    FirstResponse cache;
    showMessages(cache);
    QSignalSpy checked(&cache, &FirstResponse::cacheChecked);
    Rec later;
    later.groupId = 77;
    store(cache, later); // the first use starts the whole-file check
    ASSERT_TRUE(!checked.isEmpty() || checked.wait(60000));
    ASSERT_TRUE(waitForCacheReady(cache));
    ASSERT_EQ(prompts.messages.size(), 1);
    const QString text = prompts.messages[0].text;
    // The record handed over before the check is held, and stored into the
    // new cache after those carried over.
    const int carried = kRecords - kUploaded - lost;
    std::cout << "[ figure ] " << kRecords << " records, one table page damaged: " << text.toStdString()
              << std::endl;
    EXPECT_EQ(cacheRows(), carried + 1);
    EXPECT_EQ(cacheRows("groupId = 77"), 1);
    EXPECT_TRUE(text.contains(QString("\n%1 records waiting for upload were carried over.").arg(carried)))
        << text.toStdString();
    EXPECT_TRUE(beforeDetail(text).endsWith(
        QString("\n%1 records could not be read and remain in the moved-aside file.").arg(lost)))
        << text.toStdString();
    EXPECT_EQ(text.count('\n'), 3) << "what the check found, in one line after the rest";
}

} // namespace
