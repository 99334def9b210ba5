// First-response cache inserts and upload throughput.
#include "bench/data/unit_records.h"
#include "data/first_response.h"
#include "data/upload/first_response_worker.h"
#include "data/cache/sqlite_helper.h"
#include "data/upload/upload_data.h"
#include "tests/support/pg_test_server.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QDir>
#include <QFile>
#include <QMutex>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QVariant>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>

namespace {

QCoreApplication &app()
{
    static int argc = 1;
    static char name[] = "bench_data";
    static char *argv[] = {name, nullptr};
    static QCoreApplication instance(argc, argv);
    return instance;
}

QVector<int> counts()
{
    QVector<int> v(1024);
    for (int i = 0; i < v.size(); ++i)
        v[i] = (i * 37) % 5000;
    return v;
}

// The unit's local date and time of record id: one record a second.
QDateTime recordTime(int id)
{
    return QDateTime(QDate(2024, 4, 5), QTime(19, 34, 38), Qt::LocalTime).addSecs(id);
}

// A record as the benchmarks store it, of group 9 at recordTime(id).
CacheRecord benchRecord(int id, const QVector<int> &spectrum)
{
    return bench_records::unitRecord(9, id, recordTime(id), spectrum);
}

SqliteHelper::AddResult add(SqliteHelper &cache, int id, bool checkExist)
{
    static const QVector<int> spectrum = counts();
    CacheRecord r = benchRecord(id, spectrum);
    r.groupId = id / 1000;
    r.liveTime = 1000 + id;
    r.clockTime = 1100 + id;
    r.latitude = 50.0876 + id * 1e-6;
    r.checkExist = checkExist;
    return cache.addData(r);
}

void fillCache(SqliteHelper &cache, int rows, int firstId = 0)
{
    cache.database()->transaction();
    for (int i = 0; i < rows; ++i)
        add(cache, firstId + i, false);
    cache.database()->commit();
}

// Inserts per second into a cache that already holds state.range(0) rows,
// with checkExist off (0) or on (1).
void BM_CacheInsert(benchmark::State &state)
{
    app();
    QTemporaryDir dir;
    SqliteHelper cache("bench-insert");
    if (!cache.openConnection(dir.filePath("firstResponse.sqlite"))) {
        state.SkipWithError("cache cannot be opened");
        return;
    }
    const int rows = static_cast<int>(state.range(0));
    const bool checkExist = state.range(1) != 0;
    fillCache(cache, rows);
    int id = rows;
    for (auto _ : state) {
        if (add(cache, id++, checkExist) != SqliteHelper::AddResult::Stored) {
            state.SkipWithError("insert failed");
            break;
        }
    }
    state.counters["inserts/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate);
    cache.closeConnection();
}
BENCHMARK(BM_CacheInsert)
    ->ArgsProduct({{0, 10000}, {0, 1}})
    ->ArgNames({"rows", "checkExist"})
    ->Iterations(2000)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// One selection of the pending rows a run uploads (300 of the serial, in
// id order), with most of the cache already uploaded: flat from 300 to
// 100,000 cached rows when an index serves it.
void BM_PendingSelection(benchmark::State &state)
{
    app();
    QTemporaryDir dir;
    SqliteHelper cache("bench-select");
    if (!cache.openConnection(dir.filePath("firstResponse.sqlite"))) {
        state.SkipWithError("cache cannot be opened");
        return;
    }
    const int rows = static_cast<int>(state.range(0));
    fillCache(cache, rows);
    {
        // All but the newest 300 rows went up already.
        QSqlQuery mark(*cache.database());
        mark.prepare("UPDATE db_upload_data SET uploaded = 1 WHERE id <= ?");
        mark.addBindValue(rows - 300);
        mark.exec();
    }
    for (auto _ : state) {
        bool ok = false;
        QVector<UploadData *> pending = cache.pendingRecords(0, 4102444800LL, "A123", 300, &ok);
        if (!ok || pending.size() != qMin(rows, 300)) {
            state.SkipWithError("selection failed");
            break;
        }
        qDeleteAll(pending);
    }
    cache.closeConnection();
}
BENCHMARK(BM_PendingSelection)->Arg(300)->Arg(100000)->ArgName("rows")->Unit(benchmark::kMillisecond)->UseRealTime();

// The window's longest stall while a damaged cache of state.range(0)
// records is checked and rescued: the largest gap between the beats of a
// 10 ms timer on the thread that owns the cache (the window's), from the
// first store, which starts the whole check, to the end of the rescue.
void BM_StallWhileRescued(benchmark::State &state)
{
    app();
    QTemporaryDir dir;
    const QString previous = QDir::currentPath();
    QDir::setCurrent(dir.path());
    const int records = static_cast<int>(state.range(0));
    {
        SqliteHelper writer("bench-stall");
        writer.openConnection(FirstResponse::SQLITE_PATH);
        fillCache(writer, records);
        QSqlQuery(*writer.database()).exec("PRAGMA wal_checkpoint(TRUNCATE)");
        writer.closeConnection();
    }
    // Junk over four pages in the middle of the file: damage only the whole
    // check sees.
    {
        QFile file(FirstResponse::SQLITE_PATH);
        file.open(QIODevice::ReadWrite);
        const qint64 page = 4096;
        file.seek(file.size() / 2 / page * page);
        file.write(QByteArray(4 * page, '\x5a'));
    }
    QFile::rename(FirstResponse::SQLITE_PATH, "damaged.sqlite");
    double longest = 0, total = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (const QString &name : QDir().entryList({"firstResponse*"}, QDir::Files | QDir::Hidden))
            QFile::remove(name);
        QFile::copy("damaged.sqlite", FirstResponse::SQLITE_PATH);
        state.ResumeTiming();
        FirstResponse cache;
        bool checked = false, damaged = false;
        QObject::connect(&cache, &FirstResponse::cacheChecked, [&](bool d) {
            checked = true;
            damaged = d;
        });
        QElapsedTimer sinceBeat, elapsed;
        qint64 gap = 0;
        QEventLoop loop;
        QTimer beat;
        beat.setInterval(10);
        QObject::connect(&beat, &QTimer::timeout, [&] {
            gap = std::max(gap, sinceBeat.restart());
            if (checked && !cache.holdingRecords())
                loop.quit();
        });
        QTimer::singleShot(5 * 60 * 1000, &loop, &QEventLoop::quit);
        beat.start();
        sinceBeat.start();
        elapsed.start();
        // The first use starts the whole check.
        cache.addData(benchRecord(records, counts()));
        loop.exec();
        gap = std::max(gap, sinceBeat.elapsed());
        if (!checked || !damaged || cache.holdingRecords()) {
            state.SkipWithError("the damage was not found and dealt with");
            break;
        }
        longest = std::max(longest, double(gap));
        total += double(elapsed.elapsed());
    }
    QDir::setCurrent(previous);
    state.counters["longest stall ms"] = longest;
    state.counters["check and rescue ms"] = state.iterations() ? total / double(state.iterations()) : 0;
}
BENCHMARK(BM_StallWhileRescued)->Arg(20000)->ArgName("records")->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// Holds the work on the cache file open while set.
std::atomic<bool> holdFile{false};

void holdWhileSet(const char *, const std::atomic<bool> &stop)
{
    while (holdFile.load() && !stop.load())
        QThread::msleep(1);
}

// Records handed to the cache per second while its file is worked on (its
// check before a clearing, held open), as a download hands them: each is
// held. items_per_second counts the time to store them all once the work
// ends too; handed/s only the handing.
void BM_HeldRecords(benchmark::State &state)
{
    app();
    QTemporaryDir dir;
    const QString previous = QDir::currentPath();
    QDir::setCurrent(dir.path());
    FirstResponse::setWorkHook(holdWhileSet);
    const QVector<int> spectrum = counts();
    const int batch = static_cast<int>(state.range(0));
    int id = 0;
    double handed = 0; // seconds spent handing them over
    for (auto _ : state) {
        state.PauseTiming();
        holdFile.store(true);
        auto cache = std::make_unique<FirstResponse>();
        cache->clearCache();
        if (!cache->holdingRecords()) {
            state.SkipWithError("records not held");
            break;
        }
        state.ResumeTiming();
        QElapsedTimer handing;
        handing.start();
        for (int i = 0; i < batch; ++i) {
            CacheRecord r = benchRecord(id++, spectrum);
            r.checkExist = true;
            cache->addData(r);
        }
        handed += handing.nsecsElapsed() * 1e-9;
        holdFile.store(false);
        QElapsedTimer wait;
        wait.start();
        while (cache->holdingRecords() && wait.elapsed() < 120000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        cache->commitStored(); // as a download's end does
        if (cache->storeCounts().held != 0 || cache->storeCounts().stored != batch) {
            state.SkipWithError("held records not stored");
            break;
        }
        state.PauseTiming();
        cache.reset();
        for (const QString &name : QDir().entryList({"firstResponse*"}, QDir::Files | QDir::Hidden))
            QFile::remove(name);
        state.ResumeTiming();
    }
    FirstResponse::setWorkHook(nullptr);
    QDir::setCurrent(previous);
    state.SetItemsProcessed(state.iterations() * batch);
    state.counters["handed/s"] = handed > 0 ? double(state.iterations() * batch) / handed : 0;
}
BENCHMARK(BM_HeldRecords)->Arg(3600)->ArgName("records")->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The loopback server shared by the upload benchmarks (fsync on).
struct Server {
    std::unique_ptr<velox_test::PgTestServer> pg;
    bool ok = false;
    static Server &instance()
    {
        static Server s;
        return s;
    }
    Server()
    {
        pg = std::make_unique<velox_test::PgTestServer>(velox_test::PgTestServer::Options{true});
        QString error;
        ok = pg->start(&error) && pg->psql("postgres", "CREATE ROLE bench LOGIN PASSWORD 'bench'", nullptr, &error) &&
             pg->psql("postgres", "CREATE DATABASE bench OWNER bench", nullptr, &error);
        if (ok) {
            ok = pg->psqlFile("bench", VELOX_SERVER_SCHEMA, &error) &&
                 pg->psql("bench",
                          "DO $$ DECLARE t text; BEGIN FOR t IN SELECT tablename FROM pg_tables WHERE schemaname = "
                          "'public' LOOP EXECUTE format('ALTER TABLE %I OWNER TO bench', t); END LOOP; END $$;",
                          nullptr, &error) &&
                 pg->psql("bench",
                          "INSERT INTO pristroje (nazev, seriove_cislo) VALUES ('Velox', 'A123'); INSERT INTO udalost "
                          "(zahajeni, aktivni) VALUES ('2000-01-01', true); INSERT INTO nasazene_prostredky "
                          "(udalost_id, pristroj_id) VALUES (1, 1);",
                          nullptr, &error);
        }
        if (!ok)
            std::fprintf(stderr, "test server: %s\n", qPrintable(error));
    }
    void truncate()
    {
        pg->psql("bench", "TRUNCATE relace, data_spectrum, data_davka, gps RESTART IDENTITY");
    }
};

// Records moved per second by upload runs (300 per run), the records a
// second apart as a unit sends them (the server's look-up of a record visits
// every relation of the unit at the record's second).
void BM_Upload(benchmark::State &state)
{
    app();
    Server &server = Server::instance();
    if (!server.ok) {
        state.SkipWithError("no server");
        return;
    }
    const int records = static_cast<int>(state.range(0));
    QTemporaryDir dir;
    const QString previous = QDir::currentPath();
    QDir::setCurrent(dir.path());
    int64_t uploaded = 0;
    {
        FirstResponse cache;
        cache.setDeviceSerial("A123");
        cache.setDBParametersPostgre(server.pg->host(), server.pg->port(), "bench", "bench", "bench");
        // Waits as the program does, in its event loop: a run starts from
        // there once the cache's whole check has ended.
        int last = -2;
        QEventLoop loop;
        QObject::connect(&cache, &FirstResponse::uploadResults, &loop,
                         [&](int code) {
                             if (code != -2) {
                                 last = code;
                                 loop.quit();
                             }
                         },
                         Qt::QueuedConnection);
        QTimer bound;
        bound.setSingleShot(true);
        QObject::connect(&bound, &QTimer::timeout, &loop, &QEventLoop::quit);
        int firstId = 0;
        for (auto _ : state) {
            state.PauseTiming();
            server.truncate();
            {
                SqliteHelper writer("bench-fill");
                writer.openConnection(FirstResponse::SQLITE_PATH);
                fillCache(writer, records, firstId);
                firstId += records;
            }
            state.ResumeTiming();
            bound.start(10 * 60 * 1000);
            for (;;) {
                last = -2;
                cache.doUpload();
                loop.exec();
                if (last != 0)
                    break;
            }
            if (last != 1) {
                state.SkipWithError(last == -2 ? "upload did not end" : "upload failed");
                break;
            }
            uploaded += records;
        }
    }
    QDir::setCurrent(previous);
    state.counters["records/s"] = benchmark::Counter(static_cast<double>(uploaded), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Upload)->Arg(3000)->ArgName("records")->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same rows as one plain bulk insert: one transaction, one multi-row
// INSERT per table.
void BM_BulkInsert(benchmark::State &state)
{
    app();
    Server &server = Server::instance();
    if (!server.ok) {
        state.SkipWithError("no server");
        return;
    }
    const int records = static_cast<int>(state.range(0));
    int64_t inserted = 0;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase("QPSQL", "bench-bulk");
        db.setHostName(server.pg->host());
        db.setPort(server.pg->port());
        db.setUserName("bench");
        db.setPassword("bench");
        db.setDatabaseName("bench");
        if (!db.open()) {
            state.SkipWithError("no connection");
            return;
        }
        const QVector<int> spectrum = counts();
        QStringList list;
        for (int c : spectrum)
            list << QString::number(c);
        const QString array = "'{" + list.join(',') + "}'";
        for (auto _ : state) {
            state.PauseTiming();
            server.truncate();
            state.ResumeTiming();
            db.transaction();
            QSqlQuery q(db);
            QStringList gps, davka, spect, rel;
            for (int i = 0; i < records; ++i) {
                const int id = i + 1; // ids restart at 1 after the truncate
                gps << QString("(%1,14.421200000,312.25)").arg(50.0876 + i * 1e-6, 0, 'f', 9);
                davka << QString("(%1,95.25)").arg(id);
                spect << QString("(%1,%2,%3,0,%4)").arg(id).arg(1000 + i).arg(1100 + i).arg(array);
                rel << QString("(1,'%1',%2,%2)")
                           .arg(FirstResponseWorker::timeText(recordTime(i).toSecsSinceEpoch()))
                           .arg(id);
            }
            bool ok = q.exec("INSERT INTO gps(latitude,longitude,altitude) VALUES " + gps.join(',')) &&
                      q.exec("INSERT INTO data_davka(gps_id, dose_rate) VALUES " + davka.join(',')) &&
                      q.exec("INSERT INTO data_spectrum (gps_id, live_time, clock_time, spec_ref, spec) VALUES " +
                             spect.join(',')) &&
                      q.exec("INSERT INTO relace(pristroj_id, cas, data_davka_id, data_spectrum_id) VALUES " +
                             rel.join(',')) &&
                      q.exec(QString("UPDATE nasazene_prostredky SET pocet_relaci = pocet_relaci + %1").arg(records));
            if (!ok || !db.commit()) {
                state.SkipWithError(qPrintable(q.lastError().text()));
                break;
            }
            inserted += records;
        }
        db.close();
    }
    QSqlDatabase::removeDatabase("bench-bulk");
    state.counters["records/s"] = benchmark::Counter(static_cast<double>(inserted), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BulkInsert)->Arg(3000)->ArgName("records")->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
