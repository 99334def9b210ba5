// The last steps of quitting: a large write-ahead log of the cache is left
// beside it for the next start, which reads every record from it; and a piece of work on the file that does not
// stop in time is left to end on its own, with the lock on the cache.
#include "data_test_support.h"

#include "data/cache/cache_file.h"
#include "data/cache/sqlite_files.h"
#include "data/first_response.h"
#include "tests/support/test_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <sqlite3.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>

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

} // namespace
