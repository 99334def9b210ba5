// The start beside a side file of held records left by an earlier run
// (firstResponse.sqlite.held), on the thread that owns the cache (the
// window's):
//  BM_StartBesideASideFile/entries   a real side file of that many records
//    beside a sound cache: constructor_ms, FirstResponse's constructor;
//    longest_stall_ms, the largest gap between the beats of a 10 ms timer
//    from the constructor until the side file is taken; taken_ms, from
//    the constructor until then.
//  BM_StartBesideACraftedSideFile/KB   a side file made to be slow: frames
//    whose lengths claim every byte to the end (their checksums fail), each
//    followed by a whole entry: start_ms, from the constructor until the
//    file is dealt with (its entries taken, the file kept apart);
//    longest_stall_ms as above.
// Runnable alone: bench_held [--benchmark_filter=...].
#include "bench/data/unit_records.h"
#include "data/first_response.h"
#include "data/cache/held_file.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>

namespace {

QCoreApplication &app()
{
    static int argc = 1;
    static char name[] = "bench_held";
    static char *argv[] = {name, nullptr};
    static QCoreApplication instance(argc, argv);
    return instance;
}

// About the size of a unit's record in the side file (1.2 KB).
CacheRecord record(int id)
{
    static std::mt19937 random(5);
    const QDateTime first(QDate(2024, 4, 5), QTime(19, 34, 0), Qt::LocalTime);
    QVector<int> counts = bench_records::poissonSpectrum(random);
    counts.resize(256);
    return bench_records::unitRecord(1, id, first.addSecs(id), counts);
}

// A sound cache of one record, made by the program; its identity.
QByteArray soundCache()
{
    {
        FirstResponse cache;
        cache.addData(record(0));
        cache.commitStored();
    }
    QByteArray id;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "bench-held-identity");
        db.setDatabaseName(FirstResponse::SQLITE_PATH);
        SqliteHelper::Identity identity;
        if (db.open() && SqliteHelper::readIdentity(db, &identity))
            id = identity.id;
        db.close();
    }
    QSqlDatabase::removeDatabase("bench-held-identity");
    return id;
}

HeldEntry entryOf(int id, qint64 seq)
{
    HeldEntry e;
    HeldEntry::fromRecord(record(id), "bench-batch", &e);
    e.seq = seq;
    return e;
}

struct Start {
    double constructorMs = 0, stallMs = 0, endMs = 0;
    bool ok = false;
};

// A start beside the files as they are, until the side file is dealt with.
Start start()
{
    Start out;
    QElapsedTimer elapsed, sinceBeat;
    elapsed.start();
    sinceBeat.start();
    FirstResponse cache;
    out.constructorMs = double(elapsed.elapsed());
    qint64 gap = sinceBeat.restart();
    QEventLoop loop;
    QTimer beat;
    beat.setInterval(10);
    auto done = [&] { return !QFileInfo::exists(FirstResponse::HELD_PATH) && !cache.holdingRecords(); };
    QObject::connect(&beat, &QTimer::timeout, [&] {
        gap = std::max(gap, sinceBeat.restart());
        if (done())
            loop.quit();
    });
    QTimer::singleShot(10 * 60 * 1000, &loop, &QEventLoop::quit);
    beat.start();
    if (!done())
        loop.exec();
    out.endMs = double(elapsed.elapsed());
    out.stallMs = double(std::max(gap, sinceBeat.elapsed()));
    out.ok = done();
    return out;
}

// Copies the files set up into place again.
void putBack()
{
    for (const QString &name : QDir().entryList({"firstResponse*"}, QDir::Files | QDir::Hidden))
        QFile::remove(name);
    QFile::copy("cache.sqlite", FirstResponse::SQLITE_PATH);
    QFile::copy("side.held", FirstResponse::HELD_PATH);
}

void report(benchmark::State &state, const QVector<Start> &starts, const char *end)
{
    double constructor = 0, stall = 0, total = 0;
    for (const Start &s : starts) {
        constructor = std::max(constructor, s.constructorMs);
        stall = std::max(stall, s.stallMs);
        total += s.endMs;
    }
    state.counters["constructor_ms"] = constructor;
    state.counters["longest_stall_ms"] = stall;
    state.counters[end] = starts.isEmpty() ? 0 : total / starts.size();
}

// Sets up a sound cache and a side file whose bytes `write` gives, then
// starts beside them.
template <typename Write>
void startBeside(benchmark::State &state, Write write, const char *end)
{
    app();
    QTemporaryDir dir;
    const QString previous = QDir::currentPath();
    QDir::setCurrent(dir.path());
    const QByteArray identity = soundCache();
    QFile::rename(FirstResponse::SQLITE_PATH, "cache.sqlite");
    {
        QFile side("side.held");
        side.open(QIODevice::WriteOnly);
        side.write(write(identity));
    }
    QVector<Start> starts;
    for (auto _ : state) {
        state.PauseTiming();
        putBack();
        state.ResumeTiming();
        const Start s = start();
        if (!s.ok) {
            state.SkipWithError("the side file was not dealt with");
            break;
        }
        starts << s;
    }
    QDir::setCurrent(previous);
    report(state, starts, end);
}

void BM_StartBesideASideFile(benchmark::State &state)
{
    const int entries = int(state.range(0));
    startBeside(state, [&](const QByteArray &identity) {
        QByteArray bytes = held_journal::header(identity, false);
        for (int i = 1; i <= entries; ++i)
            bytes += held_journal::entry(entryOf(i, i));
        return bytes;
    }, "taken_ms");
}
BENCHMARK(BM_StartBesideASideFile)->Arg(60000)->ArgName("entries")->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StartBesideACraftedSideFile(benchmark::State &state)
{
    const qint64 size = state.range(0) << 10;
    startBeside(state, [&](const QByteArray &identity) {
        const QByteArray entry = held_journal::entry(entryOf(1, 1));
        const qint64 step = held_journal::kFrameSize + entry.size();
        const int pairs = int((size - held_journal::kHeaderSize) / step);
        const qint64 total = held_journal::kHeaderSize + pairs * step;
        QByteArray bytes = held_journal::header(identity, false);
        for (int i = 1; i <= pairs; ++i) {
            const quint32 body = quint32(total - bytes.size() - held_journal::kFrameSize);
            QByteArray frame("\xc7\x5e\x48\x44", 4);
            for (quint32 v : {body, ~body, 0u})
                for (int b = 0; b < 4; ++b)
                    frame += char(v >> (8 * b));
            bytes += frame + held_journal::entry(entryOf(i, i));
        }
        return bytes;
    }, "start_ms");
}
BENCHMARK(BM_StartBesideACraftedSideFile)->ArgName("KB")->Arg(512)->Arg(1024)->Arg(2048)->Arg(4096)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
