// Figures of one replay each, in a process of its own so that its peak
// memory is the replay's (scripts/bench builds it; run it by hand, the
// folders are large):
//
//   replay_probe make FOLDER LINES      a logged folder of LINES unit records
//                                       (the emulator's Poisson spectra and
//                                       moving GPS fix); the records take
//                                       turns over one hour of spectrum files,
//                                       as the groups of a merged day do
//   replay_probe damage FOLDER MIB      the same folder with MIB MiB of binary
//                                       junk in the middle of its log
//   replay_probe replay FOLDER          replays it into the shown main window:
//                                       seconds, records and peak memory
//   replay_probe dialog FOLDER          starts the replay, waits for its
//                                       progress dialog, presses Cancel: the
//                                       time to the dialog and from Cancel to
//                                       the end of the replay
#include "app/main_window.h"
#include "app/measurement_log.h"
#include "app/unit_log.h"
#include "bench/app_bench_util.h"

#include <QElapsedTimer>
#include <QProgressDialog>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <random>

#include <sys/resource.h>

namespace {

using namespace bench_app;

constexpr int kSpectrumFiles = 3600;

double peakMiB()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_maxrss) / 1024.0;
}

QString exportPathOf(const QString &folder)
{
    return folder + "/export";
}

QString groupOf(const QString &folder)
{
    return MeasurementLog::groupFolder(exportPathOf(folder), 1);
}

// Writes `lines` record lines to `log` (and the spectrum files of the
// first hour); the junk, if any, goes in after half of them.
int make(const QString &folder, long lines, qint64 junkBytes)
{
    const QString group = groupOf(folder);
    QDir().mkpath(group);
    QFile log(group + "/meas_log.csv");
    if (!log.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return 1;
    log.write(MeasurementLog::header(1).toUtf8());
    Source source;
    std::mt19937_64 junk(11);
    for (long i = 0; i < lines; ++i) {
        const auto r = source.next();
        r->group_id = 1u;
        r->record_id = quint32(i % kSpectrumFiles + 1);
        if (i < kSpectrumFiles)
            MeasurementLog::writeFile(
                MeasurementLog::unitSpectrumPath(exportPathOf(folder), 1, r->record_id.get()),
                MeasurementLog::unitSpectrumText(*r));
        log.write(MeasurementLog::unitLine(*r).toUtf8());
        if (i == lines / 2 && junkBytes > 0) {
            QByteArray block(1 << 20, Qt::Uninitialized);
            for (qint64 done = 0; done < junkBytes; done += block.size()) {
                auto *w = reinterpret_cast<quint64 *>(block.data());
                for (int k = 0; k < block.size() / 8; ++k)
                    w[k] = junk();
                log.write(block.constData(), std::min<qint64>(block.size(), junkBytes - done));
            }
            log.write("\n");
        }
    }
    return log.error() == QFile::NoError ? 0 : 1;
}

int replay(const QString &folder, bool cancelAtDialog)
{
    app("replay_probe");
    QTemporaryDir work(home().filePath("run-XXXXXX"));
    useMap(work.path());
    Answers answers;
    answers.folder = groupOf(folder);
    Prompts::install(&answers);
    MainWindow w;
    w.show();
    settle();
    const double before = peakMiB();

    QElapsedTimer clock;
    qint64 shownMs = -1, cancelMs = -1;
    int records = 0;
    QObject::connect(w.unitLog(), &UnitLog::replayEnded, [&](int n) { records = n; });
    // The progress dialog as it appears: when, and Cancel pressed then.
    struct Watch : QObject {
        std::function<void(QProgressDialog *)> shown;
        bool eventFilter(QObject *o, QEvent *e) override
        {
            if (e->type() == QEvent::Show)
                if (auto *d = qobject_cast<QProgressDialog *>(o))
                    shown(d);
            return false;
        }
    } watch;
    watch.shown = [&](QProgressDialog *d) {
        if (shownMs >= 0)
            return;
        shownMs = clock.elapsed();
        if (cancelAtDialog)
            QTimer::singleShot(0, d, [d, &cancelMs, &clock] {
                cancelMs = clock.elapsed();
                d->cancel();
            });
    };
    qApp->installEventFilter(&watch);
    clock.start();
    w.unitLog()->loadDataFromFile();
    const qint64 endMs = clock.elapsed();
    settle();
    qApp->removeEventFilter(&watch);
    Prompts::install(nullptr);
    std::printf("records %d\nseconds %.2f\ndialog_shown_s %.3f\n", records, endMs / 1000.0,
                shownMs / 1000.0);
    if (cancelAtDialog)
        std::printf("cancel_to_end_s %.3f\n", cancelMs >= 0 ? (endMs - cancelMs) / 1000.0 : -1.0);
    std::printf("peak_mib_before %.0f\npeak_mib %.0f\n", before, peakMiB());
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    const QString what = argc > 2 ? QString::fromLocal8Bit(argv[1]) : QString();
    const QString folder = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString();
    if (what == "make" && argc > 3)
        return make(folder, std::atol(argv[3]), 0);
    if (what == "damage" && argc > 3)
        return make(folder, 2 * kSpectrumFiles, qint64(std::atol(argv[3])) << 20);
    if (what == "replay")
        return replay(folder, false);
    if (what == "dialog")
        return replay(folder, true);
    std::fprintf(stderr, "usage: replay_probe make|damage|replay|dialog FOLDER [LINES|MIB]\n");
    return 2;
}
