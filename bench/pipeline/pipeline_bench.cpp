// Records per second through the live pipeline as a user runs it: the main
// window shown (offscreen platform), logging on, a GPS fix that moves over the
// loaded map so the track grows, records made like the emulator's (Poisson
// spectra around the unit's spectrum shape), and the event loop run after
// every record so each record pays for the repaints it causes.
//
// Cases hold 0, 1 and 8 hours of records (one a second) before the measured
// records, with the history (GraphHistory: waterfall rows and plot points
// shown) at its default of 300 rows or at the most the settings allow, 480.
// The 0-hour case measures the first minute. Counters: records_per_s
// and ms_per_record (median over the measured records), p99_ms; resident
// memory at 10 minutes of records (rss_10min_MiB), at the held hours
// (rss_MiB) and the growth per hour between the two (rss_MiB_per_hour).
#include "app/main_window.h"
#include "bench/app_bench_util.h"
#include "params/setting_ranges.h"

#include <QSettings>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <malloc.h>
#include <vector>

namespace {

using namespace bench_app;

void BM_LivePipeline(benchmark::State &state)
{
    app("bench_pipeline");
    const int held = int(state.range(0)) * 3600;
    const int history = int(state.range(1));
    QTemporaryDir work(home().filePath("run-XXXXXX"));
    QDir().mkpath(work.filePath("export"));
    {
        QSettings s;
        s.clear();
        s.setValue("ExportPath", work.filePath("export"));
        s.setValue("MapPath", makeMap(work.path()));
        s.setValue("TrackR", 6.0);
        s.setValue("GraphHistory", history);
    }
    malloc_trim(0);
    const double before = residentMiB();

    auto w = std::make_unique<MainWindow>();
    w->show();
    settle();
    Source source;
    double rss10 = 0;
    for (int i = 0; i < held; ++i) {
        w->OnSpectrumData(source.next());
        settle();
        if (i + 1 == 600)
            rss10 = residentMiB() - before;
    }
    const double rssHeld = residentMiB() - before;

    std::vector<std::shared_ptr<M40_spect16d>> records;
    for (int64_t i = 0; i < state.max_iterations; ++i)
        records.push_back(source.next());
    std::vector<double> ms;
    size_t next = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        w->OnSpectrumData(records[next++]);
        settle();
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    const double median = ms[ms.size() / 2];
    state.counters["ms_per_record"] = median;
    state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    state.counters["records_per_s"] = 1e3 / median;
    state.counters["rss_MiB"] = rssHeld;
    state.counters["history_rows"] = history;
    if (held >= 3600) {
        state.counters["rss_10min_MiB"] = rss10;
        state.counters["rss_MiB_per_hour"] = (rssHeld - rss10) / ((held - 600) / 3600.0);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    w.reset();
    malloc_trim(0);
}

// The first minute of a survey, then after 1 and 8 hours of records; an hour
// of records with the longest history shown.
BENCHMARK(BM_LivePipeline)->Args({0, 300})->Iterations(60)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LivePipeline)->Args({1, 300})->Args({8, 300})->Args({1, SettingRanges::kGraphHistory.max})->Iterations(300)->Unit(benchmark::kMillisecond);

} // namespace
