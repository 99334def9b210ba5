// Time of the rescue of a damaged first-response cache against the file's
// size: caches the program writes, with the damages found in the field,
// and a file whose stray leaves would have a naive reader's work grow far
// faster than the file.
#include "data/cache_rescue.h"
#include "data/sqlite_helper.h"
#include "tests/support/sqlite_shapes.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cmath>
#include <map>
#include <random>

namespace {

QCoreApplication &app()
{
    static int argc = 1;
    static char name[] = "bench_rescue";
    static char *argv[] = {name, nullptr};
    static QCoreApplication instance(argc, argv);
    return instance;
}

// Counts of a unit's 1024 channels: Poisson draws around a falling
// background and a peak.
QVector<int> poissonSpectrum(std::mt19937 &random)
{
    QVector<int> counts(1024);
    for (int c = 0; c < counts.size(); ++c) {
        const double mean = 300 * std::exp(-c / 150.0) + 80 * std::exp(-(c - 487.0) * (c - 487.0) / 200.0) + 2;
        counts[c] = std::poisson_distribution<int>(mean)(random);
    }
    return counts;
}

// A cache of `records` records as the program stores them, the first
// tenth uploaded, checkpointed: the file alone holds them.
bool writeCache(const QString &file, int records)
{
    std::mt19937 random(7);
    {
        SqliteHelper cache("bench-rescue-fill");
        if (!cache.openConnection(file) || !cache.database()->transaction())
            return false;
        const QDateTime first(QDate(2024, 4, 5), QTime(19, 34, 38), Qt::LocalTime);
        for (int i = 1; i <= records; ++i) {
            const QDateTime t = first.addSecs(i);
            CacheRecord r;
            r.groupId = 1 + i / 1000;
            r.id = i;
            r.spectData = poissonSpectrum(random);
            r.liveTime = 1000;
            r.clockTime = 1100;
            r.fwhmCs137 = 7.5f;
            r.latitude = 50.0876 + i * 1e-6;
            r.longitude = 14.4212;
            r.altitude = 312.25f;
            r.barAltitude = 305.5f;
            r.doseRate = 95.25f;
            r.year = t.date().year();
            r.month = t.date().month();
            r.day = t.date().day();
            r.hour = t.time().hour();
            r.minute = t.time().minute();
            r.second = t.time().second();
            r.serial = "A123";
            if (cache.addData(r) != SqliteHelper::AddResult::Stored)
                return false;
        }
        if (!cache.database()->commit())
            return false;
    }
    sqlite3 *db = nullptr;
    char *error = nullptr;
    const QByteArray sql = QString("UPDATE db_upload_data SET uploaded = 1 WHERE id <= %1; "
                                   "PRAGMA wal_checkpoint(TRUNCATE);")
                               .arg(records / 10)
                               .toUtf8();
    const bool done = sqlite3_open(QFile::encodeName(file).constData(), &db) == SQLITE_OK &&
                      sqlite3_exec(db, sql.constData(), nullptr, nullptr, &error) == SQLITE_OK;
    sqlite3_free(error);
    sqlite3_close(db);
    return done;
}

// Page numbers the statement gives, read on a side connection.
QVector<int> pagesOf(const QString &file, const char *sql)
{
    QVector<int> pages;
    sqlite3 *db = nullptr;
    sqlite3_stmt *statement = nullptr;
    if (sqlite3_open_v2(QFile::encodeName(file).constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK)
        while (sqlite3_step(statement) == SQLITE_ROW)
            pages.append(sqlite3_column_int(statement, 0));
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return pages;
}

QByteArray readAll(const QString &file)
{
    QFile f(file);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void junk(QByteArray &file, int page, int pageSize)
{
    file.replace((page - 1) * pageSize, pageSize, QByteArray(pageSize, '\x5a'));
}

// Rescues the damaged bytes, written afresh for each iteration.
void rescueEach(benchmark::State &state, const QByteArray &damaged)
{
    QTemporaryDir dir;
    const QString file = dir.filePath("firstResponse.sqlite");
    CacheCheck check;
    check.state = CacheCheck::State::Damaged;
    CacheRescue rescue;
    for (auto _ : state) {
        state.PauseTiming();
        for (const QString &old : QDir(dir.path()).entryList(QDir::Files | QDir::Hidden))
            QFile::remove(dir.filePath(old));
        QFile f(file);
        if (!f.open(QIODevice::WriteOnly) || f.write(damaged) != damaged.size()) {
            state.SkipWithError("damaged file not written");
            return;
        }
        f.close();
        state.ResumeTiming();
        rescue = rescueCacheFile(file, check);
    }
    state.counters["file_KB"] = double(damaged.size() / 1024);
    state.counters["carried"] = rescue.carriedOver;
    state.counters["unreadable"] = rescue.unreadable;
}

// A cache of four records, its index of records lost, grown to
// state.range(0) KB with stray leaves of 1000 pointers naming one cell,
// every cell going on to one shared overflow chain.
void BM_RescueStrayLeavesOverASharedChain(benchmark::State &state)
{
    app();
    QTemporaryDir dir;
    const QString file = dir.filePath("base.sqlite");
    if (!writeCache(file, 4)) {
        state.SkipWithError("cache not written");
        return;
    }
    const int pageSize = 4096;
    QByteArray bytes = readAll(file);
    junk(bytes, pagesOf(file, "SELECT rootpage FROM sqlite_master WHERE name = 'db_upload_data_group_spect'").value(0),
         pageSize);
    const int pages = int(state.range(0) * 1024 / pageSize);
    if (bytes.size() / pageSize >= pages) {
        state.SkipWithError("the cache alone is larger");
        return;
    }
    sqlite_shapes::addStrayLeavesSharingOneChain(bytes, pageSize, pages, 1000);
    rescueEach(state, bytes);
}
BENCHMARK(BM_RescueStrayLeavesOverASharedChain)
    ->ArgName("KB")
    ->RangeMultiplier(2)
    ->Range(128, 4096)
    ->Unit(benchmark::kMillisecond);

// A cache of state.range(0) records, damaged: 0 an interior page of the
// table lost (the root in a tree of two levels), 1 the index of records
// and a table leaf in the middle lost.
void BM_RescueDamagedCache(benchmark::State &state)
{
    app();
    static std::map<int, QByteArray> made; // the same cache for both damages
    static QTemporaryDir dir;
    const int records = int(state.range(0));
    const QString file = dir.filePath(QString("cache-%1.sqlite").arg(records));
    if (!made.count(records)) {
        if (!writeCache(file, records)) {
            state.SkipWithError("cache not written");
            return;
        }
        made[records] = readAll(file);
    }
    QByteArray bytes = made[records];
    const int pageSize = pagesOf(file, "PRAGMA page_size").value(0);
    if (state.range(1) == 0) {
        // Below the root where the tree has pages there, else the root.
        const QVector<int> interior =
            pagesOf(file, "SELECT pageno FROM dbstat WHERE name = 'db_upload_data' AND pagetype = 'internal' "
                          "AND path <> '/' ORDER BY pageno");
        junk(bytes,
             interior.isEmpty()
                 ? pagesOf(file, "SELECT rootpage FROM sqlite_master WHERE name = 'db_upload_data'").value(0)
                 : interior[interior.size() / 2],
             pageSize);
    } else {
        const QVector<int> leaves = pagesOf(
            file, "SELECT pageno FROM dbstat WHERE name = 'db_upload_data' AND pagetype = 'leaf' ORDER BY pageno");
        junk(bytes, pagesOf(file, "SELECT rootpage FROM sqlite_master WHERE name = 'db_upload_data_group_spect'")
                        .value(0),
             pageSize);
        junk(bytes, leaves.value(leaves.size() / 2), pageSize);
    }
    rescueEach(state, bytes);
}
BENCHMARK(BM_RescueDamagedCache)
    ->ArgNames({"records", "index_and_leaf"})
    ->Args({1000, 0})
    ->Args({1000, 1})
    ->Args({20000, 0})
    ->Args({20000, 1})
    ->Args({100000, 0})
    ->Args({100000, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

} // namespace
