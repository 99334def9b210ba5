// A day's survey in one measurement group: 3,600, 14,400 and 57,600 points
// (one a second for 1, 4 and 16 hours) on parallel flight lines, 10 m
// between points and 90 m between lines, Poisson spectra whose contents
// drift along the lines.
//
// BM_DialogRun: what the user sees. The assay dialog shown (offscreen) runs
// the whole assay (circular 15 m) from its Start button; "worker_s" is when
// the worker's thread ended, "dialog_s" when the dialog had shown every
// message, written log.txt and offered Start again.
//
// BM_ConvertGroup: the conversion pass alone, in circular 15 m mode with
// attenuation, on the cores the process may use (run it under
// `taskset -c 0` and `taskset -c 0-3` to compare); "peak_MiB" is the growth
// of the peak resident memory during the pass and "bytes/point" that over
// the points.
#include "analysis/assay_dialog.h"
#include "analysis/assay_worker.h"
#include "bench/assay/survey_levels.h"
#include "tests/analysis/assay_fixture.h"

#include <QApplication>
#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <vector>

namespace {

constexpr int kPointsPerLine = 1200;

QTemporaryDir &scratch()
{
    static QTemporaryDir dir;
    return dir;
}

QApplication &app()
{
    static int argc = 1;
    static char name[] = "bench_assay_survey";
    static char *argv[] = {name, nullptr};
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("XDG_CONFIG_HOME", scratch().filePath("config").toUtf8());
    static QApplication *a = new QApplication(argc, argv);
    return *a;
}

// Folder of the surveys: a throwaway one, or VELOX_ASSAY_SURVEY_DIR, where
// surveys made by an earlier run are used again.
QString surveyDir()
{
    const QString kept = qEnvironmentVariable("VELOX_ASSAY_SURVEY_DIR");
    return kept.isEmpty() ? scratch().path() : kept;
}

// Method folder and source folder of a survey of `points` points, made once.
struct Survey
{
    QString method;
    QString source;
};

const Survey &survey(int points)
{
    static std::map<int, Survey> made;
    auto it = made.find(points);
    if (it != made.end())
        return it->second;
    app();
    Survey s;
    s.method = surveyDir() + "/method";
    s.source = surveyDir() + QString("/source%1").arg(points);
    if (!QFile::exists(s.method + "/assay.txt"))
        assay_test::writeMethod(s.method);
    const QString complete = s.source + "/complete";
    if (QFile::exists(complete))
        return made.emplace(points, s).first->second;
    std::mt19937 rng(2026);
    auto levels = assay_bench::driftLevels();
    QVector<int> counts(1024);
    for (int p = 0; p < points; ++p) {
        const int line = p / kPointsPerLine;
        const int j = p % kPointsPerLine;
        const int along = line % 2 ? kPointsPerLine - 1 - j : j;
        const double lat = 50.0 + 0.00081 * line;
        const double lon = 14.0 + 0.00014 * along;
        auto &level = levels[size_t((j / 10 + 7 * line) % assay_bench::kLevels)];
        for (const char *det : {"det1", "det2"}) {
            for (int c = 0; c < 1024; ++c)
                counts[c] = level[size_t(c)](rng);
            assay_test::writeFile(QString("%1/group00001/spectra/%2/spect_%3.spc")
                                      .arg(s.source, det)
                                      .arg(p + 1, 6, 10, QChar('0')),
                                  assay_test::spcText(1000, 1000, counts, "7.2", true, lat, lon,
                                                      80.0, p + 1));
        }
    }
    assay_test::writeFile(complete, "");
    return made.emplace(points, s).first->second;
}

// Peak resident memory since the last reset, and the reset itself (the
// kernel's high-water mark is set back to what is resident now).
long statusKiB(const char *field)
{
    long value = -1;
    if (FILE *f = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, f))
            if (std::sscanf(line, field, &value) == 1)
                break;
        std::fclose(f);
    }
    return value;
}

void resetPeak()
{
    if (FILE *f = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", f);
        std::fclose(f);
    }
}

void BM_DialogRun(benchmark::State &state)
{
    const int points = int(state.range(0));
    const Survey &s = survey(points);
    double workerSeconds = 0, dialogSeconds = 0;
    for (auto _ : state) {
        QTemporaryDir destination;
        {
            QSettings settings;
            settings.beginGroup("Assay");
            settings.setValue("MethodDir", s.method);
            settings.setValue("SourceDir", s.source);
            settings.setValue("DestinationDir", destination.path());
            settings.setValue("radio_single", false);
            settings.setValue("radio_circular", true);
            settings.setValue("spin_circle", 15.0);
        }
        AssayDialog dialog;
        dialog.show();
        QApplication::processEvents();
        auto *start = dialog.findChild<QPushButton *>("btn_start");
        QElapsedTimer clock;
        clock.start();
        start->click();
        AssayWorker *worker = dialog.currentWorker();
        if (!worker) {
            state.SkipWithError("no worker");
            return;
        }
        auto ended = std::make_shared<std::atomic<qint64>>(-1);
        QObject::connect(
            worker, &QThread::finished, worker, [ended, clock] { *ended = clock.elapsed(); },
            Qt::DirectConnection);
        QEventLoop idle;
        QTimer check;
        QObject::connect(&check, &QTimer::timeout, &idle, [&] {
            if (start->isVisible() && !dialog.currentWorker())
                idle.quit();
        });
        check.start(20);
        idle.exec();
        // Whatever the view still has to lay out and paint.
        QApplication::processEvents();
        dialogSeconds = clock.elapsed() / 1000.0;
        workerSeconds = ended->load() / 1000.0;
        if (!dialog.findChild<QPlainTextEdit *>("edit_log")->toPlainText().endsWith(
                "Assay analysis is done."))
            state.SkipWithError("the run did not end");
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    state.counters["worker_s"] = workerSeconds;
    state.counters["dialog_s"] = dialogSeconds;
    state.counters["dialog/worker"] = workerSeconds > 0 ? dialogSeconds / workerSeconds : 0;
}
BENCHMARK(BM_DialogRun)
    ->ArgName("points")
    ->Arg(3600)
    ->Arg(14400)
    ->Arg(57600)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

void BM_ConvertGroup(benchmark::State &state)
{
    const int points = int(state.range(0));
    const Survey &s = survey(points);
    double peakMiB = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto destination = std::make_unique<QTemporaryDir>();
        AssayWorker worker(s.method, s.source, destination->path(), AssayWorker::Circular, 15, true, 0);
        const long before = statusKiB("VmRSS: %ld kB");
        resetPeak();
        state.ResumeTiming();
        if (!worker.convertFiles())
            state.SkipWithError("conversion failed");
        state.PauseTiming();
        peakMiB = (statusKiB("VmHWM: %ld kB") - before) / 1024.0;
        destination.reset(); // removing the summed files is not the conversion's
        state.ResumeTiming();
    }
    state.counters["peak_MiB"] = peakMiB;
    state.counters["bytes/point"] = peakMiB * 1024.0 * 1024.0 / points;
    state.counters["points/s"] =
        benchmark::Counter(double(points) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ConvertGroup)
    ->ArgName("points")
    ->Arg(3600)
    ->Arg(57600)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

} // namespace
