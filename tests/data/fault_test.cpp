// Upload under faults: the server killed, the link cut after a COMMIT or
// gone silent, a full cache folder, two instances, damaged cache files.
// The goal each time: every record on the server exactly once.
#include "upload_fixture.h"

#include "data/upload/first_response_worker.h"
#include "tcp_relay.h"
#include "tests/support/file_size_limit.h"

#include <QDir>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QSqlQuery>

#include <iostream>
#include <mutex>

using namespace data_test;

namespace {

class FaultTest : public UploadTest
{
protected:
    void TearDown() override
    {
        PostgreHelper::setStatementTimeout(30000);
        UploadTest::TearDown();
    }

    // Prints a figure of a fault run (lost and duplicated records).
    static void report(const char *run, int records)
    {
        const int lost = records - distinctRecords();
        const int duplicated = duplicateRecords();
        std::cout << "[ figure ] " << run << ": " << records << " records, " << lost << " lost, "
                  << duplicated << " duplicated" << std::endl;
        EXPECT_EQ(lost, 0) << run;
        EXPECT_EQ(duplicated, 0) << run;
        EXPECT_EQ(relationCounter(), Server::count("relace")) << run;
    }

    static void readyForUploadThrough(FirstResponse &cache, const TcpRelay &relay)
    {
        cache.setDeviceSerial("A123");
        connectServer(cache, Server::password(), relay.port());
        Server::deploy("A123");
    }

