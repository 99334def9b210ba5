// Time of the rescue of a damaged first-response cache against the file's
// size: caches the program writes, with the damages found in the field,
// and files whose shape would have a naive reader's work grow far faster
// than the file (stray leaves, one big leaf named again and again). Each
// case also gives the time of the whole-file check before it (check_ms)
// and of quitting during the rescue: the stop flag set half-way through
// it, the time until the rescue returns (quit_ms; -1: it ended first).
// And the time of the whole-file check alone on files whose SQLite
// integrity check does far more work than their size, and of quitting
// during it. And the time quitting takes at several points of the rescue
// of a large sound cache with one damaged leaf. And the rate of a
// download's records while the first whole check of a large cache runs,
// with the program's start-up time on that cache.
#include "bench/data/unit_records.h"
#include "data/cache/cache_rescue.h"
#include "data/first_response.h"
#include "data/cache/sqlite_helper.h"
#include "data/cache/work_progress.h"
#include "tests/support/sqlite_shapes.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <map>
#include <random>
#include <thread>
#include <tuple>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace {

QCoreApplication &app()
{
    static int argc = 1;
    static char name[] = "bench_rescue";
    static char *argv[] = {name, nullptr};
    static QCoreApplication instance(argc, argv);
    return instance;
}

using bench_records::poissonSpectrum;
using bench_records::unitRecord;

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
            CacheRecord r = unitRecord(1 + i / 1000, i, first.addSecs(i), poissonSpectrum(random));
            r.latitude += i * 1e-6;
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

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

