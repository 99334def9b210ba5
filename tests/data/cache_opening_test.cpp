// The start beside a large write-ahead log (one a kill leaves): the log's
// pass (its frames' checksums, the copy of a log SQLite reads only in part,
// SQLite's own read of it) runs on a thread of its own while the window's
// thread goes on; the file is Opening meanwhile.
#include "data_test_support.h"

#include "data/cache/cache_opening.h"
#include "data/cache/cache_work.h"
#include "data/cache/sqlite_log.h"
#include "data/cache/work_progress.h"
#include "data/first_response.h"
#include "tests/support/test_support.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QThread>
#include <QtEndian>

#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <iostream>
#include <mutex>
#include <thread>

using namespace data_test;

namespace {


const QString kCache = "firstResponse.sqlite";

// Holds the pass on its thread until let go.
struct PassGate {
    static std::mutex lock;
    static std::condition_variable changed;
    static bool entered, go, onWindowsThread;
    static void hook()
    {
        std::unique_lock<std::mutex> l(lock);
        entered = true;
        onWindowsThread = QThread::currentThread() == QCoreApplication::instance()->thread();
        changed.notify_all();
        changed.wait(l, [] { return go; });
    }
    static void reset()
    {
        std::lock_guard<std::mutex> l(lock);
        entered = go = false;
    }
    static bool waitEntered()
    {
        std::unique_lock<std::mutex> l(lock);
        return changed.wait_for(l, std::chrono::minutes(3), [] { return entered; });
    }
    // The window's thread runs its events meanwhile.
    static bool waitEnteredRunningEvents()
    {
        return velox_test::waitFor(
            [] {
                std::lock_guard<std::mutex> l(lock);
                return entered;
            },
            std::chrono::minutes(3));
    }
    static void letGo()
    {
        std::lock_guard<std::mutex> l(lock);
        go = true;
        changed.notify_all();
    }
};
std::mutex PassGate::lock;
std::condition_variable PassGate::changed;
bool PassGate::entered = false;
bool PassGate::go = false;
bool PassGate::onWindowsThread = false;

QByteArray contents(const QString &file)
{
    QFile f(file);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

class CacheOpeningTest : public WorkDirTest
{
protected:
    // A log larger than the window's thread reads, left beside the cache
    // as a kill leaves it, whose last transaction SQLite drops (a bit of
    // its first frame's checksum flipped): the bytes of the file and of the
    // log, and the rows SQLite reads. Nothing is left in the folder.
    void makeLargeLogDroppingItsLast()
    {
        fill(1000, "A123", 1, 1024);
        checkpointedSize();
        qint64 beforeLast = 0;
        {
            sqlite3 *db = nullptr;
            ASSERT_EQ(sqlite3_open(kCache.toUtf8().constData(), &db), SQLITE_OK);
            ASSERT_EQ(sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0", nullptr, nullptr, nullptr),
                      SQLITE_OK);
            sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
            const char *copy = "INSERT INTO db_upload_data (timestamp, groupId, spectId, spectData, liveTime, clockTime, "
                               "uploaded, serial, checksum) SELECT timestamp, groupId + 1000, spectId + (SELECT MAX(id) "
                               "FROM db_upload_data), spectData, liveTime, clockTime, 0, serial, checksum FROM "
                               "db_upload_data LIMIT %1";
            while (QFileInfo(kCache + "-wal").size() <= SqliteHelper::LARGE_LOG_BYTES)
                ASSERT_EQ(sqlite3_exec(db, QString(copy).arg(1000).toUtf8().constData(), nullptr, nullptr, nullptr),
                          SQLITE_OK);
            beforeLast = QFileInfo(kCache + "-wal").size();
            ASSERT_EQ(sqlite3_exec(
                          db, "SELECT count(*) FROM db_upload_data",
                          [](void *out, int, char **values, char **) {
                              *static_cast<int *>(out) = atoi(values[0]);
                              return 0;
                          },
                          &rowsKept, nullptr),
                      SQLITE_OK);
            ASSERT_EQ(sqlite3_exec(db, QString(copy).arg(10).toUtf8().constData(), nullptr, nullptr, nullptr), SQLITE_OK);
            sqlite3_close(db);
        }
        log = contents(kCache + "-wal");
        const qint64 pageSize = qFromBigEndian<quint32>(reinterpret_cast<const uchar *>(log.constData()) + 8);
        const int checksum = int(beforeLast + 16);
        ASSERT_GT(log.size(), beforeLast + 2 * (24 + pageSize)) << "the last transaction writes several frames";
        log[checksum] = char(log[checksum] ^ 0x04);
        file = contents(kCache);
        for (const QString &name : QDir(".").entryList({kCache + "*"}, QDir::Files | QDir::Hidden))
            ASSERT_TRUE(QFile::remove(name));
    }
    // Puts the files made into place again, and nothing else.
    void putBack()
    {
        for (const QString &name : QDir(".").entryList({kCache + "*"}, QDir::Files | QDir::Hidden))
            ASSERT_TRUE(QFile::remove(name));
        QFile f(kCache), l(kCache + "-wal");
        ASSERT_TRUE(f.open(QIODevice::WriteOnly) && f.write(file) == file.size());
        ASSERT_TRUE(l.open(QIODevice::WriteOnly) && l.write(log) == log.size());
    }
    // The files put back, and the gate below shut again.
    void putBackWithTheGateShut()
    {
        putBack();
        PassGate::reset();
    }
    // The large log put back, and the pass held as it begins until let go
    // (or the guard returned goes).
    auto putBackHoldingThePass()
    {
        makeLargeLogDroppingItsLast();
        if (!HasFatalFailure())
            putBack();
        CacheOpening::setHook(&PassGate::hook);
        PassGate::reset();
        return qScopeGuard([] {
            PassGate::letGo();
            CacheOpening::setHook(nullptr);
        });
    }
    QByteArray file, log;
    int rowsKept = 0; // before the last transaction: what SQLite reads
};

TEST_F(CacheOpeningTest, ALargeLogIsPassedOffTheWindowsThreadAndRecordsHandedOverMeanwhileAreStoredOnce)
{
    makeLargeLogDroppingItsLast();
    ASSERT_FALSE(HasFatalFailure());
    CacheOpening::setHook(&PassGate::hook);
    const auto unhook = qScopeGuard([] {
        PassGate::letGo();
        CacheOpening::setHook(nullptr);
    });
    const struct {
        const char *name;
        bool whileHeld; // handed over as the pass is let go, before it ended
    } cases[] = {{"a record handed over while the pass runs", true}, {"a record handed over after it", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        putBackWithTheGateShut();
        ASSERT_FALSE(HasFatalFailure());
        PromptRecorder prompts;
        {
            FirstResponse cache;
            showMessages(cache);
            // The constructor has returned while the pass is held on its
            // thread: the window's thread is free.
            ASSERT_TRUE(PassGate::waitEntered());
            EXPECT_EQ(cache.fileState(), FirstResponse::FileState::Opening);
            EXPECT_EQ(contents(kCache + "-wal"), log) << "nothing touched the log yet";
            EXPECT_TRUE(QDir(".").entryList({kCache + "-wal.damaged-*"}, QDir::Files).isEmpty());
            QCoreApplication::processEvents();
            EXPECT_EQ(cache.fileState(), FirstResponse::FileState::Opening);
            PassGate::letGo();
            if (!c.whileHeld) {
                ASSERT_TRUE(velox_test::waitFor(
                    [&] { return cache.fileState() != FirstResponse::FileState::Opening; }, std::chrono::minutes(3)));
            }
            Rec r;
            r.groupId = 4242;
            EXPECT_EQ(store(cache, r), SqliteHelper::AddResult::Stored);
            ASSERT_TRUE(waitForCacheReady(cache));
            cache.commitStored();
        }
        // The log as it was found is kept and said, the part SQLite reads is
        // in the cache, and the record handed over is in it once.
        const QStringList kept = QDir(".").entryList({kCache + "-wal.damaged-*"}, QDir::Files);
        ASSERT_EQ(kept.size(), 1);
        EXPECT_TRUE(contents(kept[0]) == log) << "the log as it was found";
        QStringList said;
        for (const auto &m : prompts.messages)
            said << m.text;
        EXPECT_TRUE(said.join("\n").contains("the last change saved to the cache")) << said.join("\n").toStdString();
        EXPECT_EQ(cacheRows("groupId = 4242"), 1);
        EXPECT_EQ(cacheRows(), rowsKept + 1);
    }
}

// A quit while the pass is held on its thread (a slow disk): the quit does
// not wait for it beyond its bound; the pass, stopped, neither copies nor
// cuts the log, and keeps the lock until it ends, so that nothing else
// opens the cache meanwhile. The next start finds the log as it was,
// keeps it and says what it drops.
TEST_F(CacheOpeningTest, QuitDuringThePassLeavesTheLogAsFoundForTheNextStart)
{
    const auto unhook = putBackHoldingThePass();
    ASSERT_FALSE(HasFatalFailure());
    {
        FirstResponse cache;
        ASSERT_TRUE(PassGate::waitEntered());
        EXPECT_EQ(cache.fileState(), FirstResponse::FileState::Opening);
    }
    CacheLock other;
    EXPECT_EQ(other.acquire(kCache), CacheLock::Result::InUse) << "the pass left running keeps the lock";
    PassGate::letGo();
    ASSERT_TRUE(velox_test::waitFor([&] { return other.acquire(kCache) != CacheLock::Result::InUse; },
                                    std::chrono::minutes(3)));
    other.release();
    EXPECT_EQ(contents(kCache + "-wal"), log) << "the log as it was found";
    EXPECT_TRUE(QDir(".").entryList({kCache + "-wal.damaged-*"}, QDir::Files).isEmpty());

    PromptRecorder prompts;
    {
        FirstResponse cache;
        showMessages(cache);
        ASSERT_TRUE(velox_test::waitFor([&] { return cache.fileState() != FirstResponse::FileState::Opening; },
                                        std::chrono::minutes(3)));
        QCoreApplication::processEvents();
    }
    QStringList said;
    for (const auto &m : prompts.messages)
        said << m.text;
    EXPECT_TRUE(said.join("\n").contains("the last change saved to the cache")) << said.join("\n").toStdString();
    const QStringList kept = QDir(".").entryList({kCache + "-wal.damaged-*"}, QDir::Files);
    ASSERT_EQ(kept.size(), 1);
    EXPECT_TRUE(contents(kept[0]) == log);
    EXPECT_EQ(cacheRows(), rowsKept);
}

// Where the pass found its log dropping and kept it: held until the quit
// sets its stop flag, then, when the pass is to outlive the quit, until let
// go. The pass's thread is noted as it begins.
std::atomic<bool> holdPastTheQuit{false};
std::atomic<QThread *> passThread{nullptr};
void heldWhereTheLogWasKept(const std::atomic<bool> &stop)
{
    {
        std::lock_guard<std::mutex> l(PassGate::lock);
        PassGate::entered = true;
        PassGate::changed.notify_all();
    }
    const auto bound = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (!stop.load() && std::chrono::steady_clock::now() < bound)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (holdPastTheQuit.load()) {
        std::unique_lock<std::mutex> l(PassGate::lock);
        PassGate::changed.wait_for(l, std::chrono::minutes(3), [] { return PassGate::go; });
    }
}
void noteThePassThread()
{
    passThread = QThread::currentThread();
    std::lock_guard<std::mutex> l(PassGate::lock);
    PassGate::entered = true;
    PassGate::changed.notify_all();
}

// A quit at each point of the start's pass over a log that drops its last
// change: nothing is shown while quitting, and the next start tells the
// loss once, from the note the quit left where the pass had kept and cut the
// log (nothing will find it again), or finding it itself where the pass
// was stopped before. The log as found is kept once.
TEST_F(CacheOpeningTest, AQuitAtEachPointOfThePassLeavesItsMessageForTheNextStart)
{
    makeLargeLogDroppingItsLast();
    ASSERT_FALSE(HasFatalFailure());
    const auto unhook = qScopeGuard([] {
        PassGate::letGo();
        CacheOpening::setHook(nullptr);
        CacheOpening::setKeptHook(nullptr);
    });
    const QString owed = "At the last run, which ended before this could be said:\n";
    enum class At { BeforeThePass, LogKeptQuitWaits, LogKeptPassOutlivesTheQuit, PassEndedNotTaken };
    const struct {
        const char *name;
        At at;
        bool fromTheNote; // else the next start finds the log itself
    } cases[] = {
        {"held before the pass begins", At::BeforeThePass, false},
        {"the log kept and cut, the quit waits for the pass", At::LogKeptQuitWaits, true},
        {"the log kept and cut, the pass outlives the quit", At::LogKeptPassOutlivesTheQuit, true},
        {"the pass ended, its end not yet taken", At::PassEndedNotTaken, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        putBack();
        ASSERT_FALSE(HasFatalFailure());
        PassGate::reset();
        passThread = nullptr;
        holdPastTheQuit = c.at == At::LogKeptPassOutlivesTheQuit;
        CacheOpening::setHook(c.at == At::BeforeThePass      ? &PassGate::hook
                              : c.at == At::PassEndedNotTaken ? &noteThePassThread
                                                              : nullptr);
        CacheOpening::setKeptHook(c.at == At::LogKeptQuitWaits || c.at == At::LogKeptPassOutlivesTheQuit
                                      ? &heldWhereTheLogWasKept
                                      : nullptr);
        {
            PromptRecorder whileQuitting;
            {
                FirstResponse cache;
                showMessages(cache);
                ASSERT_TRUE(PassGate::waitEntered());
                // No event is run meanwhile: the pass's end is not taken
                // before the quit.
                if (c.at == At::PassEndedNotTaken) {
                    ASSERT_TRUE(passThread.load()->wait(QDeadlineTimer(std::chrono::minutes(3))));
                }
            }
            EXPECT_TRUE(whileQuitting.messages.isEmpty()) << "nobody is left to read it";
        }
        // A pass left running lets the lock go as it ends.
        PassGate::letGo();
        CacheLock other;
        ASSERT_TRUE(velox_test::waitFor([&] { return other.acquire(kCache) != CacheLock::Result::InUse; },
                                        std::chrono::minutes(3)));
        other.release();
        CacheOpening::setHook(nullptr);
        CacheOpening::setKeptHook(nullptr);

        QStringList said;
        {
            PromptRecorder prompts;
            {
                FirstResponse cache;
                showMessages(cache);
                ASSERT_TRUE(velox_test::waitFor(
                    [&] { return cache.fileState() != FirstResponse::FileState::Opening; }, std::chrono::minutes(3)));
                QCoreApplication::processEvents();
            }
            for (const auto &m : prompts.messages)
                said << m.text;
        }
        std::cout << "[ figure ] a quit during the start's pass, " << c.name << ": the next start tells "
                  << (said.isEmpty() ? std::string("nothing") : said.join(" | ").toStdString()) << std::endl;
        EXPECT_EQ(said.size(), 1) << said.join("\n").toStdString();
        const QString told = said.value(0);
        EXPECT_TRUE(told.contains("the last change saved to the cache")) << told.toStdString();
        EXPECT_EQ(told.startsWith(owed), c.fromTheNote) << told.toStdString();
        const QStringList kept = QDir(".").entryList({kCache + "-wal.damaged-*"}, QDir::Files);
        ASSERT_EQ(kept.size(), 1);
        EXPECT_TRUE(contents(kept[0]) == log) << "the log as it was found";
        EXPECT_TRUE(told.contains(QDir::current().absoluteFilePath(kept[0]))) << told.toStdString();
        EXPECT_FALSE(QFileInfo::exists(kCache + ".owed-messages")) << "told: the note goes";
    }
}

// A record or a clearing handed over while the pass is held (a slow disk)
// does not wait for it: it is on disk before addData (or clearCache)
// returns, and goes in once the pass has ended; a quit during the pass
// leaves it for the next start. Each record is stored once, and a clearing
// clears what came before it.
TEST_F(CacheOpeningTest, WhatIsHandedDuringThePassDoesNotWaitForItAndOutlivesAQuit)
{
    const auto unhook = putBackHoldingThePass();
    ASSERT_FALSE(HasFatalFailure());
    const struct {
        const char *name;
        bool clearing; // between the two records
        bool quit;     // during the pass; else the pass ends first
        int rows;      // in the cache at the next start
    } cases[] = {
        {"records", false, true, rowsKept + 2},
        {"a clearing between records", true, true, 1},
        {"a clearing between records, the pass ending before the quit", true, false, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        putBackWithTheGateShut();
        ASSERT_FALSE(HasFatalFailure());
        {
            FirstResponse cache;
            ASSERT_TRUE(PassGate::waitEntered());
            // Lets the pass go should a store wait for it (a hang otherwise).
            auto watch = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
            auto handed = std::make_shared<bool>(false);
            auto waited = std::make_shared<bool>(false);
            std::thread watchdog([watch, handed, waited] {
                std::unique_lock<std::mutex> l(watch->first);
                if (!watch->second.wait_for(l, std::chrono::minutes(1), [&] { return *handed; })) {
                    *waited = true;
                    PassGate::letGo();
                }
            });
            Rec r;
            r.groupId = 4242;
            const SqliteHelper::AddResult first = store(cache, r);
            if (c.clearing)
                cache.clearCache();
            r.groupId = 4243;
            const SqliteHelper::AddResult second = store(cache, r);
            {
                std::lock_guard<std::mutex> l(watch->first);
                *handed = true;
            }
            watch->second.notify_all();
            watchdog.join();
            EXPECT_EQ(first, SqliteHelper::AddResult::Stored);
            EXPECT_EQ(second, SqliteHelper::AddResult::Stored);
            EXPECT_FALSE(*waited) << "the store waited for the pass";
            EXPECT_EQ(cache.fileState(), FirstResponse::FileState::Opening);
            EXPECT_TRUE(cache.holdingRecords());
            EXPECT_EQ(QDir(".").entryList({kCache + ".held.meanwhile-*"}, QDir::Files).size(), 1)
                << "on disk before addData returned";
            if (!c.quit) {
                PassGate::letGo();
                ASSERT_TRUE(velox_test::waitFor(
                    [&] { return cache.fileState() != FirstResponse::FileState::Opening; }, std::chrono::minutes(3)));
                ASSERT_TRUE(waitForCacheReady(cache));
                EXPECT_EQ(cacheRows(), c.rows) << "before the quit";
            }
        }
        PassGate::letGo();
        CacheLock other;
        ASSERT_TRUE(velox_test::waitFor([&] { return other.acquire(kCache) != CacheLock::Result::InUse; },
                                        std::chrono::minutes(3)));
        other.release();
        {
            FirstResponse cache;
            ASSERT_TRUE(velox_test::waitFor(
                [&] { return cache.fileState() != FirstResponse::FileState::Opening; }, std::chrono::minutes(3)));
            ASSERT_TRUE(waitForCacheReady(cache));
        }
        EXPECT_EQ(cacheRows("groupId = 4242"), c.clearing ? 0 : 1);
        EXPECT_EQ(cacheRows("groupId = 4243"), 1);
        EXPECT_EQ(cacheRows(), c.rows);
        EXPECT_TRUE(QDir(".").entryList({kCache + ".held*"}, QDir::Files).isEmpty());
    }
}

// Holds the copy of a large log into a file that passed its whole check
// on the check's thread until let go.
void holdTheCopy(const char *piece, const std::atomic<bool> &)
{
    if (std::strcmp(piece, "copy log") == 0)
        PassGate::hook();
}

// A log left by a kill, larger than SQLite's automatic checkpoint lets
// grow and whole: once the file and the log passed the whole check, the
// log is copied into the file on the check's thread, not by the first
// store on the window's thread. A quit during the copy loses nothing: the
// file and its log stay sound with every record (the one handed over is
// held aside for the next start).
TEST_F(CacheOpeningTest, ALargeLogIsCopiedOnTheChecksThreadAndAQuitDuringTheCopyLosesNothing)
{
    fill(1000, "A123", 1, 1024);
    checkpointedSize();
    int rows = 0;
    {
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(kCache.toUtf8().constData(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0", nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        while (QFileInfo(kCache + "-wal").size() <= 2 * SqliteHelper::LARGE_LOG_BYTES)
            ASSERT_EQ(sqlite3_exec(db,
                                   "INSERT INTO db_upload_data (timestamp, groupId, spectId, spectData, liveTime, "
                                   "clockTime, uploaded, serial, checksum) SELECT timestamp, groupId + 1000, spectId + "
                                   "(SELECT MAX(id) FROM db_upload_data), spectData, liveTime, clockTime, 0, serial, "
                                   "checksum FROM db_upload_data LIMIT 1000",
                                   nullptr, nullptr, nullptr),
                      SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(
                      db, "SELECT count(*) FROM db_upload_data",
                      [](void *out, int, char **values, char **) {
                          *static_cast<int *>(out) = atoi(values[0]);
                          return 0;
                      },
                      &rows, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    ASSERT_GT(logBytesLeftToCopy(kCache), SqliteHelper::LARGE_LOG_BYTES);
    file = contents(kCache);
    log = contents(kCache + "-wal");
    for (const QString &name : QDir(".").entryList({kCache + "*"}, QDir::Files | QDir::Hidden))
        ASSERT_TRUE(QFile::remove(name));

    CacheWork::setHook(&holdTheCopy);
    const auto unhook = qScopeGuard([] {
        PassGate::letGo();
        CacheWork::setHook(nullptr);
    });
    const struct {
        const char *name;
        bool quit; // the quit comes while the copy is held
    } cases[] = {{"the copy ends, then a record is stored", false}, {"a quit during the copy", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        putBackWithTheGateShut();
        ASSERT_FALSE(HasFatalFailure());
        {
            FirstResponse cache;
            showMessages(cache);
            // The first record handed over begins the whole check.
            Rec r;
            r.groupId = 4242;
            EXPECT_EQ(store(cache, r), SqliteHelper::AddResult::Stored);
            ASSERT_TRUE(PassGate::waitEnteredRunningEvents()) << "the log is copied once it passed";
            EXPECT_FALSE(PassGate::onWindowsThread);
            EXPECT_GT(logBytesLeftToCopy(kCache), SqliteHelper::LARGE_LOG_BYTES) << "nothing copied yet";
            if (!c.quit) {
                PassGate::letGo();
                ASSERT_TRUE(waitForCacheReady(cache));
                cache.commitStored();
                EXPECT_LE(logBytesLeftToCopy(kCache), SqliteHelper::LARGE_LOG_BYTES) << "the log is in the file";
            }
        }
        if (c.quit) {
            PassGate::letGo();
            CacheLock other;
            ASSERT_TRUE(velox_test::waitFor([&] { return other.acquire(kCache) != CacheLock::Result::InUse; },
                                            std::chrono::minutes(3)));
        }
        EXPECT_EQ(checkCacheFile(kCache, CheckDepth::Full).state, CacheCheck::State::Fine);
        EXPECT_TRUE(QDir(".").entryList({kCache + "*.damaged-*"}, QDir::Files).isEmpty());
        EXPECT_EQ(cacheRows("groupId <> 4242"), rows);
        EXPECT_EQ(cacheRows("groupId = 4242"), c.quit ? 0 : 1);
    }
}

// The pass is what the file's work is while it runs, and tells how far it
// is: its read of the frames in bytes of the log, SQLite's read after it.
// Before, the window's line stayed blank meanwhile.
TEST_F(CacheOpeningTest, ThePassIsTheFilesWorkAndTellsHowFarItIs)
{
    makeLargeLogDroppingItsLast();
    ASSERT_FALSE(HasFatalFailure());
    putBack();
    ASSERT_FALSE(HasFatalFailure());
    // The frames' read goes through the part it is given, byte by byte of
    // the log: half of a part twice the log's size.
    const qint64 logBytes = log.size();
    for (const qint64 partBytes : {logBytes, 2 * logBytes}) {
        WorkProgress progress;
        const WorkProgress::Scope scope(&progress);
        progress.part(0, 1000, partBytes);
        readSqliteLogEnd(kCache + "-wal");
        EXPECT_EQ(progress.permille(), int(1000 * logBytes / partBytes));
    }
    // The whole pass, SQLite's read of the log too, ends whole.
    {
        WorkProgress progress;
        const WorkProgress::Scope scope(&progress);
        const CacheOpeningFound found = findBesideTheCache(kCache);
        ASSERT_TRUE(found.keeper);
        EXPECT_EQ(progress.permille(), 1000);
        found.keeper->release();
    }
    putBack();
    ASSERT_FALSE(HasFatalFailure());

    CacheOpening::setHook(&PassGate::hook);
    const auto unhook = qScopeGuard([] {
        PassGate::letGo();
        CacheOpening::setHook(nullptr);
    });
    PassGate::reset();
    PromptRecorder prompts;
    FirstResponse cache;
    QSignalSpy activity(&cache, &FirstResponse::activityChanged);
    ASSERT_TRUE(PassGate::waitEntered());
    EXPECT_EQ(cache.activity(), FirstResponse::Activity::Opening);
    EXPECT_EQ(cache.workPermille(), -1) << "not begun";
    PassGate::letGo();
    ASSERT_TRUE(velox_test::waitFor([&] { return cache.fileState() != FirstResponse::FileState::Opening; },
                                    std::chrono::minutes(3)));
    EXPECT_EQ(cache.activity(), FirstResponse::Activity::Idle);
    EXPECT_EQ(cache.workPermille(), -1);
    ASSERT_FALSE(activity.isEmpty());
    EXPECT_EQ(activity.last().at(0).value<FirstResponse::Activity>(), FirstResponse::Activity::Idle);
}

} // namespace