    // Runs until nothing is pending; false when a run fails for good.
    static bool uploadAll(FirstResponse &cache)
    {
        for (int run = 0; run < 50; ++run) {
            const QVector<int> codes = runOnce(cache);
            if (codes == QVector<int>{-2, 1})
                return true;
            if (codes != QVector<int>{-2, 0})
                return false;
        }
        return false;
    }
};

TEST_F(FaultTest, ServerKilledImmediatelyDuringA2000RecordUpload)
{
    OwnServer own({/*durable=*/true});
    ASSERT_TRUE(own.ok());
    const int records = 2000;
    fill(records, "A123", 1);
    FirstResponse cache;
    readyForUploadKeepingCache(cache);

    int kills = 0;
    bool done = false;
    for (int run = 0; run < 60 && !done; ++run) {
        Codes codes(cache);
        const int before = cacheRows("uploaded = 1");
        cache.doUpload();
        if (kills < 4) {
            // Kill while the run is busy: some records of it are through.
            ASSERT_TRUE(waitFor([&] { return cacheRows("uploaded = 1") >= before + 40 || codes.all().size() > 1; },
                                std::chrono::seconds(120)));
            if (codes.all().size() == 1) {
                Server::closeAdmin();
                ASSERT_TRUE(own.server().stop("immediate"));
                ++kills;
                ASSERT_TRUE(codes.waitForRunEnd());
                ASSERT_TRUE(own.server().restart());
                continue;
            }
        }
        ASSERT_TRUE(codes.waitForRunEnd());
        done = codes.all() == QVector<int>{-2, 1};
    }
    ASSERT_TRUE(done);
    EXPECT_EQ(kills, 4);
    report("server killed 4 times", records);
    expectEveryRecordOnceOnServer(records);
}

TEST_F(FaultTest, LinkCutRightAfterCommitSendsNothingTwice)
{
    TcpRelay relay(Server::instance().port());
    const int records = 5;
    fill(records, "A123", 1);
    FirstResponse cache;
    readyForUploadThrough(cache, relay);

    // Each run commits one record and never hears so.
    relay.setFault(TcpRelay::Fault::DropAfterCommit);
    for (int cut = 1; cut <= records; ++cut) {
        EXPECT_EQ(runOnce(cache), (QVector<int>{-2, -3}));
        EXPECT_EQ(relay.faults(), cut);
    }
    relay.setFault(TcpRelay::Fault::None);
    ASSERT_TRUE(uploadAll(cache));
    report("5 commits cut", records);
    expectEveryRecordOnceOnServer(records);
}

TEST_F(FaultTest, SilentLinkEndsTheRunWithinItsBound)
{
    // A bound of seconds, not the default half minute, yet far above what a
    // statement takes on a loaded machine: the run must meet the silence,
    // not an early time-out.
    PostgreHelper::setStatementTimeout(5000);
    TcpRelay relay(Server::instance().port());
    const int records = 3;
    fill(records, "A123", 1);
    FirstResponse cache;
    readyForUploadThrough(cache, relay);

    relay.setFault(TcpRelay::Fault::SilentAfterCommit);
    QElapsedTimer held;
    held.start();
    Codes codes(cache);
    cache.doUpload();
    ASSERT_TRUE(codes.waitForRunEnd(std::chrono::seconds(120)));
    const qint64 ms = held.elapsed();
    std::cout << "[ figure ] silent link held the run " << ms << " ms (bound "
              << PostgreHelper::silenceBound() << " ms)" << std::endl;
    EXPECT_EQ(codes.all(), (QVector<int>{-2, -3}));
    EXPECT_EQ(relay.faults(), 1);

    // The latch is free again and a later run completes (with the default
    // time-out, as every run does).
    relay.setFault(TcpRelay::Fault::None);
    PostgreHelper::setStatementTimeout(30000);
    ASSERT_TRUE(uploadAll(cache));
    relay.closeAll();
    report("silent link", records);
    expectEveryRecordOnceOnServer(records);
}

TEST_F(FaultTest, StatementTimeOutLeavesTheRecordPending)
{
    PostgreHelper::setStatementTimeout(1000);
    fill(3, "A123", 1);
    FirstResponse cache;
    readyForUploadKeepingCache(cache);
    sleepOnLiveTime(2, 120);
    // A slow server is no refusal: the record is not set aside.
    EXPECT_EQ(runOnce(cache), (QVector<int>{-2, 7}));
    EXPECT_EQ(pendingIds(), (QVector<int>{2, 3}));
    Server::exec("DROP TRIGGER test_trigger ON data_spectrum");
    ASSERT_TRUE(uploadAll(cache));
    expectEveryRecordOnceOnServer(3);
}

TEST_F(FaultTest, QuittingDuringARunWaitsSecondsAndKeepsTheRecord)
{
    fill(3, "A123", 1);
    auto cache = std::make_unique<FirstResponse>();
    readyForUploadKeepingCache(*cache);
    sleepOnLiveTime(2, 300);
    cache->doUpload();
    ASSERT_TRUE(waitForSleepingRun());

    QElapsedTimer quitting;
    quitting.start();
    cache.reset();
    std::cout << "[ figure ] quitting during a run took " << quitting.elapsed() << " ms" << std::endl;
    EXPECT_LT(quitting.elapsed(), 60000); // catches a hang only

    // The server's session still sleeps; end it so its locks go.
    Server::exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE wait_event = 'PgSleep'");
    Server::exec("DROP TRIGGER test_trigger ON data_spectrum");
    // The cut transaction left nothing on the server; all wait.
    EXPECT_EQ(pendingIds(), (QVector<int>{1, 2, 3}));
    EXPECT_EQ(Server::count("relace"), 0);
    FirstResponse again;
    again.setDeviceSerial("A123");
    connectServer(again);
    ASSERT_TRUE(uploadAll(again));
    expectEveryRecordOnceOnServer(3);
}

// A full cache folder: the cache cannot mark what the server took.
TEST_F(FaultTest, FullCacheFolderUploadsEachRecordOnce)
{
    const int records = 4;
    fill(records, "A123", 1);
    FirstResponse cache;
    readyForUploadKeepingCache(cache);
    {
        // No file of this process may grow past its first byte.
        FileSizeLimit full(1);
        ASSERT_TRUE(full.ok());
        // The server takes every record; none can be marked.
        EXPECT_EQ(runOnce(cache), (QVector<int>{-2, 6}));
        EXPECT_EQ(Server::count("relace"), records);
        // Passed over while the disk stays full: nothing goes twice.
        EXPECT_EQ(runOnce(cache), (QVector<int>{-2, 1}));
        EXPECT_EQ(Server::count("relace"), records);
    }
    EXPECT_EQ(cacheRows("uploaded = 0"), records);
    // Space is back: the marks are written, nothing is sent again.
    EXPECT_EQ(runOnce(cache), (QVector<int>{-2, 1}));
    report("full cache folder", records);
    expectEveryRecordOnceOnServer(records);

    // A restart forgets what it could not mark; the server still has it.
    {
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "unmark");
        db.setDatabaseName("firstResponse.sqlite");
        ASSERT_TRUE(db.open());
        QSqlQuery(db).exec("UPDATE db_upload_data SET uploaded = 0");
    }
    QSqlDatabase::removeDatabase("unmark");
    EXPECT_EQ(runOnce(cache), (QVector<int>{-2, 0}));
    report("cache marks lost", records);
    expectEveryRecordOnceOnServer(records);
}