bool writeFresh(const QTemporaryDir &dir, const QString &file, const QByteArray &bytes)
{
    for (const QString &old : QDir(dir.path()).entryList(QDir::Files | QDir::Hidden))
        QFile::remove(dir.filePath(old));
    QFile f(file);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// Rescues the damaged bytes, written afresh for each iteration; then the
// whole-file check once, and one rescue stopped half-way.
void rescueEach(benchmark::State &state, const QByteArray &damaged)
{
    QTemporaryDir dir;
    const QString file = dir.filePath("firstResponse.sqlite");
    CacheCheck check;
    check.state = CacheCheck::State::Damaged;
    CacheRescue rescue;
    double rescueMs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (!writeFresh(dir, file, damaged)) {
            state.SkipWithError("damaged file not written");
            return;
        }
        state.ResumeTiming();
        const Clock::time_point start = Clock::now();
        rescue = rescueCacheFile(file, check);
        rescueMs += msSince(start);
    }
    state.counters["file_KB"] = double(damaged.size() / 1024);
    state.counters["carried"] = rescue.carriedOver;
    state.counters["unreadable"] = rescue.unreadable;

    if (!writeFresh(dir, file, damaged)) {
        state.SkipWithError("damaged file not written");
        return;
    }
    Clock::time_point start = Clock::now();
    const CacheCheck checked = checkCacheFile(file, CheckDepth::Full);
    state.counters["check_ms"] = msSince(start);
    state.counters["check_damaged"] = checked.state == CacheCheck::State::Damaged;

    if (!writeFresh(dir, file, damaged)) {
        state.SkipWithError("damaged file not written");
        return;
    }
    const auto half = std::chrono::duration<double, std::milli>(rescueMs / double(state.iterations()) / 2);
    std::atomic<bool> stop{false};
    Clock::time_point stoppedAt;
    std::thread quit([&] {
        std::this_thread::sleep_for(half);
        stoppedAt = Clock::now();
        stop = true;
    });
    rescueCacheFile(file, check, &stop);
    const Clock::time_point returned = Clock::now();
    quit.join();
    state.counters["quit_ms"] =
        stoppedAt < returned ? std::chrono::duration<double, std::milli>(returned - stoppedAt).count() : -1.0;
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

// A cache of 512-byte pages holding one big row R (its spectrum half of
// state.range(0) KB) and small rows after it, each inline on a leaf of its
// own, whose tree names R's leaf between every pair of the other leaves
// (state.range(1) 0), or once (1, the control). Its indexes are lost.
void BM_RescueBigLeafNamedBetweenEveryPair(benchmark::State &state)
{
    app();
    QTemporaryDir dir;
    const QString file = dir.filePath("base.sqlite");
    constexpr int kPageSize = 512;
    const qint64 bytes = state.range(0) * 1024;
    {
        sqlite3 *db = nullptr;
        const QByteArray create = QByteArray("PRAGMA page_size = 512; ") + SqliteHelper::CREATE_TABLE;
        const bool made = sqlite3_open(QFile::encodeName(file).constData(), &db) == SQLITE_OK &&
                          sqlite3_exec(db, create.constData(), nullptr, nullptr, nullptr) == SQLITE_OK;
        sqlite3_close(db);
        if (!made) {
            state.SkipWithError("cache not made");
            return;
        }
    }
    {
        SqliteHelper cache("bench-rescue-big-leaf");
        if (!cache.openConnection(file) || !cache.database()->transaction()) {
            state.SkipWithError("cache not opened");
            return;
        }
        // Small rows: a spectrum of 64 channels, some 370 bytes a row, one
        // to a leaf; with their index entries some 600 bytes of the file.
        const int small = int(bytes / 2 / 600);
        for (int i = 0; i <= small; ++i) {
            const CacheRecord r = unitRecord(1, i + 1, QDateTime(QDate(2024, 4, 5), QTime(19, 34, 38), Qt::LocalTime),
                                             QVector<int>(i == 0 ? int(bytes / 2 / 4) : 64, 3));
            if (cache.addData(r) != SqliteHelper::AddResult::Stored) {
                state.SkipWithError("row not stored");
                return;
            }
        }
        if (!cache.database()->commit()) {
            state.SkipWithError("rows not committed");
            return;
        }
    }
    {
        sqlite3 *db = nullptr;
        sqlite3_open(QFile::encodeName(file).constData(), &db);
        sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    QVector<quint32> tree, clear;
    for (const int page : pagesOf(file, "SELECT rootpage FROM sqlite_master WHERE name = 'db_upload_data'"))
        tree.append(quint32(page));
    for (const int page : pagesOf(file, "SELECT pageno FROM dbstat WHERE name = 'db_upload_data' "
                                        "AND pagetype IN ('internal', 'leaf') AND path <> '/' ORDER BY pageno"))
        tree.append(quint32(page));
    for (const int page : pagesOf(file, "SELECT pageno FROM dbstat WHERE name LIKE 'db_upload_data_%'"))
        clear.append(quint32(page));
    QByteArray shaped = readAll(file);
    sqlite_shapes::nameOneLeafBetweenEveryPair(shaped, kPageSize, tree, clear, 1, state.range(1) == 1);
    rescueEach(state, shaped);
}
BENCHMARK(BM_RescueBigLeafNamedBetweenEveryPair)
    ->ArgNames({"KB", "named_once"})
    ->Args({1024, 0})
    ->Args({2048, 0})
    ->Args({4096, 0})
    ->Args({8192, 0})
    ->Args({8192, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// A cache of state.range(0) records, one table leaf in the middle written
// over with a byte copy of its neighbour in the key order: state.range(1)
// 0 the copy over the leaf on its right, 1 over the one on its left.
void BM_RescueLeafCopiedOverAnother(benchmark::State &state)
{
    app();
    static std::map<int, QByteArray> made;
    static QTemporaryDir dir;
    const int records = int(state.range(0));
    const QString file = dir.filePath(QString("copied-%1.sqlite").arg(records));
    if (!made.count(records)) {
        if (!writeCache(file, records)) {
            state.SkipWithError("cache not written");
            return;
        }
        made[records] = readAll(file);
    }
    QByteArray bytes = made[records];
    const int pageSize = pagesOf(file, "PRAGMA page_size").value(0);
    const QVector<int> leaves = pagesOf(
        file, "SELECT pageno FROM dbstat WHERE name = 'db_upload_data' AND pagetype = 'leaf' ORDER BY path");
    const int middle = leaves.size() / 2;
    if (state.range(1) == 0)
        sqlite_shapes::copyPageOver(bytes, pageSize, quint32(leaves[middle]), quint32(leaves[middle + 1]));
    else
        sqlite_shapes::copyPageOver(bytes, pageSize, quint32(leaves[middle + 1]), quint32(leaves[middle]));
    rescueEach(state, bytes);
}
BENCHMARK(BM_RescueLeafCopiedOverAnother)
    ->ArgNames({"records", "over_left"})
    ->Args({20000, 0})
    ->Args({20000, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

// The whole-file check of the bytes, written afresh for each iteration.
// With `quitAfter` set, the stop flag is set that long after the check
// starts, as quitting does: quit_ms is how long the check then took to end
// (0 when it had ended before).
void checkEach(benchmark::State &state, const QByteArray &bytes,
               std::chrono::milliseconds quitAfter = std::chrono::milliseconds(-1))
{
    QTemporaryDir dir;
    const QString file = dir.filePath("firstResponse.sqlite");
    CacheCheck check;
    double quitMs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (const QString &old : QDir(dir.path()).entryList(QDir::Files | QDir::Hidden))
            QFile::remove(dir.filePath(old));
        QFile f(file);
        if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size()) {
            state.SkipWithError("file not written");
            return;
        }
        f.close();
        state.ResumeTiming();
        if (quitAfter.count() < 0) {
            check = checkCacheFile(file, CheckDepth::Full);
            continue;
        }
        std::atomic<bool> stop{false};
        std::future<CacheCheck> result =
            std::async(std::launch::async, [&] { return checkCacheFile(file, CheckDepth::Full, &stop); });
        if (result.wait_for(quitAfter) == std::future_status::ready) {
            quitMs = 0;
        } else {
            const auto quit = std::chrono::steady_clock::now();
            stop.store(true);
            result.wait();
            quitMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - quit).count();
        }
        check = result.get();
    }
    state.counters["file_KB"] = double(bytes.size() / 1024);
    state.counters["damaged"] = check.state == CacheCheck::State::Damaged;
    state.counters["stopped"] = check.state == CacheCheck::State::Stopped;
    if (quitAfter.count() >= 0)
        state.counters["quit_ms"] = quitMs;
}

// A cache of one record, its table's root the one leaf; the root and
// interior pages added above the leaf a chain, each naming the next twice
// and as its right-most child: `kilobytes` KB.
QByteArray chainCache(benchmark::State &state, qint64 kilobytes)
{
    app();
    QTemporaryDir dir;
    const QString file = dir.filePath("base.sqlite");
    if (!writeCache(file, 1)) {
        state.SkipWithError("cache not written");
        return QByteArray();
    }
    QByteArray bytes = readAll(file);
    const int pageSize = 4096;
    const int root = pagesOf(file, "SELECT rootpage FROM sqlite_master WHERE name = 'db_upload_data'").value(0);
    if (root < 1 || bytes.at((root - 1) * pageSize) != 0x0d) {
        state.SkipWithError("the table's root is not its one leaf");
        return QByteArray();
    }
    sqlite_shapes::chainAboveTableLeaf(bytes, pageSize, quint32(root), int(kilobytes * 1024 / pageSize));
    return bytes;
}

void BM_CheckInteriorPagesNamingTheNextThreeTimes(benchmark::State &state)
{
    const QByteArray bytes = chainCache(state, state.range(0));
    if (!bytes.isEmpty())
        checkEach(state, bytes);
}
BENCHMARK(BM_CheckInteriorPagesNamingTheNextThreeTimes)
    ->ArgName("KB")
    ->DenseRange(68, 100, 8)
    ->Unit(benchmark::kMillisecond);

// The cache's table with a CHECK constraint of many branches, half the
// file, and rows that pass it: state.range(0) KB.
void BM_CheckOfManyBranches(benchmark::State &state)
{
    app();
    checkEach(state, sqlite_shapes::checkSchemaCache(state.range(0) * 1024));
}
BENCHMARK(BM_CheckOfManyBranches)->ArgName("KB")->Arg(1700)->Arg(6700)->Unit(benchmark::kMillisecond)->Iterations(3);

// The rescue of each shape above, its whole-file check first, from 1 to
// 8 MB: state.range(0) KB, state.range(1) 0 the chain, 1 the CHECK.
void BM_RescueCheckShapes(benchmark::State &state)
{
    app();
    const QByteArray bytes = state.range(1) == 0 ? chainCache(state, state.range(0))
                                                 : sqlite_shapes::checkSchemaCache(state.range(0) * 1024);
    if (!bytes.isEmpty())
        rescueEach(state, bytes);
}
BENCHMARK(BM_RescueCheckShapes)
    ->ArgNames({"KB", "check_schema"})
    ->ArgsProduct({{1024, 2048, 4096, 8192}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// Quitting 5 ms into the check of the largest of each shape above (0:
// the chain at 100 KB, 1: the CHECK at 6.7 MB), and of a sound cache of
// 20000 records (2: 90 MB).
void BM_QuitDuringCheck(benchmark::State &state)
{
    app();
    QByteArray bytes;
    if (state.range(0) == 0) {
        bytes = chainCache(state, 100);
    } else if (state.range(0) == 1) {
        bytes = sqlite_shapes::checkSchemaCache(6700 * 1024);
    } else {
        QTemporaryDir dir;
        if (!writeCache(dir.filePath("sound.sqlite"), 20000)) {
            state.SkipWithError("cache not written");
            return;
        }
        bytes = readAll(dir.filePath("sound.sqlite"));
    }
    if (!bytes.isEmpty())
        checkEach(state, bytes, std::chrono::milliseconds(5));
}
BENCHMARK(BM_QuitDuringCheck)->ArgName("check_shape")->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->Iterations(3);

// VELOX_BENCH_CACHE_DIR: a folder the large caches are kept in from one
// run to the next (they take some minutes to write).
const QDir &largeCacheFolder()
{
    static QTemporaryDir temporary;
    static const QDir dir(qEnvironmentVariableIsSet("VELOX_BENCH_CACHE_DIR")
                              ? qEnvironmentVariable("VELOX_BENCH_CACHE_DIR")
                              : temporary.path());
    return dir;
}

// A cache of `records` records of 1024 channels (300000: 1.4 GB) as the
// program writes them, and a copy of it with one table leaf in the middle
// written over with junk: written once, into `dir`.
bool largeCaches(const QDir &dir, int records, QString *sound, QString *damaged)
{
    *sound = dir.filePath(QString("sound-%1.sqlite").arg(records));
    *damaged = dir.filePath(QString("damaged-%1.sqlite").arg(records));
    if (QFile::exists(*damaged))
        return true;
    if (!writeCache(*sound, records) || !QFile::copy(*sound, *damaged + ".part"))
        return false;
    const QVector<int> leaves = pagesOf(
        *sound, "SELECT pageno FROM dbstat WHERE name = 'db_upload_data' AND pagetype = 'leaf' ORDER BY path");
    const int pageSize = pagesOf(*sound, "PRAGMA page_size").value(0);
    QFile f(*damaged + ".part");
    if (leaves.isEmpty() || !f.open(QIODevice::ReadWrite) ||
        !f.seek(qint64(leaves[leaves.size() / 2] - 1) * pageSize) || f.write(QByteArray(pageSize, '\x5a')) != pageSize)
        return false;
    f.close();
    return QFile::rename(*damaged + ".part", *damaged);
}

// A fresh copy of `from` as `file`, in `dir`, with nothing left there of
// the work on the copy before.
bool freshCopy(const QDir &dir, const QString &from, const QString &file)
{
    for (const QString &old : dir.entryList({"firstResponse*"}, QDir::Files | QDir::Hidden))
        QFile::remove(dir.filePath(old));
    return QFile::copy(from, file);
}

// The work the two benchmarks below time on the large caches above: the
// rescue of the damaged one or the whole check of the sound one, each run
// on a fresh copy (made outside the timing).
class LargeCacheWork
{
public:
    // A benchmark that cannot have its caches is skipped (ready() false).
    LargeCacheWork(benchmark::State &state, int records, bool checking)
        : m_checking(checking)
    {
        app();
        m_file = largeCacheFolder().filePath("firstResponse.sqlite");
        m_check.state = CacheCheck::State::Damaged;
        m_ready = largeCaches(largeCacheFolder(), records, &m_sound, &m_damaged);
        if (!m_ready)
            state.SkipWithError("caches not written");
    }
    bool ready() const { return m_ready; }
    // Of the file worked on.
    double fileMB() const { return double(QFileInfo(m_checking ? m_sound : m_damaged).size() >> 20); }

    // In the loop: a fresh copy; false (skipped) when it cannot be made.
    bool freshCopy(benchmark::State &state)
    {
        state.PauseTiming();
        const bool copied = ::freshCopy(largeCacheFolder(), m_checking ? m_sound : m_damaged, m_file);
        if (!copied)
            state.SkipWithError("cache not copied");
        state.ResumeTiming();
        return copied;
    }
    // Starts the work on a thread of its own, telling `progress` (when
    // given) how far it is: whether it stopped for `stop`, and the records
    // it carried over (-1: a check).
    std::future<std::pair<bool, int>> start(const std::atomic<bool> *stop, WorkProgress *progress)
    {
        return std::async(std::launch::async, [this, stop, progress] {
            const WorkProgress::Scope scope(progress);
            if (m_checking) {
                const CacheCheck checked = checkCacheFile(m_file, CheckDepth::Full, stop);
                return std::make_pair(checked.state == CacheCheck::State::Stopped, -1);
            }
            const CacheRescue rescue = rescueCacheFile(m_file, m_check, stop);
            return std::make_pair(rescue.stopped, rescue.carriedOver);
        });
    }

private:
    const bool m_checking;
    QString m_file;
    QString m_sound, m_damaged;
    CacheCheck m_check;
    bool m_ready = false;
};

// The rescue (state.range(2) 0) of the damaged cache of state.range(0)
// records above, or the whole-file check of the sound one (1), each run on
// a fresh copy. At state.range(1) ms into it the stop flag is set, as
// quitting does: quit_ms is the time from then until it returns (-1: it
// had ended before). 0: no stop, the whole of it (whole_ms, which the
// points near the end need first); -N: at N per thousand of that time.
void BM_QuitDuringWorkOnALargeCache(benchmark::State &state)
{
    static std::map<std::pair<int, int>, double> wholeMs;
    const int records = int(state.range(0));
    const bool checking = state.range(2) == 1;
    LargeCacheWork work(state, records, checking);
    if (!work.ready())
        return;
    const std::pair<int, int> key{records, checking ? 1 : 0};
    qint64 at = state.range(1);
    if (at < 0) {
        if (!wholeMs.count(key)) {
            state.SkipWithError("the whole run first");
            return;
        }
        at = qint64(wholeMs[key] * double(-at) / 1000);
    }
    double quitMs = 0, wholeRunMs = 0;
    bool stopped = false;
    int carried = -1;
    for (auto _ : state) {
        if (!work.freshCopy(state))
            return;
        std::atomic<bool> stop{false};
        const Clock::time_point start = Clock::now();
        std::future<std::pair<bool, int>> result = work.start(&stop, nullptr);
        quitMs = -1;
        if (at > 0 && result.wait_for(std::chrono::milliseconds(at)) != std::future_status::ready) {
            const Clock::time_point quit = Clock::now();
            stop.store(true);
            result.wait();
            quitMs = msSince(quit);
        }
        std::tie(stopped, carried) = result.get();
        wholeRunMs = msSince(start);
    }
    if (at == 0)
        wholeMs[key] = wholeRunMs;
    state.counters["file_MB"] = work.fileMB();
    state.counters["at_ms"] = double(at);
    state.counters["quit_ms"] = quitMs;
    state.counters["whole_ms"] = wholeRunMs;
    state.counters["stopped"] = stopped;
    state.counters["carried"] = carried;
}
BENCHMARK(BM_QuitDuringWorkOnALargeCache)
    ->ArgNames({"records", "at_ms", "check"})
    ->Args({300000, 0, 0})
    ->Args({300000, 1000, 0})
    ->Args({300000, 4000, 0})
    ->Args({300000, 10000, 0})
    ->Args({300000, 20000, 0})
    ->Args({300000, -800, 0})
    ->Args({300000, -950, 0})
    ->Args({300000, 0, 1})
    ->Args({300000, 1000, 1})
    ->Args({300000, -500, 1})
    ->Args({300000, -900, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// What telling the window how far the work is costs it: the rescue of the
// damaged cache of state.range(0) records above (state.range(2) 0), or the
// whole check of the sound one (1), each on a fresh copy, with its progress
// told and read four times a second as the window reads it (state.range(1)
// 1), or with none named (0). Compare whole_ms of the two; permille is the
// last figure read.
//   scripts/bench --benchmark_filter=ProgressCost
void BM_ProgressCostOnALargeCache(benchmark::State &state)
{
    const bool told = state.range(1) == 1;
    LargeCacheWork work(state, int(state.range(0)), state.range(2) == 1);
    if (!work.ready())
        return;
    double wholeMs = 0;
    int lastRead = -1;
    for (auto _ : state) {
        if (!work.freshCopy(state))
            return;
        WorkProgress progress;
        const Clock::time_point start = Clock::now();
        std::future<std::pair<bool, int>> result = work.start(nullptr, told ? &progress : nullptr);
        while (result.wait_for(std::chrono::milliseconds(250)) != std::future_status::ready)
            lastRead = progress.permille();
        result.get();
        wholeMs += msSince(start);
    }
    state.counters["file_MB"] = work.fileMB();
    state.counters["whole_ms"] = wholeMs / double(state.iterations());
    state.counters["permille"] = lastRead;
}
BENCHMARK(BM_ProgressCostOnALargeCache)
    ->ArgNames({"records", "told", "check"})
    ->Args({300000, 0, 0})
    ->Args({300000, 1, 0})
    ->Args({300000, 0, 1})
    ->Args({300000, 1, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// A sound cache of state.range(0) records as the program writes them: the
// check must pass it, and its time is the least a file of that size needs.
void BM_CheckSoundCache(benchmark::State &state)
{
    app();
    QTemporaryDir dir;
    const QString file = dir.filePath("sound.sqlite");
    if (!writeCache(file, int(state.range(0)))) {
        state.SkipWithError("cache not written");
        return;
    }
    checkEach(state, readAll(file));
}
BENCHMARK(BM_CheckSoundCache)->ArgName("records")->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond)->Iterations(3);

// Writes the file's pages to the disk and drops them from the page cache,
// so that the next read of it comes from the disk.
bool dropFromPageCache(const QString &file)
{
    const int fd = ::open(QFile::encodeName(file).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fdatasync(fd) == 0 && ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0;
    ::close(fd);
    return ok;
}

// A download of the unit's log into the sound cache of state.range(0)
// records (300000: 1.4 GB), a fresh copy each time, read from the disk as
// at a first start (not from the page cache): startup_ms is the time the
// cache takes to open; then the first record starts the whole check, and
// records (new ones, as a download hands them, checked for duplicates) go
// on coming while it runs. done_s: from the first record until every
// record is in the cache (stored counts them, or the run fails), what the
// user waits for; check_s: how long the check ran; entries_per_s: records
// the cache takes per second while the check runs, handed as fast as it
// takes them (the most a link could deliver; handed: how many, at most
// 200000).
//   scripts/bench --benchmark_filter=DownloadDuringFirstCheck
// (VELOX_BENCH_CACHE_DIR keeps the 1.4 GB cache from one run to the next.)
void BM_DownloadDuringFirstCheck(benchmark::State &state)
{
    app();
    const QDir &dir = largeCacheFolder();
    const int records = int(state.range(0));
    QString sound, damaged;
    if (!largeCaches(dir, records, &sound, &damaged)) {
        state.SkipWithError("caches not written");
        return;
    }
    QTemporaryDir work;
    const QString previous = QDir::currentPath();
    QDir::setCurrent(work.path());
    const int most = 200000;
    std::mt19937 random(11);
    const QVector<int> spectrum = poissonSpectrum(random);
    double startupMs = 0, doneS = 0, checkS = 0, handedDuringCheck = 0;
    int next = 0, handed = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (const QString &old : QDir().entryList({"firstResponse*"}, QDir::Files | QDir::Hidden))
            QFile::remove(old);
        if (!QFile::copy(sound, FirstResponse::SQLITE_PATH) || !dropFromPageCache(FirstResponse::SQLITE_PATH)) {
            state.SkipWithError("cache not copied");
            break;
        }
        state.ResumeTiming();
        const Clock::time_point opening = Clock::now();
        auto cache = std::make_unique<FirstResponse>();
        startupMs = msSince(opening);
        const Clock::time_point start = Clock::now();
        handed = 0;
        const QDateTime first(QDate(2025, 1, 1), QTime(0, 0), Qt::LocalTime);
        while (handed < most && (handed == 0 || cache->cacheCheckRunning())) {
            CacheRecord r = unitRecord(900000 + next / 1000, next, first.addSecs(next), spectrum);
            ++next;
            r.checkExist = true;
            cache->addData(r);
            ++handed;
            if (handed % 64 == 0)
                QCoreApplication::processEvents(QEventLoop::AllEvents);
        }
        const double handingS = msSince(start) / 1000;
        handedDuringCheck = handingS > 0 ? handed / handingS : 0;
        cache->commitStored(); // the download's end
        QElapsedTimer wait;
        wait.start();
        while (cache->cacheCheckRunning() && wait.elapsed() < 600000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        checkS = msSince(start) / 1000;
        while (cache->holdingRecords() && wait.elapsed() < 600000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        doneS = msSince(start) / 1000;
        cache->commitStored();
        const bool allStored = cache->storeCounts().stored == handed && cache->storeCounts().held == 0;
        state.PauseTiming();
        cache.reset();
        state.ResumeTiming();
        if (!allStored) {
            state.SkipWithError("records not stored");
            break;
        }
    }
    QDir::setCurrent(previous);
    state.counters["file_MB"] = double(QFileInfo(sound).size() >> 20);
    state.counters["startup_ms"] = startupMs;
    state.counters["entries_per_s"] = handedDuringCheck;
    state.counters["done_s"] = doneS;
    state.counters["check_s"] = checkS;
    state.counters["handed"] = handed;
}
BENCHMARK(BM_DownloadDuringFirstCheck)
    ->ArgName("records")
    ->Arg(300000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3);

} // namespace
