// What reaches the server from the cache is what was stored: rows carry a
// checksum of their values, no run reads a file before its whole check,
// and a cache that cannot be written still uploads each record once.
#include "upload_fixture.h"

#include "data/cache/cache_rescue.h"
#include "data/cache/cache_row.h"
#include "data/upload/first_response_worker.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QSqlQuery>
#include <QVariant>

#include <iostream>
#include <random>
#include <set>
#include <tuple>

using namespace data_test;

namespace {

class CheckedCacheTest : public UploadTest
{
};

// The checksum of one record, worked out by hand from the layout in
// data/cache/cache_row.h and zlib.crc32 over these bytes.
TEST_F(CheckedCacheTest, StoredRowCarriesTheChecksumOfItsValues)
{
    TimeZone utc("UTC");
    Rec r;
    r.groupId = 7;
    r.id = 9;
    r.counts = {1, -2};
    r.barAltitude = std::nanf(""); // stored as NULL
    r.doseRateUnits = 1;
    {
        SqliteHelper cache("golden");
        ASSERT_TRUE(cache.openConnection("firstResponse.sqlite"));
        ASSERT_EQ(store(cache, r), SqliteHelper::AddResult::Stored);
    }
    const QByteArray serialized = QByteArray::fromHex(
        "01" "4e52106600000000"                             // timestamp 1712345678
        "01" "0700000000000000"                             // groupId
        "01" "0900000000000000"                             // spectId
        "04" "0c000000" "00000002" "00000001" "fffffffe"    // spectData
        "01" "e803000000000000"                             // liveTime 1000
        "01" "4c04000000000000"                             // clockTime 1100
        "02" "0000000000001e40"                             // fwhm 7.5
        "02" "2806bd41380b4940"                             // latitude 50.087654321
        "02" "616ba20eacd72c40"                             // longitude 14.421234567
        "02" "0000000000847340"                             // altitude 312.25
        "00"                                                // barAltitude NULL
        "02" "0000000000d05740"                             // doseRate 95.25
        "01" "0100000000000000"                             // doseRateUnits
        "03" "04000000" "41313233");                        // serial "A123"
    ASSERT_EQ(serialized.size(), 126);
    const qint64 golden = 2030462352; // zlib.crc32(serialized)
    EXPECT_EQ(cacheInts("SELECT checksum FROM db_upload_data"), QVector<int>{int(golden)});
    {
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "read");
        db.setDatabaseName("firstResponse.sqlite");
        ASSERT_TRUE(db.open());
        QSqlQuery q(db);
        ASSERT_TRUE(q.exec(QString("SELECT %1, uploaded, checksum FROM db_upload_data").arg(cache_row::kColumns)));
        ASSERT_TRUE(q.next());
        cache_row::Values stored;
        for (int c = 0; c < cache_row::ColumnCount; ++c)
            stored[c] = q.value(c);
        EXPECT_EQ(cache_row::checksum(stored), quint32(golden));
        EXPECT_EQ(cache_row::check(q.value(14), stored, q.value(15)), cache_row::Verdict::Whole);
        stored[cache_row::LiveTime] = qlonglong(5115374);
        EXPECT_EQ(cache_row::check(q.value(14), stored, q.value(15)), cache_row::Verdict::ChecksumFails);
    }
    QSqlDatabase::removeDatabase("read");
}

// A cache written before rows carried a checksum gains the column when it
// is opened; its rows are uploaded as they are.
TEST_F(CheckedCacheTest, CacheWithoutTheChecksumColumnGainsItAndItsRowsGoAsTheyAre)
{
    sideExec("CREATE TABLE db_upload_data (id INTEGER PRIMARY KEY NOT NULL, timestamp INTEGER, groupId "
             "INTEGER,spectId INTEGER,spectData BLOB,liveTime INTEGER, clockTime INTEGER, fwhmCs137 FLOAT, "
             "latitude DOUBLE, longitude DOUBLE, altitude DOUBLE, barAltitude DOUBLE, doseRate "
             "FLOAT,doseRateUnits INTEGER, uploaded INTEGER, serial TEXT);");
    sideExec("INSERT INTO db_upload_data (timestamp, groupId, spectId, spectData, liveTime, clockTime, fwhmCs137, "
             "latitude, longitude, altitude, barAltitude, doseRate, doseRateUnits, uploaded, serial) VALUES "
             "(1712345678, 1, 1, x'000000020000000500000006', 42, 43, 7.5, 50.0, 14.0, 300.0, 301.0, 95.0, 0, 0, "
             "'A123')");
    FirstResponse cache;
    readyForUploadKeepingCache(cache);
    // The column comes with the file's upgrade, once its whole check has
    // passed (the run waits for it).
    EXPECT_EQ(cacheRows("checksum IS NULL"), -1) << "gained before the check";
    EXPECT_EQ(runOnce(cache), (QVector<int>{-2, 0}));
    EXPECT_EQ(cacheRows("checksum IS NULL"), 1);
    EXPECT_EQ(Server::column("SELECT live_time FROM data_spectrum"), QStringList{"42"});
    Rec r;
    r.liveTime = 44;
    store(cache, r);
    EXPECT_EQ(cacheRows("checksum IS NOT NULL AND liveTime = 44"), 1);
}

