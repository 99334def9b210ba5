// The start beside a large write-ahead log left by a kill
// (firstResponse.sqlite-wal: committed frames no checkpoint copied into the
// file), on the thread that owns the cache (the window's):
//  BM_StartBesideAKilledLog/MB   a log of that many MB of committed
//    records beside a cache of one record, as a kill leaves them:
//    constructor_ms, FirstResponse's constructor; opened_ms, from the
//    constructor until the cache is opened (no longer Opening);
//    open_stall_ms, the largest gap between the beats of a 10 ms timer
//    until then, the constructor included; stored_ms, until a record
//    handed over once it is opened is in the cache (the whole check of
//    first use, over the file and its log, comes first);
//    longest_stall_ms, the largest gap between the beats over all that.
// Runnable alone: bench_log [--benchmark_filter=...]; VELOX_BENCH_DIR: a
// folder for the caches (else a temporary one).
#include "bench/data/unit_records.h"
#include "data/first_response.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <random>

namespace {

QCoreApplication &app()
{
    static int argc = 1;
    static char name[] = "bench_log";
    static char *argv[] = {name, nullptr};
    static QCoreApplication instance(argc, argv);
    return instance;
}

CacheRecord record(int id)
{
    static std::mt19937 random(7);
    const QDateTime first(QDate(2024, 4, 5), QTime(19, 34, 0), Qt::LocalTime);
    return bench_records::unitRecord(1, id, first.addSecs(id), bench_records::poissonSpectrum(random));
}

const QStringList kFiles{"", "-wal", "-shm"};

// A cache of one record made by the program, then `mb` MB of records
// committed into its log with checkpoints off; the files are copied aside
// as they stand before the writer closes, as a kill leaves them.
bool killedLog(double mb)
{
    {
        FirstResponse cache;
        cache.addData(record(0));
        cache.commitStored();
    }
    sqlite3 *writer = nullptr;
    sqlite3_stmt *insert = nullptr;
    bool ok = sqlite3_open_v2(qPrintable(FirstResponse::SQLITE_PATH), &writer, SQLITE_OPEN_READWRITE, nullptr) ==
                  SQLITE_OK &&
              sqlite3_exec(writer, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr) == SQLITE_OK;
    if (ok) {
        sqlite3_wal_autocheckpoint(writer, 0);
        ok = sqlite3_prepare_v2(writer,
                                "INSERT INTO db_upload_data (timestamp, groupId, spectId, spectData, uploaded, "
                                "serial) VALUES (1712338478, 2, ?, ?, 0, 'A123')",
                                -1, &insert, nullptr) == SQLITE_OK;
    }
    const QByteArray blob(4100, 'x');
    for (int id = 1; ok && QFileInfo(FirstResponse::SQLITE_PATH + "-wal").size() < qint64(mb * (1 << 20));) {
        ok = sqlite3_exec(writer, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
        for (int i = 0; ok && i < 1000; ++i, ++id) {
            sqlite3_bind_int(insert, 1, id);
            sqlite3_bind_blob(insert, 2, blob.constData(), blob.size(), SQLITE_STATIC);
            ok = sqlite3_step(insert) == SQLITE_DONE && sqlite3_reset(insert) == SQLITE_OK;
        }
        ok = ok && sqlite3_exec(writer, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    for (const QString &suffix : kFiles)
        ok = ok && QFile::copy(FirstResponse::SQLITE_PATH + suffix, "killed" + suffix);
    sqlite3_finalize(insert);
    sqlite3_db_config(writer, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    sqlite3_close(writer);
    return ok;
}

void putBack()
{
    for (const QString &name : QDir().entryList({"firstResponse*"}, QDir::Files | QDir::Hidden))
        QFile::remove(name);
    for (const QString &suffix : kFiles)
        QFile::copy("killed" + suffix, FirstResponse::SQLITE_PATH + suffix);
}

struct Start {
    double constructorMs = 0, openedMs = -1, openStallMs = 0, storedMs = -1, stallMs = 0;
};

// Beats of a 10 ms timer until `done`: the largest gap between two (from
// `sinceBeat`'s start).
template <typename Done>
qint64 beatUntil(QElapsedTimer &sinceBeat, Done done, const std::function<void()> &onBeat)
{
    qint64 gap = sinceBeat.restart();
    QEventLoop loop;
    QTimer beat;
    beat.setInterval(10);
    QObject::connect(&beat, &QTimer::timeout, [&] {
        gap = std::max(gap, sinceBeat.restart());
        onBeat();
        if (done())
            loop.quit();
    });
    QTimer::singleShot(10 * 60 * 1000, &loop, &QEventLoop::quit);
    beat.start();
    if (!done())
        loop.exec();
    return std::max(gap, sinceBeat.elapsed());
}

Start start()
{
    Start out;
    QElapsedTimer elapsed, sinceBeat;
    elapsed.start();
    sinceBeat.start();
    FirstResponse cache;
    out.constructorMs = double(elapsed.elapsed());
    auto opened = [&] { return cache.fileState() != FirstResponse::FileState::Opening; };
    out.openStallMs = double(beatUntil(sinceBeat, opened, [] {}));
    if (opened())
        out.openedMs = double(elapsed.elapsed());
    // Then a record, and until it is in the cache.
    cache.addData(record(1000000));
    cache.commitStored();
    auto stored = [&] { return !cache.holdingRecords() && cache.storeCounts().stored > 0; };
    const qint64 storeStall = beatUntil(sinceBeat, stored, [&] { cache.commitStored(); });
    if (stored())
        out.storedMs = double(elapsed.elapsed());
    out.stallMs = std::max(out.openStallMs, double(storeStall));
    return out;
}

void BM_StartBesideAKilledLog(benchmark::State &state)
{
    app();
    static QTemporaryDir temporary;
    const QString root =
        qEnvironmentVariableIsSet("VELOX_BENCH_DIR") ? qEnvironmentVariable("VELOX_BENCH_DIR") : temporary.path();
    const QString dir = QDir(root).filePath(QString("killed-%1").arg(state.range(0)));
    const QString previous = QDir::currentPath();
    QDir(dir).removeRecursively();
    if (!QDir().mkpath(dir) || !QDir::setCurrent(dir) || !killedLog(double(state.range(0)))) {
        QDir::setCurrent(previous);
        state.SkipWithError("no log left as a kill leaves it");
        return;
    }
    Start worst;
    double opened = 0, stored = 0;
    int starts = 0;
    for (auto _ : state) {
        state.PauseTiming();
        putBack();
        state.ResumeTiming();
        const Start s = start();
        if (s.storedMs < 0) {
            state.SkipWithError("the record handed over was not stored");
            break;
        }
        worst.constructorMs = std::max(worst.constructorMs, s.constructorMs);
        worst.stallMs = std::max(worst.stallMs, s.stallMs);
        worst.openStallMs = std::max(worst.openStallMs, s.openStallMs);
        opened += s.openedMs;
        stored += s.storedMs;
        ++starts;
    }
    QDir::setCurrent(previous);
    QDir(dir).removeRecursively();
    state.counters["constructor_ms"] = worst.constructorMs;
    state.counters["open_stall_ms"] = worst.openStallMs;
    state.counters["longest_stall_ms"] = worst.stallMs;
    state.counters["opened_ms"] = starts ? opened / starts : 0;
    state.counters["stored_ms"] = starts ? stored / starts : 0;
}
BENCHMARK(BM_StartBesideAKilledLog)->ArgName("MB")->Arg(100)->Arg(500)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
