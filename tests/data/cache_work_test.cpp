// Long work on the cache file (its whole check, a rescue) runs off the
// window's thread: what is stored meanwhile goes into the cache that
// results, uploads never wait for a message box, and a check that could
// not run is no pass.
#include "upload_fixture.h"

#include "data/cache/cache_rescue.h"
#include "data/cache/held_file.h"
#include "data/cache/held_records.h"
#include "data/cache/sqlite_pages.h"
#include "data/upload/upload_data.h"
#include "data/cache/work_progress.h"
#include "tests/support/file_size_limit.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLocale>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>
#include <QtEndian>

#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <algorithm>
#include <climits>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>

#include <sys/stat.h>

using namespace data_test;

namespace {

class CacheWorkTest : public UploadTest
{
protected:
    void notesLostCase(bool clearing);
    // 300 records of group 1 in a cache given an identity, and a side file
    // beside it naming it: records of group 77 with ids 1 .. held.
    QByteArray cacheWithASideFile(int held, bool clearing, const QString &batch);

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
    // Opens the connection on the cache file and holds it locked, as
    // another program may, until the transaction ends.
    static void lockExclusively(QSqlDatabase &locker)
    {
        ASSERT_TRUE(locker.open());
        QSqlQuery lock(locker);
        ASSERT_TRUE(lock.exec("PRAGMA locking_mode = EXCLUSIVE"));
        ASSERT_TRUE(lock.exec("BEGIN EXCLUSIVE"));
        ASSERT_TRUE(lock.exec("UPDATE db_upload_data SET uploaded = 0 WHERE id < 0"));
    }
    // The file a "was damaged" box says the damaged cache was moved to.
    static QString movedToIn(const QString &text)
    {
        const QRegularExpressionMatch m = QRegularExpression(" moved aside to (.+?) and ").match(text);
        return m.hasMatch() ? m.captured(1) : QString();
    }
    // Writes junk over the root page of the table or index `name` of the
    // cache file, checkpointed first.
    void damageRootOf(const QString &name)
    {
        checkpointedSize();
        const int root = cacheInts(QString("SELECT rootpage FROM sqlite_master WHERE name = '%1'").arg(name)).value(0);
        ASSERT_GT(root, 1);
        const FilePages pages("firstResponse.sqlite");
        ASSERT_GT(pages.pageSize(), 0);
        overwrite("firstResponse.sqlite", pages.start(root), QByteArray(pages.pageSize(), 'Z'));
    }
    // A start, its messages shown, until the held records are stored.
    static void startUntilReady()
    {
        FirstResponse cache;
        showMessages(cache);
        ASSERT_TRUE(waitForCacheReady(cache));
        QCoreApplication::processEvents();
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
    static void hook(CacheRescueStep step, const QString &)
    {
        if (step != CacheRescueStep::Begun)
            return;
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
        // The record that started the whole check was held too.
        const int heldBefore = c.start == WholeCheck ? 1 : 0;
        EXPECT_EQ(counted.held, heldBefore);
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
            EXPECT_EQ(cache->storeCounts().stored, counted.stored + 3 + heldBefore);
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
        // Quitting may take a rescue it finished; one it stopped is done at
        // the next start, which says what it took from the side file.
        QStringList texts;
        for (const PromptRecorder::Message &m : prompts.messages)
            texts << m.text;
        ASSERT_EQ(texts.filter("was damaged").size(), 1) << texts.join('\n').toStdString();
        for (const QString &text : texts)
            if (!text.contains("was damaged")) {
                EXPECT_TRUE(c.quit);
                EXPECT_EQ(text, QString("%1 first-response records kept at the last exit were stored in the cache.")
                                    .arg(3 + heldBefore));
            }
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

// Holds one kind of piece of work on the file as it begins, until the test
// lets it go or quitting stops the work; notes every piece begun.
class WorkGate
{
public:
    explicit WorkGate(const char *hold)
    {
        std::lock_guard<std::mutex> lock(s_lock);
        s_hold = hold;
        s_reached = s_released = false;
        s_pieces.clear();
        FirstResponse::setWorkHook(&WorkGate::hook);
    }
    ~WorkGate()
    {
        release();
        FirstResponse::setWorkHook(nullptr);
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
    void release()
    {
        std::lock_guard<std::mutex> lock(s_lock);
        s_released = true;
        s_wake.notify_all();
    }
    QStringList pieces() const
    {
        std::lock_guard<std::mutex> lock(s_lock);
        return s_pieces;
    }

private:
    static void hook(const char *piece, const std::atomic<bool> &stop)
    {
        std::unique_lock<std::mutex> lock(s_lock);
        s_pieces << piece;
        if (s_hold != piece || s_released)
            return;
        s_reached = true;
        // Quitting sets the flag without a word: looked at every few ms,
        // for as long as a hang would take.
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (!s_released && !stop.load() && std::chrono::steady_clock::now() < giveUp)
            s_wake.wait_for(lock, std::chrono::milliseconds(5));
    }
    static std::mutex s_lock;
    static std::condition_variable s_wake;
    static std::string s_hold;
    static bool s_reached, s_released;
    static QStringList s_pieces;
};
std::mutex WorkGate::s_lock;
std::condition_variable WorkGate::s_wake;
std::string WorkGate::s_hold;
bool WorkGate::s_reached, WorkGate::s_released;
QStringList WorkGate::s_pieces;

// Stands in for a message box the user leaves open: its own event loop
// runs until the test's whileOpen returns.
class OpenBox : public PromptRecorder
{
public:
    void notice(QWidget *parent, Icon icon, const QString &title, const QString &text) override
    {
        PromptRecorder::notice(parent, icon, title, text);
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
    ASSERT_NO_FATAL_FAILURE(lockExclusively(locker));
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

namespace {

// Quitting stops the piece of work on the file under way and ends soon;
// the records held meanwhile, and a clearing not yet done, reach the cache
// at the next start, in order, each once.
TEST_F(CacheWorkTest, QuittingStopsTheWorkOnTheFileAndKeepsWhatWasHeld)
{
    const struct {
        const char *name;
        bool damaged;     // the table's middle leaf wiped
        const char *held; // the piece under way at quit
        bool clear;       // Clear pressed before
    } cases[] = {
        {"the check before a clearing", false, "check before rescue", true},
        {"a rescue", true, "rescue", false},
        {"a rescue before a clearing", true, "rescue", true},
        {"the first whole check", false, "check", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.damaged) {
            ASSERT_GT(damagedInTheMiddle(), 0);
        } else {
            for (const QFileInfo &old : QDir().entryInfoList({"firstResponse*"}, QDir::Files | QDir::Hidden))
                EXPECT_TRUE(QFile::remove(old.filePath()));
            fill(300, "A123", 1);
            checkpointedSize();
        }
        PromptRecorder prompts;
        WorkGate gate(c.held);
        auto cache = std::make_unique<FirstResponse>();
        showMessages(*cache);
        Rec first;
        first.groupId = 50;
        // The first store starts the whole check, but where a clearing
        // comes first: it checks the file itself.
        if (!(c.clear && !c.damaged)) {
            EXPECT_EQ(store(*cache, first), SqliteHelper::AddResult::Stored);
        }
        if (c.clear)
            cache->clearCache();
        ASSERT_TRUE(gate.waitReached());
        Rec meanwhile;
        meanwhile.groupId = 77;
        for (int id : {3, 1, 2}) {
            meanwhile.id = id;
            EXPECT_EQ(store(*cache, meanwhile), SqliteHelper::AddResult::Stored);
        }

        QElapsedTimer quitting;
        quitting.start();
        cache.reset();
        const qint64 ms = quitting.elapsed();
        const bool sideFile = QFileInfo::exists(FirstResponse::HELD_PATH);
        std::cout << "[ figure ] quitting during " << c.name << ": " << ms << " ms"
                  << (sideFile ? ", held records kept in the side file" : "") << std::endl;
        EXPECT_LT(ms, 20000) << "quitting waits for no piece of work to its end";

        gate.release();
        cache = std::make_unique<FirstResponse>();
        showMessages(*cache);
        Rec poke; // a first use: the whole check runs where nothing else starts it
        poke.groupId = 99;
        store(*cache, poke);
        ASSERT_TRUE(velox_test::waitFor([&] { return !cache->cacheCheckRunning(); }, std::chrono::minutes(2)));
        ASSERT_TRUE(waitForCacheReady(*cache));
        EXPECT_FALSE(QFileInfo::exists(FirstResponse::HELD_PATH)) << "taken";
        EXPECT_EQ(cacheInts("SELECT spectId FROM db_upload_data WHERE groupId = 77 ORDER BY id"),
                  (QVector<int>{3, 1, 2}))
            << "in the cache after the next start, in order, once";
        if (c.clear) {
            EXPECT_EQ(cacheRows("groupId <> 99"), 3) << "nothing cleared comes back";
        } else {
            EXPECT_GT(cacheRows("groupId = 1"), 0);
            EXPECT_EQ(cacheRows("groupId = 50"), 1);
        }
        // Every record handed over before the check had passed was held,
        // the first store's too, unless a clearing followed it.
        const int firstHeld = c.clear ? 0 : 1;
        int boxes = 0, taken = 0;
        for (const PromptRecorder::Message &m : prompts.messages) {
            boxes += m.text.contains("was damaged");
            taken += m.text == QString("%1 first-response records kept at the last exit were stored in the cache.")
                                   .arg(3 + firstHeld);
        }
        EXPECT_EQ(boxes, c.damaged ? 1 : 0);
        EXPECT_EQ(taken, 1);
        EXPECT_EQ(prompts.messages.size(), boxes + taken);
        EXPECT_EQ(movedAside().size(), c.damaged ? 1 : 0);
        cache.reset();
    }
}

// A rescue cut short (a quit during it, a crash that left its half-built
// cache) leaves the damaged file in place, damaged where only the whole check
// sees it: the next start checks it at once, with no first use, and the
// rescue's box says it was done again. A note of a rescue owed on a file
// that the check then finds sound goes without a word.
TEST_F(CacheWorkTest, RescueCutShortIsDoneAgainAtOnceAndSaidSo)
{
    const QString cacheFile = "firstResponse.sqlite";
    const QString note = cacheFile + ".rescue-begun";
    // The note a rescue writes as it begins: the damaged file's device and
    // inode.
    auto noteOf = [&](const QString &file) {
        struct stat st;
        EXPECT_EQ(::lstat(QFile::encodeName(file).constData(), &st), 0);
        return QByteArray::number(qulonglong(st.st_dev)) + ' ' + QByteArray::number(qulonglong(st.st_ino)) + '\n';
    };
    auto write = [](const QString &file, const QByteArray &bytes) {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(f.write(bytes), bytes.size());
    };
    enum Cut { Quit, HalfBuiltNoted, HalfBuiltOlder, NoteOnASoundFile };
    const struct {
        const char *name;
        Cut cut;
    } cases[] = {
        {"a quit during the rescue", Quit},
        {"a crash that left a half-built cache and the rescue's note", HalfBuiltNoted},
        {"a crash that left a half-built cache and no note", HalfBuiltOlder},
        {"a note of a rescue owed on a file found sound", NoteOnASoundFile},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int lost = 0;
        if (c.cut == NoteOnASoundFile) {
            for (const QFileInfo &old : QDir().entryInfoList({"firstResponse*"}, QDir::Files | QDir::Hidden))
                ASSERT_TRUE(QFile::remove(old.filePath()));
            fill(300, "A123", 1);
            checkpointedSize();
        } else {
            lost = damagedInTheMiddle();
            ASSERT_GT(lost, 0);
        }
        if (c.cut == Quit) {
            WorkGate gate("rescue");
            FirstResponse cache;
            Rec first;
            first.groupId = 50;
            EXPECT_EQ(store(cache, first), SqliteHelper::AddResult::Stored); // its whole check finds the damage
            ASSERT_TRUE(gate.waitReached());
        } else if (c.cut != NoteOnASoundFile) {
            ASSERT_NO_FATAL_FAILURE(write(cacheFile + ".rescue-new", "half-built"));
            ASSERT_NO_FATAL_FAILURE(write(cacheFile + ".rescue-copy", "a copy read from"));
        }
        if (c.cut == HalfBuiltNoted || c.cut == NoteOnASoundFile) {
            ASSERT_NO_FATAL_FAILURE(write(note, noteOf(cacheFile)));
        }
        EXPECT_EQ(movedAside().size(), 0);
        if (c.cut == Quit) {
            EXPECT_TRUE(QFile::exists(note)) << "the quit leaves the rescue owed, noted";
        }

        PromptRecorder prompts;
        FirstResponse cache;
        showMessages(cache);
        ASSERT_TRUE(waitForCacheReady(cache));
        EXPECT_TRUE(cache.cachePassedCheck()) << "checked at once";
        EXPECT_EQ(QDir().entryList({cacheFile + ".rescue*"}, QDir::AllEntries | QDir::Hidden), QStringList())
            << "nothing of the rescue left, nor its note";
        if (c.cut == NoteOnASoundFile) {
            EXPECT_EQ(prompts.messages.size(), 0);
            EXPECT_EQ(movedAside().size(), 0);
            EXPECT_EQ(cacheRows(), 300);
            continue;
        }
        // The record handed over before the quit was held, and is taken
        // from the side file once the repair is done.
        ASSERT_EQ(prompts.messages.size(), c.cut == Quit ? 2 : 1);
        const QString text = prompts.messages[0].text;
        EXPECT_TRUE(text.contains("was damaged")) << text.toStdString();
        EXPECT_TRUE(beforeDetail(text).endsWith(
            "\nThe repair was done again at this start because the one before was cut short by the last exit."))
            << text.toStdString();
        if (c.cut == Quit) {
            EXPECT_EQ(prompts.messages[1].text, "1 first-response record kept at the last exit was stored in the cache.");
        }
        EXPECT_EQ(movedAside().size(), 1);
        EXPECT_EQ(cacheRows("groupId = 1"), 300 - lost);
        EXPECT_EQ(cacheRows("groupId = 50"), c.cut == Quit ? 1 : 0);
    }
}

// The side file survives a crash at any point: one left behind after its
// records went into the cache is not taken again (a record stored since,
// and the records themselves, stay as they are), and a new one cut off
// half-written leaves the one it was to replace.
TEST_F(CacheWorkTest, SideFileLeftByACrashIsTakenOnce)
{
    fill(300, "A123", 1); // a check that quitting stops before its end
    checkpointedSize();
    {
        WorkGate gate("check before rescue");
        FirstResponse cache;
        cache.clearCache();
        ASSERT_TRUE(gate.waitReached());
        Rec held;
        held.groupId = 77;
        for (int id : {3, 1, 2}) {
            held.id = id;
            store(cache, held);
        }
    }
    ASSERT_TRUE(QFileInfo::exists(FirstResponse::HELD_PATH));
    ASSERT_TRUE(QFile::copy(FirstResponse::HELD_PATH, "kept.held"));
    {
        // Cut off while writing its successor.
        QFile half(FirstResponse::HELD_PATH + ".new");
        ASSERT_TRUE(half.open(QIODevice::WriteOnly));
        half.write(QByteArray(1000, 'x'));
    }
    auto restart = [&] {
        FirstResponse cache;
        EXPECT_TRUE(waitForCacheReady(cache));
        Rec later;
        later.groupId = 88;
        later.id = cacheRows("groupId = 88") + 1;
        EXPECT_EQ(store(cache, later), SqliteHelper::AddResult::Stored);
    };
    restart();
    EXPECT_FALSE(QFileInfo::exists(FirstResponse::HELD_PATH));
    EXPECT_FALSE(QFileInfo::exists(FirstResponse::HELD_PATH + ".new"));
    EXPECT_EQ(cacheInts("SELECT spectId FROM db_upload_data ORDER BY id"), (QVector<int>{3, 1, 2, 1}))
        << "cleared, then the held records, then the one stored after the start";

    // As if the program died between the commit and the removal.
    ASSERT_TRUE(QFile::copy("kept.held", FirstResponse::HELD_PATH));
    restart();
    EXPECT_FALSE(QFileInfo::exists(FirstResponse::HELD_PATH));
    EXPECT_EQ(cacheInts("SELECT spectId FROM db_upload_data ORDER BY id"), (QVector<int>{3, 1, 2, 1, 2}))
        << "neither cleared nor taken a second time";

    // The same, with the cache found damaged at that start: its rescue
    // keeps the note with the rows.
    ASSERT_TRUE(QFile::copy("kept.held", FirstResponse::HELD_PATH));
    overwrite("firstResponse.sqlite", 28, QByteArray::fromHex("10000000")); // more pages than there are
    restart();
    EXPECT_EQ(QDir().entryList({"firstResponse.sqlite.damaged-*"}, QDir::Files).size(), 1) << "rescued";
    EXPECT_FALSE(QFileInfo::exists(FirstResponse::HELD_PATH));
    EXPECT_EQ(cacheInts("SELECT spectId FROM db_upload_data ORDER BY id"), (QVector<int>{3, 1, 2, 1, 2, 3}))
        << "carried over, not taken a second time";
}

// Every connection opened while one lives refuses to delete rows of the
// cache's table: a clearing that SQLite refuses, in a file whose schema is
// still the cache's own (a trigger would make it damaged).
class DeletesRefused
{
public:
    DeletesRefused() { sqlite3_auto_extension(reinterpret_cast<void (*)()>(&install)); }
    ~DeletesRefused() { sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&install)); }
    DeletesRefused(const DeletesRefused &) = delete;
    DeletesRefused &operator=(const DeletesRefused &) = delete;

private:
    static int install(sqlite3 *db, const char **, const sqlite3_api_routines *)
    {
        sqlite3_set_authorizer(
            db,
            [](void *, int action, const char *table, const char *, const char *, const char *) {
                return action == SQLITE_DELETE && table && std::strcmp(table, "db_upload_data") == 0 ? SQLITE_DENY
                                                                                                      : SQLITE_OK;
            },
            nullptr);
        return SQLITE_OK;
    }
};

// A side file that cannot be read is said, and kept under a name of its
// own: the side file of the next exit does not take its place.
TEST_F(CacheWorkTest, UnreadableSideFileIsKeptApart)
{
    fill(3, "A123", 1);
    const QByteArray garbage(3000, 'x');
    {
        QFile side(FirstResponse::HELD_PATH);
        ASSERT_TRUE(side.open(QIODevice::WriteOnly));
        ASSERT_EQ(side.write(garbage), garbage.size());
    }
    PromptRecorder prompts;
    {
        WorkGate gate("check before rescue");
        FirstResponse cache;
        showMessages(cache);
        cache.clearCache();
        ASSERT_TRUE(gate.waitReached());
        Rec held;
        held.groupId = 77;
        store(cache, held);
        // The file's read ends before the quit: a quit during it leaves the
        // file as it is for the next start.
        ASSERT_TRUE(velox_test::waitFor(
            [] { return !QDir().entryList({"firstResponse.sqlite.held.unreadable-*"}, QDir::Files).isEmpty(); },
            std::chrono::minutes(2)));
    }
    const QStringList apart = QDir().entryList({"firstResponse.sqlite.held.unreadable-*"}, QDir::Files);
    ASSERT_EQ(apart.size(), 1);
    QFile kept(apart[0]);
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_TRUE(kept.readAll() == garbage) << "as it was";
    ASSERT_EQ(prompts.messages.size(), 1);
    EXPECT_TRUE(prompts.messages[0].text.contains(QDir::current().absoluteFilePath(apart[0])))
        << prompts.messages[0].text.toStdString();
    EXPECT_TRUE(QFileInfo::exists(FirstResponse::HELD_PATH)) << "this exit's held record";
}

// Runs statements on the side file, on a connection of its own.
void sideFileExec(const QStringList &statements)
{
    {
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "held-side");
        db.setDatabaseName(FirstResponse::HELD_PATH);
        ASSERT_TRUE(db.open());
        for (const QString &sql : statements) {
            QSqlQuery q(db);
            EXPECT_TRUE(q.exec(sql)) << sql.toStdString() << ": " << q.lastError().text().toStdString();
        }
    }
    QSqlDatabase::removeDatabase("held-side");
}

QStringList texts(const PromptRecorder &prompts)
{
    QStringList all;
    for (const PromptRecorder::Message &m : prompts.messages)
        all << m.text;
    return all;
}

// A record of the side file whose bytes are not those it was held with is
// not taken: the others are, the file is kept apart as it was, and the user
// is told how many could not be read and how many were stored.
TEST_F(CacheWorkTest, SideFileRecordThatFailsItsChecksumIsKeptApartAndTold)
{
    // Record 2's counts hold a 6 between two marks, near the blob's start.
    QVector<int> marked = Rec::ramp();
    marked[3] = 424242;
    marked[4] = 6;
    marked[5] = 434343;
    fill(3, "A123", 1);
    checkpointedSize();
    {
        WorkGate gate("check before rescue");
        FirstResponse cache;
        cache.clearCache();
        ASSERT_TRUE(gate.waitReached());
        Rec held;
        held.groupId = 77;
        for (int id : {1, 2, 3}) {
            held.id = id;
            held.counts = id == 2 ? marked : Rec::ramp();
            EXPECT_EQ(store(cache, held), SqliteHelper::AddResult::Stored);
        }
    }
    ASSERT_TRUE(QFileInfo::exists(FirstResponse::HELD_PATH));
    QByteArray before;
    {
        QFile side(FirstResponse::HELD_PATH);
        ASSERT_TRUE(side.open(QIODevice::ReadOnly));
        before = side.readAll();
    }
    // A bit of a count flipped on disk (6 to 65542).
    const int at = before.indexOf(QByteArray::fromHex("00067932" "00000006" "0006a0a7"));
    ASSERT_GT(at, 0) << "the counts as written, big-endian";
    ASSERT_EQ(before.indexOf(QByteArray::fromHex("00067932"), at + 1), -1);
    overwrite(FirstResponse::HELD_PATH, at + 5, QByteArray::fromHex("01"));

    PromptRecorder prompts;
    {
        FirstResponse cache;
        showMessages(cache);
        ASSERT_TRUE(waitForCacheReady(cache));
        QCoreApplication::processEvents();
    }
    EXPECT_EQ(cacheInts("SELECT spectId FROM db_upload_data ORDER BY id"), (QVector<int>{1, 3}))
        << "cleared, then the records whose bytes are as held";
    EXPECT_FALSE(QFileInfo::exists(FirstResponse::HELD_PATH)) << "taken";
    const QStringList apart = QDir().entryList({"firstResponse.sqlite.held.unreadable-*"}, QDir::Files);
    ASSERT_EQ(apart.size(), 1);
    QFile kept(apart[0]);
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    QByteArray expected = before;
    expected[at + 5] = 0x01;
    EXPECT_TRUE(kept.readAll() == expected) << "as it was found";
    EXPECT_EQ(texts(prompts),
              QStringList(QString("The first-response records kept at the last exit in %1 are damaged: 1 entry could "
                                  "not be read and is not stored. 2 records that could be read were stored in the "
                                  "cache, and the file is kept.")
                              .arg(QDir::current().absoluteFilePath(apart[0]))));
}

// The cache's identity, as a side file names it: given to the cache here.
QByteArray giveIdentity()
{
    const QByteArray id = SqliteHelper::newIdentity();
    SqliteHelper writer("identity");
    EXPECT_TRUE(writer.openConnection("firstResponse.sqlite"));
    EXPECT_TRUE(SqliteHelper::writeIdentity(*writer.database(), {id, false}));
    writer.closeConnection();
    return id;
}


// The side file's bytes as they are now (none when it is not there).
QByteArray sideFileBytes()
{
    QFile f(FirstResponse::HELD_PATH);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

std::atomic<bool> sideReadGo{false};

// Holds the read of the side file until sideReadGo, or until it is stopped.
void sideReadWhenGo(const std::atomic<bool> &stop)
{
    while (!sideReadGo.load() && !stop.load())
        QThread::yieldCurrentThread();
}

// The side file an earlier run left is read on a thread of its own: the
// start does not wait for it (the cache's check runs meanwhile), and its
// records are stored once it is read and the cache checked; a quit during
// the read leaves the file as it was found, for the next start. Nor does
// the window's thread wait for it once the check has passed: the records
// are held (Taking) until the read's end begins the take, a record handed
// over meanwhile is held after them, and the cache is ready only once
// every one of them is in.
TEST_F(CacheWorkTest, TheSideFileIsReadOffTheWindowsThread)
{
    fill(3, "A123", 1);
    leaveSideFile(giveIdentity(), {1, 2, 3});
    const QByteArray found = sideFileBytes();
    HeldRecords::setReadHook(sideReadWhenGo);
    const auto unhook = qScopeGuard([] { HeldRecords::setReadHook(nullptr); });
    sideReadGo = false;
    {
        FirstResponse cache; // its read held
        EXPECT_EQ(cache.fileState(), FirstResponse::FileState::HeldForCheck);
    }
    EXPECT_EQ(sideFileBytes(), found) << "a quit during the read leaves the file as it was";
    EXPECT_EQ(cacheRows("groupId = 77"), 0);
    {
        FirstResponse cache; // its read held
        // The check passes while the read is held: the window's thread
        // goes on (a wait for the read would never end here).
        ASSERT_TRUE(velox_test::waitFor([&] { return cache.fileState() == FirstResponse::FileState::Taking; },
                                        std::chrono::minutes(3)));
        EXPECT_TRUE(cache.holdingRecords());
        Rec r;
        r.groupId = 77;
        r.id = 4;
        EXPECT_EQ(store(cache, r), SqliteHelper::AddResult::Stored);
        EXPECT_EQ(cache.heldCount(), 1);
        QCoreApplication::processEvents();
        EXPECT_EQ(cache.fileState(), FirstResponse::FileState::Taking) << "not ready before the read's end";
        EXPECT_EQ(sideFileBytes(), found) << "nothing written before it is known whose the file is";
        sideReadGo = true;
        ASSERT_TRUE(waitForCacheReady(cache));
        EXPECT_EQ(cacheInts("SELECT spectId FROM db_upload_data WHERE groupId = 77 ORDER BY id"),
                  (QVector<int>{1, 2, 3, 4}));
        EXPECT_FALSE(QFileInfo::exists(FirstResponse::HELD_PATH));
    }
}

std::atomic<int> takesBegun{0};
std::atomic<int> takesLetGo{0};
std::atomic<int> takesStopped{0};

// Holds the n-th take's transaction on its thread until takesLetGo reaches
// n, or until it is stopped.
void takeWhenLetGo(const std::atomic<bool> &stop)
{
    const int n = ++takesBegun;
    while (takesLetGo.load() < n && !stop.load())
        QThread::yieldCurrentThread();
    if (stop.load())
        ++takesStopped;
}

// Every take, however small, runs on its thread and is held there by
// takeWhenLetGo, until the guard returned goes.
auto holdEveryTake()
{
    takesBegun = 0;
    takesLetGo = 0;
    takesStopped = 0;
    HeldRecords::setTakeHook(takeWhenLetGo);
    HeldRecords::setTakeOnThreadFrom(0);
    return qScopeGuard([] {
        HeldRecords::setTakeHook(nullptr);
        HeldRecords::setTakeOnThreadFrom(-1);
    });
}

// The take of held records runs its transaction on a thread of its own:
// the window's thread goes on meanwhile, and a record handed over then is
// held (under a batch of its own) and stored once, by the take that
// follows. A quit during a take stops it: nothing stored, the side file as
// it was found; a quit after one take committed and before the next did
// leaves the next start to take what is left, and nothing twice.
TEST_F(CacheWorkTest, TheTakeRunsOffTheWindowsThread)
{
    fill(3, "A123", 1);
    leaveSideFile(giveIdentity(), {1, 2, 3});
    const QByteArray found = sideFileBytes();
    const auto unhook = holdEveryTake();
    using S = FirstResponse::FileState;
    {
        FirstResponse cache;
        ASSERT_TRUE(velox_test::waitFor([] { return takesBegun.load() == 1; }, std::chrono::minutes(3)));
        EXPECT_EQ(cache.fileState(), S::Taking);
        EXPECT_TRUE(cache.holdingRecords());
        EXPECT_EQ(cache.heldCount(), 3);
    } // quit while the take is held
    EXPECT_EQ(takesStopped.load(), 1) << "the quit stopped the take rather than wait for it";
    EXPECT_EQ(sideFileBytes(), found) << "a take stopped at quit leaves the side file as it was";
    EXPECT_EQ(cacheRows("groupId = 77"), 0) << "and stores nothing";

    Rec meanwhile;
    meanwhile.groupId = 77;
    meanwhile.id = 4;
    {
        FirstResponse cache;
        ASSERT_TRUE(velox_test::waitFor([] { return takesBegun.load() == 2; }, std::chrono::minutes(3)));
        ASSERT_EQ(cache.fileState(), S::Taking);
        // The window's thread is free: a record handed over now is held.
        EXPECT_EQ(cache.addData(meanwhile.record()), SqliteHelper::AddResult::Stored);
        EXPECT_GT(sideFileBytes().size(), found.size()) << "held in the side file";
        EXPECT_EQ(cache.heldCount(), 4);
        takesLetGo = 2;
        // The take that follows takes it: held here until the quit.
        ASSERT_TRUE(velox_test::waitFor([] { return takesBegun.load() == 3; }, std::chrono::minutes(3)));
        EXPECT_EQ(cacheInts("SELECT spectId FROM db_upload_data WHERE groupId = 77 ORDER BY id"),
                  (QVector<int>{1, 2, 3}))
            << "the first take committed without the record held meanwhile";
        EXPECT_EQ(cache.fileState(), S::Taking);
        EXPECT_EQ(cache.heldCount(), 1);
    } // quit during the take that follows
    EXPECT_EQ(takesStopped.load(), 2);
    EXPECT_TRUE(QFileInfo::exists(FirstResponse::HELD_PATH));
    EXPECT_EQ(cacheRows("groupId = 77"), 3);

    takesLetGo = INT_MAX;
    {
        PromptRecorder prompts;
        FirstResponse cache;
        ASSERT_TRUE(waitForCacheReady(cache));
        EXPECT_EQ(cacheInts("SELECT spectId FROM db_upload_data WHERE groupId = 77 ORDER BY id"),
                  (QVector<int>{1, 2, 3, 4}))
            << "each record once: the first take's notes do not cover the one held meanwhile";
        EXPECT_FALSE(QFileInfo::exists(FirstResponse::HELD_PATH));
        EXPECT_EQ(cache.fileState(), S::Checked);
    }
}

// The take's thread, noted as its transaction is held.
std::atomic<QThread *> takeThread{nullptr};
void takeNotedWhenLetGo(const std::atomic<bool> &stop)
{
    takeThread = QThread::currentThread();
    takeWhenLetGo(stop);
}

// The whole check's thread, noted as the check is held.
std::atomic<QThread *> checkThread{nullptr};
std::atomic<bool> checkGo{false};
void checkNotedWhenLetGo(const char *piece, const std::atomic<bool> &stop)
{
    if (std::strcmp(piece, "check before rescue") != 0)
        return;
    checkThread = QThread::currentThread();
    while (!checkGo.load() && !stop.load())
        QThread::yieldCurrentThread();
}

// A quit at each point of the start's read, check and take of a side file
// with a damaged entry: nothing is shown while quitting, and the next start
// tells, once, what became of the file: from the note the quit left where
// the take had committed and set the file apart (nothing will find it
// again), or by its own take where the quit came before. No take runs at
// quit: a record handed during a take waits in the side file.
TEST_F(CacheWorkTest, AQuitAtEachPointOfATakeLeavesItsMessageForTheNextStart)
{
    const auto unhook = qScopeGuard([] {
        sideReadGo = true;
        takesLetGo = INT_MAX;
        HeldRecords::setReadHook(nullptr);
        HeldRecords::setTakeHook(nullptr);
        HeldRecords::setTakeOnThreadFrom(-1);
        FirstResponse::setWorkHook(nullptr);
    });
    const QString damaged("The first-response records kept at the last exit in %1 are damaged: 1 entry could not be "
                          "read and is not stored. 9 records that could be read were stored in the cache, and the "
                          "file is kept.");
    const QString owed = "At the last run, which ended before this could be said:\n";
    enum class At { ReadHeld, CheckHeld, CheckEndedNotTaken, TakeHeld, TakeCommittedNotTaken, HandedDuringTheTake };
    const struct {
        const char *name;
        At at;
        bool fromTheNote; // else the next start's take tells it
    } cases[] = {
        {"the side file's read held", At::ReadHeld, false},
        {"the whole check before the take held", At::CheckHeld, false},
        // No take at the quit: the next start's takes the file.
        {"the whole check ended, its end not yet taken", At::CheckEndedNotTaken, false},
        {"the take held in its transaction", At::TakeHeld, false},
        {"the take committed, its end not yet taken", At::TakeCommittedNotTaken, true},
        {"the take committed with a record handed during it, its end not yet taken", At::HandedDuringTheTake, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (const QFileInfo &old : QDir().entryInfoList({"firstResponse*"}, QDir::Files | QDir::Hidden))
            ASSERT_TRUE(QFile::remove(old.filePath()));
        fill(3, "A123", 1);
        leaveSideFile(giveIdentity(), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
        {
            // A bit flipped in the middle: one entry fails its checksum.
            QByteArray bytes = sideFileBytes();
            bytes[bytes.size() / 2] = char(bytes[bytes.size() / 2] ^ 0x10);
            QFile f(FirstResponse::HELD_PATH);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size());
        }
        sideReadGo = c.at != At::ReadHeld;
        HeldRecords::setReadHook(sideReadWhenGo);
        takesBegun = 0;
        takesLetGo = 0;
        takesStopped = 0;
        takeThread = nullptr;
        const bool committed = c.at == At::TakeCommittedNotTaken || c.at == At::HandedDuringTheTake;
        const bool onItsThread = c.at == At::TakeHeld || committed;
        HeldRecords::setTakeHook(onItsThread ? takeNotedWhenLetGo : nullptr);
        HeldRecords::setTakeOnThreadFrom(onItsThread ? 0 : -1);
        checkThread = nullptr;
        checkGo = false;
        FirstResponse::setWorkHook(c.at == At::CheckEndedNotTaken ? checkNotedWhenLetGo : nullptr);
        {
            std::unique_ptr<WorkGate> checkHeld(c.at == At::CheckHeld ? new WorkGate("check before rescue") : nullptr);
            PromptRecorder whileQuitting;
            int shownBefore = 0;
            {
                FirstResponse cache;
                showMessages(cache);
                if (checkHeld) {
                    ASSERT_TRUE(checkHeld->waitReached());
                }
                if (onItsThread) {
                    ASSERT_TRUE(velox_test::waitFor([] { return takesBegun.load() == 1; }, std::chrono::minutes(3)));
                }
                // Ended, and no event run since: its end is not taken
                // before the quit (the side file's read was).
                if (c.at == At::CheckEndedNotTaken) {
                    ASSERT_TRUE(velox_test::waitFor([&] { return checkThread.load() && cache.heldCount() > 0; },
                                                    std::chrono::minutes(3)));
                    checkGo = true;
                    ASSERT_TRUE(checkThread.load()->wait(QDeadlineTimer(std::chrono::minutes(3))));
                }
                if (c.at == At::HandedDuringTheTake) {
                    Rec r;
                    r.groupId = 77;
                    r.id = 11;
                    EXPECT_EQ(store(cache, r), SqliteHelper::AddResult::Stored);
                }
                if (committed) {
                    takesLetGo = 1;
                    ASSERT_TRUE(takeThread.load()->wait(QDeadlineTimer(std::chrono::minutes(3))));
                }
                shownBefore = whileQuitting.messages.size();
            }
            // A record handed during the take has the damaged file kept
            // apart then, and said.
            EXPECT_EQ(shownBefore, c.at == At::HandedDuringTheTake ? 1 : 0);
            EXPECT_EQ(whileQuitting.messages.size(), shownBefore) << "nobody is left to read it";
        }
        const int handed = c.at == At::HandedDuringTheTake ? 1 : 0;
        EXPECT_EQ(cacheRows("groupId = 77"), c.fromTheNote ? 9 : 0);
        FirstResponse::setWorkHook(nullptr);
        sideReadGo = true;
        HeldRecords::setReadHook(nullptr);
        HeldRecords::setTakeHook(nullptr);
        HeldRecords::setTakeOnThreadFrom(-1);

        PromptRecorder prompts;
        {
            FirstResponse cache;
            showMessages(cache);
            ASSERT_TRUE(waitForCacheReady(cache));
            QCoreApplication::processEvents();
        }
        const QStringList said = texts(prompts);
        std::cout << "[ figure ] a quit during a take, " << c.name << ": the next start tells "
                  << (said.isEmpty() ? std::string("nothing") : said.join(" | ").toStdString()) << std::endl;
        const QStringList apart = QDir().entryList({"firstResponse.sqlite.held.unreadable-*"}, QDir::Files);
        ASSERT_EQ(apart.size(), 1);
        const QString told = handed ? QString("9 first-response records kept at the last exit were stored in the cache.\n"
                                              "---\n1 first-response record kept at the last exit was stored in the "
                                              "cache.")
                                    : damaged.arg(QDir::current().absoluteFilePath(apart[0]));
        EXPECT_EQ(said.join("\n---\n").toStdString(), ((c.fromTheNote ? owed : QString()) + told).toStdString());
        EXPECT_EQ(cacheRows("groupId = 77"), 9 + handed) << "once";
        EXPECT_FALSE(QFileInfo::exists(FirstResponse::HELD_PATH));
        EXPECT_FALSE(QFileInfo::exists("firstResponse.sqlite.owed-messages")) << "told: the note goes";
    }
}

// A clearing asked for while the take runs follows it: what was handed
// over before the clearing (the side file's records, one held meanwhile)
// goes with the rest of the cache, what comes after it is stored.
TEST_F(CacheWorkTest, AClearingAskedDuringTheTakeFollowsIt)
{
    fill(3, "A123", 1);
    leaveSideFile(giveIdentity(), {1, 2, 3});
    const auto unhook = holdEveryTake();
    FirstResponse cache;
    ASSERT_TRUE(velox_test::waitFor([] { return takesBegun.load() == 1; }, std::chrono::minutes(3)));
    Rec r;
    r.groupId = 77;
    r.id = 4;
    EXPECT_EQ(cache.addData(r.record()), SqliteHelper::AddResult::Stored);
    cache.clearCache();
    r.id = 5;
    EXPECT_EQ(cache.addData(r.record()), SqliteHelper::AddResult::Stored);
    takesLetGo = INT_MAX;
    ASSERT_TRUE(waitForCacheReady(cache));
    EXPECT_EQ(cacheInts("SELECT spectId FROM db_upload_data ORDER BY id"), (QVector<int>{5}));
    EXPECT_FALSE(QFileInfo::exists(FirstResponse::HELD_PATH));
    EXPECT_EQ(cache.fileState(), FirstResponse::FileState::Checked);
    EXPECT_EQ(takesStopped.load(), 0);
}

// Damage a flash card or a copied folder makes of a side file, beside a
// cache of 300 records: what is stored is every whole entry of a file that
// names this cache, and nothing else; a clearing comes only from such a
// file; a file with damage is kept apart as it was, and the user told.
TEST_F(CacheWorkTest, SideFileDamageCostsOnlyTheDamagedEntryAndIsTold)
{
    const int kHeld = 10;
    const QVector<int> ids = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    const int header = 32;
    auto flipAt = [](qint64 at, uchar bit = 0x10) {
        QFile f(FirstResponse::HELD_PATH);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        ASSERT_TRUE(f.seek(at));
        char c = 0;
        ASSERT_TRUE(f.getChar(&c));
        ASSERT_TRUE(f.seek(at));
        ASSERT_TRUE(f.putChar(char(uchar(c) ^ bit)));
    };
    auto entrySize = [&] { return (QFileInfo(FirstResponse::HELD_PATH).size() - header) / kHeld; };
    const QString damaged("The first-response records kept at the last exit in %1 are damaged: %2. %3 that could "
                          "be read were stored in the cache, and the file is kept.");
    const QString headerFails("The first-response records kept at the last exit in %1 are damaged: its header "
                              "fails its checksum. It names no cache for certain, so a record that could be read was "
                              "stored only where the cache did not hold it already: 10 records were stored in the "
                              "cache and 0 were in it already, and the file is kept.");
    const struct {
        const char *name;
        bool foreign;                  // the side file names another cache
        std::function<void()> damage;  // on the file of kHeld records
        int stored;                    // of group 77
        bool keptApart;
        QString told;                  // %1: the file kept apart
    } cases[] = {
        {"none", false, [] {}, 10, false, "10 first-response records kept at the last exit were stored in the cache."},
        {"a flag flipped: a record's kind made a clearing", false,
         [&] { flipAt(header + 4 * entrySize() + 16, 0x03); }, 9, true,
         damaged.arg("%1", "1 entry could not be read and is not stored", "9 records")},
        {"one bit in the middle of the journal", false,
         [&] { flipAt(QFileInfo(FirstResponse::HELD_PATH).size() / 2); }, 9, true,
         damaged.arg("%1", "1 entry could not be read and is not stored", "9 records")},
        {"one bit in its header's version", false, [&] { flipAt(8, 0x02); }, 10, true, headerFails},
        {"one bit in its header's identity", false, [&] { flipAt(20); }, 10, true, headerFails},
        {"one bit in its header's magic", false, [&] { flipAt(1); }, 10, true, headerFails},
        {"one bit in its first entry", false, [&] { flipAt(header + 40); }, 9, true,
         damaged.arg("%1", "1 entry could not be read and is not stored", "9 records")},
        {"one bit in its last entry", false, [&] { flipAt(header + 9 * entrySize() + 40); }, 9, true,
         damaged.arg("%1", "1 entry could not be read and is not stored", "9 records")},
        {"its last entry cut off by a crash inside its write", false,
         [&] { ASSERT_TRUE(QFile::resize(FirstResponse::HELD_PATH, QFileInfo(FirstResponse::HELD_PATH).size() - 9)); },
         9, false, "9 first-response records kept at the last exit were stored in the cache."},
        {"a foreign side file with a clearing", true, [] {}, 0, true,
         "The first-response records kept at the last exit in %1 belong to another cache (a file copied or restored "
         "beside this one): 10 records are not stored, and the file is kept."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (const QFileInfo &old : QDir().entryInfoList({"firstResponse*"}, QDir::Files | QDir::Hidden))
            EXPECT_TRUE(QFile::remove(old.filePath()));
        fill(300, "A123", 1);
        const QByteArray id = giveIdentity();
        leaveSideFile(c.foreign ? SqliteHelper::newIdentity() : id, ids, c.foreign);
        c.damage();
        QByteArray before;
        {
            QFile f(FirstResponse::HELD_PATH);
            ASSERT_TRUE(f.open(QIODevice::ReadOnly));
            before = f.readAll();
        }
        PromptRecorder prompts;
        {
            FirstResponse cache;
            showMessages(cache);
            ASSERT_TRUE(waitForCacheReady(cache));
            QCoreApplication::processEvents();
        }
        EXPECT_EQ(cacheRows("groupId = 1"), 300) << "no clearing but one asked of this cache";
        EXPECT_EQ(cacheRows("groupId = 77"), c.stored);
        EXPECT_FALSE(QFileInfo::exists(FirstResponse::HELD_PATH));
        const QStringList apart = QDir().entryList({"firstResponse.sqlite.held.unreadable-*"}, QDir::Files);
        ASSERT_EQ(apart.size(), c.keptApart ? 1 : 0);
        if (c.keptApart) {
            QFile kept(apart[0]);
            ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
            EXPECT_TRUE(kept.readAll() == before) << "kept as it was found";
        }
        const QString told = c.keptApart ? c.told.arg(QDir::current().absoluteFilePath(apart[0])) : c.told;
        EXPECT_EQ(texts(prompts).join("\n").toStdString(), told.toStdString());
        std::cout << "[ figure ] side file damage, " << c.name << ": " << kHeld - c.stored << " of " << kHeld
                  << " held records not stored, " << (300 - cacheRows("groupId = 1")) << " of the cache's 300 lost, "
                  << (c.keptApart ? "file kept apart" : "file removed") << ", told: " << (!told.isEmpty() ? "yes" : "no")
                  << std::endl;
    }
}

// A side file whose header fails names no cache for certain: its records
// go in only where the cache held them before the take. Two entries of it
// with the same values (a reading handed twice) are two records: both are
// stored, and the count told is the rows stored.
TEST_F(CacheWorkTest, IdenticalReadingsOfAHeaderDamagedSideFileAreEachStored)
{
    const struct {
        const char *name;
        bool inCacheBefore; // the reading is in the cache already
        int rows;           // of group 77 after the take
        QString told;       // %1: the file kept apart
    } cases[] = {
        {"the cache without it", false, 2,
         "The first-response records kept at the last exit in %1 are damaged: its header fails its checksum. It "
         "names no cache for certain, so a record that could be read was stored only where the cache did not hold "
         "it already: 2 records were stored in the cache and 0 were in it already, and the file is kept."},
        {"the cache holding it", true, 1,
         "The first-response records kept at the last exit in %1 are damaged: its header fails its checksum. It "
         "names no cache for certain, so a record that could be read was stored only where the cache did not hold "
         "it already: 0 records were stored in the cache and 2 were in it already, and the file is kept."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (const QFileInfo &old : QDir().entryInfoList({"firstResponse*"}, QDir::Files | QDir::Hidden))
            ASSERT_TRUE(QFile::remove(old.filePath()));
        fill(30, "A123", 1);
        const QByteArray id = giveIdentity();
        if (c.inCacheBefore) {
            SqliteHelper writer("before-take");
            ASSERT_TRUE(writer.openConnection("firstResponse.sqlite"));
            Rec r;
            r.groupId = 77;
            r.id = 5;
            ASSERT_EQ(store(writer, r), SqliteHelper::AddResult::Stored);
            writer.closeConnection();
        }
        leaveSideFile(id, {5, 5});
        overwrite(FirstResponse::HELD_PATH, 20, QByteArray(1, '\x5a')); // in the header's identity
        PromptRecorder prompts;
        startUntilReady();
        const int rows = cacheRows("groupId = 77");
        const QStringList told = texts(prompts).filter("kept at the last exit");
        std::cout << "[ figure ] a header-damaged side file of two identical readings, " << c.name << ": " << rows
                  << " rows of them in the cache, told: " << told.join(" | ").toStdString() << std::endl;
        EXPECT_EQ(rows, c.rows);
        EXPECT_EQ(cacheRows("groupId = 1"), 30);
        const QStringList apart = QDir().entryList({"firstResponse.sqlite.held.unreadable-*"}, QDir::Files);
        ASSERT_EQ(apart.size(), 1);
        EXPECT_EQ(told.join("\n").toStdString(), c.told.arg(QDir::current().absoluteFilePath(apart[0])).toStdString());
    }
}

// The notes of side files taken cannot be read when the cache is rescued
// (the table's page is lost): a side file a crash left after its take is
// then taken only where its records are not in the cache already, and the
// user is told only of what was stored.
TEST_F(CacheWorkTest, SideFileTakenBeforeIsNotTakenTwiceWhenItsNotesAreLost)
{
    // With a clearing first: it may have been done already, and done again
    // it would remove the 300 records stored since; it is not done, and said.
    for (bool clearing : {false, true}) {
        SCOPED_TRACE(clearing ? "a clearing first" : "records only");
        for (const QFileInfo &old : QDir().entryInfoList({"firstResponse*"}, QDir::Files | QDir::Hidden))
            ASSERT_TRUE(QFile::remove(old.filePath()));
        notesLostCase(clearing);
    }
}

QByteArray CacheWorkTest::cacheWithASideFile(int held, bool clearing, const QString &batch)
{
    fill(300, "A123", 1);
    const QByteArray id = giveIdentity();
    QVector<int> ids;
    for (int i = 1; i <= held; ++i)
        ids << i;
    leaveSideFile(id, ids, clearing, batch);
    return id;
}

void CacheWorkTest::notesLostCase(bool clearing)
{
    const int kHeld = 21;
    cacheWithASideFile(kHeld, clearing, "taken before a crash");
    {
        // As the take left it: the records in the cache, the batch noted.
        SqliteHelper writer("taken");
        ASSERT_TRUE(writer.openConnection("firstResponse.sqlite"));
        Rec r;
        r.groupId = 77;
        for (int i = 1; i <= kHeld; ++i) {
            r.id = i;
            ASSERT_EQ(store(writer, r), SqliteHelper::AddResult::Stored);
        }
        QSqlQuery q(*writer.database());
        ASSERT_TRUE(q.exec(SqliteHelper::CREATE_HELD_TAKEN));
        ASSERT_TRUE(q.exec("INSERT INTO held_taken (batch) VALUES ('taken before a crash')"));
        writer.closeConnection();
    }
    checkpointedSize();
    damageRootOf("held_taken");
    PromptRecorder prompts;
    startUntilReady();
    EXPECT_EQ(movedAside().size(), 1) << "rescued";
    const int twice = cacheInts("SELECT count(*) FROM (SELECT spectId FROM db_upload_data WHERE groupId = 77 "
                                "GROUP BY spectId HAVING count(*) > 1)")
                          .value(0);
    std::cout << "[ figure ] notes of side files taken unreadable at a rescue: " << twice << " of " << kHeld
              << " records stored twice" << std::endl;
    EXPECT_EQ(twice, 0);
    EXPECT_EQ(cacheRows("groupId = 77"), kHeld);
    EXPECT_EQ(cacheRows("groupId = 1"), 300);
    EXPECT_FALSE(QFileInfo::exists(FirstResponse::HELD_PATH));
    const QStringList told = texts(prompts).filter("kept at the last exit");
    if (clearing) {
        ASSERT_EQ(told.size(), 1);
        EXPECT_TRUE(told[0].contains("the clearing is not done, 0 records not held here already were stored, and "
                                     "the file is kept."))
            << told[0].toStdString();
        EXPECT_EQ(QDir().entryList({"firstResponse.sqlite.held.unreadable-*"}, QDir::Files).size(), 1);
    } else {
        EXPECT_TRUE(told.isEmpty()) << "none was stored: " << told.join("\n").toStdString();
    }
    EXPECT_EQ(cacheInts("SELECT notesLost != 0 FROM cache_identity"), QVector<int>{1}) << "a loss stays noted";
}

// A side file taken, then a repair that loses the notes of what was taken,
// then a take of another side file; then the first one comes back (a
// backup restored). Each take of a file that may be older than the loss
// stores a record only where the cache does not hold it: none is stored
// twice, at any later start. A file written since the loss carries its
// mark: its notes are whole, and the clearing it asks for is done.
TEST_F(CacheWorkTest, ASideFileComingBackAfterARepairThatLostTheNotesIsNotStoredTwice)
{
    const int kHeld = 21;
    const QByteArray id = cacheWithASideFile(kHeld, false, "taken before the repair");
    ASSERT_TRUE(QFile::copy(FirstResponse::HELD_PATH, "backup.held"));
    startUntilReady();
    ASSERT_EQ(cacheRows("groupId = 77"), kHeld);
    ASSERT_FALSE(QFileInfo::exists(FirstResponse::HELD_PATH));

    // The notes' page lost: the start that meets it repairs the cache, and
    // takes another side file.
    damageRootOf("held_taken");
    leaveSideFile(id, {101, 102}, false, "taken after the repair");
    startUntilReady();
    ASSERT_EQ(movedAside().size(), 1) << "repaired";
    EXPECT_EQ(cacheRows("groupId = 77 AND spectId > 100"), 2);
    EXPECT_EQ(cacheInts("SELECT notesLost != 0 FROM cache_identity"), QVector<int>{1}) << "the loss noted";

    for (int start = 1; start <= 2; ++start) {
        SCOPED_TRACE(start);
        ASSERT_TRUE(QFile::copy("backup.held", FirstResponse::HELD_PATH));
        startUntilReady();
        const int twice = cacheInts("SELECT count(*) FROM (SELECT spectId FROM db_upload_data WHERE groupId = 77 "
                                    "GROUP BY spectId HAVING count(*) > 1)")
                              .value(0);
        std::cout << "[ figure ] a side file taken before a repair that lost the notes, back afterwards (start "
                  << start << "): " << twice << " of " << kHeld << " records stored twice" << std::endl;
        EXPECT_EQ(twice, 0);
        EXPECT_EQ(cacheRows("groupId = 77"), kHeld + 2);
        EXPECT_FALSE(QFileInfo::exists(FirstResponse::HELD_PATH));
    }

    // Written since, under the mark: taken as any, its clearing done.
    SqliteHelper::Identity cache;
    {
        SqliteHelper reader("notes-mark");
        ASSERT_TRUE(reader.openConnection("firstResponse.sqlite"));
        ASSERT_TRUE(SqliteHelper::readIdentity(*reader.database(), &cache));
        reader.closeConnection();
    }
    ASSERT_NE(cache.notesLost, 0);
    const qint64 notes = cache.notesLost;
    leaveSideFile(id, {201}, true, SqliteHelper::markedBatch("written since", notes));
    startUntilReady();
    EXPECT_EQ(cacheInts("SELECT spectId FROM db_upload_data ORDER BY id"), QVector<int>{201});
    EXPECT_FALSE(QFileInfo::exists(FirstResponse::HELD_PATH));
}

// A cache made afresh has nothing to check: it is given its identity at
// once, so that no side file it never wrote can name it as one to adopt.
TEST_F(CacheWorkTest, ACacheMadeAfreshHasAnIdentityAtOnce)
{
    ASSERT_FALSE(QFileInfo::exists(FirstResponse::SQLITE_PATH));
    {
        FirstResponse cache;
        EXPECT_EQ(cache.fileState(), FirstResponse::FileState::Checked);
    }
    SqliteHelper reader("identity-fresh");
    ASSERT_TRUE(reader.openConnection(FirstResponse::SQLITE_PATH));
    SqliteHelper::Identity identity;
    ASSERT_TRUE(SqliteHelper::readIdentity(*reader.database(), &identity));
    reader.closeConnection();
    EXPECT_EQ(identity.id.size(), 16);
    EXPECT_FALSE(identity.notesLost);
}

// A cache of an earlier release has no identity: the side file made beside
// it names the one it is to take, and the take gives it that one, so that a
// side file of another cache is told apart from then on.
TEST_F(CacheWorkTest, ACacheWithoutAnIdentityTakesTheOneItsSideFileNames)
{
    fill(3, "A123", 1);
    checkpointedSize();
    {
        WorkGate gate("check before rescue");
        FirstResponse cache;
        cache.clearCache();
        ASSERT_TRUE(gate.waitReached());
        Rec held;
        held.groupId = 77;
        EXPECT_EQ(store(cache, held), SqliteHelper::AddResult::Stored);
    } // quit during the check: nothing written into the cache
    EXPECT_EQ(cacheInts("SELECT count(*) FROM sqlite_master WHERE name = 'cache_identity'"), QVector<int>{0});
    const HeldContents side = HeldFile(FirstResponse::HELD_PATH).read();
    ASSERT_EQ(side.state, HeldContents::State::Read);
    EXPECT_TRUE(side.adopt);
    ASSERT_EQ(side.identity.size(), 16);
    {
        FirstResponse cache;
        ASSERT_TRUE(waitForCacheReady(cache));
    }
    EXPECT_EQ(cacheInts("SELECT spectId FROM db_upload_data ORDER BY id"), QVector<int>{1}) << "cleared, then taken";
    SqliteHelper reader("identity-read");
    ASSERT_TRUE(reader.openConnection("firstResponse.sqlite"));
    SqliteHelper::Identity identity;
    ASSERT_TRUE(SqliteHelper::readIdentity(*reader.database(), &identity));
    reader.closeConnection();
    EXPECT_EQ(identity.id, side.identity);
    EXPECT_FALSE(identity.notesLost);
}

// A folder at the side file's name: said as it is; the records held are
// kept in memory and stored once the work on the file ends; the clearing
// asked for, too, and the user is told it is not kept on disk yet.
TEST_F(CacheWorkTest, AFolderAtTheSideFilesNameIsToldAsItIs)
{
    fill(3, "A123", 1);
    checkpointedSize();
    ASSERT_TRUE(QDir().mkdir(FirstResponse::HELD_PATH));
    PromptRecorder prompts;
    {
        WorkGate gate("check before rescue");
        FirstResponse cache;
        showMessages(cache);
        cache.clearCache();
        ASSERT_TRUE(gate.waitReached());
        Rec held;
        held.groupId = 77;
        EXPECT_EQ(store(cache, held), SqliteHelper::AddResult::Stored);
        gate.release();
        ASSERT_TRUE(waitForCacheReady(cache));
        QCoreApplication::processEvents();
    }
    EXPECT_EQ(cacheInts("SELECT spectId FROM db_upload_data ORDER BY id"), QVector<int>{1});
    EXPECT_TRUE(QFileInfo(FirstResponse::HELD_PATH).isDir()) << "left as it is";
    // What the read at the start found is told as it ends, then what that
    // means for the clearing.
    EXPECT_EQ(texts(prompts),
              QStringList(QString("Something other than a file has the name %1 (a folder has its name). "
                                  "First-response records held while the cache is checked or repaired cannot be "
                                  "written there: they are kept in memory until they are stored in the cache, and "
                                  "are lost if the program stops before.")
                              .arg(QDir::current().absoluteFilePath(FirstResponse::HELD_PATH)))
                  << QString("The clearing of the first-response cache %1 you asked for cannot be kept on disk "
                             "yet (it cannot be opened).\nIt is done once the cache is ready again, but not if "
                             "the program stops before: then ask for it again after the restart.")
                         .arg(QDir::current().absoluteFilePath(FirstResponse::SQLITE_PATH)));
}

// A side file written by the program's earlier version (one batch, a
// clearing first or not, records without checksums) is taken, also after
// this version has held records beside its own. It names no cache: the
// clearing it asks for is not done (the file is kept, and the user told),
// and a record the cache holds already is not stored again.
TEST_F(CacheWorkTest, SideFileOfTheEarlierLayoutIsTaken)
{
    const struct {
        const char *name;
        bool clearFirst;
        bool heldAfter; // this version holds a record while the start's check runs, then quits
        QVector<int> expected;
    } cases[] = {
        {"records only", false, false, {1, 2, 3, 31, 32}},
        {"a clearing first", true, false, {1, 2, 3, 31, 32}},
        {"records held beside them before they were taken", false, true, {1, 2, 3, 31, 32, 40}},
    };
    // The counts as the earlier version wrote them: 32-bit integers in
    // this host's order (little-endian here).
    const QString counts = "X'050000000600000007000000'";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (const QFileInfo &old : QDir().entryInfoList({"firstResponse*"}, QDir::Files | QDir::Hidden))
            EXPECT_TRUE(QFile::remove(old.filePath()));
        fill(3, "A123", 1);
        checkpointedSize();
        QStringList statements = {
            "CREATE TABLE about (batch TEXT, clearFirst INTEGER)",
            QString("INSERT INTO about VALUES ('1d4c7d36-0f0e-4a51-9f7c-1b2d3e4f5a6b', %1)").arg(int(c.clearFirst)),
            "CREATE TABLE held (seq INTEGER PRIMARY KEY, groupId, spectId, spectData, liveTime, clockTime, "
            "fwhmCs137, latitude, longitude, altitude, barAltitude, doseRate, doseRateUnits, year, month, day, "
            "hour, minute, second, serial, checkExist)"};
        for (int id : {31, 32})
            statements << QString("INSERT INTO held VALUES (%1, 77, %1, %2, 1000, 1100, 7.5, 50.25, 14.5, 312.25, "
                                  "305.5, 95.25, 0, 2024, 4, 5, 19, 34, 38, 'A123', 0)")
                              .arg(id)
                              .arg(counts);
        sideFileExec(statements);
        PromptRecorder prompts;
        if (c.heldAfter) {
            // Held during the start's check before the side file is taken;
            // quitting stops the check.
            WorkGate gate("check before rescue");
            FirstResponse cache;
            showMessages(cache);
            ASSERT_TRUE(gate.waitReached());
            Rec held;
            held.groupId = 77;
            held.id = 40;
            EXPECT_EQ(store(cache, held), SqliteHelper::AddResult::Stored);
        }
        {
            FirstResponse cache;
            showMessages(cache);
            ASSERT_TRUE(waitForCacheReady(cache));
            QCoreApplication::processEvents();
        }
        EXPECT_EQ(cacheInts("SELECT spectId FROM db_upload_data ORDER BY id"), c.expected);
        EXPECT_FALSE(QFileInfo::exists(FirstResponse::HELD_PATH)) << "taken";
        const QStringList apart = QDir().entryList({"firstResponse.sqlite.held.unreadable-*"}, QDir::Files);
        ASSERT_EQ(apart.size(), c.clearFirst ? 1 : 0);
        // A quit that stopped the check of the file takes nothing into it:
        // the next start takes the earlier run's records with the one held
        // beside them, and says how many.
        const QString taken =
            c.clearFirst
                ? QString("The first-response records kept at the last exit in %1 were written by an earlier version "
                          "of the program and name no cache: 2 records not held here already were stored; the "
                          "clearing it asks for is not done, and the file is kept.")
                      .arg(QDir::current().absoluteFilePath(apart.value(0)))
                : QString("%1 first-response records kept at the last exit were stored in the cache.")
                      .arg(c.heldAfter ? 3 : 2);
        EXPECT_EQ(texts(prompts), QStringList(taken));
        // Stored as any record: its values, and a checksum over them.
        SqliteHelper reader("held-read");
        ASSERT_TRUE(reader.openConnection("firstResponse.sqlite"));
        QVector<CacheRowKey> damaged;
        bool ok = false;
        const QVector<UploadData *> pending = reader.pendingRecords(0, LLONG_MAX, "A123", 100, &ok, {}, &damaged);
        EXPECT_TRUE(ok);
        EXPECT_TRUE(damaged.isEmpty());
        int old = 0;
        for (UploadData *r : pending)
            if (r->spectId() == 31 || r->spectId() == 32) {
                ++old;
                EXPECT_EQ(r->spectData(), (QVector<int>{5, 6, 7}));
                EXPECT_DOUBLE_EQ(r->latitude(), 50.25);
            }
        EXPECT_EQ(old, 2);
        qDeleteAll(pending);
        reader.closeConnection();
    }
}

// The side file cannot be written (here: no file may grow): the user is
// told once that held records live in memory only; they go into the side
// file as soon as it can take them again, and are stored when the work
// ends: here, at the next start.
// A clearing asked for while records are held, that the side file cannot
// note (a full disk), is done once the work on the file ends; the user is
// told it is not kept on disk yet, since a stop before would lose it.
TEST_F(CacheWorkTest, AClearingTheSideFileCannotNoteIsToldNotYetSafe)
{
    fill(3, "A123", 1);
    checkpointedSize();
    PromptRecorder prompts;
    {
        WorkGate gate("check");
        FirstResponse cache;
        showMessages(cache);
        Rec first;
        first.groupId = 77;
        first.id = 1;
        EXPECT_EQ(store(cache, first), SqliteHelper::AddResult::Stored); // starts the whole check
        ASSERT_TRUE(gate.waitReached());
        {
            velox_test::FileSizeLimit full(1);
            ASSERT_TRUE(full.ok());
            cache.clearCache();
        }
        QCoreApplication::processEvents();
        QStringList said;
        for (const auto &m : prompts.messages)
            said << m.text;
        EXPECT_TRUE(said.join("\n").contains("The clearing of the first-response cache " +
                                             QDir::current().absoluteFilePath(FirstResponse::SQLITE_PATH) +
                                             " you asked for cannot be kept on disk yet"))
            << said.join("\n").toStdString();
        gate.release();
        ASSERT_TRUE(waitForCacheReady(cache));
    }
    EXPECT_EQ(cacheRows(), 0) << "cleared once the check passed";
}

TEST_F(CacheWorkTest, SideFileThatCannotBeWrittenIsToldOnce)
{
    fill(3, "A123", 1);
    checkpointedSize();
    PromptRecorder prompts;
    {
        WorkGate gate("check before rescue");
        FirstResponse cache;
        showMessages(cache);
        cache.clearCache();
        ASSERT_TRUE(gate.waitReached());
        Rec held;
        held.groupId = 77;
        {
            velox_test::FileSizeLimit full(1);
            ASSERT_TRUE(full.ok());
            for (int id : {1, 2, 3}) {
                held.id = id;
                EXPECT_EQ(store(cache, held), SqliteHelper::AddResult::Stored);
            }
        }
        ASSERT_EQ(prompts.messages.size(), 1);
        EXPECT_TRUE(prompts.messages[0].text.contains(
            "cannot be written to " + QDir::current().absoluteFilePath(FirstResponse::HELD_PATH)))
            << prompts.messages[0].text.toStdString();
        EXPECT_TRUE(prompts.messages[0].text.contains("lost if the program stops"))
            << prompts.messages[0].text.toStdString();
        held.id = 4;
        EXPECT_EQ(store(cache, held), SqliteHelper::AddResult::Stored);
    } // quit during the check
    {
        HeldFile side(FirstResponse::HELD_PATH);
        const HeldContents contents = side.read();
        QVector<int> ids;
        for (const HeldEntry &e : contents.entries)
            ids << (e.clearing ? 0 : e.values[cache_row::SpectId].toInt());
        EXPECT_EQ(ids, (QVector<int>{0, 1, 2, 3, 4})) << "the clearing, then each record once the file takes them";
    }
    {
        FirstResponse cache;
        showMessages(cache);
        ASSERT_TRUE(waitForCacheReady(cache));
        QCoreApplication::processEvents();
    }
    EXPECT_EQ(cacheInts("SELECT spectId FROM db_upload_data ORDER BY id"), (QVector<int>{1, 2, 3, 4}));
    ASSERT_EQ(prompts.messages.size(), 3);
    EXPECT_EQ(prompts.messages[1].text,
              QString("The first-response records held in memory only are now written to %1: they are no longer "
                      "lost if the program stops.")
                  .arg(QDir::current().absoluteFilePath(FirstResponse::HELD_PATH)))
        << "the warning withdrawn";
    EXPECT_EQ(prompts.messages[2].text, "4 first-response records kept at the last exit were stored in the cache.");
    EXPECT_EQ(prompts.messages[1].icon, Prompts::Icon::Information) << "written down, nothing lost";
    EXPECT_EQ(prompts.messages[2].icon, Prompts::Icon::Information) << "done, nothing lost";
    EXPECT_EQ(prompts.messages[2].title, "First response cache");
}

// A start that stores records of group 77 with the ids given into a cache
// whose damage the first store meets: held, with those after it, while the
// rescue is held; then a quit during the rescue.
void quitDuringRescueHolding(const QVector<int> &ids)
{
    WorkGate gate("rescue");
    FirstResponse cache;
    Rec held;
    held.groupId = 77;
    for (int i = 0; i < ids.size(); ++i) {
        held.id = ids[i];
        EXPECT_EQ(store(cache, held), SqliteHelper::AddResult::Stored);
        if (i == 0) {
            ASSERT_TRUE(gate.waitReached());
        }
    }
}

// A crash just after a side file was taken (it stays), then damage, then
// a quit during the rescue with records held meanwhile: the next start
// takes each record once, the first side file's as well.
TEST_F(CacheWorkTest, SideFileTakenThenDamageThenQuitTakesEachRecordOnce)
{
    // The group index's root written over: the first store meets it, the
    // quick look at start-up does not, the whole check does.
    auto damageIndex = [this] { damageRootOf("db_upload_data_group_spect"); };
    fill(3, "A123", 1);
    damageIndex();
    quitDuringRescueHolding({3, 1, 2});
    ASSERT_TRUE(QFile::copy(FirstResponse::HELD_PATH, "kept.held"));
    {
        FirstResponse cache;
        ASSERT_TRUE(waitForCacheReady(cache));
    }
    ASSERT_EQ(cacheInts("SELECT spectId FROM db_upload_data WHERE groupId = 77 ORDER BY id"),
              (QVector<int>{3, 1, 2}));
    // As if the program died between the commit and the removal; then the
    // new cache damaged as the first was.
    ASSERT_TRUE(QFile::copy("kept.held", FirstResponse::HELD_PATH));
    damageIndex();
    {
        WorkGate gate("rescue");
        FirstResponse cache;
        ASSERT_TRUE(gate.waitReached());
        Rec held;
        held.groupId = 77;
        for (int id : {10, 11}) {
            held.id = id;
            EXPECT_EQ(store(cache, held), SqliteHelper::AddResult::Stored);
        }
    } // quit during the rescue: stopped
    ASSERT_TRUE(QFileInfo::exists(FirstResponse::HELD_PATH));
    {
        FirstResponse cache;
        ASSERT_TRUE(waitForCacheReady(cache));
    }
    // Two rescues within a second: the second file aside takes a "-2".
    EXPECT_EQ(QDir().entryList({"firstResponse.sqlite.damaged-*"}, QDir::Files)
                  .filter(QRegExp("^firstResponse\\.sqlite\\.damaged-\\d{8}-\\d{6}(-\\d+)?$"))
                  .size(),
              2)
        << "rescued twice";
    EXPECT_FALSE(QFileInfo::exists(FirstResponse::HELD_PATH)) << "taken";
    EXPECT_EQ(cacheInts("SELECT spectId FROM db_upload_data WHERE groupId = 77 ORDER BY spectId"),
              (QVector<int>{1, 2, 3, 10, 11}))
        << "each once";
    EXPECT_EQ(cacheRows("groupId = 1"), 3) << "the records cached before, carried over";
}

// A quit during the rescue of a damaged cache leaves the records held
// meanwhile in the side file, whose header names the cache; then the page
// of the cache's identity is damaged too. The next start cannot read the
// identity: the rescued cache keeps the one the side file names, and takes
// its records where it does not hold them already, said with counts.
TEST_F(CacheWorkTest, HeldRecordsOfACacheThatLostItsIdentityPageAreTaken)
{
    const int kHeld = 21;
    fill(300, "A123", 1);
    const QByteArray id = giveIdentity();
    damageRootOf("db_upload_data_group_spect");
    QVector<int> ids;
    for (int i = 1; i <= kHeld; ++i)
        ids << i;
    quitDuringRescueHolding(ids);
    ASSERT_TRUE(QFileInfo::exists(FirstResponse::HELD_PATH));
    damageRootOf("cache_identity");
    PromptRecorder prompts;
    startUntilReady();
    EXPECT_EQ(movedAside().size(), 1) << "rescued";
    std::cout << "[ figure ] records held at a quit during a rescue, the cache's identity page then damaged: "
              << cacheRows("groupId = 77") << " of " << kHeld << " stored" << std::endl;
    EXPECT_EQ(cacheInts("SELECT spectId FROM db_upload_data WHERE groupId = 77 ORDER BY spectId").size(), kHeld);
    EXPECT_EQ(cacheRows("groupId = 1"), 300);
    EXPECT_FALSE(QFileInfo::exists(FirstResponse::HELD_PATH));
    EXPECT_TRUE(QDir().entryList({"firstResponse.sqlite.held.unreadable-*"}, QDir::Files).isEmpty());
    SqliteHelper reader("identity-read");
    ASSERT_TRUE(reader.openConnection("firstResponse.sqlite"));
    SqliteHelper::Identity cache;
    ASSERT_TRUE(SqliteHelper::readIdentity(*reader.database(), &cache));
    reader.closeConnection();
    EXPECT_TRUE(cache.id == id) << "the identity it was known by";
    EXPECT_EQ(texts(prompts).filter("kept at the last exit"),
              QStringList("The identity of the first-response cache could not be read, so the records kept at the "
                          "last exit were taken only where the cache did not hold them already: 21 records were "
                          "stored in the cache and 0 were in it already."));
}

// A clearing the cache refuses is told, and the records stay; so does a
// clearing of a file already checked.
TEST_F(CacheWorkTest, ClearingThatFailsIsTold)
{
    fill(3, "A123", 1);
    DeletesRefused refused;
    PromptRecorder prompts;
    FirstResponse cache;
    showMessages(cache);
    for (int clearing = 1; clearing <= 2; ++clearing) {
        SCOPED_TRACE(clearing == 1 ? "checked first" : "checked before");
        cache.clearCache();
        ASSERT_TRUE(waitForCacheReady(cache));
        ASSERT_EQ(prompts.messages.size(), clearing);
        const QString text = prompts.messages.last().text;
        EXPECT_TRUE(text.contains("could not be cleared (not authorized)")) << text.toStdString();
        EXPECT_EQ(cacheRows(), 3);
        EXPECT_TRUE(cache.cachePassedCheck());
    }
}

// New server settings while the file is worked on: the records the server
// refused are tried again once the file is back.
TEST_F(CacheWorkTest, RefusedRecordsGoBackWhenSettingsChangeDuringWorkOnTheFile)
{
    fill(3, "A123", 1);
    // The clearing fails, so that the records outlive the work.
    DeletesRefused refused;
    PromptRecorder prompts;
    FirstResponse cache;
    sideExec("UPDATE db_upload_data SET uploaded = 2");
    WorkGate gate("check before rescue");
    cache.clearCache();
    ASSERT_TRUE(gate.waitReached());
    connectServer(cache);
    gate.release();
    ASSERT_TRUE(waitForCacheReady(cache));
    EXPECT_EQ(cacheRows("uploaded = 0"), 3);
}

// The check before a clearing that could not read the file (another
// program holds it locked) is no pass; the next clearing checks again.
TEST_F(CacheWorkTest, CheckBeforeAClearingThatCouldNotRunIsNoPass)
{
    fill(3, "A123", 1);
    checkpointedSize();
    PromptRecorder prompts;
    FirstResponse cache;
    auto dropLocker = qScopeGuard([] { QSqlDatabase::removeDatabase("locker"); });
    {
        QSqlDatabase locker = QSqlDatabase::addDatabase("QSQLITE", "locker");
        locker.setDatabaseName("firstResponse.sqlite");
        {
            WorkGate gate("check before rescue");
            cache.clearCache();
            ASSERT_TRUE(gate.waitReached());
            // The cache's own connection is closed for the work.
            ASSERT_NO_FATAL_FAILURE(lockExclusively(locker));
        }
        // Records stay held, and the clearing due, until a check passes.
        ASSERT_TRUE(velox_test::waitFor([&] { return cache.fileState() == FirstResponse::FileState::CheckMissed; },
                                        std::chrono::minutes(2)));
        EXPECT_FALSE(cache.cachePassedCheck());
        EXPECT_TRUE(cache.holdingRecords());
        QSqlQuery(locker).exec("COMMIT");
        locker.close();
    }
    EXPECT_EQ(cacheRows(), 3) << "not cleared unchecked";
    cache.clearCache();
    ASSERT_TRUE(waitForCacheReady(cache));
    EXPECT_TRUE(cache.cachePassedCheck());
    EXPECT_EQ(cacheRows(), 0);
}

} // namespace

namespace {

// What the first rescue lacks, imposed by the rescue's seam once it has
// begun the new cache, and lifted by the test: no room (no file may grow
// past half the damaged one, so small stores still go through) or no right
// to write in the folder.
enum class Lacks { Room, Rights };
struct ImposedLack {
    Lacks what = Lacks::Room;
    rlim_t limit = 0;
    QString folder;
    bool imposed = false;
    std::unique_ptr<FileSizeLimit> full;
    std::unique_ptr<ReadOnlyFolder> readOnly;
};
ImposedLack imposedLack;

void imposeLack(CacheRescueStep step, const QString &)
{
    if (step != CacheRescueStep::Begun || imposedLack.imposed)
        return;
    imposedLack.imposed = true;
    if (imposedLack.what == Lacks::Room)
        imposedLack.full = std::make_unique<FileSizeLimit>(imposedLack.limit);
    else
        imposedLack.readOnly = std::make_unique<ReadOnlyFolder>(imposedLack.folder);
}

// A rescue that could not be built for want of room or of the right to
// write leaves the damaged file untouched and holds the records handed over
// (stored neither into the damaged file nor anywhere else), starts no check
// or rescue on each store, and says once when it is tried again; once what
// it lacked is back, the next record brings the rescue, and the held
// records go into the new cache in order.
TEST_F(CacheWorkTest, RescueThatCannotBeBuiltWaitsForWhatItLacks)
{
    enum Damage { GroupIndexRoot, MiddleLeaf };
    const struct {
        const char *name;
        Damage damage; // every store meets it, or only the whole check sees it
        Lacks lacks;
        const char *retry; // what the message says it waits for
    } cases[] = {
        // No room for want of a file-size limit, not of a full disk: the
        // limit is named.
        {"no room, damage each store meets", GroupIndexRoot, Lacks::Room, "once the program's file-size limit of "},
        {"no room, damage stores do not meet", MiddleLeaf, Lacks::Room, "once the program's file-size limit of "},
        {"no right to write in the folder", GroupIndexRoot, Lacks::Rights, "once its folder can be written, "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.damage == GroupIndexRoot) {
            ASSERT_NO_FATAL_FAILURE(damagedGroupIndex());
        } else {
            ASSERT_GT(damagedInTheMiddle(), 0);
        }
        imposedLack.what = c.lacks;
        imposedLack.limit = rlim_t(QFileInfo("firstResponse.sqlite").size() / 2);
        imposedLack.folder = m_dir.path();
        imposedLack.imposed = false;
        setCacheRescueHook(&imposeLack);
        auto lift = qScopeGuard([] {
            setCacheRescueHook(nullptr);
            imposedLack.full.reset();
            imposedLack.readOnly.reset();
        });
        WorkGate pieces("none"); // holds nothing, notes every piece begun

        PromptRecorder prompts;
        FirstResponse cache;
        showMessages(cache);
        Rec first;
        first.groupId = 50;
        EXPECT_EQ(store(cache, first), SqliteHelper::AddResult::Stored); // starts the whole check
        ASSERT_TRUE(velox_test::waitFor(
            [&] { return cache.fileState() == FirstResponse::FileState::DamagedInPlace; }, std::chrono::minutes(2)));
        if (imposedLack.readOnly && !imposedLack.readOnly->ok())
            GTEST_SKIP() << "cannot make a read-only folder here";
        QFile damaged("firstResponse.sqlite");
        ASSERT_TRUE(damaged.open(QIODevice::ReadOnly));
        const QByteArray bytes = damaged.readAll();
        damaged.close();
        const QStringList begun = pieces.pieces();
        const qint64 heldBefore = cache.storeCounts().held;

        Rec meanwhile;
        meanwhile.groupId = 77;
        for (int id : {3, 1, 2, 5, 6}) {
            meanwhile.id = id;
            EXPECT_EQ(store(cache, meanwhile), SqliteHelper::AddResult::Stored);
            QCoreApplication::processEvents();
        }
        EXPECT_EQ(cache.storeCounts().held, heldBefore + 5);
        EXPECT_EQ(cache.fileState(), FirstResponse::FileState::DamagedInPlace);
        EXPECT_EQ(pieces.pieces(), begun) << "no check or rescue on each store";
        ASSERT_TRUE(damaged.open(QIODevice::ReadOnly));
        EXPECT_TRUE(damaged.readAll() == bytes) << "the damaged file, untouched";
        damaged.close();
        EXPECT_FALSE(QFileInfo("firstResponse.sqlite-wal").size() > 0) << "nor its log";
        ASSERT_EQ(prompts.messages.size(), 1);
        const QString told = prompts.messages[0].text;
        EXPECT_TRUE(told.contains(". It cannot be moved aside (")) << told.toStdString();
        // What becomes of new records is said once, and as it is: kept, and
        // stored once the repair is done (not "cannot be stored", then "held
        // and stored").
        EXPECT_TRUE(told.contains(QString("\nUntil it can, no first-response record is written into it: new records "
                                          "are kept in %1 and stored in the repaired cache once it is in place. Keep "
                                          "the file: ")
                                      .arg(QFileInfo(FirstResponse::HELD_PATH).absoluteFilePath())))
            << told.toStdString();
        EXPECT_FALSE(told.contains("cannot be stored")) << told.toStdString();
        EXPECT_TRUE(told.contains(QString("\nThe repair is tried again %1").arg(c.retry))) << told.toStdString();
        if (c.lacks == Lacks::Room) {
            const QString limit = QLocale::c().formattedDataSize(qint64(imposedLack.limit), 0, QLocale::DataSizeSIFormat);
            EXPECT_TRUE(told.contains(QString("file-size limit of %1 allows files of ").arg(limit))) << told.toStdString();
            EXPECT_FALSE(told.contains("once its folder has")) << "the folder has the room";
        }
        EXPECT_TRUE(beforeDetail(told).endsWith(" after a pause that grows from 2 minutes to an hour, and at the next start."))
            << told.toStdString();

        lift.dismiss();
        imposedLack.full.reset();
        imposedLack.readOnly.reset();
        meanwhile.id = 4;
        EXPECT_EQ(store(cache, meanwhile), SqliteHelper::AddResult::Stored); // the cause has passed
        ASSERT_TRUE(waitForCacheReady(cache));
        setCacheRescueHook(nullptr);
        EXPECT_EQ(cache.fileState(), FirstResponse::FileState::Checked);
        EXPECT_EQ(cache.storeCounts().held, 0);
        EXPECT_EQ(cacheInts("SELECT spectId FROM db_upload_data WHERE groupId = 77 ORDER BY id"),
                  (QVector<int>{3, 1, 2, 5, 6, 4}))
            << "in the new cache, in the order handed over";
        EXPECT_EQ(cacheRows("groupId = 50"), 1);
        EXPECT_EQ(movedAside().size(), 1);
        ASSERT_EQ(prompts.messages.size(), 2);
        EXPECT_TRUE(prompts.messages[1].text.contains("was damaged")) << prompts.messages[1].text.toStdString();
    }
}

// Damaged file moved aside, and neither the new cache could take its name
// nor the damaged file go back (a folder took the name meanwhile): until
// the next start nothing is created under the name, neither by a store nor
// by an upload run; the records handed over meanwhile are held, and the
// next start puts the new cache in place with them after its own rows.
QString nameToTake;

void folderTakesTheName(CacheRescueStep step, const QString &)
{
    if (step == CacheRescueStep::MovedAside)
        QDir().mkdir(nameToTake);
}

TEST_F(CacheWorkTest, NothingInPlaceAfterTheMoveAsideCreatesNothingUnderTheName)
{
    const int lost = damagedInTheMiddle();
    ASSERT_GT(lost, 0);
    nameToTake = QDir::current().absoluteFilePath("firstResponse.sqlite");
    setCacheRescueHook(&folderTakesTheName);
    auto dropHook = qScopeGuard([] { setCacheRescueHook(nullptr); });
    PromptRecorder prompts;
    {
        FirstResponse cache;
        showMessages(cache);
        readyForUploadKeepingCache(cache);
        Rec first;
        first.groupId = 50;
        EXPECT_EQ(store(cache, first), SqliteHelper::AddResult::Stored); // starts the whole check
        ASSERT_TRUE(velox_test::waitFor(
            [&] { return cache.fileState() == FirstResponse::FileState::NothingInPlace; }, std::chrono::minutes(2)));
        setCacheRescueHook(nullptr);
        ASSERT_TRUE(QDir().rmdir("firstResponse.sqlite"));

        Rec meanwhile;
        meanwhile.groupId = 77;
        for (int id : {3, 1, 2}) {
            meanwhile.id = id;
            EXPECT_EQ(store(cache, meanwhile), SqliteHelper::AddResult::Stored);
        }
        EXPECT_EQ(cache.storeCounts().held, 4) << "the first, handed over before the check, and these";
        EXPECT_EQ(runOnce(cache), (QVector<int>{-2, -4})) << "the run reads no cache";
        QCoreApplication::processEvents();
        EXPECT_FALSE(QFileInfo::exists("firstResponse.sqlite")) << "nothing created under the name";
        EXPECT_EQ(cache.fileState(), FirstResponse::FileState::NothingInPlace);
        ASSERT_EQ(prompts.messages.size(), 1);
        EXPECT_TRUE(prompts.messages[0].text.contains("\nNo cache is left in its place until the program starts "
                                                      "again"))
            << prompts.messages[0].text.toStdString();
        EXPECT_TRUE(beforeDetail(prompts.messages[0].text).endsWith(
            QString(" Those handed over meanwhile are kept in %1 and stored at the next start.")
                .arg(QDir::current().absoluteFilePath(FirstResponse::HELD_PATH))))
            << prompts.messages[0].text.toStdString();
    }
    EXPECT_FALSE(QFileInfo::exists("firstResponse.sqlite")) << "nor at quit";
    EXPECT_TRUE(QFileInfo::exists(FirstResponse::HELD_PATH)) << "what was held waits beside";
    EXPECT_EQ(Server::count("relace"), 0);

    FirstResponse cache;
    ASSERT_TRUE(waitForCacheReady(cache));
    EXPECT_FALSE(QFileInfo::exists(FirstResponse::HELD_PATH)) << "taken";
    EXPECT_TRUE(QDir().entryList({"firstResponse.sqlite.rescue-*"}, QDir::AllEntries).isEmpty());
    EXPECT_EQ(cacheRows("groupId = 1"), 300 - lost) << "the rows the rescue carried over";
    EXPECT_EQ(cacheRows("groupId = 50"), 1);
    EXPECT_EQ(cacheInts("SELECT spectId FROM db_upload_data WHERE groupId = 77 ORDER BY id"), (QVector<int>{3, 1, 2}))
        << "the records held, after them";
    EXPECT_EQ(cacheInts("SELECT min(id) FROM db_upload_data WHERE groupId = 77"),
              cacheInts("SELECT max(id) + 1 FROM db_upload_data WHERE groupId <> 77"));
}

// What the window is told is done to the file, in turn: the check, then
// at once the repair of damage it found, then nothing.
TEST_F(CacheWorkTest, ActivityFollowsTheWorkOnTheFile)
{
    using A = FirstResponse::Activity;
    enum Damage { None, AtStartUp, MiddleLeaf };
    const struct {
        const char *name;
        Damage damage;
        QVector<A> told; // from the construction on
    } cases[] = {
        {"a sound file", None, {A::Idle, A::Checking, A::Idle}},
        {"damage start-up sees", AtStartUp, {A::Repairing, A::Idle}},
        {"damage the whole check finds", MiddleLeaf, {A::Idle, A::Checking, A::Repairing, A::Idle}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (const QFileInfo &old : QDir().entryInfoList({"firstResponse*"}, QDir::Files | QDir::Hidden))
            ASSERT_TRUE(QFile::remove(old.filePath()));
        fill(300, "A123", 1);
        checkpointedSize();
        if (c.damage == AtStartUp) {
            ASSERT_TRUE(QFile::resize("firstResponse.sqlite", QFileInfo("firstResponse.sqlite").size() / 2));
        }
        if (c.damage == MiddleLeaf) {
            ASSERT_GT(wipeMiddleLeaf("firstResponse.sqlite"), 0);
        }
        PromptRecorder prompts;
        FirstResponse cache;
        QVector<A> told{cache.activity()};
        QObject::connect(&cache, &FirstResponse::activityChanged, &cache, [&](A a) { told << a; });
        store(cache, Rec{}); // the first use starts the whole check
        ASSERT_TRUE(velox_test::waitFor([&] { return told.size() >= c.told.size(); }, std::chrono::minutes(2)));
        ASSERT_TRUE(waitForCacheReady(cache));
        EXPECT_EQ(told, c.told);
        EXPECT_EQ(cache.activity(), A::Idle);
    }
}

} // namespace

namespace {

// The table as a cache of an earlier release made it: no checksum column,
// no index, the rollback journal.
const char *const kOlderTable =
    "CREATE TABLE db_upload_data (id INTEGER PRIMARY KEY NOT NULL, timestamp INTEGER, groupId "
    "INTEGER,spectId INTEGER,spectData BLOB,liveTime INTEGER, clockTime INTEGER, fwhmCs137 FLOAT, "
    "latitude DOUBLE, longitude DOUBLE, altitude DOUBLE, barAltitude DOUBLE, doseRate "
    "FLOAT,doseRateUnits INTEGER, uploaded INTEGER, serial TEXT);";

// What the file and its log are, byte for byte, with the time of the
// file's last change. An absent log and an empty one hold the same: no
// frame.
struct FileSnapshot {
    QByteArray bytes, wal;
    QDateTime modified;
    static FileSnapshot of(const QString &file)
    {
        FileSnapshot s;
        QFile f(file);
        if (f.open(QIODevice::ReadOnly))
            s.bytes = f.readAll();
        QFile wal(file + "-wal");
        if (wal.open(QIODevice::ReadOnly))
            s.wal = wal.readAll();
        s.modified = QFileInfo(file).fileTime(QFileDevice::FileModificationTime);
        return s;
    }
    bool operator==(const FileSnapshot &o) const
    {
        return bytes == o.bytes && wal == o.wal && modified == o.modified;
    }
};

enum class Release { This, Earlier };

class UncheckedCacheTest : public CacheWorkTest
{
protected:
    // A cache of `records` records of `channels` channels (groupId 1, record
    // ids from 1), as this release or an earlier one wrote it; checkpointed.
    void make(Release release, int records, int channels)
    {
        for (const QFileInfo &old : QDir().entryInfoList({"firstResponse*"}, QDir::Files | QDir::Hidden))
            ASSERT_TRUE(QFile::remove(old.filePath()));
        if (release == Release::This) {
            fill(records, "A123", 1, channels);
        } else {
            sideExec(kOlderTable);
            QString values;
            const QString counts = QString::fromLatin1(SqliteHelper::toByteArray(Rec::ramp(channels)).toHex());
            for (int i = 1; i <= records; ++i)
                values += QString("%1(1712345678, 1, %2, x'%3', %2, 43, 7.5, 50.0, 14.0, 300.0, 301.0, 95.0, "
                                  "0, 0, 'A123')")
                              .arg(i > 1 ? "," : "")
                              .arg(i)
                              .arg(counts);
            sideExec("INSERT INTO db_upload_data (timestamp, groupId, spectId, spectData, liveTime, clockTime, "
                     "fwhmCs137, latitude, longitude, altitude, barAltitude, doseRate, doseRateUnits, uploaded, "
                     "serial) VALUES " +
                     values);
        }
        checkpointedSize();
    }
    // Runs the statement on a connection whose close leaves the log beside
    // the file, as a run that crashed (or quit with a large log) does.
    static void writeLeavingTheLog(const char *sql)
    {
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open_v2("firstResponse.sqlite", &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql;
        sqlite3_close(db);
    }
    // The record ids of group 1, as any reader of the file finds them.
    QVector<int> readable() { return cacheInts("SELECT spectId FROM db_upload_data WHERE groupId = 1 ORDER BY spectId"); }
};

// Records handed over before the whole check has passed, a download's
// among them, are held in the side file: the cache file and its log stay
// as they were, byte for byte, until the check passes; then the records go
// in, and a cache of an earlier release gains its indexes, its checksum
// column and the write-ahead log only then.
TEST_F(UncheckedCacheTest, NothingIsWrittenIntoTheFileBeforeItsWholeCheck)
{
    for (const Release release : {Release::This, Release::Earlier}) {
        SCOPED_TRACE(release == Release::This ? "a cache of this release" : "a cache of an earlier release");
        ASSERT_NO_FATAL_FAILURE(make(release, 20, 16));
        const FileSnapshot before = FileSnapshot::of("firstResponse.sqlite");
        {
            WorkGate gate("check");
            FirstResponse cache;
            for (int i = 0; i < 3; ++i) {
                Rec r;
                r.groupId = 50;
                r.id = i;
                EXPECT_EQ(store(cache, r), SqliteHelper::AddResult::Stored);
            }
            for (int i = 0; i < 3; ++i) {
                Rec r;
                r.groupId = 60;
                r.id = i;
                r.checkExist = true;
                EXPECT_EQ(store(cache, r), SqliteHelper::AddResult::Stored);
            }
            EXPECT_TRUE(cache.commitStored());
            ASSERT_TRUE(gate.waitReached());
            EXPECT_EQ(cache.fileState(), FirstResponse::FileState::Checking);
            EXPECT_TRUE(FileSnapshot::of("firstResponse.sqlite") == before) << "written before its check";
            EXPECT_TRUE(QFileInfo(FirstResponse::HELD_PATH).size() > 0) << "held in the side file";
            EXPECT_EQ(cache.storeCounts().held, 6);

            gate.release();
            ASSERT_TRUE(waitForCacheReady(cache));
            EXPECT_TRUE(cache.cachePassedCheck());
            EXPECT_EQ(cache.storeCounts().held, 0);
            EXPECT_EQ(cache.storeCounts().stored, 6);
        }
        EXPECT_EQ(cacheRows("groupId = 1"), 20);
        EXPECT_EQ(cacheRows("groupId IN (50, 60) AND checksum IS NOT NULL"), 6);
        EXPECT_EQ(cacheInts("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'db_upload_data_%'")
                      .value(0),
                  SqliteHelper::indexStatements().size());
        QFile file("firstResponse.sqlite");
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray header = file.read(20);
        EXPECT_EQ(int(header.at(18)), 2) << "the write-ahead log";
        EXPECT_FALSE(QFileInfo::exists(FirstResponse::HELD_PATH));
    }
}

// A log an earlier run left beside the cache (a quit that left it large, a
// crash) is as unchecked as the file: neither the start's look at the file
// nor a quit before the check copies it into the file, and every change in
// it is read once the check has passed.
TEST_F(UncheckedCacheTest, ALogLeftByAnEarlierRunStaysALogUntilTheCheckPasses)
{
    ASSERT_NO_FATAL_FAILURE(make(Release::This, 20, 16));
    ASSERT_NO_FATAL_FAILURE(writeLeavingTheLog("UPDATE db_upload_data SET uploaded = 1 WHERE spectId <= 5"));
    const FileSnapshot before = FileSnapshot::of("firstResponse.sqlite");
    ASSERT_FALSE(before.wal.isEmpty()) << "the change is in the log";
    {
        WorkGate gate("check");
        FirstResponse cache;
        Rec r;
        r.groupId = 50;
        r.id = 1;
        EXPECT_EQ(store(cache, r), SqliteHelper::AddResult::Stored);
        ASSERT_TRUE(gate.waitReached());
        EXPECT_TRUE(FileSnapshot::of("firstResponse.sqlite") == before) << "written at the start";
    }
    EXPECT_TRUE(FileSnapshot::of("firstResponse.sqlite") == before) << "written at a quit before the check";
    {
        FirstResponse cache;
        ASSERT_TRUE(waitForCacheReady(cache));
        EXPECT_TRUE(cache.cachePassedCheck());
    }
    EXPECT_EQ(cacheRows("uploaded = 1"), 5);
    EXPECT_EQ(cacheRows("groupId = 50"), 1);
}

// The rows of the cache's table a reader by hand finds in the file, with
// its log where `withLog`.
int rowsReadByHand(bool withLog)
{
    const QString file = "firstResponse.sqlite";
    const SqliteFiles files(file, SqliteFiles::Log::With);
    SqlitePages pages(files.connection(), nullptr,
                      withLog ? readSqliteLogPages(files, readSqliteLogIndexHeader(files)) : SqliteLogPages());
    qint64 root = 0;
    for (const quint32 page : pages.tableTree(1))
        for (const SqliteLeafRow &row : pages.leafRows(page))
            if (row.whole && row.values.size() == 5 && row.values[1].bytes == "db_upload_data")
                root = row.values[3].integer;
    int rows = 0;
    for (const quint32 page : pages.tableTree(quint32(root)))
        rows += pages.leafRows(page).size();
    return rows;
}

// The whole check judges a file with a log an earlier run left beside it
// as SQLite reads the two, the pages the log holds read from there, and
// copies nothing of the log into the file: a sound one passes with every
// record of both; a damaged one goes aside with its log as they were found,
// byte for byte.
TEST_F(UncheckedCacheTest, TheWholeCheckReadsALogLeftBesideTheFileAndCopiesNothingIntoIt)
{
    for (const bool damaged : {false, true}) {
        SCOPED_TRACE(damaged ? "a damaged file" : "a sound file");
        ASSERT_NO_FATAL_FAILURE(make(Release::This, 200, 256));
        int lost = 0;
        if (damaged) {
            ASSERT_GT(lost = wipeMiddleLeaf("firstResponse.sqlite"), 0);
        }
        // 60 more records (new leaves, the table's root) in the log alone.
        ASSERT_NO_FATAL_FAILURE(
            writeLeavingTheLog("INSERT INTO db_upload_data (timestamp, groupId, spectId, spectData, liveTime, "
                               "clockTime, fwhmCs137, latitude, longitude, altitude, barAltitude, doseRate, "
                               "doseRateUnits, uploaded, serial, checksum) SELECT timestamp, groupId, spectId, "
                               "spectData, liveTime, clockTime, fwhmCs137, latitude, longitude, altitude, "
                               "barAltitude, doseRate, doseRateUnits, uploaded, serial, checksum FROM "
                               "db_upload_data WHERE id <= 60"));
        const FileSnapshot before = FileSnapshot::of("firstResponse.sqlite");
        ASSERT_FALSE(before.wal.isEmpty()) << "the records are in the log";
        if (!damaged) {
            EXPECT_EQ(rowsReadByHand(false), 200);
            EXPECT_EQ(rowsReadByHand(true), 260) << "the log's pages read where it holds them";
        }
        {
            PromptRecorder prompts;
            FirstResponse cache;
            showMessages(cache);
            Rec r;
            r.groupId = 50;
            EXPECT_EQ(store(cache, r), SqliteHelper::AddResult::Stored); // the whole check of first use
            ASSERT_TRUE(waitForCacheReady(cache));
            EXPECT_TRUE(cache.cachePassedCheck());
            EXPECT_EQ(prompts.messages.size(), damaged ? 1 : 0);
        }
        EXPECT_EQ(cacheRows("groupId = 50"), 1);
        if (!damaged) {
            EXPECT_EQ(cacheRows("groupId = 1"), 260) << "every record of the file and its log";
            continue;
        }
        EXPECT_EQ(cacheRows("groupId = 1"), 260 - lost);
        QStringList aside = QDir().entryList({"firstResponse.sqlite.damaged-*"}, QDir::Files);
        aside = aside.filter(QRegularExpression("\\d$"));
        ASSERT_EQ(aside.size(), 1) << aside.join(' ').toStdString();
        EXPECT_TRUE(FileSnapshot::of(aside[0]) == before) << "moved aside as it was found";
    }
}

// A cache file of 0 bytes, or none, beside a log that holds records (a
// card that lost the file's content): SQLite would delete the log at the
// first read. The start sets both apart as they were found, says so, and
// makes a cache afresh.
TEST_F(UncheckedCacheTest, AnEmptyFileBesideALogThatHoldsRecordsIsSetApartAsFound)
{
    for (const bool fileThere : {true, false}) {
        SCOPED_TRACE(fileThere ? "a file of 0 bytes" : "no file");
        ASSERT_NO_FATAL_FAILURE(make(Release::This, 20, 16));
        ASSERT_NO_FATAL_FAILURE(writeLeavingTheLog("UPDATE db_upload_data SET uploaded = 1 WHERE spectId <= 5"));
        if (fileThere)
            ASSERT_TRUE(QFile::resize("firstResponse.sqlite", 0));
        else
            ASSERT_TRUE(QFile::remove("firstResponse.sqlite"));
        QFile::remove("firstResponse.sqlite-shm");
        const FileSnapshot found = FileSnapshot::of("firstResponse.sqlite");
        ASSERT_GT(found.wal.size(), 32) << "the log holds frames";
        {
            PromptRecorder prompts;
            FirstResponse cache;
            showMessages(cache);
            ASSERT_TRUE(waitForCacheReady(cache));
            Rec r;
            r.groupId = 50;
            EXPECT_EQ(store(cache, r), SqliteHelper::AddResult::Stored);
            EXPECT_TRUE(cache.cachePassedCheck());
            QStringList aside = QDir().entryList({"firstResponse.sqlite.damaged-*"}, QDir::Files);
            ASSERT_EQ(aside.size(), fileThere ? 2 : 1) << aside.join(' ').toStdString();
            const QString name = aside.first();
            ASSERT_TRUE(QRegularExpression("^firstResponse\\.sqlite\\.damaged-\\d{8}-\\d{6}$")
                            .match(fileThere ? name : name.chopped(4))
                            .hasMatch())
                << name.toStdString();
            const QString base = fileThere ? name : name.chopped(4);
            const FileSnapshot kept = FileSnapshot::of(base);
            EXPECT_EQ(kept.wal, found.wal) << "the log kept as it was found";
            EXPECT_EQ(QFileInfo::exists(base), fileThere);
            EXPECT_EQ(QFileInfo(base).size(), 0);
            ASSERT_EQ(prompts.messages.size(), 1);
            const QString dir = QDir::currentPath() + "/";
            EXPECT_EQ(prompts.messages[0].text,
                      QString("The first-response cache file %1firstResponse.sqlite is %2, but its journal file "
                              "%1firstResponse.sqlite-wal holds data written to the cache.\n%3\nA new, empty cache "
                              "was started; the records they may hold are not in it.")
                          .arg(dir, fileThere ? "empty" : "missing",
                               fileThere ? QString("Both are kept as they were found, as %1%2 and %1%2-wal.").arg(dir, base)
                                         : QString("The journal file is kept as it was found, as %1%2-wal.").arg(dir, base)));
        }
        EXPECT_EQ(cacheRows(), 1) << "a cache made afresh";
        for (const QString &old : QDir().entryList({"firstResponse.sqlite.damaged-*"}, QDir::Files))
            ASSERT_TRUE(QFile::remove(old));
    }
}

// A stale freelist trunk page that still names a page in use as a table
// leaf: a store (its overflow pages), or the indexes an earlier release's
// cache gains, would take that leaf from the freelist and write over it.
// Nothing goes into the file before its check, which finds the damage:
// every record any reader could read before is in the rescued cache, with
// the record handed over meanwhile.
TEST_F(UncheckedCacheTest, FreelistNamingALiveLeafLosesNoRecord)
{
    for (const Release release : {Release::This, Release::Earlier}) {
        SCOPED_TRACE(release == Release::This ? "a cache of this release" : "a cache of an earlier release");
        ASSERT_NO_FATAL_FAILURE(make(release, 200, 16));
        // One free page: the trunk of the freelist, naming no leaf.
        sideExec("CREATE TABLE junk (x)");
        sideExec("INSERT INTO junk VALUES (zeroblob(100))");
        sideExec("DROP TABLE junk");
        checkpointedSize();
        const FilePages pages("firstResponse.sqlite");
        ASSERT_GT(pages.pageSize(), 0);
        QFile file("firstResponse.sqlite");
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray header = file.read(100);
        file.close();
        const int trunk = int(qFromBigEndian<quint32>(header.constData() + 32));
        ASSERT_EQ(qFromBigEndian<quint32>(header.constData() + 36), 1u);
        ASSERT_GT(trunk, 1);
        const int leaf = pages.middleLeaf();
        ASSERT_GT(leaf, 1);
        ASSERT_FALSE(pages.leafRows(leaf).isEmpty());
        // The trunk names the live leaf as free; the header counts both.
        QByteArray trunkHead(12, '\0');
        qToBigEndian<quint32>(0, trunkHead.data());
        qToBigEndian<quint32>(1, trunkHead.data() + 4);
        qToBigEndian<quint32>(quint32(leaf), trunkHead.data() + 8);
        overwrite("firstResponse.sqlite", pages.start(trunk), trunkHead);
        QByteArray count(4, '\0');
        qToBigEndian<quint32>(2, count.data());
        overwrite("firstResponse.sqlite", 36, count);
        const QVector<int> before = readable();
        ASSERT_EQ(before.size(), 200) << "every record reads";

        PromptRecorder prompts;
        {
            FirstResponse cache;
            showMessages(cache);
            Rec r; // 1024 channels: its record goes on to overflow pages
            r.groupId = 50;
            EXPECT_EQ(store(cache, r), SqliteHelper::AddResult::Stored);
            ASSERT_TRUE(waitForCacheReady(cache));
            EXPECT_TRUE(cache.cachePassedCheck());
        }
        EXPECT_EQ(readable(), before) << "records lost";
        EXPECT_EQ(cacheRows("groupId = 50"), 1);
        EXPECT_EQ(movedAside().size(), 1);
        ASSERT_EQ(prompts.messages.size(), 1);
        EXPECT_TRUE(prompts.messages[0].text.contains("\n200 records waiting for upload were carried over."))
            << prompts.messages[0].text.toStdString();
        EXPECT_FALSE(prompts.messages[0].text.contains("could not be read")) << prompts.messages[0].text.toStdString();
        std::cout << "[ figure ] freelist naming a live leaf of " << pages.leafRows(leaf).size() << " records, "
                  << (release == Release::This ? "this release" : "an earlier release") << ": "
                  << before.size() - readable().size() << " of " << before.size() << " records lost" << std::endl;
        for (const QFileInfo &aside : QDir().entryInfoList({"firstResponse.sqlite.damaged-*"}, QDir::Files))
            ASSERT_TRUE(QFile::remove(aside.filePath()));
    }
}

// A whole check that cannot run (another program holds the file locked)
// holds the records, writes nothing into the file, and is tried again on a
// timer that needs neither a record nor an upload; the user is told once it
// keeps failing. Once the lock goes, the next try passes and the records
// go in.
TEST_F(UncheckedCacheTest, CheckThatCannotRunHoldsRecordsAndIsTriedAgainOnATimer)
{
    CacheLife::setFirstCheckPauseMs(50);
    auto restore = qScopeGuard([] { CacheLife::setFirstCheckPauseMs(30 * 1000); });
    ASSERT_NO_FATAL_FAILURE(make(Release::This, 3, 16));

    auto dropLocker = qScopeGuard([] { QSqlDatabase::removeDatabase("locker"); });
    QSqlDatabase locker = QSqlDatabase::addDatabase("QSQLITE", "locker");
    locker.setDatabaseName("firstResponse.sqlite");
    ASSERT_NO_FATAL_FAILURE(lockExclusively(locker));
    const FileSnapshot locked = FileSnapshot::of("firstResponse.sqlite");
    PromptRecorder prompts;
    FirstResponse cache;
    showMessages(cache);
    Rec r;
    r.groupId = 50;
    EXPECT_EQ(store(cache, r), SqliteHelper::AddResult::Stored);
    auto told = [&] {
        int n = 0;
        for (const PromptRecorder::Message &m : prompts.messages)
            n += m.text.contains("could not be checked");
        return n;
    };
    ASSERT_TRUE(velox_test::waitFor([&] { return told() > 0; }, std::chrono::minutes(3)));
    EXPECT_TRUE(cache.holdingRecords());
    EXPECT_TRUE(FileSnapshot::of("firstResponse.sqlite") == locked) << "written before its check";
    ASSERT_EQ(prompts.messages.size(), 1);
    EXPECT_TRUE(prompts.messages[0].text.contains(QFileInfo(FirstResponse::HELD_PATH).absoluteFilePath()))
        << prompts.messages[0].text.toStdString();

    QSqlQuery(locker).exec("COMMIT");
    locker.close();
    ASSERT_TRUE(waitForCacheReady(cache));
    EXPECT_TRUE(cache.cachePassedCheck());
    EXPECT_EQ(cacheRows("groupId = 50"), 1);
    EXPECT_EQ(told(), 1) << "told once";
}

} // namespace

namespace {
// What the rescue's thread tells of its progress at each step it goes by.
std::vector<int> progressAtSteps;
void noteProgress(CacheRescueStep, const QString &)
{
    if (WorkProgress *progress = WorkProgress::current())
        progressAtSteps.push_back(progress->permille());
}
} // namespace

// The whole check and the rescue tell how far they are through the
// progress their thread names, for the window to read: the check ends past
// its walk of the trees, near the whole; the rescue's figure only rises
// within its reading, and stays short of the whole until it has ended.
// Without a progress named, they tell nothing and work as before.
TEST_F(CacheWorkTest, CheckAndRescueTellHowFarTheyAre)
{
    fill(300, "A123", 1);
    checkpointedSize();
    WorkProgress checked;
    {
        const WorkProgress::Scope scope(&checked);
        EXPECT_EQ(checkCacheFile("firstResponse.sqlite").state, CacheCheck::State::Fine);
    }
    EXPECT_GT(checked.permille(), 500) << "the integrity check's reading is counted";
    EXPECT_LE(checked.permille(), 1000);
    EXPECT_EQ(WorkProgress::current(), nullptr) << "the scope is gone with its block";

    ASSERT_GT(damagedInTheMiddle(), 0);
    const CacheCheck damage = checkCacheFile("firstResponse.sqlite");
    ASSERT_TRUE(isDamage(damage));
    progressAtSteps.clear();
    setCacheRescueHook(&noteProgress);
    auto unhook = qScopeGuard([] { setCacheRescueHook(nullptr); });
    WorkProgress rescued;
    CacheRescue done;
    {
        const WorkProgress::Scope scope(&rescued);
        done = rescueCacheFile("firstResponse.sqlite", damage);
    }
    ASSERT_TRUE(done.movedAside) << done.error.toStdString();
    ASSERT_FALSE(progressAtSteps.empty());
    // From the copy on (Begun comes before any part), the figure only rises.
    const auto copied = std::find_if(progressAtSteps.begin(), progressAtSteps.end(), [](int p) { return p > 0; });
    ASSERT_NE(copied, progressAtSteps.end());
    EXPECT_TRUE(std::is_sorted(copied, progressAtSteps.end()));
    EXPECT_LT(progressAtSteps.back(), 1000) << "not all done before the swap";
    EXPECT_GE(rescued.permille(), 400) << "past the copy and SQLite's look at it";

    // No progress named: nothing told, the same rescue.
    ASSERT_GT(damagedInTheMiddle(), 0);
    progressAtSteps.clear();
    EXPECT_TRUE(rescueCacheFile("firstResponse.sqlite", checkCacheFile("firstResponse.sqlite")).movedAside);
    EXPECT_TRUE(progressAtSteps.empty());
}