// Rows that read back with other values than those stored, or that hold
// no record at all, are never sent: they are set aside for good, counted,
// and the user is told once.
TEST_F(CheckedCacheTest, DamagedRowsAreKeptAsideNotUploaded)
{
    struct Damage {
        const char *what;
        const char *change; // applied to row id = spectId
        bool sent;
    } damages[] = {
        {"live time changed", "liveTime = 5115374, clockTime = 4852286", false},
        {"a position changed", "latitude = latitude + 1e-9", false},
        {"other counts", "spectData = x'000000020000000100000002'", false},
        {"counts as text", "spectData = 'garbage'", false},
        {"no position", "latitude = 0, longitude = 0, altitude = 0, checksum = NULL", false},
        {"a row without checksum, as stored before it", "checksum = NULL", true},
    };
    const int count = int(std::size(damages)) + 1; // the last row is whole
    fill(count, "A123", 1);
    QStringList sent = {QString::number(count)};
    for (int i = 0; i < int(std::size(damages)); ++i) {
        sideExec(QString("UPDATE db_upload_data SET %1 WHERE id = %2").arg(damages[i].change).arg(i + 1));
        if (damages[i].sent)
            sent << QString::number(i + 1);
    }
    PromptRecorder prompts;
    {
        FirstResponse cache;
        showMessages(cache);
        readyForUploadKeepingCache(cache);
        QVector<qint64> setAside;
        QObject::connect(&cache, &FirstResponse::cacheCounts, &cache,
                         [&](qint64, qint64 aside) { setAside << aside; }, Qt::QueuedConnection);
        EXPECT_EQ(runOnce(cache), (QVector<int>{-2, 0}));
        QCoreApplication::processEvents();
        std::sort(sent.begin(), sent.end());
        EXPECT_EQ(Server::column("SELECT live_time FROM data_spectrum ORDER BY live_time::text"), sent);
        for (int i = 0; i < int(std::size(damages)); ++i)
            EXPECT_EQ(cacheRows(QString("id = %1 AND uploaded = %2").arg(i + 1).arg(damages[i].sent ? 1 : 3)), 1)
                << damages[i].what;
        ASSERT_EQ(prompts.messages.size(), 1);
        EXPECT_EQ(prompts.messages[0].text,
                  "5 records in the first-response cache are damaged and are kept aside, not uploaded.");
        EXPECT_EQ(setAside, QVector<qint64>{5});
        EXPECT_EQ(runOnce(cache), (QVector<int>{-2, 1}));
        QCoreApplication::processEvents();
        EXPECT_EQ(prompts.messages.size(), 1) << "told once";
    }
    // A new start neither sends nor tells them again; one more is told in
    // the singular.
    {
        FirstResponse cache;
        showMessages(cache);
        cache.setDeviceSerial("A123");
        connectServer(cache);
        Rec r;
        r.id = 100;
        r.liveTime = 100;
        store(cache, r);
        // Held until the whole check has passed, then stored.
        ASSERT_TRUE(waitForCacheReady(cache));
        sideExec("UPDATE db_upload_data SET liveTime = 101 WHERE spectId = 100");
        EXPECT_EQ(runOnce(cache), (QVector<int>{-2, 1}));
        QCoreApplication::processEvents();
        ASSERT_EQ(prompts.messages.size(), 2);
        EXPECT_EQ(prompts.messages[1].text,
                  "1 record in the first-response cache is damaged and is kept aside, not uploaded.");
        EXPECT_EQ(cacheRows("uploaded = 3"), 6);
    }
    EXPECT_EQ(Server::count("relace"), sent.size());
}

// The rescue drops a row whose values fail their checksum, and counts it.
TEST_F(CheckedCacheTest, RescueLeavesRowsThatFailTheirChecksumBehind)
{
    fill(20, "A123", 1);
    sideExec("UPDATE db_upload_data SET clockTime = 4852286 WHERE id = 7");
    checkpointedSize();
    CacheCheck damaged;
    damaged.state = CacheCheck::State::Damaged;
    const CacheRescue rescue = rescueCacheFile("firstResponse.sqlite", damaged);
    ASSERT_TRUE(rescue.movedAside) << rescue.error.toStdString();
    EXPECT_EQ(rescue.carriedOver, 19);
    EXPECT_EQ(rescue.unreadable, 1);
    EXPECT_EQ(cacheRows("spectId = 7"), 0);
    EXPECT_EQ(cacheRows("checksum IS NOT NULL"), 19) << "carried over with their checksums";
}