TEST_F(FaultTest, SecondInstanceIsRefusedAndTheFirstGoesOn)
{
    PromptRecorder prompts;
    auto firstOwner = std::make_unique<FirstResponse>();
    FirstResponse &first = *firstOwner;
    showMessages(first);
    QCoreApplication::processEvents();
    readyForUploadKeepingCache(first);
    EXPECT_TRUE(prompts.messages.isEmpty());
    {
        FirstResponse second;
        showMessages(second);
        QCoreApplication::processEvents();
        ASSERT_EQ(prompts.messages.size(), 1);
        EXPECT_EQ(prompts.messages[0].title, "First response error");
        EXPECT_EQ(prompts.messages[0].text,
                  QString("The first-response cache %1 is in use by another running instance of the "
                          "program.\nThis instance does not store or upload first-response records.")
                      .arg(QDir::current().absoluteFilePath("firstResponse.sqlite")));
        // It does what its box says: it neither stores nor uploads, and
        // tries no server (neither at its parameters nor at an upload).
        QSignalSpy codes(&second, &FirstResponse::uploadResults);
        second.setDeviceSerial("A123");
        connectServer(second);
        Rec r;
        r.liveTime = 99;
        store(second, r);
        EXPECT_EQ(cacheRows(), 0);
        second.doUpload();
        EXPECT_TRUE(second.inUseByAnother());
        // The first's run (nothing to upload yet), asked for after, ends:
        // the second has said nothing.
        EXPECT_EQ(runOnce(first), (QVector<int>{-2, 1}));
        QCoreApplication::processEvents();
        EXPECT_EQ(codes.count(), 0);
        EXPECT_EQ(prompts.messages.size(), 1); // told once
    }
    Rec r;
    r.liveTime = 1;
    store(first, r);
    EXPECT_EQ(runOnce(first), (QVector<int>{-2, 0}));
    expectEveryRecordOnceOnServer(1);
    // Once the first is gone, a new instance takes the cache.
    firstOwner.reset();
    PromptRecorder later;
    FirstResponse third;
    showMessages(third);
    QCoreApplication::processEvents();
    EXPECT_TRUE(later.messages.isEmpty());
}

TEST_F(FaultTest, TwoUploadersOfOneUnitRaceWithoutDuplicates)
{
    // Two uploaders that do not share a cache lock (two computers, or a
    // read-only folder): the server's lock per unit keeps it exactly once.
    const int records = 600;
    fill(records, "A123", 1);
    Server::deploy("A123");
    int connections = 0;
    auto server = [&connections] {
        QSharedPointer<PostgreHelper> s(new PostgreHelper(QString("race-%1").arg(++connections), nullptr));
        s->setHostName("127.0.0.1");
        s->setPort(Server::instance().port());
        s->setUserName(Server::user());
        s->setPassword(Server::password());
        s->setDatabaseName(Server::database());
        return s;
    };
    for (int round = 0; round < 2; ++round) {
        QVector<int> codes[2];
        std::mutex lock;
        std::unique_ptr<FirstResponseWorker> workers[2];
        for (int w = 0; w < 2; ++w) {
            QSharedPointer<SqliteHelper> cache(new SqliteHelper(QString("race-cache-%1").arg(w)));
            cache->setDatabaseName("firstResponse.sqlite");
            workers[w].reset(new FirstResponseWorker(cache, server(), "A123"));
            QObject::connect(workers[w].get(), &FirstResponseWorker::resultReady, workers[w].get(),
                             [&, w](int code) {
                                 std::lock_guard<std::mutex> l(lock);
                                 codes[w].append(code);
                             },
                             Qt::DirectConnection);
        }
        workers[0]->start();
        workers[1]->start();
        ASSERT_TRUE(workers[0]->wait(180000) && workers[1]->wait(180000));
        // A run takes up to 300 pending records. Both runs of a round may take
        // the same 300, or one may start after the other marked them and take
        // the next 300, so that a later run finds nothing (1): which happens
        // is up to the scheduler. The first round uploads in any case.
        for (const QVector<int> &c : codes)
            EXPECT_TRUE(c == (QVector<int>{-2, 0}) || c == (QVector<int>{-2, 1})) << c.size();
        if (round == 0) {
            EXPECT_TRUE(codes[0].value(1) == 0 || codes[1].value(1) == 0);
        }
    }
    report("two uploaders", records);
    expectEveryRecordOnceOnServer(records);
}

