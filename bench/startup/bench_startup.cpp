// Start-up of the main window with a first-response cache in the working
// folder: from the constructor until the window is shown and painted. The
// cache is empty or holds 100,000 records (4 KB spectra, a week of one
// record a second from a few units, 410 MB); its file is in the page cache
// (warm) or dropped from it before each start (cold: the file is synced and
// its pages evicted with posix_fadvise, as after a reboot). First-response
// mode off and on (on: the server check runs on its own thread against a
// closed port). Ratios against the empty cache are what count.
#include "app/main_window.h"
#include "bench/app_bench_util.h"
#include "data/first_response.h"
#include "data/cache/sqlite_helper.h"

#include <QElapsedTimer>
#include <QSettings>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <random>
#include <unistd.h>

namespace {

using namespace bench_app;

constexpr int kRecords = 100000;

// Fills the cache file of a folder once per run.
QString cacheFolder(int records)
{
    static QTemporaryDir empty(home().filePath("empty-XXXXXX"));
    static QTemporaryDir full(home().filePath("full-XXXXXX"));
    static bool filled = false;
    if (records == 0)
        return empty.path();
    if (!filled) {
        filled = true;
        SqliteHelper cache("bench-fill");
        cache.openConnection(full.filePath(FirstResponse::SQLITE_PATH));
        std::mt19937 rng(5);
        std::poisson_distribution<int> counts(30);
        QVector<int> spectrum(1024);
        cache.database()->transaction();
        for (int i = 0; i < records; ++i) {
            for (int &c : spectrum)
                c = counts(rng);
            const int second = i % 86400;
            // A quarter uploaded, a few set aside by the server, the rest pending.
            CacheRecord r;
            r.groupId = 1 + i / 3600;
            r.id = i;
            r.spectData = spectrum;
            r.liveTime = r.clockTime = 1000;
            r.fwhmCs137 = 7.5f;
            r.latitude = 48.1 + i * 1e-6;
            r.longitude = 17.1;
            r.altitude = 150;
            r.barAltitude = 160;
            r.doseRate = 85;
            r.year = 2024;
            r.month = 4;
            r.day = 1 + (i / 86400) % 28;
            r.hour = second / 3600;
            r.minute = second / 60 % 60;
            r.second = second % 60;
            r.serial = i % 3 ? "A123" : "B456";
            cache.addData(r);
        }
        cache.database()->commit();
        QSqlQuery(*cache.database()).exec("UPDATE db_upload_data SET uploaded = 1 WHERE id % 4 = 0");
        QSqlQuery(*cache.database()).exec("UPDATE db_upload_data SET uploaded = 2 WHERE id % 997 = 1");
        QSqlQuery(*cache.database()).exec("PRAGMA wal_checkpoint(TRUNCATE)");
        cache.closeConnection();
    }
    return full.path();
}

void evict(const QString &folder)
{
    for (const char *suffix : {"", "-wal", "-shm"}) {
        const QByteArray path = QFile::encodeName(folder + "/" + FirstResponse::SQLITE_PATH + suffix);
        const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        ::fdatasync(fd);
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    }
}

// One start: the window built, shown and painted, then closed.
double startOnce()
{
    QElapsedTimer t;
    t.start();
    auto *w = new MainWindow;
    w->show();
    settle();
    const double seconds = double(t.nsecsElapsed()) * 1e-9;
    delete w;
    QApplication::processEvents();
    return seconds;
}

void BM_StartUp(benchmark::State &state)
{
    const int records = int(state.range(0));
    const bool cold = state.range(1) != 0;
    const bool firstResponseMode = state.range(2) != 0;
    app("bench_startup");
    const QString folder = cacheFolder(records);
    const QString previous = QDir::currentPath();
    QDir::setCurrent(folder);
    {
        QSettings s;
        s.clear();
        s.setValue("FirstResponseMode", firstResponseMode);
        s.setValue("DbHostName", "127.0.0.1");
        s.setValue("DbPort", 9); // closed: the check fails at once
        s.setValue("DeviceSerial", "A123");
    }
    startOnce(); // first open of a file: its one-time index building is not start-up
    double total = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (cold)
            evict(folder);
        state.ResumeTiming();
        const double s = startOnce();
        total += s;
        state.SetIterationTime(s);
    }
    QDir::setCurrent(previous);
    state.counters["records"] = records;
    state.counters["start_s"] = benchmark::Counter(total / double(state.iterations()));
}

} // namespace

BENCHMARK(BM_StartUp)
    ->ArgNames({"records", "cold", "fr_mode"})
    ->ArgsProduct({{0, kRecords}, {0, 1}, {0, 1}})
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