// A damaged file that start-up does not see: the upload asked for at once
// waits for the whole check, which moves the file aside; the run then
// reads the fresh cache only and writes nothing into the damaged one.
TEST_F(CheckedCacheTest, NoRunReadsOrMarksAFileBeforeItsWholeCheck)
{
    const int records = 300;
    fill(records, "A123", 1);
    checkpointedSize();
    const int lost = wipeMiddleLeaf("firstResponse.sqlite");
    ASSERT_GE(lost, 0);
    QFile file("firstResponse.sqlite");
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray damagedBytes = file.readAll();
    file.close();

    PromptRecorder prompts;
    FirstResponse cache;
    showMessages(cache);
    QStringList lines;
    QObject::connect(&cache, &FirstResponse::cacheBeingChecked, &cache, [&] { lines << "checking"; });
    readyForUploadKeepingCache(cache);
    EXPECT_EQ(runOnce(cache), (QVector<int>{-2, 0}));
    EXPECT_EQ(lines, QStringList{"checking"});

    const QStringList aside = QDir().entryList({"firstResponse.sqlite.damaged-*"}, QDir::Files)
                                  .filter(QRegExp("^firstResponse\\.sqlite\\.damaged-\\d{8}-\\d{6}$"));
    ASSERT_EQ(aside.size(), 1);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QFile moved(aside[0]);
    ASSERT_TRUE(moved.open(QIODevice::ReadOnly));
    EXPECT_TRUE(moved.readAll() == damagedBytes) << "no mark written into the damaged file";
    EXPECT_FALSE(QFileInfo(aside[0] + "-wal").size() > 0) << "nor into its journal";
    EXPECT_EQ(Server::count("relace"), records - lost);
    EXPECT_EQ(cacheRows("uploaded = 1"), records - lost);
    // Each server record is one that was stored (live time = record id,
    // counts a ramp).
    EXPECT_EQ(Server::value("SELECT count(*) FROM data_spectrum WHERE live_time BETWEEN 1 AND 300 AND "
                            "spec = (SELECT array_agg(g) FROM generate_series(0, 1023) g)")
                  .toInt(),
              records - lost);
    ASSERT_EQ(prompts.messages.size(), 1);
    EXPECT_TRUE(prompts.messages[0].text.contains(QString("\n%1 records waiting for upload were carried over.")
                                                      .arg(records - lost)))
        << prompts.messages[0].text.toStdString();
}

// Over random damages of one page each, no record that was never stored
// reaches the server.
TEST_F(CheckedCacheTest, RandomPageDamageSendsNoWrongRecord)
{
    const int records = 300;
    fill(records, "A123", 1);
    checkpointedSize();
    ASSERT_TRUE(QFile::rename("firstResponse.sqlite", "pristine.sqlite"));
    int wrongTotal = 0, sentTotal = 0;
    for (int seed = 1; seed <= 20; ++seed) {
        SCOPED_TRACE(seed);
        Server::reset();
        for (const QFileInfo &old : QDir().entryInfoList({"firstResponse*"}, QDir::Files | QDir::Hidden))
            ASSERT_TRUE(QFile::remove(old.filePath()));
        ASSERT_TRUE(QFile::copy("pristine.sqlite", "firstResponse.sqlite"));
        const FilePages pages("firstResponse.sqlite");
        std::mt19937 random(seed);
        const int page = 2 + int(random() % (pages.pages() - 1));
        QByteArray junk(pages.pageSize(), 0);
        for (char &b : junk)
            b = char(random());
        overwrite("firstResponse.sqlite", pages.start(page), junk);
        {
            PromptRecorder prompts;
            FirstResponse cache;
            readyForUploadKeepingCache(cache);
            for (int run = 0; run < 3; ++run)
                if (runOnce(cache) == QVector<int>{-2, 1})
                    break;
        }
        // A stored record: live time = record id from 1 to 300, clock time
        // 1100, the counts a ramp, the position and dose rate of Rec.
        const int sent = Server::count("relace");
        const int wrong =
            sent - Server::value("SELECT count(*) FROM relace r JOIN data_spectrum s USING (data_spectrum_id) "
                                 "JOIN data_davka d USING (data_davka_id) JOIN gps g ON g.gps_id = s.gps_id "
                                 "WHERE s.live_time BETWEEN 1 AND 300 AND s.clock_time = 1100 AND "
                                 "s.spec = (SELECT array_agg(x) FROM generate_series(0, 1023) x) AND "
                                 "abs(g.latitude - 50.087654321) < 1e-9 AND abs(g.longitude - 14.421234567) < 1e-9 "
                                 "AND g.altitude = 312.25 AND d.dose_rate = 95.25")
                       .toInt();
        std::cout << "[ figure ] page " << page << " of " << pages.pages() << " damaged: " << sent
                  << " records sent, " << wrong << " wrong" << std::endl;
        sentTotal += sent;
        wrongTotal += wrong;
    }
    std::cout << "[ figure ] 20 random single-page damages of a 300-record cache: " << sentTotal
              << " records sent, " << wrongTotal << " wrong" << std::endl;
    EXPECT_EQ(wrongTotal, 0);
}

