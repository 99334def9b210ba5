// Records per second through the live pipeline (MainWindow::OnSpectrumData)
// with logging on, after 0, 1, 4 and 8 hours of records (3600 an hour) are
// already held in the histories, the waterfall, the map track and the
// measurement log folder. Each record's time includes the queued replots it
// causes. Counters: median and 99th percentile per record, resident memory
// added per hour held.
#include "app/main_window.h"
#include "tests/app/record_util.h"

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QSettings>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <malloc.h>
#include <memory>
#include <unistd.h>
#include <vector>

namespace {

QTemporaryDir &home()
{
    static QTemporaryDir dir;
    return dir;
}

void quiet(QtMsgType, const QMessageLogContext &, const QString &) {}

QApplication &app()
{
    static int argc = 1;
    static char name[] = "bench_pipeline";
    static char *argv[] = {name, nullptr};
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("XDG_CONFIG_HOME", home().filePath("config").toUtf8());
    qInstallMessageHandler(quiet); // the per-record sound trace
    // Never destroyed: at exit Qt's own globals (the SQL connection list of
    // the first-response cache) are gone before a static application would be.
    static QApplication *a = new QApplication(argc, argv);
    QDir::setCurrent(home().path());
    return *a;
}

double residentMiB()
{
    long pages = 0, resident = 0;
    if (FILE *f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// A 1000 x 1000 map in UTM zone 33N (10 m pixels) that the track stays on.
QString makeMap(const QString &folder)
{
    const QString png = folder + "/map.png";
    QImage img(1000, 1000, QImage::Format_RGB32);
    img.fill(Qt::white);
    img.save(png);
    auto write = [&](const QString &name, const QByteArray &text) {
        QFile f(folder + "/" + name);
        if (f.open(QIODevice::WriteOnly))
            f.write(text);
    };
    write("map.pgw", "10\n0\n0\n-10\n495000\n5000\n");
    write("map.ppr", "+proj=utm +zone=33 +ellps=WGS84 +datum=WGS84 +units=m +no_defs\n");
    return png;
}

std::shared_ptr<M40_spect16d> record(quint32 id)
{
    app_test::RecordFields f;
    f.id = id;
    f.group = 1;
    f.latitude = -0.04 + 0.08 * ((id * 37) % 1000) / 1000.0;
    f.longitude = 14.96 + 0.08 * ((id * 91) % 1000) / 1000.0;
    f.doseRate = float(100 + id % 700);
    auto r = app_test::unitRecord(f);
    for (int c = 0; c < 1024; ++c)
        r->det[0].counts[c] = uint16_t((c * 13 + id) % 97);
    return r;
}

void BM_OnSpectrumData(benchmark::State &state)
{
    app();
    const int hours = int(state.range(0));
    QTemporaryDir work(home().filePath("run-XXXXXX"));
    QDir().mkpath(work.filePath("export"));
    {
        QSettings s;
        s.clear();
        s.setValue("ExportPath", work.filePath("export"));
        s.setValue("MapPath", makeMap(work.path()));
        s.setValue("TrackR", 6.0);
    }
    malloc_trim(0);
    const double before = residentMiB();

    auto w = std::make_unique<MainWindow>();
    w->show();
    quint32 id = 0;
    for (int i = 0; i < hours * 3600; ++i) {
        w->OnSpectrumData(record(++id));
        if (i % 50 == 0)
            QApplication::processEvents();
    }
    QApplication::processEvents();
    const double held = residentMiB() - before;

    std::vector<double> us, callUs;
    for (auto _ : state) {
        auto r = record(++id);
        const auto t0 = std::chrono::steady_clock::now();
        w->OnSpectrumData(r);
        const auto t1 = std::chrono::steady_clock::now();
        QApplication::processEvents(); // the replots it queued
        const auto t2 = std::chrono::steady_clock::now();
        us.push_back(std::chrono::duration<double, std::micro>(t2 - t0).count());
        callUs.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    std::sort(us.begin(), us.end());
    std::sort(callUs.begin(), callUs.end());
    // The call alone, without the repaints.
    state.counters["call_median_us"] = callUs[callUs.size() / 2];
    state.counters["median_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    state.counters["records_per_s"] = 1e6 / us[us.size() / 2];
    state.counters["rss_held_MiB"] = held;
    if (hours > 0)
        state.counters["rss_MiB_per_hour"] = held / hours;
    state.SetItemsProcessed(int64_t(state.iterations()));
    w.reset();
    malloc_trim(0);
}

BENCHMARK(BM_OnSpectrumData)->Arg(0)->Arg(1)->Arg(4)->Arg(8)->Iterations(1000)->Unit(benchmark::kMicrosecond);

} // namespace
