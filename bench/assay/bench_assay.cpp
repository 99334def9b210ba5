// Batch assay throughput: 3 measurement groups of 3,600 points (6 flight
// lines of 600 points, 10 m apart along a line, lines 100 m apart) with
// Poisson spectra, converted in single point, linear 500 m and circular
// 15 m mode with and without attenuation, and analysed. Reports points per
// second for the conversion and for the analysis separately.
#include "analysis/assay_worker.h"
#include "bench/assay/survey_levels.h"
#include "tests/analysis/assay_fixture.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace {

constexpr int kGroups = 3;
constexpr int kLines = 6;
constexpr int kPointsPerLine = 600;
// 3 × 6 × 600 = 10,800 spectra per detector, the count the points/s rates are based on.
constexpr int kPoints = kGroups * kLines * kPointsPerLine;

QCoreApplication &app()
{
    static int argc = 1;
    static char name[] = "bench_assay";
    static char *argv[] = {name, nullptr};
    // Static, so it is built once on first use and kept for every case; the Survey constructor
    // calls app() before it writes any file.
    static QCoreApplication instance(argc, argv);
    return instance;
}

struct Survey
{
    // Removed with everything under it when the static survey is destroyed at exit.
    QTemporaryDir dir;
    QString method;
    QString source;

    Survey()
    {
        app();
        method = dir.filePath("method");
        source = dir.filePath("source");
        assay_test::writeMethod(method);
        // Fixed seed, so every run writes the same counts.
        std::mt19937 rng(2026);
        auto levels = assay_bench::driftLevels();
        QVector<int> counts(1024);
        for (int g = 0; g < kGroups; ++g) {
            for (int l = 0; l < kLines; ++l) {
                for (int j = 0; j < kPointsPerLine; ++j) {
                    auto &level = levels[size_t((j / 10 + 7 * l) % assay_bench::kLevels)];
                    // Odd lines run back, so the position along the line reverses while the level
                    // sequence still follows j.
                    const int along = l % 2 ? kPointsPerLine - 1 - j : j;
                    const double lat = 50.0 + 0.05 * g + 0.0009 * l;
                    const double lon = 14.0 + 0.00014 * along;
                    const int index = l * kPointsPerLine + j + 1;
                    // Each detector gets its own draw from the same level's distributions.
                    for (const char *det : {"det1", "det2"}) {
                        for (int c = 0; c < 1024; ++c)
                            counts[c] = level[size_t(c)](rng);
                        // Group numbers are padded to five digits (group00001) and point numbers
                        // to six.
                        assay_test::writeFile(
                            QString("%1/group%2/spectra/%3/spect_%4.spc")
                                .arg(source)
                                .arg(g + 1, 5, 10, QChar('0'))
                                .arg(det)
                                .arg(index, 6, 10, QChar('0')),
                            assay_test::spcText(1000, 1000, counts, "7.2", true, lat, lon, 80.0, index));
                    }
                }
            }
        }
    }
};

Survey &survey()
{
    // One survey, written on first use, serves every benchmark case.
    static Survey s;
    return s;
}

void BM_Convert(benchmark::State &state)
{
    Survey &s = survey();
    const int mode = int(state.range(0));
    const int distance = int(state.range(1));
    const bool attenuation = state.range(2) != 0;
    for (auto _ : state) {
        // A fresh destination and worker each iteration, outside the timing, so only convertFiles
        // is measured and no run sees an earlier run's output.
        state.PauseTiming();
        QTemporaryDir destination;
        AssayWorker worker(s.method, s.source, destination.path(), mode, distance, attenuation, 0);
        state.ResumeTiming();
        if (!worker.convertFiles())
            state.SkipWithError("conversion failed");
    }
    // kIsRate divides by the elapsed real time, giving points converted per second.
    state.counters["points/s"] =
        benchmark::Counter(double(kPoints) * state.iterations(), benchmark::Counter::kIsRate);
}
// Each case gives the mode, the distance in metres and attenuation off or on; one iteration each,
// timed by the wall clock.
BENCHMARK(BM_Convert)
    ->ArgNames({"mode", "metres", "attenuation"})
    ->Args({AssayWorker::SinglePoint, 0, 0})
    ->Args({AssayWorker::SinglePoint, 0, 1})
    ->Args({AssayWorker::Linear, 500, 0})
    ->Args({AssayWorker::Linear, 500, 1})
    ->Args({AssayWorker::Circular, 15, 0})
    ->Args({AssayWorker::Circular, 15, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

void BM_Analyse(benchmark::State &state)
{
    Survey &s = survey();
    const int mode = int(state.range(0));
    const int distance = int(state.range(1));
    QTemporaryDir destination;
    AssayWorker worker(s.method, s.source, destination.path(), mode, distance, true, 0);
    // Conversion runs once here, untimed, so the loop times only the analysis of its output.
    if (!worker.initAssay() || !worker.convertFiles()) {
        state.SkipWithError("preparation failed");
        return;
    }
    for (auto _ : state) {
        if (!worker.assayAnalysis())
            state.SkipWithError("analysis failed");
    }
    state.counters["points/s"] =
        benchmark::Counter(double(kPoints) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Analyse)
    ->ArgNames({"mode", "metres"})
    ->Args({AssayWorker::SinglePoint, 0})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

} // namespace