TEST_F(FaultTest, ReadOnlyFolderStillUploads)
{
    const int records = 3;
    fill(records, "A123", 1);
    checkpointedSize();
    PromptRecorder prompts;
    ReadOnlyFolder readOnly(m_dir.path());
    if (!readOnly.ok())
        GTEST_SKIP() << "cannot make a read-only folder here";
    FirstResponse cache;
    readyForUploadKeepingCache(cache);
    EXPECT_EQ(runOnce(cache), (QVector<int>{-2, 6})); // sent, but cannot be marked
    EXPECT_EQ(runOnce(cache), (QVector<int>{-2, 1}));
    report("read-only folder", records);
    EXPECT_EQ(Server::count("relace"), records);
}

// Damaged cache files: each is moved aside, a fresh cache takes its place
// with the pending records SQLite can still read, and the user is told once.
TEST_F(FaultTest, DamagedCacheIsMovedAsideAndReadableRecordsCarriedOver)
{
    enum Damage { Truncated, JunkOverHeader, JunkInATablePage, FolderInItsPlace, ZeroLength };
    struct Case {
        const char *name;
        Damage damage;
        const char *why; // in the moved-aside name; null: not moved
        int minCarried, maxCarried; // of the records there before; -1: all but the damaged page's
        bool foundLater; // by the whole-file check, after the two new records went in
    } cases[] = {
        {"truncated", Truncated, "damaged", 1, 189, false},
        {"junk over the header", JunkOverHeader, "damaged", 190, 190, false},
        {"junk in a table page with records after it", JunkInATablePage, "damaged", -1, -1, true},
        {"a folder in its place", FolderInItsPlace, "notafile", 0, 0, false},
        {"zero length", ZeroLength, nullptr, 0, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (const QFileInfo &old : QDir().entryInfoList({"firstResponse*"}, QDir::AllEntries | QDir::Hidden))
            ASSERT_TRUE(old.isDir() ? QDir(old.filePath()).removeRecursively() : QFile::remove(old.filePath()));
        const int records = 200; // about 200 pages of 4 KiB
        fill(records, "A123", 1);
        {
            QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "mark-some");
            db.setDatabaseName("firstResponse.sqlite");
            ASSERT_TRUE(db.open());
            QSqlQuery(db).exec("UPDATE db_upload_data SET uploaded = 1 WHERE id <= 10");
        }
        QSqlDatabase::removeDatabase("mark-some");
        const qint64 size = checkpointedSize();
        ASSERT_FALSE(QFile::exists("firstResponse.sqlite-wal") && QFileInfo("firstResponse.sqlite-wal").size() > 0);
        int lost = 0; // pending records on the damaged page
        {
            QFile f("firstResponse.sqlite");
            const FilePages pages("firstResponse.sqlite");
            const int leaf = pages.middleLeaf();
            switch (c.damage) {
            case Truncated:
                ASSERT_TRUE(f.resize(size / 2));
                break;
            case JunkOverHeader:
                overwrite("firstResponse.sqlite", 0, QByteArray(100, '\x5a'));
                break;
            case JunkInATablePage:
                ASSERT_GT(leaf, 0);
                ASSERT_LT(pages.leafRows(leaf).last().id, records - 50) << "records after it";
                for (const FilePages::Row &row : pages.leafRows(leaf))
                    lost += row.id > 10;
                overwrite("firstResponse.sqlite", pages.start(leaf), QByteArray(pages.pageSize(), '\x5a'));
                break;
            case FolderInItsPlace:
                ASSERT_TRUE(f.remove());
                ASSERT_TRUE(QDir().mkdir("firstResponse.sqlite"));
                break;
            case ZeroLength:
                ASSERT_TRUE(f.resize(0));
                break;
            }
        }
        PromptRecorder prompts;
        FirstResponse cache;
        showMessages(cache);
        QSignalSpy checked(&cache, &FirstResponse::cacheChecked);
        store(cache, Rec{}); // the new cache takes records
        store(cache, Rec{});
        // Damage that start-up does not see is found by the whole-file check;
        // the rescue runs on a thread of its own.
        if (c.foundLater) {
            ASSERT_TRUE(!checked.isEmpty() || checked.wait(60000));
        }
        ASSERT_TRUE(waitForCacheReady(cache));

        // The moved-aside file (beside it may lie its journal files).
        const QStringList aside = QDir().entryList({"firstResponse.sqlite.*"}, QDir::AllEntries)
                                      .filter(QRegExp("^firstResponse\\.sqlite\\.[a-z]+-\\d{8}-\\d{6}$"));
        if (!c.why) {
            EXPECT_TRUE(aside.isEmpty());
            EXPECT_TRUE(prompts.messages.isEmpty());
            EXPECT_EQ(cacheRows(), 2);
            continue;
        }
        ASSERT_EQ(aside.size(), 1) << aside.join(' ').toStdString();
        EXPECT_TRUE(QRegExp(QString("firstResponse\\.sqlite\\.%1-\\d{8}-\\d{6}").arg(c.why)).exactMatch(aside[0]))
            << aside[0].toStdString();
        EXPECT_EQ(cacheRows("groupId = 1 AND spectId = 1 AND liveTime = 1000"), 2) << "the new records";
        // Those handed over before the whole check are held, not carried
        // over: they go into the new cache after it.
        const int carried = cacheRows() - 2;
        const int pending = records - 10;
        EXPECT_GE(carried, c.minCarried < 0 ? pending - lost : c.minCarried);
        EXPECT_LE(carried, c.maxCarried < 0 ? pending - lost : c.maxCarried);
        EXPECT_EQ(cacheRows("uploaded = 1"), 0); // only what waited for upload
        ASSERT_EQ(prompts.messages.size(), 1);
        const QString text = prompts.messages[0].text;
        EXPECT_TRUE(text.contains(QDir::current().absoluteFilePath(aside[0]))) << text.toStdString();
        EXPECT_TRUE(text.contains(QString("\n%1 records waiting for upload were carried over.").arg(carried)))
            << text.toStdString();
        if (lost > 0) {
            EXPECT_TRUE(beforeDetail(text).endsWith(QString("\n%1 records could not be read and remain in the moved-aside file.")
                                          .arg(lost)))
                << text.toStdString();
        }
        EXPECT_FALSE(text.contains("/n"));
        EXPECT_FALSE(text.contains("privileges"));
    }
}

