// Download of 3,600 logged entries (900 groups of 4) from the emulator over
// loopback TCP through the log download dialog: into measurement folders,
// and into the first-response cache. One iteration is one whole download;
// items_per_second is entries per second. link_entries_per_s is the rate at
// which the same entries come over the same link when they are only fetched,
// measured in the same run before the downloads; of_link is the ratio.
// FirstResponseHeld: into a cache whose file is being worked on (its check
// before a clearing, held open for the whole download), so that every
// entry is held until that work ends.
// The export folder and the cache file lie in a temporary folder (TMPDIR):
// on a busy disk the folder download is bound by its file writes.
#include "comm/comm.h"
#include "data/download/download_dialog.h"
#include "data/first_response.h"
#include "mxx/m17_protocol.h"
#include "mxx/m40_protocol.h"
#include "mxx/mxx_device.h"
#include "protocols/mdd_comm.h"
#include "tests/emulator/emulator_process.h"
#include "ui/prompts.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPushButton>
#include <QTemporaryDir>
#include <QThread>
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>

namespace {

constexpr int kGroups = 900;
constexpr int kEntries = kGroups * 4;

QApplication &app()
{
    static int argc = 1;
    static char name[] = "bench_download";
    static char *argv[] = {name, nullptr};
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Never destroyed: at exit Qt's SQL connection list is gone before a
    // static application object would be.
    static QApplication *a = new QApplication(argc, argv);
    return *a;
}

// One emulator and one connection for the whole run.
struct Link {
    std::unique_ptr<velox_test::EmulatorProcess> emu;
    std::unique_ptr<MXXDevice> device;
    std::shared_ptr<M17Protocol> m17 = std::make_shared<M17Protocol>();
    std::shared_ptr<M40Protocol> m40 = std::make_shared<M40Protocol>();
    double linkRate = 0; // entries per second, fetch only
    bool ok = false;

    Link()
    {
        app();
        setenv("VELOX_EMULATOR", VELOX_EMULATOR_PATH, 0);
        comm_init();
        emu = std::make_unique<velox_test::EmulatorProcess>(std::vector<std::string>{
            "--tcp", "0", "--stopped", "--cadence-ms", "10", "--log-groups", std::to_string(kGroups),
            "--log-group-size", "4"});
        char conn[COMM_CONN_STRING_SIZE] = {};
        comm_make_conn_string_net(conn, "127.0.0.1", uint16_t(emu->port()), 3000);
        device = std::make_unique<MXXDevice>(MDD_probe, MDD_test_probe);
        if (!emu->ok() || !device->connect(QString::fromLatin1(conn)))
            return;
        QElapsedTimer wait;
        wait.start();
        while (device->type() == 0 && wait.elapsed() < 30000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        if (device->type() != 17)
            return;
        device->registerProtocol(m17);
        device->registerProtocol(m40);

        auto entry = std::make_unique<M40_log_spect_entry>();
        QElapsedTimer t;
        t.start();
        for (int i = 0; i < kEntries; ++i) {
            int status = -1;
            if (!m40->spectEntry(i, *entry, status) || status != 0)
                return;
        }
        linkRate = kEntries / (double(t.nsecsElapsed()) * 1e-9);
        ok = true;
    }
};

Link &link()
{
    static Link l;
    return l;
}

// The dialog's closing summary is a message box: dropped, not waited on.
class NoMessages : public Prompts
{
public:
    void critical(QWidget *, const QString &, const QString &) override {}
    void warning(QWidget *, const QString &, const QString &) override {}
    void information(QWidget *, const QString &, const QString &) override {}
};

// Holds the work on the cache file open while set.
std::atomic<bool> holdFile{false};

void holdWhileSet(const char *, const std::atomic<bool> &stop)
{
    while (holdFile.load() && !stop.load())
        QThread::msleep(1);
}

enum class Into { Folders, Cache, HeldCache };

void download(benchmark::State &state, Into into)
{
    const bool firstResponse = into != Into::Folders;
    Link &l = link();
    if (!l.ok) {
        state.SkipWithError("no emulator link");
        return;
    }
    NoMessages messages;
    Prompts::install(&messages);
    QTemporaryDir work;
    const QString previous = QDir::currentPath();
    QDir::setCurrent(work.path()); // the cache file is relative
    const QString exportPath = work.filePath("export");
    QDir().mkpath(exportPath);
    const QString serial = l.m17->getSerial();
    if (into == Into::HeldCache)
        FirstResponse::setWorkHook(holdWhileSet);
    auto cache = std::make_unique<FirstResponse>();
    int64_t stored = 0;
    double seconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (into == Into::HeldCache) {
            // A fresh cache each time: its first clearing checks the file,
            // and that check is held until the download has ended.
            cache.reset();
            for (const QString &name : QDir().entryList({"firstResponse*"}, QDir::Files | QDir::Hidden))
                QFile::remove(name);
            holdFile.store(true);
            cache = std::make_unique<FirstResponse>();
        }
        cache->clearCache();
        if (into == Into::HeldCache && !cache->holdingRecords())
            state.SkipWithError("records not held");
        DownloadDialog dialog(nullptr, l.m40, exportPath, firstResponse, serial);
        dialog.setFirstResponseCache(cache.get()); // as the window does: committed before it ends
        // Shown, as a user has it: the progress bar's repaints are part of the run.
        dialog.show();
        auto *start = dialog.findChild<QPushButton *>("btn_start");
        while (!start->isEnabled() && dialog.result() == 0)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        state.ResumeTiming();
        QElapsedTimer t;
        t.start();
        if (firstResponse)
            dialog.on_btn_first_response_clicked();
        else
            dialog.on_btn_start_clicked();
        seconds += double(t.nsecsElapsed()) * 1e-9;
        stored += dialog.summaryValue().stored;
        if (dialog.summaryValue().stored != kEntries)
            state.SkipWithError("entries missing");
        if (into == Into::HeldCache) {
            state.PauseTiming();
            holdFile.store(false);
            QElapsedTimer wait;
            wait.start();
            while (cache->holdingRecords() && wait.elapsed() < 120000)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            if (cache->storeCounts().held != 0)
                state.SkipWithError("held entries not stored");
            state.ResumeTiming();
        }
    }
    cache.reset();
    holdFile.store(false);
    FirstResponse::setWorkHook(nullptr);
    QDir::setCurrent(previous);
    Prompts::install(nullptr);
    state.SetItemsProcessed(stored);
    state.counters["link_entries_per_s"] = benchmark::Counter(l.linkRate);
    state.counters["of_link"] = benchmark::Counter(seconds > 0 ? stored / seconds / l.linkRate : 0.0);
}

} // namespace

BENCHMARK_CAPTURE(download, Folders, Into::Folders)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_CAPTURE(download, FirstResponse, Into::Cache)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK_CAPTURE(download, FirstResponseHeld, Into::HeldCache)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);
