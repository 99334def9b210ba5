// Replay of a logged measurement folder as a user runs it: the main window
// shown (offscreen platform) with the map of the track loaded, a folder of
// 1 and 8 hours of the unit's records (one a second: meas_log.csv and a
// spect1_ file per record, written by the measurement log's own writers from
// the emulator's Poisson spectra and moving GPS fix), replayed until the
// window has painted what it shows at the end.
//
// Warm: the folder's files in the page cache. Cold: every file of the folder
// dropped from the page cache before each replay (posix_fadvise
// DONTNEED after a sync; pages of these files only, so nothing else on the
// machine is disturbed). Counters: s_per_replay (the time), cpu_s_per_replay
// (CPU time of all the program's threads; on a loaded machine the wall time
// also holds the waits for a core), records.
#include "app/main_window.h"
#include "app/unit_log.h"
#include "app/measurement_log.h"
#include "bench/app_bench_util.h"

#include <QDirIterator>
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

namespace {

using namespace bench_app;

// A group folder of `records` logged unit records; made once per size.
QString loggedFolder(int records)
{
    const QString exportPath = home().filePath(QString("export-%1").arg(records));
    const QString folder = MeasurementLog::groupFolder(exportPath, 1);
    if (QFileInfo::exists(folder + "/meas_log.csv"))
        return folder;
    QDir().mkpath(folder);
    Source source;
    QByteArray log = MeasurementLog::header(1).toUtf8();
    for (int i = 0; i < records; ++i) {
        const auto r = source.next();
        r->group_id = 1u;
        log += MeasurementLog::unitLine(*r).toUtf8();
        MeasurementLog::writeFile(MeasurementLog::unitSpectrumPath(exportPath, 1, r->record_id.get()),
                                  MeasurementLog::unitSpectrumText(*r));
    }
    MeasurementLog::writeFile(folder + "/meas_log.csv", log);
    return folder;
}

void dropFromPageCache(const QString &folder)
{
    ::sync();
    QDirIterator it(folder, QDir::Files);
    while (it.hasNext()) {
        const int fd = ::open(QFile::encodeName(it.next()).constData(), O_RDONLY);
        if (fd >= 0) {
            ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
            ::close(fd);
        }
    }
}

double processCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

void BM_Replay(benchmark::State &state)
{
    app("bench_replay");
    const int records = int(state.range(0)) * 3600;
    const bool cold = state.range(1) != 0;
    QTemporaryDir work(home().filePath("run-XXXXXX"));
    useMap(work.path());
    Answers answers;
    answers.folder = loggedFolder(records);
    Prompts::install(&answers);
    double cpu = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto w = std::make_unique<MainWindow>();
        w->show();
        settle();
        if (cold)
            dropFromPageCache(answers.folder);
        state.ResumeTiming();
        const double cpu0 = processCpuSeconds();
        w->unitLog()->loadDataFromFile();
        settle();
        cpu += processCpuSeconds() - cpu0;
        state.PauseTiming();
        w.reset();
        state.ResumeTiming();
    }
    Prompts::install(nullptr);
    state.counters["records"] = records;
    state.counters["cpu_s_per_replay"] = cpu / double(state.iterations());
    state.counters["s_per_replay"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Replay)->ArgNames({"hours", "cold"})->Args({1, 0})->Args({8, 0})->Args({8, 1})
    ->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
