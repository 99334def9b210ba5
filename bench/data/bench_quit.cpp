// Time of quitting (FirstResponse's destructor) against the size of the
// cache's write-ahead log, which grows while a reader holds an older
// snapshot (the whole check of first use during a download):
//  idle_quit_ms   the cache open and checked, nothing under way;
//  check_quit_ms  the check of first use at work (a store started it);
//  log_left_MB    the log beside the file after the idle quit;
//  start_ms       the next start with that log (the quick look reads it);
//  store_ms       that start's first store, of a download: from the call
//                 until the record is in the cache (held while the check
//                 of first use reads the file and its log, then stored);
//  plain_store_ms the same for the start after, with a record committed
//                 at once.
// Runnable alone: bench_quit [--benchmark_filter=...]; VELOX_BENCH_DIR: a
// folder for the caches (else a temporary one).
#include "bench/data/unit_records.h"
#include "data/first_response.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <random>

namespace {

QCoreApplication &app()
{
    static int argc = 1;
    static char name[] = "bench_quit";
    static char *argv[] = {name, nullptr};
    static QCoreApplication instance(argc, argv);
    return instance;
}

double megabytes(const QString &file)
{
    return double(QFileInfo(file).size()) / (1 << 20);
}

// A record as a unit hands it over, a second after the one before.
CacheRecord record(int id)
{
    static std::mt19937 random(11);
    const QDateTime first(QDate(2024, 4, 5), QTime(19, 34, 0), Qt::LocalTime);
    return bench_records::unitRecord(1, id, first.addSecs(id), bench_records::poissonSpectrum(random));
}

// Grows the log of the open cache to `mb` MB: rows written on a side
// connection while another holds the snapshot from before them, so that
// no checkpoint can copy them into the file.
bool growLog(double mb)
{
    sqlite3 *reader = nullptr, *writer = nullptr;
    bool ok = sqlite3_open_v2(qPrintable(FirstResponse::SQLITE_PATH), &reader, SQLITE_OPEN_READONLY, nullptr) ==
                  SQLITE_OK &&
              sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM db_upload_data;", nullptr, nullptr, nullptr) ==
                  SQLITE_OK &&
              sqlite3_open_v2(qPrintable(FirstResponse::SQLITE_PATH), &writer, SQLITE_OPEN_READWRITE, nullptr) ==
                  SQLITE_OK;
    sqlite3_stmt *insert = nullptr;
    if (ok) {
        sqlite3_wal_autocheckpoint(writer, 0);
        sqlite3_db_config(writer, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        ok = sqlite3_prepare_v2(writer,
                                "INSERT INTO db_upload_data (timestamp, groupId, spectId, spectData, uploaded, "
                                "serial) VALUES (1712338478, 2, ?, ?, 0, 'A123')",
                                -1, &insert, nullptr) == SQLITE_OK;
    }
    const QByteArray blob(4100, 'x');
    for (int id = 1; ok && megabytes(FirstResponse::SQLITE_PATH + "-wal") < mb;) {
        ok = sqlite3_exec(writer, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
        for (int i = 0; ok && i < 1000; ++i, ++id) {
            sqlite3_bind_int(insert, 1, id);
            sqlite3_bind_blob(insert, 2, blob.constData(), blob.size(), SQLITE_STATIC);
            ok = sqlite3_step(insert) == SQLITE_DONE && sqlite3_reset(insert) == SQLITE_OK;
        }
        ok = ok && sqlite3_exec(writer, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    sqlite3_finalize(insert);
    sqlite3_close(writer);
    sqlite3_exec(reader, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(reader);
    return ok;
}

double msOf(QElapsedTimer &t)
{
    return double(t.nsecsElapsed()) / 1e6;
}

// Hands a record over and waits until it is in the cache (a record held
// during the check goes in once the check has passed): ms since t, or -1
// when it was not stored.
double storedWithin(FirstResponse &cache, const CacheRecord &r, QElapsedTimer &t)
{
    const qint64 stored = cache.storeCounts().stored;
    cache.addData(r);
    cache.commitStored();
    while (cache.holdingRecords() && t.elapsed() < 600000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    cache.commitStored();
    return cache.storeCounts().stored > stored ? msOf(t) : -1;
}

// Set on the work's thread as the check of first use begins.
std::atomic<bool> checkBegun{false};
void noteCheckBegun(const char *piece, const std::atomic<bool> &)
{
    if (std::strcmp(piece, "check") == 0)
        checkBegun.store(true);
}

void BM_QuitWithALargeLog(benchmark::State &state)
{
    app();
    static QTemporaryDir temporary;
    const QString root =
        qEnvironmentVariableIsSet("VELOX_BENCH_DIR") ? qEnvironmentVariable("VELOX_BENCH_DIR") : temporary.path();
    const QString dir = QDir(root).filePath(QString("quit-%1").arg(state.range(0)));
    const QString before = QDir::currentPath();
    double logMb = 0, idleQuit = 0, checkQuit = 0, logLeft = 0, startMs = 0, storeMs = 0, plainStoreMs = 0;
    for (auto _ : state) {
        QDir(dir).removeRecursively();
        if (!QDir().mkpath(dir) || !QDir::setCurrent(dir)) {
            state.SkipWithError("no folder");
            return;
        }
        QElapsedTimer t;
        // Quitting with the cache idle.
        auto cache = std::make_unique<FirstResponse>();
        cache->addData(record(0)); // made afresh: the table, and a first row
        while (cache->holdingRecords())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        if (!growLog(double(state.range(0)))) {
            state.SkipWithError("log not grown");
            return;
        }
        logMb = megabytes(FirstResponse::SQLITE_PATH + "-wal");
        t.start();
        cache.reset();
        idleQuit = msOf(t);
        logLeft = megabytes(FirstResponse::SQLITE_PATH + "-wal");

        // The next start with the log left, its first store, and quitting
        // during the check of first use that store starts. Where the quit
        // above copied the log into the file, a log as large is grown first.
        t.start();
        cache = std::make_unique<FirstResponse>();
        startMs = msOf(t);
        if (logLeft < logMb / 2 && !growLog(logMb)) {
            state.SkipWithError("log not grown");
            return;
        }
        if (cache->fileState() == FirstResponse::FileState::InUse) {
            state.SkipWithError("the cache is still held by a piece of work the quit left");
            return;
        }
        CacheRecord downloaded = record(1);
        downloaded.checkExist = true;
        t.start();
        storeMs = storedWithin(*cache, downloaded, t);

        // Quitting while the check of first use is at work: a start with a
        // log as large, whose first store starts the check.
        cache.reset();
        if (!growLog(logMb)) {
            state.SkipWithError("log not grown");
            return;
        }
        cache = std::make_unique<FirstResponse>();
        checkBegun.store(false);
        FirstResponse::setWorkHook(&noteCheckBegun);
        cache->addData(record(2));
        while (!checkBegun.load() && cache->cacheCheckRunning())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        FirstResponse::setWorkHook(nullptr);
        // Into its reading of the file and the log.
        QElapsedTimer into;
        into.start();
        while (into.elapsed() < 10 && cache->cacheCheckRunning())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (!cache->cacheCheckRunning()) {
            state.SkipWithError("the check ended before the quit");
            return;
        }
        t.start();
        cache.reset();
        checkQuit = msOf(t);

        cache = std::make_unique<FirstResponse>();
        t.start();
        plainStoreMs = storedWithin(*cache, record(3), t);
        cache.reset();
        if (storeMs < 0 || plainStoreMs < 0) {
            state.SkipWithError("a record not stored");
            return;
        }
    }
    QDir::setCurrent(before);
    QDir(dir).removeRecursively();
    state.counters["log_MB"] = logMb;
    state.counters["idle_quit_ms"] = idleQuit;
    state.counters["check_quit_ms"] = checkQuit;
    state.counters["log_left_MB"] = logLeft;
    state.counters["start_ms"] = startMs;
    state.counters["store_ms"] = storeMs;
    state.counters["plain_store_ms"] = plainStoreMs;
}
BENCHMARK(BM_QuitWithALargeLog)
    ->ArgName("log_MB")
    ->Arg(50)
    ->Arg(200)
    ->Arg(450)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

} // namespace
