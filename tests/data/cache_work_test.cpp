// Long work on the cache file (its whole check, a rescue) runs off the
// window's thread: what is stored meanwhile goes into the cache that
// results, uploads never wait for a message box, and a check that could
// not run is no pass.
#include "upload_fixture.h"

#include "data/cache_rescue.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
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
    // 300 records, the root page of the index the inserts update written
    // over with junk: the quick look at start-up reads the table only, and
    // the first store meets the damage.
    void damagedGroupIndex()
    {
        for (const QFileInfo &old : QDir().entryInfoList({"firstResponse*"}, QDir::Files | QDir::Hidden))
            EXPECT_TRUE(QFile::remove(old.filePath()));
        fill(300, "A123", 1);
        checkpointedSize();
        const int root =
            cacheInts("SELECT rootpage FROM sqlite_master WHERE name = 'db_upload_data_group_spect'").value(0);
        ASSERT_GT(root, 1);
        const FilePages pages("firstResponse.sqlite");
        ASSERT_GT(pages.pageSize(), 0);
        overwrite("firstResponse.sqlite", pages.start(root), QByteArray(pages.pageSize(), 'Z'));
        ASSERT_NE(checkCacheFile("firstResponse.sqlite", CheckDepth::Quick).state, CacheCheck::State::Damaged);
    }
    // The file a "was damaged" box says the damaged cache was moved to.
    static QString movedToIn(const QString &text)
    {
        const QRegularExpressionMatch m = QRegularExpression(" moved aside to (.+?) and ").match(text);
        return m.hasMatch() ? m.captured(1) : QString();
    }
    static QStringList movedAside()
    {
        return QDir().entryList({"firstResponse.sqlite.damaged-*"}, QDir::Files)
            .filter(QRegExp("^firstResponse\\.sqlite\\.damaged-\\d{8}-\\d{6}$"));
    }
};

// Holds the rescue right after the damaged file went aside, until the test
// lets it go, and notes whether it ran on the window's thread (where it is
// not held: that would stop the test itself).
class RescueGate
{
public:
    RescueGate()
    {
        std::lock_guard<std::mutex> lock(s_lock);
        s_reached = s_released = s_onGuiThread = false;
        s_rescues = 0;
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
    // Rescues that moved a file aside so far.
    int rescues() const
    {
        std::lock_guard<std::mutex> lock(s_lock);
        return s_rescues;
    }

private:
    static void hook(const QString &)
    {
        std::unique_lock<std::mutex> lock(s_lock);
        s_reached = true;
        ++s_rescues;
        if (QThread::currentThread() == QCoreApplication::instance()->thread()) {
            s_onGuiThread = true;
            return;
        }
        s_wake.wait_for(lock, std::chrono::minutes(2), [] { return s_released; });
    }
    static std::mutex s_lock;
    static std::condition_variable s_wake;
    static bool s_reached, s_released, s_onGuiThread;
    static int s_rescues;
};
std::mutex RescueGate::s_lock;
std::condition_variable RescueGate::s_wake;
bool RescueGate::s_reached, RescueGate::s_released, RescueGate::s_onGuiThread;
int RescueGate::s_rescues;

// Wherever the rescue starts, it runs off the window's thread; records
// stored while it runs are held in order and go into the fresh cache
// (counted once they are there); when the program quits meanwhile, they
// go there at the next start. Records a clearing deleted do not come back.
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
            // No event processed: quitting stops the rescue, or takes what
            // it finished; the next start does the rest.
            cache.reset();
            cache = std::make_unique<FirstResponse>();
            showMessages(*cache);
            ASSERT_TRUE(waitForCacheReady(*cache));
            EXPECT_FALSE(QFileInfo::exists(FirstResponse::HELD_PATH)) << "taken";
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

namespace {

// Work on the file is done one piece at a time: a store that meets damage,
// or a clearing, while the first whole check runs waits for the check, and
// the damage is rescued once. The box tells of one rescue, and the file it
// names holds the damaged cache.
TEST_F(CacheWorkTest, DamageMetWhileTheFirstWholeCheckRunsIsRescuedOnce)
{
    enum Damage { GroupIndexRoot, MiddleLeaf };
    const struct {
        const char *name;
        Damage damage;
        bool clear; // Clear pressed after the first store
    } cases[] = {
        {"first store meets damage the quick look did not see", GroupIndexRoot, false},
        {"Clear pressed while the first whole check runs", MiddleLeaf, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.damage == GroupIndexRoot) {
            ASSERT_NO_FATAL_FAILURE(damagedGroupIndex());
        } else {
            ASSERT_GT(damagedInTheMiddle(), 0);
        }
        const qint64 damagedSize = QFileInfo("firstResponse.sqlite").size();

        PromptRecorder prompts;
        RescueGate gate;
        auto releaseAtEnd = qScopeGuard([&] { gate.release(); });
        FirstResponse cache;
        showMessages(cache);
        QVector<bool> checks;
        QObject::connect(&cache, &FirstResponse::cacheChecked, &cache, [&](bool damaged) { checks << damaged; });
        Rec first;
        first.groupId = 50;
        EXPECT_EQ(store(cache, first), SqliteHelper::AddResult::Stored); // starts the whole check
        if (c.clear)
            cache.clearCache();
        // The whole check has told of the damage, and a rescue has moved
        // the file aside: wherever a second piece could have begun, it has.
        ASSERT_TRUE(gate.waitReached());
        ASSERT_TRUE(velox_test::waitFor([&] { return !checks.isEmpty(); }, std::chrono::minutes(2)));
        EXPECT_EQ(checks, QVector<bool>{true});
        gate.release();
        ASSERT_TRUE(waitForCacheReady(cache));

        int boxes = 0;
        QString movedTo;
        for (const PromptRecorder::Message &m : prompts.messages)
            if (m.text.contains("was damaged")) {
                ++boxes;
                movedTo = movedToIn(m.text);
            }
        const bool holdsDamage = QFileInfo(movedTo).size() >= damagedSize &&
                                 checkCacheFile(movedTo, CheckDepth::Full).state == CacheCheck::State::Damaged;
        std::cout << "[ figure ] " << c.name << ": rescues " << gate.rescues() << ", boxes " << boxes
                  << ", the file the box names holds the damaged cache: " << (holdsDamage ? "yes" : "no")
                  << std::endl;
        EXPECT_EQ(gate.rescues(), 1);
        EXPECT_EQ(movedAside().size(), 1);
        EXPECT_EQ(prompts.messages.size(), 1);
        EXPECT_EQ(boxes, 1);
        EXPECT_TRUE(holdsDamage) << movedTo.toStdString();
        if (c.clear) {
            EXPECT_EQ(cacheRows(), 0) << "cleared";
        } else {
            EXPECT_EQ(cacheRows("groupId = 1"), 300) << "the table was whole";
            EXPECT_EQ(cacheRows("groupId = 50"), 1) << "the record that met the damage";
        }
    }
}

} // namespace
