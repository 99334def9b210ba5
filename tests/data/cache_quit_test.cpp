// The last steps of quitting: a large write-ahead log of the cache is left
// beside it for the next start, which reads every record from it; and a piece of work on the file that does not
// stop in time is left to end on its own, with the lock on the cache.
#include "data_test_support.h"

#include "data/cache/cache_file.h"
#include "data/cache/held_file.h"
#include "data/cache/held_records.h"
#include "data/cache/sqlite_files.h"
#include "data/first_response.h"
#include "tests/support/console_lines.h"
#include "tests/support/test_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QThread>

#include <sqlite3.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>

using namespace data_test;

namespace {

constexpr auto kHang = std::chrono::minutes(2); // only catches a hang

class CacheQuitTest : public WorkDirTest
{
protected:
    // Rows of a copy of the cache file alone, without its log.
    static int rowsInTheFileAlone()
    {
        // Copied through SQLite's own file: a descriptor of ours would drop
        // the open cache's locks at its close.
        QFile::remove("alone.sqlite");
        {
            const SqliteFiles files("firstResponse.sqlite");
            QByteArray bytes(int(std::max<qint64>(files.size(SqliteFiles::Which::Database), 0)), '\0');
            QFile alone("alone.sqlite");
            if (bytes.isEmpty() || !files.read(SqliteFiles::Which::Database, 0, bytes.data(), bytes.size()) ||
                !alone.open(QIODevice::WriteOnly) || alone.write(bytes) != bytes.size())
                return -1;
        }
        sqlite3 *db = nullptr;
        sqlite3_stmt *count = nullptr;
        int rows = -1;
        if (sqlite3_open_v2("alone.sqlite", &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
            sqlite3_prepare_v2(db, "SELECT count(*) FROM db_upload_data", -1, &count, nullptr) == SQLITE_OK &&
            sqlite3_step(count) == SQLITE_ROW)
            rows = sqlite3_column_int(count, 0);
        sqlite3_finalize(count);
        sqlite3_close(db);
        return rows;
    }
};

// The log keeps every store while a reader holds an older snapshot (as the
// whole check of first use does during a download). The last close at quit
// copies a log with little left to copy into the file as any close does,
// and leaves one with much; the next start's quick look, whole check and
// stores read it as part of the file. Once SQLite's automatic checkpoint
// has copied the log and writing begins again at its start, the log's file
// keeps its largest size: what is left to copy decides, not that size.
TEST_F(CacheQuitTest, LogLeftAtTheLastCloseIsReadWholeAtTheNextStart)
{
    const struct {
        const char *name;
        int records;
        bool readerHolds; // a reader's snapshot keeps every store in the log
        bool left;
    } cases[] = {
        {"a small log goes into the file", 100, true, false},
        {"a large log stays", 1000, true, true},
        {"a log copied once and written again from its start goes into the file", 300, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (const QString &old : QDir().entryList({"firstResponse*", "alone*"}, QDir::Files | QDir::Hidden))
            ASSERT_TRUE(QFile::remove(old));
        {
            // A cache made afresh, written at once; its quit chooses.
            FirstResponse cache;
            ASSERT_TRUE(cache.cachePassedCheck());
            Rec r;
            r.groupId = 5;
            r.id = 0;
            ASSERT_EQ(store(cache, r), SqliteHelper::AddResult::Stored);
            sqlite3 *reader = nullptr;
            if (c.readerHolds) {
                ASSERT_EQ(sqlite3_open_v2("firstResponse.sqlite", &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
                ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM db_upload_data;", nullptr, nullptr, nullptr),
                          SQLITE_OK);
            }
            for (int id = 1; id <= c.records; ++id) {
                r.id = id;
                ASSERT_EQ(store(cache, r), SqliteHelper::AddResult::Stored);
            }
            if (reader) {
                sqlite3_exec(reader, "ROLLBACK", nullptr, nullptr, nullptr);
                sqlite3_close(reader); // not the last connection: no checkpoint
            }
            const int inTheFile = rowsInTheFileAlone();
            EXPECT_LT(inTheFile, c.records) << "the last records are in the log";
            if (!c.readerHolds) {
                ASSERT_GT(inTheFile, 1) << "a checkpoint copied the first ones";
            }
            ASSERT_EQ(QFileInfo("firstResponse.sqlite-wal").size() > SqliteHelper::LARGE_LOG_BYTES,
                      c.left || !c.readerHolds);
            ASSERT_EQ(logBytesLeftToCopy("firstResponse.sqlite") > SqliteHelper::LARGE_LOG_BYTES, c.left);
        }
        EXPECT_EQ(QFileInfo::exists("firstResponse.sqlite-wal"), c.left);
        EXPECT_EQ(rowsInTheFileAlone() == c.records + 1, !c.left);
        EXPECT_EQ(checkCacheFile("firstResponse.sqlite", CheckDepth::Quick).state, CacheCheck::State::Fine);

        PromptRecorder prompts;
        FirstResponse cache;
        showMessages(cache);
        // Beside a large log, the start's pass over it runs on a thread first.
        ASSERT_TRUE(velox_test::waitFor([&] { return cache.fileState() != FirstResponse::FileState::Opening; },
                                        std::chrono::minutes(3)));
        EXPECT_EQ(cache.fileState(), FirstResponse::FileState::Unchecked) << "the quick look at start-up passes";
        Rec next;
        next.groupId = 6;
        ASSERT_EQ(store(cache, next), SqliteHelper::AddResult::Stored); // the whole check of first use
        // The check, then the take of the record held meanwhile.
        ASSERT_TRUE(waitForCacheReady(cache));
        EXPECT_EQ(cache.fileState(), FirstResponse::FileState::Checked) << "the whole check passes";
        EXPECT_EQ(cacheRows("groupId = 5"), c.records + 1) << "every record of the log, once";
        EXPECT_EQ(cacheInts("SELECT count(DISTINCT spectId) FROM db_upload_data WHERE groupId = 5").value(0),
                  c.records + 1);
        EXPECT_EQ(cacheRows("groupId = 6"), 1);
        EXPECT_TRUE(prompts.messages.isEmpty());
    }
}

// Holds the check of first use as it begins, deaf to the stop flag, until
// the test lets it go (or a hang's bound passes).
class DeafCheck
{
public:
    DeafCheck()
    {
        std::lock_guard<std::mutex> lock(s_lock);
        s_reached = s_released = s_holding = false;
        FirstResponse::setWorkHook(&DeafCheck::hook);
    }
    // Also where the test ended early: the piece it held ends, and lets the
    // cache go, before the test's folder does.
    ~DeafCheck()
    {
        release();
        velox_test::waitFor(
            [] {
                QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
                CacheLock lock;
                return lock.acquire("firstResponse.sqlite") != CacheLock::Result::InUse;
            },
            kHang);
        FirstResponse::setWorkHook(nullptr);
    }
    bool waitReached()
    {
        return velox_test::waitFor(
            [] {
                std::lock_guard<std::mutex> lock(s_lock);
                return s_reached;
            },
            kHang);
    }
    bool holding() const
    {
        std::lock_guard<std::mutex> lock(s_lock);
        return s_holding;
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(s_lock);
        s_released = true;
        s_wake.notify_all();
    }

private:
    static void hook(const char *piece, const std::atomic<bool> &)
    {
        if (std::strcmp(piece, "check") != 0)
            return;
        std::unique_lock<std::mutex> lock(s_lock);
        s_reached = s_holding = true;
        s_wake.wait_for(lock, kHang, [] { return s_released; });
        s_holding = false;
    }
    static std::mutex s_lock;
    static std::condition_variable s_wake;
    static bool s_reached, s_released, s_holding;
};
std::mutex DeafCheck::s_lock;
std::condition_variable DeafCheck::s_wake;
bool DeafCheck::s_reached, DeafCheck::s_released, DeafCheck::s_holding;

// A piece of work that does not stop in time is no reason to hold the
// quit: the object goes while it still runs, the piece touches nothing of
// it, and nothing else opens the cache until the piece has ended. The
// next start then takes what was handed over meanwhile.
TEST_F(CacheQuitTest, QuitLeavesAPieceThatDoesNotStopWithTheLockOnTheCache)
{
    fill(50);
    DeafCheck deaf;
    auto cache = std::make_unique<FirstResponse>();
    Rec r;
    r.groupId = 7;
    ASSERT_EQ(store(*cache, r), SqliteHelper::AddResult::Stored); // starts the check of first use
    ASSERT_TRUE(deaf.waitReached());
    r.id = 2;
    ASSERT_EQ(store(*cache, r), SqliteHelper::AddResult::Stored);
    cache.reset();
    EXPECT_TRUE(deaf.holding()) << "quitting did not wait for the piece to its end";

    CacheLock other;
    EXPECT_EQ(other.acquire("firstResponse.sqlite"), CacheLock::Result::InUse)
        << "the piece left running keeps the cache's lock";
    deaf.release();
    ASSERT_TRUE(velox_test::waitFor(
        [&] {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); // the thread object
            return other.acquire("firstResponse.sqlite") == CacheLock::Result::Held;
        },
        kHang))
        << "and lets it go as it ends";
    other.release();

    PromptRecorder prompts;
    FirstResponse next;
    showMessages(next);
    EXPECT_NE(next.fileState(), FirstResponse::FileState::InUse);
    // The two records handed during the check that quitting left wait in
    // the side file: taken once this start's check has passed.
    ASSERT_TRUE(waitForCacheReady(next));
    Rec poke;
    poke.groupId = 8;
    ASSERT_EQ(store(next, poke), SqliteHelper::AddResult::Stored);
    QCoreApplication::processEvents();
    EXPECT_EQ(next.fileState(), FirstResponse::FileState::Checked);
    EXPECT_EQ(cacheRows(), 50 + 2 + 1) << "every record, once";
    ASSERT_EQ(prompts.messages.size(), 1);
    EXPECT_EQ(prompts.messages[0].text, "2 first-response records kept at the last exit were stored in the cache.");
}

// The disk fills for the cache's log inside a take's transaction, before
// its commit (the process's file-size limit drops to a byte).
void diskFullAtTheCommit(const std::atomic<bool> &)
{
    rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = 1;
    ::setrlimit(RLIMIT_FSIZE, &limit);
}

// Hands records of group 9 (ids from..to) to a cache whose check of first
// use `deaf` holds from the first of them: they are held.
void holdDuringTheCheck(FirstResponse &cache, DeafCheck &deaf, int from, int to, int channels)
{
    Rec r;
    r.groupId = 9;
    r.counts = Rec::ramp(channels);
    for (int id = from; id <= to; ++id) {
        r.id = id;
        ASSERT_EQ(store(cache, r), SqliteHelper::AddResult::Stored);
        if (id == from) {
            ASSERT_TRUE(deaf.waitReached()) << "the check of first use";
        }
    }
}

// The check ends, and the take of what it held fails: the disk is full for
// the cache's log at the take's commit, and has room again after.
void failTheTake(FirstResponse &cache, DeafCheck &deaf)
{
    velox_test::FileSizeLimit room(RLIM_INFINITY); // restores the limit, and SIGXFSZ
    ASSERT_TRUE(room.ok());
    HeldRecords::setTakeHook(&diskFullAtTheCommit);
    auto noHook = qScopeGuard([] { HeldRecords::setTakeHook(nullptr); });
    deaf.release();
    ASSERT_TRUE(velox_test::waitFor([&] { return cache.storeFailing().now; }, kHang)) << "the take fails";
    ASSERT_EQ(cache.fileState(), FirstResponse::FileState::Checked);
}

// A start's first use (a record of group 8), its check, and the take of
// what waits; its messages go to the prompts.
void firstUse(FirstResponse &cache)
{
    showMessages(cache);
    Rec poke;
    poke.groupId = 8;
    ASSERT_EQ(store(cache, poke), SqliteHelper::AddResult::Stored);
    ASSERT_TRUE(waitForCacheReady(cache));
}

QStringList texts(const PromptRecorder &prompts)
{
    QStringList told;
    for (const auto &m : prompts.messages)
        told << m.text;
    return told;
}

// A take that failed (the disk was full for it) leaves its records in the
// side file. The quit that follows runs no take, however many they are and
// though the disk has room again: they stay there, and the next start
// stores each once.
TEST_F(CacheQuitTest, AQuitAfterAFailedTakeRunsNoTakeAndLeavesTheRecordsInTheSideFile)
{
    constexpr int kHeld = 1500; // a take on a thread of its own
    fill(50);
    qint64 quitMs = -1;
    {
        PromptRecorder prompts;
        DeafCheck deaf;
        auto cache = std::make_unique<FirstResponse>();
        showMessages(*cache);
        ASSERT_NO_FATAL_FAILURE(holdDuringTheCheck(*cache, deaf, 1, kHeld, 8));
        ASSERT_NO_FATAL_FAILURE(failTheTake(*cache, deaf));
        EXPECT_EQ(cache->heldCount(), kHeld) << "held still";
        EXPECT_FALSE(prompts.messages.isEmpty()) << "the failure is told";
        QElapsedTimer quit;
        quit.start();
        cache.reset();
        quitMs = quit.elapsed();
    }
    std::cout << "[ figure ] quit after a failed take of " << kHeld << " records: " << quitMs << " ms" << std::endl;
    EXPECT_LT(quitMs, std::chrono::milliseconds(kHang).count());
    EXPECT_EQ(cacheRows("groupId = 9"), 0) << "no take at quit";
    const HeldContents left = HeldFile("firstResponse.sqlite.held").read();
    std::set<qint64> ids;
    for (const HeldEntry &e : left.entries)
        ids.insert(e.values[cache_row::SpectId].toLongLong());
    EXPECT_EQ(left.entries.size(), kHeld);
    EXPECT_EQ(int(ids.size()), kHeld) << "each record once";

    PromptRecorder prompts;
    FirstResponse next;
    ASSERT_NO_FATAL_FAILURE(firstUse(next));
    EXPECT_EQ(cacheRows("groupId = 9"), kHeld);
    EXPECT_EQ(cacheInts("SELECT count(DISTINCT spectId) FROM db_upload_data WHERE groupId = 9").value(0), kHeld)
        << "each record once";
    EXPECT_EQ(cacheRows("groupId = 8"), 1);
    EXPECT_EQ(texts(prompts), QStringList("1500 first-response records kept at the last exit were stored in the cache."));
}

// Records the side file could not take (the disk full for it) are stored
// from memory at quit where the file takes records; where it does not (its
// check still runs) they are told lost at the next start, not dropped
// unsaid, and said on the console as the program quits. The side file's records wait for the next start in both.
TEST_F(CacheQuitTest, RecordsInMemoryOnlyAreStoredAtQuitOrToldLost)
{
    const struct {
        const char *name;
        bool checkedAtQuit;
    } cases[] = {
        {"the file takes records", true},
        {"the file is checked", false},
    };
    HeldRecords::setClock([] { return qint64(1); }); // a take that failed is not due again
    auto noClock = qScopeGuard([] { HeldRecords::setClock({}); });
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (const QFileInfo &old : QDir().entryInfoList({"firstResponse*"}, QDir::Files | QDir::Hidden))
            ASSERT_TRUE(QFile::remove(old.filePath()));
        fill(50);
        {
            DeafCheck deaf;
            {
                PromptRecorder prompts;
                auto cache = std::make_unique<FirstResponse>();
                showMessages(*cache);
                ASSERT_NO_FATAL_FAILURE(holdDuringTheCheck(*cache, deaf, 1, 20, 1024));
                if (c.checkedAtQuit) {
                    HeldRecords::setTakeOnThreadFrom(1);
                    auto defaultFrom = qScopeGuard([] { HeldRecords::setTakeOnThreadFrom(-1); });
                    ASSERT_NO_FATAL_FAILURE(failTheTake(*cache, deaf));
                }
                // The side file takes no more; the cache's log, far smaller,
                // still does.
                velox_test::FileSizeLimit full(rlim_t(QFileInfo("firstResponse.sqlite.held").size() + 40));
                ASSERT_TRUE(full.ok());
                Rec r;
                r.groupId = 9;
                for (int id : {21, 22}) {
                    r.id = id;
                    ASSERT_EQ(store(*cache, r), SqliteHelper::AddResult::Stored);
                }
                EXPECT_EQ(cache->heldCount(), 22);
                EXPECT_TRUE(texts(prompts).join("\n").contains("kept in memory only")) << "said at once";
                velox_test::ConsoleLines console;
                cache.reset();
                // The loss the next start tells is on this run's console.
                EXPECT_EQ(velox_test::ConsoleLines::lines("first response cache, noted for the next start: ")
                              .filter("2 first-response records held in memory only could not be stored in the "
                                      "cache before the program stopped: they are lost.")
                              .size(),
                          c.checkedAtQuit ? 0 : 1);
            }
            deaf.release(); // a check left running ends, and lets the cache go
        }
        EXPECT_EQ(cacheRows("groupId = 9"), c.checkedAtQuit ? 2 : 0);

        PromptRecorder prompts;
        FirstResponse next;
        ASSERT_NO_FATAL_FAILURE(firstUse(next));
        EXPECT_EQ(cacheInts("SELECT count(*) FROM db_upload_data WHERE groupId = 9 GROUP BY spectId HAVING count(*) > 1")
                      .size(),
                  0)
            << "none twice";
        EXPECT_EQ(cacheRows("groupId = 9"), c.checkedAtQuit ? 22 : 20);
        QStringList expected;
        if (!c.checkedAtQuit)
            expected << "At the last run, which ended before this could be said:\n2 first-response records held in "
                        "memory only could not be stored in the cache before the program stopped: they are lost.";
        expected << "20 first-response records kept at the last exit were stored in the cache.";
        EXPECT_EQ(texts(prompts), expected);
    }
}

} // namespace