// Start-up reads a few pages of the file; damage deeper in it is found by
// the whole-file check that follows the first use. The file is then moved
// aside as at start-up, with every record that can still be read: those it
// held and those stored since start-up.
TEST_F(FaultTest, DamageFoundAfterStartUpIsMovedAsideWithWhatCanBeRead)
{
    const int records = 200;
    fill(records, "A123", 1);
    const qint64 size = checkpointedSize();
    {
        QFile f("firstResponse.sqlite");
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        f.seek((size / 4096 / 2) * 4096);
        f.write(QByteArray(4096, '\x5a'));
    }
    PromptRecorder prompts;
    FirstResponse cache;
    showMessages(cache);
    QSignalSpy checked(&cache, &FirstResponse::cacheChecked);
    QCoreApplication::processEvents();
    EXPECT_TRUE(prompts.messages.isEmpty()) << "start-up does not read the whole file";
    EXPECT_TRUE(QFile::exists("firstResponse.sqlite"));
    Rec later;
    later.groupId = 77;
    for (int i = 0; i < 3; ++i) {
        later.id = i;
        store(cache, later);
    }
    ASSERT_TRUE(!checked.isEmpty() || checked.wait(60000));
    EXPECT_EQ(checked.first().at(0).toBool(), true);
    EXPECT_FALSE(cache.cacheCheckRunning());
    ASSERT_TRUE(waitForCacheReady(cache));

    const QStringList aside = QDir().entryList({"firstResponse.sqlite.damaged-*"}, QDir::Files)
                                  .filter(QRegExp("^firstResponse\\.sqlite\\.damaged-\\d{8}-\\d{6}$"));
    ASSERT_EQ(aside.size(), 1);
    EXPECT_EQ(cacheRows("groupId = 77"), 3) << "handed over after start-up, held, stored into the new cache";
    const int carried = cacheRows() - 3;
    EXPECT_GT(carried, 0) << "the readable pages of the old file";
    EXPECT_LE(carried, records);
    ASSERT_EQ(prompts.messages.size(), 1);
    EXPECT_TRUE(prompts.messages[0].text.contains(
        QString("\n%1 records waiting for upload were carried over.").arg(carried)))
        << prompts.messages[0].text.toStdString();

    // The fresh cache takes records and is not checked again.
    later.id = 100;
    store(cache, later);
    EXPECT_EQ(cacheRows("groupId = 77"), 4);
    QCoreApplication::processEvents();
    EXPECT_EQ(checked.size(), 1);
    EXPECT_EQ(prompts.messages.size(), 1);
}

} // namespace