// A cache that cannot be written: said once at start, each record goes to
// the server once, the marks wait in memory and are tried at a slowing
// pace, the cache line counts them, and they go in once the file can be
// written again.
TEST_F(CheckedCacheTest, ReadOnlyCacheUploadsOnceAndMarksWhenWritableAgain)
{
    const int records = 3;
    fill(records, "A123", 1);
    checkpointedSize();
    PromptRecorder prompts;
    static QStringList traced;
    traced.clear();
    auto readOnly = std::make_unique<ReadOnlyFolder>(m_dir.path());
    if (!readOnly->ok())
        GTEST_SKIP() << "cannot make a read-only folder here";
    FirstResponse cache;
    showMessages(cache);
    QCoreApplication::processEvents();
    ASSERT_EQ(prompts.messages.size(), 1);
    EXPECT_TRUE(prompts.messages[0].text.startsWith(
        QString("The first-response cache %1 cannot be written (its folder cannot be written: ")
            .arg(QDir::current().absoluteFilePath("firstResponse.sqlite"))))
        << prompts.messages[0].text.toStdString();
    QVector<std::tuple<qint64, qint64>> counts; // pending, unmarked
    QObject::connect(&cache, &FirstResponse::cacheCounts, &cache,
                     [&](qint64 pending, qint64, qint64, bool, qint64 unmarked) {
                         counts.append(std::make_tuple(pending, unmarked));
                     },
                     Qt::QueuedConnection);
    readyForUploadKeepingCache(cache);
    EXPECT_EQ(runOnce(cache), (QVector<int>{-2, 6}));
    const QtMessageHandler previous = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext &, const QString &text) { traced << text; });
    const int runs = 8;
    for (int run = 0; run < runs; ++run)
        EXPECT_EQ(runOnce(cache), (QVector<int>{-2, 1}));
    qInstallMessageHandler(previous);
    QCoreApplication::processEvents();
    EXPECT_EQ(Server::count("relace"), records) << "each record once";
    const int attempts = traced.filter("cache mark failed").size();
    EXPECT_GE(attempts, 1);
    EXPECT_LE(attempts, 3) << "tried now and then, not every run";
    ASSERT_FALSE(counts.isEmpty());
    EXPECT_EQ(counts.last(), std::make_tuple(qint64(0), qint64(records)));
    EXPECT_EQ(prompts.messages.size(), 1) << "said once";

    readOnly.reset();
    for (int run = 0; run < 2 * UnmarkedRecords::MOST_RUNS_SKIPPED && cacheRows("uploaded = 1") < records; ++run)
        EXPECT_EQ(runOnce(cache), (QVector<int>{-2, 1}));
    EXPECT_EQ(cacheRows("uploaded = 1"), records);
    QCoreApplication::processEvents();
    EXPECT_EQ(counts.last(), std::make_tuple(qint64(0), qint64(0)));
    EXPECT_EQ(Server::count("relace"), records);
}

} // namespace

namespace {

// Clearing a cache whose whole check has not run yet: the user gets an
// empty cache, also when the file turns out damaged (it is moved aside
// first, with its records), and nothing cleared comes back.
TEST_F(CheckedCacheTest, ClearingADamagedFileBeforeItsCheckLeavesTheCacheEmpty)
{
    fill(300, "A123", 1);
    checkpointedSize();
    ASSERT_GE(wipeMiddleLeaf("firstResponse.sqlite"), 0);

    PromptRecorder prompts;
    FirstResponse cache;
    showMessages(cache);
    cache.clearCache();
    ASSERT_TRUE(waitForCacheReady(cache));
    EXPECT_EQ(cacheRows(), 0) << "cleared as asked";
    const QStringList aside = QDir().entryList({"firstResponse.sqlite.damaged-*"}, QDir::Files)
                                  .filter(QRegExp("^firstResponse\\.sqlite\\.damaged-\\d{8}-\\d{6}$"));
    EXPECT_EQ(aside.size(), 1) << "the damaged file is kept aside";
    ASSERT_EQ(prompts.messages.size(), 1);
    EXPECT_TRUE(prompts.messages[0].text.contains("was damaged")) << prompts.messages[0].text.toStdString();
    Rec r;
    store(cache, r);
    EXPECT_EQ(cacheRows(), 1);
}

} // namespace
