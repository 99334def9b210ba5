// Long work on the cache file (its whole check, a rescue) runs off the
// window's thread: what is stored meanwhile goes into the cache that
// results, uploads never wait for a message box, and a check that could
// not run is no pass.
#include "upload_fixture.h"

#include "data/cache_rescue.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QSqlQuery>
#include <QThread>

#include <condition_variable>
#include <functional>
#include <iostream>
#include <mutex>

using namespace data_test;

namespace {

class CacheWorkTest : public UploadTest
{
protected:
    // 300 records with their first leaf of the table's middle wiped: damage
    // only the whole check sees. The records lost with it.
    int damagedInTheMiddle()
    {
        for (const QFileInfo &old : QDir().entryInfoList({"firstResponse*"}, QDir::Files | QDir::Hidden))
            EXPECT_TRUE(QFile::remove(old.filePath()));
        fill(300, "A123", 1);
        checkpointedSize();
        return wipeMiddleLeaf("firstResponse.sqlite");
    }
    static QStringList movedAside()
    {
        return QDir().entryList({"firstResponse.sqlite.damaged-*"}, QDir::Files)
            .filter(QRegExp("^firstResponse\\.sqlite\\.damaged-\\d{8}-\\d{6}$"));
    }
};

// Holds the rescue once it has begun the new cache, until the test lets it
// go, and notes whether it ran on the window's thread (where it is
// not held: that would stop the test itself).
class RescueGate
{
public:
    RescueGate()
    {
        std::lock_guard<std::mutex> lock(s_lock);
        s_reached = s_released = s_onGuiThread = false;
        setCacheRescueHook(&RescueGate::hook);
    }
    ~RescueGate()
    {
        release();
        setCacheRescueHook(nullptr);
    }
    bool waitReached()
    {
        return velox_test::waitFor(
            [] {
                std::lock_guard<std::mutex> lock(s_lock);
                return s_reached;
            },
            std::chrono::minutes(2));
    }
    bool onGuiThread() const
    {
        std::lock_guard<std::mutex> lock(s_lock);
        return s_onGuiThread;
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(s_lock);
        s_released = true;
        s_wake.notify_all();
    }

private:
    static void hook(CacheRescueStep step, const QString &)
    {
        if (step != CacheRescueStep::Begun)
            return;
        std::unique_lock<std::mutex> lock(s_lock);
        s_reached = true;
        if (QThread::currentThread() == QCoreApplication::instance()->thread()) {
            s_onGuiThread = true;
            return;
        }
        s_wake.wait_for(lock, std::chrono::minutes(2), [] { return s_released; });
    }
    static std::mutex s_lock;
    static std::condition_variable s_wake;
    static bool s_reached, s_released, s_onGuiThread;
};
std::mutex RescueGate::s_lock;
std::condition_variable RescueGate::s_wake;
bool RescueGate::s_reached, RescueGate::s_released, RescueGate::s_onGuiThread;

// Wherever the rescue starts, it runs off the window's thread; records
// stored while it runs are held in order and go into the fresh cache
// (counted once they are there), also when the program quits meanwhile;
// records a clearing deleted do not come back.
TEST_F(CacheWorkTest, RescueRunsOffTheWindowThreadAndKeepsWhatIsStoredMeanwhile)
{
    enum Start { AtStart, WholeCheck, Clearing };
    const struct {
        const char *name;
        Start start;
        bool quit; // the program quits before the rescue ends
    } cases[] = {
        {"damage start-up sees", AtStart, false},
        {"damage the whole check finds", WholeCheck, false},
        {"clearing a damaged file not yet checked", Clearing, false},
        {"quit during the rescue", WholeCheck, true},
        {"quit during the rescue before a clearing", Clearing, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const int lost = damagedInTheMiddle();
        ASSERT_GT(lost, 0);
        if (c.start == AtStart) {
            ASSERT_TRUE(QFile::resize("firstResponse.sqlite", QFileInfo("firstResponse.sqlite").size() / 2));
        }

        PromptRecorder prompts;
        RescueGate gate;
        auto cache = std::make_unique<FirstResponse>();
        auto releaseAtEnd = qScopeGuard([&] { gate.release(); });
        showMessages(*cache);
        Rec before;
        before.groupId = 50;
        if (c.start == WholeCheck) {
            ASSERT_EQ(store(*cache, before), SqliteHelper::AddResult::Stored); // starts the whole check
        }
        if (c.start == Clearing)
            cache->clearCache();
        ASSERT_TRUE(gate.waitReached());
        EXPECT_FALSE(gate.onGuiThread());

        const FirstResponse::StoreCounts counted = cache->storeCounts();
        Rec meanwhile;
        meanwhile.groupId = 77;
        for (int id : {3, 1, 2}) {
            meanwhile.id = id;
            EXPECT_EQ(store(*cache, meanwhile), SqliteHelper::AddResult::Stored);
        }
        EXPECT_TRUE(cache->holdingRecords());
        EXPECT_EQ(cache->storeCounts().stored, counted.stored) << "counted once in the cache";
        gate.release();
        if (c.quit) {
            cache.reset(); // no event processed: quitting waits for the rescue
        } else {
            ASSERT_TRUE(waitForCacheReady(*cache));
            EXPECT_EQ(cache->storeCounts().stored, counted.stored + 3);
            EXPECT_FALSE(cache->holdingRecords());
        }

        EXPECT_EQ(cacheInts("SELECT spectId FROM db_upload_data WHERE groupId = 77 ORDER BY id"),
                  (QVector<int>{3, 1, 2}))
            << "in the fresh cache, in the order stored";
        EXPECT_EQ(movedAside().size(), 1);
        if (c.start == Clearing) {
            EXPECT_EQ(cacheRows(), 3) << "nothing cleared comes back";
        } else {
            EXPECT_GT(cacheRows("groupId = 1"), 0) << "the readable records carried over";
            EXPECT_EQ(cacheRows("groupId = 50"), c.start == WholeCheck ? 1 : 0);
        }
        ASSERT_EQ(prompts.messages.size(), 1);
        EXPECT_TRUE(prompts.messages[0].text.contains("was damaged")) << prompts.messages[0].text.toStdString();
        if (cache) {
            Rec after;
            after.groupId = 88;
            store(*cache, after);
            EXPECT_EQ(cacheRows("groupId = 88"), 1) << "stored at once again";
        }
    }
}

// Records held while the file is rescued count into their caller's tally as
// held, then as what became of them once the rescue ends: stored, or
// skipped as already cached; a clearing asked meanwhile clears them with the
// rest, as stored. A record its values alone refuse is refused at once, and
// said, rather than held with a promise to be stored.
TEST_F(CacheWorkTest, HeldRecordsCountIntoTheirCallersTally)
{
    using R = SqliteHelper::AddResult;
    const struct {
        const char *name;
        bool clear; // the user clears the cache during the rescue
        int rows;
        qint64 stored, duplicate;
    } cases[] = {
        {"the rescue ends", false, 2, 2, 1},
        {"a clearing asked meanwhile", true, 0, 3, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (const QFileInfo &old : QDir().entryInfoList({"firstResponse*"}, QDir::Files | QDir::Hidden))
            ASSERT_TRUE(QFile::remove(old.filePath()));
        QFile junk("firstResponse.sqlite");
        ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
        ASSERT_EQ(junk.write(QByteArray(4096, 'x')), 4096);
        junk.close();

        PromptRecorder prompts;
        RescueGate gate;
        FirstResponse cache;
        auto releaseAtEnd = qScopeGuard([&] { gate.release(); });
        showMessages(cache);
        ASSERT_TRUE(gate.waitReached());

        auto tally = QSharedPointer<FirstResponse::StoreCounts>::create();
        Rec r;
        r.groupId = 77;
        r.checkExist = true;
        r.tally = tally;
        for (int id : {1, 2, 1}) {
            r.id = id;
            EXPECT_EQ(store(cache, r), R::Stored);
        }
        r.id = 4;
        r.month = 13;
        EXPECT_EQ(store(cache, r), R::BadTime);
        EXPECT_EQ(tally->held, 3);
        EXPECT_EQ(tally->badTime, 1);
        EXPECT_EQ(tally->stored + tally->duplicate + tally->failed, 0);
        QCoreApplication::processEvents();
        ASSERT_EQ(prompts.messages.size(), 1) << "said at once";
        EXPECT_EQ(prompts.messages[0].text,
                  "Record 4 of group 77 was not stored: its date and time (2024-13-5 19:34:38) are not valid.");

        if (c.clear)
            cache.clearCache();
        gate.release();
        ASSERT_TRUE(waitForCacheReady(cache));
        EXPECT_TRUE(cache.commitStored());
        EXPECT_EQ(tally->held, 0);
        EXPECT_EQ(tally->stored, c.stored);
        EXPECT_EQ(tally->duplicate, c.duplicate);
        EXPECT_EQ(tally->badTime, 1);
        EXPECT_EQ(tally->failed, 0);
        EXPECT_EQ(cacheRows(), c.rows);
        EXPECT_EQ(cache.storeCounts().held, 0);
    }
}

// Stands in for a message box the user leaves open: its own event loop
// runs until the test's whileOpen returns.
class OpenBox : public PromptRecorder
{
public:
    void critical(QWidget *parent, const QString &title, const QString &text) override
    {
        PromptRecorder::critical(parent, title, text);
        if (whileOpen)
            whileOpen();
        ++closed;
    }
    std::function<void()> whileOpen;
    int closed = 0;
};

// The upload due when the whole check found damage starts as the rescue
// ends, while the box telling of the rescue is still open.
TEST_F(CacheWorkTest, DueUploadGoesWhileTheRescueBoxIsOpen)
{
    const int lost = damagedInTheMiddle();
    ASSERT_GT(lost, 0);
    const int carried = 300 - lost;
    OpenBox box;
    FirstResponse cache;
    showMessages(cache); // shown where the signal is emitted, as the window once did
    readyForUploadKeepingCache(cache);
    Codes codes(cache);
    int onServerWhileOpen = -1;
    box.whileOpen = [&] {
        codes.waitForRunEnd(std::chrono::seconds(60));
        onServerWhileOpen = Server::count("relace");
    };
    cache.doUpload();
    ASSERT_TRUE(velox_test::waitFor([&] { return box.closed > 0; }, std::chrono::minutes(3)));
    std::cout << "[ figure ] records on the server while the rescue's box is open: " << onServerWhileOpen << " of "
              << carried << " carried over" << std::endl;
    EXPECT_EQ(onServerWhileOpen, carried);
    EXPECT_EQ(codes.all(), (QVector<int>{-2, 0}));
    ASSERT_EQ(box.messages.size(), 1);
    EXPECT_TRUE(box.messages[0].text.contains(QString("\n%1 records waiting for upload were carried over.").arg(carried)))
        << box.messages[0].text.toStdString();
}

// A whole check that could not read the file (another connection holds it
// locked) is no pass: a run still reads and sends, but writes no mark into
// the file; the next upload checks again, and once the check passes the
// marks go in. Each record reaches the server once.
TEST_F(CacheWorkTest, CheckThatCouldNotRunIsNoPass)
{
    const int records = 3;
    fill(records, "A123", 1);
    checkpointedSize();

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
    FirstResponse cache;
    readyForUploadKeepingCache(cache);
    // Let go once the check has ended, before the run reads.
    QVector<bool> checks;
    QObject::connect(&cache, &FirstResponse::cacheChecked, &cache, [&](bool damaged) {
        checks << damaged;
        if (locker.isOpen()) {
            QSqlQuery(locker).exec("COMMIT");
            locker.close();
        }
    });
    EXPECT_EQ(runOnce(cache), (QVector<int>{-2, 6})) << "sent, not marked";
    EXPECT_EQ(checks, QVector<bool>{false});
    EXPECT_FALSE(cache.cachePassedCheck());
    EXPECT_EQ(Server::count("relace"), records);
    EXPECT_EQ(cacheRows("uploaded = 0"), records) << "no mark in a file not checked";

    EXPECT_EQ(runOnce(cache), (QVector<int>{-2, 1}));
    EXPECT_EQ(checks, (QVector<bool>{false, false})) << "checked again";
    EXPECT_TRUE(cache.cachePassedCheck());
    EXPECT_EQ(cacheRows("uploaded = 1"), records);
    EXPECT_EQ(Server::count("relace"), records) << "each record once";
}

} // namespace
