// The live pipeline, the measurement log folder, background acquisition,
// download of the unit's whole log and replay, end to end against the
// instrument emulator (unit and radio modem over TCP on 127.0.0.1).
#include "app/main_window.h"
#include "app/unit_log.h"

#include "analysis/log_folder.h"
#include "app/graphs_widget.h"
#include "app/live_session.h"
#include "app/map_view.h"
#include "app/measurement_log.h"
#include "app/waterfall_graph.h"
#include "export_fixture.h"
#include "data/first_response.h"
#include "mxx/mxx_comm.h"
#include "mxx/mxx_device.h"
#include "params/setting_ranges.h"
#include "tests/emulator/emulator_process.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/test_support.h"
#include "ui_main_window.h"

#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QCryptographicHash>
#include <QProgressDialog>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <qcustomplot.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <utility>

using velox_test::EmulatorProcess;
using velox_test::waitFor;

namespace {

using app_test::readAll;

class PipelineLink : public app_test::ExportFolderTest
{
protected:
    static constexpr int kGraphHistory = SettingRanges::kGraphHistory.max;
    // Long enough for a few records on a loaded machine; catches a hang.
    static constexpr std::chrono::seconds kRecordWait{60};

    void SetUp() override
    {
        ExportFolderTest::SetUp();
        QSettings().setValue("GraphHistory", kGraphHistory);
    }
    void TearDown() override
    {
        window.reset();
        ExportFolderTest::TearDown();
    }

    void open(std::vector<std::string> args)
    {
        // The unit's own pace of one record a second: a window on a loaded
        // machine keeps up with it (at ten a second it fell minutes behind),
        // so a logging run stays short.
        args.insert(args.begin(), {"--tcp", "0", "--cadence-ms", "1000"});
        emu = std::make_unique<EmulatorProcess>(args);
        ASSERT_TRUE(emu->ok());
        window = std::make_unique<MainWindow>();
        ui = window->form();
        window->setConnectionString(QString("NETW/127.0.0.1/%1/3000").arg(emu->port()));
        ui->btnConnect->click();
        ASSERT_TRUE(waitFor([&] { return window->connectionStateValue() != 3; },
                            std::chrono::seconds(30)));
        ASSERT_EQ(window->connectionStateValue(), 1);
    }

    QString cell(int row) const
    {
        QTableWidgetItem *item = ui->tableStatus->item(row, 0);
        return item ? item->text() : QString();
    }
    QCPGraph *plot(const char *name, int graph = 0) const
    {
        return window->findChild<QCustomPlot *>(name)->graph(graph);
    }
    QVector<double> values(const char *name, int graph = 0) const
    {
        QVector<double> v;
        for (auto it = plot(name, graph)->data()->constBegin(); it != plot(name, graph)->data()->constEnd(); ++it)
            v << it->value;
        return v;
    }
    // Logged records in the unit history, oldest first.
    std::vector<M40_spect16d> logged() const
    {
        std::vector<M40_spect16d> out;
        for (auto it = window->liveSession()->m40HistoryValue().rbegin(); it != window->liveSession()->m40HistoryValue().rend(); ++it)
            if (it->logging)
                out.push_back(*it);
        return out;
    }
    // The newest record the window has shown: its id and logging flag.
    std::pair<quint32, bool> newest() const
    {
        if (!window->liveSession()->m40HistoryValue().empty())
            return {window->liveSession()->m40HistoryValue().front().record_id.get(),
                    window->liveSession()->m40HistoryValue().front().logging != 0};
        if (!window->liveSession()->m41HistoryValue().empty())
            return {window->liveSession()->m41HistoryValue().front().record_id.get(),
                    window->liveSession()->m41HistoryValue().front().logging != 0};
        return {0, false};
    }
    // Waits for cond while records keep arriving: a loaded machine may take
    // long, and only a stream that stopped for a long while fails the wait.
    bool waitWhileRecordsArrive(const std::function<bool()> &cond)
    {
        quint32 seen = newest().first;
        while (!waitFor(cond, std::chrono::seconds(30))) {
            if (newest().first == seen)
                return false;
            seen = newest().first;
        }
        return true;
    }
    bool waitLogged(size_t n)
    {
        return waitWhileRecordsArrive([&] { return logged().size() >= n; });
    }
    // After logging was stopped: waits for the first record without the
    // logging flag, the one that ends the run and closes its log.
    bool waitRunEnded()
    {
        return waitWhileRecordsArrive([&] { return !newest().second; }) &&
               !window->liveSession()->measurementLogValue().isOpen();
    }
    static QProgressDialog *shownProgress()
    {
        for (QWidget *w : QApplication::topLevelWidgets())
            if (auto *p = qobject_cast<QProgressDialog *>(w))
                if (p->isVisible())
                    return p;
        return nullptr;
    }
    // Clicks a button of the window as the user would, through the window
    // system, so that a modal dialog can hold the click back.
    void userClick(QPushButton *button)
    {
        QTest::mouseClick(window->windowHandle(), Qt::LeftButton, Qt::NoModifier,
                          button->mapTo(window.get(), button->rect().center()));
    }
    int linkState() const { return MXX_get_conn_state_id(window->deviceObject()->connId()); }
    // The md5 of every file under a folder by its path relative to it.
    static std::map<std::string, std::string> md5sUnder(const QString &folder)
    {
        std::map<std::string, std::string> files;
        QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            files[QDir(folder).relativeFilePath(path).toStdString()] = md5(readAll(path));
        }
        return files;
    }
    static std::string md5(const QByteArray &bytes)
    {
        return QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex().toStdString();
    }

    // What the measurement log of a group holds: per line the record id and
    // the dose rate.
    struct LogLine {
        quint32 id;
        double doseRate;
    };
    std::vector<LogLine> logLines(quint32 group) const
    {
        std::vector<LogLine> out;
        QList<QByteArray> lines = readAll(MeasurementLog::logPath(exportPath, group)).split('\n');
        EXPECT_GE(lines.size(), 2) << "header and line end";
        if (lines.size() < 2)
            return out;
        EXPECT_TRUE(lines.takeLast().isEmpty()) << "every line ends";
        lines.removeFirst(); // the header
        for (const QByteArray &line : lines) {
            const QList<QByteArray> f = line.split(';');
            EXPECT_EQ(f.size(), 10) << line.toStdString();
            if (f.size() == 10)
                out.push_back({f[0].toUInt(), f[8].toDouble()});
        }
        return out;
    }

    std::unique_ptr<EmulatorProcess> emu;
    std::unique_ptr<MainWindow> window;
    Ui_MainWindow *ui = nullptr;
};

} // namespace

TEST_F(PipelineLink, UnitRecordsAreShownLoggedToTheirFolderAndReplayed)
{
    open({"--model", "unit"});
    ASSERT_TRUE(waitFor([&] { return window->liveSession()->m40HistoryValue().size() >= 3; }, kRecordWait));
    EXPECT_EQ(plot("graphSpect")->data()->size(), 1024);
    EXPECT_EQ(cell(6), QString::number(window->liveSession()->m40HistoryValue().front().record_id.get()));
    EXPECT_EQ(cell(4), "No");
    EXPECT_EQ(ui->btnLogging->text(), "Start logging");
    EXPECT_TRUE(values("graphDR").isEmpty()) << "nothing is kept while not logging";

    const size_t from = emu->lineCount();
    ui->btnLogging->click();
    EXPECT_TRUE(prompts.criticals.isEmpty()) << prompts.criticals.join(",").toStdString();
    ASSERT_TRUE(waitFor([&] { return !emu->received(8018, from).empty(); }));
    EXPECT_EQ(emu->received(8018, from), std::vector<std::string>({"01000000"}));
    EXPECT_FALSE(ui->btnAcqBg->isEnabled());
    EXPECT_FALSE(ui->btnDownload->isEnabled());
    ASSERT_TRUE(waitLogged(6));
    EXPECT_EQ(ui->btnLogging->text(), "Stop logging");
    EXPECT_EQ(cell(4), "Yes");

    const size_t stop = emu->lineCount();
    ui->btnLogging->click();
    ASSERT_TRUE(waitFor([&] { return !emu->received(8018, stop).empty(); }));
    EXPECT_EQ(emu->received(8018, stop), std::vector<std::string>({"00000000"}));
    ASSERT_TRUE(waitRunEnded());
    EXPECT_TRUE(ui->btnAcqBg->isEnabled());

    // The folder holds exactly the log and one spectrum per logged record;
    // the logged records still held end the log, line for line.
    const std::vector<M40_spect16d> records = logged();
    ASSERT_GE(records.size(), 6u);
    const quint32 group = records.front().group_id.get();
    const QString folder = MeasurementLog::groupFolder(exportPath, group);
    const std::vector<LogLine> lines = logLines(group);
    ASSERT_GE(lines.size(), records.size());
    QStringList files = {"meas_log.csv"};
    for (const LogLine &line : lines)
        files << QString("spect1_%1.spc").arg(line.id, 6, 10, QChar('0'));
    QByteArray tail;
    for (const M40_spect16d &r : records) {
        EXPECT_EQ(r.group_id.get(), group);
        tail += MeasurementLog::unitLine(r).toLatin1();
        EXPECT_EQ(readAll(MeasurementLog::unitSpectrumPath(exportPath, group, r.record_id.get())),
                  MeasurementLog::unitSpectrumText(r));
    }
    files.sort();
    EXPECT_EQ(QDir(folder).entryList(QDir::Files, QDir::Name), files);
    const QByteArray log = readAll(folder + "/meas_log.csv");
    EXPECT_TRUE(log.startsWith(MeasurementLog::header(records.front().dose_rate_unit.get()).toLatin1()));
    EXPECT_TRUE(log.endsWith(tail));

    // Histories, waterfall and track hold one entry per logged record (the
    // plots the newest of them).
    const QVector<double> dr = values("graphDR");
    const QVector<double> bar = values("graphAltitude", 0);
    const QVector<double> gps = values("graphAltitude", 1);
    const QVector<TTrackPoint> track = ui->MapView->track();
    EXPECT_EQ(dr.size(), int(std::min<size_t>(lines.size(), kGraphHistory)));
    EXPECT_EQ(dr.first(), double(records.back().dose_rate.get()));
    EXPECT_EQ(track.size(), int(lines.size())) << "the emulator always has a fix";

    // Replay of the folder just written gives them back.
    ui->graphs->clearData();
    ui->MapView->clearTrack();
    prompts.directoryAnswer = folder;
    window->unitLog()->loadDataFromFile();
    EXPECT_TRUE(prompts.warnings.isEmpty());
    // The log keeps six significant digits of the dose rate.
    const QVector<double> back = values("graphDR");
    ASSERT_EQ(back.size(), dr.size());
    for (int i = 0; i < dr.size(); ++i)
        EXPECT_NEAR(back[i], dr[i], 1e-3) << i;
    EXPECT_EQ(values("graphAltitude", 0), bar);
    EXPECT_EQ(values("graphAltitude", 1), gps);
    ASSERT_EQ(ui->MapView->track().size(), track.size());
    for (int i = 0; i < track.size(); ++i) {
        EXPECT_NEAR(ui->MapView->track()[i].latitude, track[i].latitude, 1e-3);
        EXPECT_NEAR(ui->MapView->track()[i].longitude, track[i].longitude, 1e-3);
        EXPECT_NEAR(ui->MapView->track()[i].dose_rate, track[i].dose_rate, 1e-3);
    }
}

// The unit is killed while it logs group 1, started again logging group 4,
// and Connect pressed: the lost link ended the first run, and each group's
// lines are in the log of its own folder, beside its spectra.
TEST_F(PipelineLink, AUnitRestartedInAnotherGroupLogsIntoItsOwnFolder)
{
    auto lostLink = [&] {
        emu.reset(); // killed
        return waitFor([&] { return window->connectionStateValue() != 1; }, kRecordWait);
    };
    auto expectLog = [&](quint32 group, const std::vector<M40_spect16d> &records) {
        QByteArray lines;
        QStringList files = {"meas_log.csv"};
        for (const M40_spect16d &r : records) {
            EXPECT_EQ(r.group_id.get(), group);
            lines += MeasurementLog::unitLine(r).toLatin1();
            files << MeasurementLog::unitSpectrumName(r.record_id.get());
        }
        const QString folder = MeasurementLog::groupFolder(exportPath, group);
        EXPECT_EQ(readAll(folder + "/meas_log.csv"), MeasurementLog::header(0).toLatin1() + lines) << group;
        files.sort();
        EXPECT_EQ(QDir(folder).entryList(QDir::Files, QDir::Name), files) << group;
    };
    open({"--model", "unit", "--log-groups", "0", "--logging"});
    ASSERT_TRUE(waitLogged(3));
    ASSERT_TRUE(lostLink());
    EXPECT_FALSE(window->liveSession()->measurementLogValue().isOpen());
    const std::vector<M40_spect16d> group1 = logged(); // until the next connect

    emu = std::make_unique<EmulatorProcess>(std::vector<std::string>{
        "--tcp", "0", "--cadence-ms", "1000", "--model", "unit", "--log-groups", "3", "--logging"});
    ASSERT_TRUE(emu->ok());
    window->setConnectionString(QString("NETW/127.0.0.1/%1/3000").arg(emu->port()));
    ui->btnConnect->click();
    ASSERT_TRUE(waitFor([&] { return window->connectionStateValue() != 3; }, std::chrono::seconds(30)));
    ASSERT_EQ(window->connectionStateValue(), 1);
    ASSERT_TRUE(waitLogged(3));
    ASSERT_TRUE(lostLink());
    const std::vector<M40_spect16d> group4 = logged();

    ASSERT_GE(group1.size(), 3u);
    ASSERT_GE(group4.size(), 3u);
    expectLog(1, group1);
    expectLog(4, group4);
    EXPECT_TRUE(prompts.criticals.filter("logged records").isEmpty()) << "nothing lost";
}

TEST_F(PipelineLink, RecordIdJumpsAreFilledOnePointPerId)
{
    open({"--model", "unit", "--id-jump", "3"});
    ui->btnLogging->click();
    ASSERT_TRUE(waitLogged(8));
    ui->btnLogging->click();
    ASSERT_TRUE(waitRunEnded());
    // A loaded machine may lag far behind the unit: the run is then longer
    // than the histories hold, and the log is what tells it whole.
    const std::vector<M40_spect16d> held = logged();
    ASSERT_FALSE(held.empty());
    const std::vector<LogLine> lines = logLines(held.back().group_id.get());
    ASSERT_GE(lines.size(), held.size());
    // No filler lines, nothing left out: the logged records still held are
    // the end of the log, one line each.
    for (size_t i = 0; i < held.size(); ++i)
        EXPECT_EQ(lines[lines.size() - held.size() + i].id, held[i].record_id.get()) << i;
    const quint32 first = lines.front().id;
    const quint32 last = lines.back().id;
    ASSERT_GT(last - first + 1, lines.size()) << "the emulator skipped ids";

    // One dose-rate and altitude point per id: the skipped ones repeat the
    // record after them. The plots show the newest points of the run,
    // newest first.
    std::vector<double> dr;
    for (size_t i = 0; i < lines.size(); ++i) {
        const quint32 points = i ? lines[i].id - lines[i - 1].id : 1;
        ASSERT_GE(points, 1u) << "ids go up";
        dr.insert(dr.end(), points, lines[i].doseRate);
    }
    ASSERT_EQ(dr.size(), size_t(last - first + 1));
    const QVector<double> shown = values("graphDR");
    ASSERT_EQ(shown.size(), int(std::min<size_t>(dr.size(), kGraphHistory)));
    for (int i = 0; i < shown.size(); ++i) {
        const double want = dr[dr.size() - 1 - size_t(i)];
        EXPECT_NEAR(shown[i], want, 1e-5 * std::abs(want)) << i; // the log keeps 6 digits
    }
    EXPECT_EQ(values("graphAltitude", 0).size(), shown.size());
    // No fillers in the track.
    EXPECT_EQ(ui->MapView->track().size(), int(lines.size()));
}

TEST_F(PipelineLink, BackgroundAcquisitionTakesTenRecords)
{
    open({"--model", "unit"});
    ASSERT_TRUE(waitFor([&] { return !window->liveSession()->m40HistoryValue().empty(); }, kRecordWait));
    const quint32 before = newest().first;
    ui->btnAcqBg->click();
    ASSERT_TRUE(window->liveSession()->backgroundAcquiringValue());
    ASSERT_NE(app_test::backgroundProgress(*window), nullptr);
    EXPECT_TRUE(app_test::backgroundProgress(*window)->isVisible());
    ASSERT_TRUE(waitFor([&] { return window->liveSession()->bgValid(); }, kRecordWait));
    EXPECT_FALSE(window->liveSession()->backgroundAcquiringValue());
    EXPECT_FALSE(app_test::backgroundProgress(*window)->isVisible());
    EXPECT_GT(window->liveSession()->backgroundTotalValue(), 0);
    // The ten records summed and the eleventh that ended it were not shown;
    // the ones after it are, however many of them were queued meanwhile.
    ASSERT_TRUE(waitFor([&] { return newest().first != before; }, kRecordWait));
    const auto &history = window->liveSession()->m40HistoryValue();
    const auto at = std::find_if(history.begin(), history.end(),
                                 [&](const M40_spect16d &r) { return r.record_id.get() == before; });
    ASSERT_TRUE(at != history.end() && at != history.begin());
    EXPECT_EQ(std::prev(at)->record_id.get(), before + 12);

    // Not while logging.
    ui->btnLogging->click();
    ASSERT_TRUE(waitWhileRecordsArrive([&] { return window->liveSession()->loggingOnValue() != 0; }));
    ui->btnAcqBg->setEnabled(true);
    ui->btnAcqBg->click();
    EXPECT_EQ(prompts.criticals, QStringList({"Error|Cannot acquire background while logging!"}));
    // The background goes into the folder of the run.
    ASSERT_TRUE(waitLogged(1));
    const quint32 group = logged().front().group_id.get();
    EXPECT_EQ(readAll(MeasurementLog::backgroundPath(exportPath, group)),
              MeasurementLog::backgroundText(window->liveSession()->backgroundValue()));
}

TEST_F(PipelineLink, ModemFramesGoToTheFolderAndTheFirstResponseCache)
{
    QSettings().setValue("FirstResponseMode", true);
    open({"--model", "modem", "--serial-number", "4321"});
    ASSERT_TRUE(window->radioModemValue());
    ASSERT_TRUE(waitFor([&] { return window->liveSession()->m41HistoryValue().size() >= 2; }, kRecordWait));
    EXPECT_EQ(ui->lblModem->text(), "Online");
    EXPECT_EQ(cell(11), "5"); // main channel from the modem's status

    const size_t from = emu->lineCount();
    ui->btnLogging->click();
    ASSERT_TRUE(waitFor([&] { return !emu->received(8018, from).empty(); }));
    EXPECT_EQ(emu->received(8018, from), std::vector<std::string>({"01000000"}));
    EXPECT_TRUE(emu->received(8022, from).empty()) << "no unit log state through the modem";
    // Counted in the log: on a loaded machine a run may be longer than the
    // history holds.
    quint32 group = 0;
    auto loggedFrames = [&] {
        if (!group)
            for (const M41_frame &f : window->liveSession()->m41HistoryValue())
                if (f.logging)
                    group = f.group_id.get();
        return group ? readAll(MeasurementLog::logPath(exportPath, group)).count('\n') - 1 : 0;
    };
    ASSERT_TRUE(waitWhileRecordsArrive([&] { return loggedFrames() >= 4; }));
    ui->btnLogging->click(); // stop at the modem
    ASSERT_TRUE(waitRunEnded());
    const int firstRun = loggedFrames();
    const QByteArray firstLog = readAll(MeasurementLog::logPath(exportPath, group));
    ui->btnLogging->click(); // and again: the same group
    ASSERT_TRUE(waitWhileRecordsArrive([&] { return loggedFrames() >= firstRun + 3; }));
    ui->btnLogging->click();
    ASSERT_TRUE(waitRunEnded());

    const QByteArray log = readAll(MeasurementLog::logPath(exportPath, group));
    EXPECT_TRUE(log.startsWith(firstLog)) << "nothing lost on restart";
    const std::vector<LogLine> lines = logLines(group);
    ASSERT_GT(int(lines.size()), firstRun);
    for (const LogLine &line : lines)
        EXPECT_TRUE(QFile::exists(MeasurementLog::modemSpectrumPath(exportPath, group, line.id))) << line.id;
    // The logged frames still held end the log, line for line.
    std::vector<M41_frame> frames;
    for (auto it = window->liveSession()->m41HistoryValue().rbegin(); it != window->liveSession()->m41HistoryValue().rend(); ++it)
        if (it->logging)
            frames.push_back(*it);
    ASSERT_FALSE(frames.empty());
    ASSERT_LE(frames.size(), lines.size());
    QByteArray tail;
    for (const M41_frame &f : frames) {
        ASSERT_EQ(f.group_id.get(), group);
        tail += MeasurementLog::modemLine(f).toLatin1();
        EXPECT_EQ(readAll(MeasurementLog::modemSpectrumPath(exportPath, group, f.record_id.get())),
                  MeasurementLog::modemSpectrumText(f));
    }
    EXPECT_TRUE(log.startsWith(MeasurementLog::header(frames.front().dose_rate_unit.get()).toLatin1()));
    EXPECT_TRUE(log.endsWith(tail));

    // Every logged frame reached the cache.
    EXPECT_EQ(app_test::cachedRecords(work.filePath(FirstResponse::SQLITE_PATH)), int(lines.size()));
}

TEST_F(PipelineLink, DownloadAllCopiesTheUnitsLogAndCanBeCancelled)
{
    open({"--model", "unit", "--stopped", "--log-groups", "3"});
    window->unitLog()->downloadAllData();
    EXPECT_TRUE(prompts.criticals.isEmpty()) << prompts.criticals.join(",").toStdString();
    const QString folder = exportPath + "/downloadAll";
    const QList<QByteArray> lines = readAll(folder + "/meas_log.csv").split('\n');
    ASSERT_EQ(lines.size(), 1 + 12 + 1); // header, 3 + 4 + 5 entries, the empty end
    EXPECT_EQ(lines[0] + "\n", MeasurementLog::downloadHeader().toLatin1());
    EXPECT_TRUE(waitFor([&] { return emu->received(8023).size() == 12u; }));
    for (int i = 1; i <= 12; ++i) {
        const QList<QByteArray> f = lines[i].split(';');
        ASSERT_EQ(f.size(), 10);
        const QString group = QString("%1/group%2").arg(folder).arg(f[1].toUInt(), 5, 10, QChar('0'));
        const QString name = QString("spect_%1.spc").arg(f[0].toUInt(), 6, 10, QChar('0'));
        for (const QString &path : {group + "/" + name, group + "/det1/" + name, group + "/det2/" + name})
            EXPECT_TRUE(QFile::exists(path)) << path.toStdString();
    }
    // The replay of a group folder of the download reads its spectra.
    const QString group1 = QString("%1/group%2").arg(folder).arg(lines[1].split(';')[1].toUInt(), 5, 10, QChar('0'));
    EXPECT_EQ(QDir(group1).entryList({"*.spc"}, QDir::Files).size(), 3);

    // Cancelled after the first entry: the loop ends there.
    QTimer cancel;
    QObject::connect(&cancel, &QTimer::timeout, [&] {
        for (QWidget *w : QApplication::topLevelWidgets())
            if (auto *p = qobject_cast<QProgressDialog *>(w))
                if (p->isVisible() && p->value() >= 1)
                    p->cancel();
    });
    cancel.start(1);
    const size_t before = emu->received(8023).size();
    window->unitLog()->downloadAllData();
    cancel.stop();
    const int saved = readAll(folder + "_2/meas_log.csv").count('\n') - 1;
    EXPECT_GE(saved, 1);
    EXPECT_LT(saved, 12);
    EXPECT_TRUE(waitFor([&] { return emu->received(8023).size() - before == size_t(saved); }));
    EXPECT_TRUE(prompts.criticals.isEmpty());
    EXPECT_EQ(prompts.notices,
              QStringList({"Download data|Download finished: 12 of 12 entries written to " + folder + ".",
                           QString("Download data|Download cancelled: %1 of 12 entries written to %2_2.\n"
                                   "%2 already holds an earlier download; it was kept, and this "
                                   "download was written beside it.")
                               .arg(saved)
                               .arg(folder)}));
}

// A unit that restarted counts its record ids again within a group: the
// entries whose ids went back get a group folder beside, instead of writing
// over the spectrum files of the group's earlier entries.
TEST_F(PipelineLink, DownloadAllPutsIdsThatComeAgainBeside)
{
    open({"--model", "unit", "--stopped", "--log-group-ids", "1,1", "--log-ids-restart"});
    window->unitLog()->downloadAllData();
    EXPECT_TRUE(prompts.criticals.isEmpty()) << prompts.criticals.join(",").toStdString();
    const QString folder = exportPath + "/downloadAll";
    const QList<QByteArray> lines = readAll(folder + "/meas_log.csv").split('\n');
    ASSERT_EQ(lines.size(), 1 + 3 + 4 + 1);
    EXPECT_EQ(lines[1].split(';')[0], lines[4].split(';')[0]) << "the ids start again";
    const struct {
        const char *group;
        int entries;
    } groups[] = {{"group00001", 3}, {"group00001_download", 4}};
    for (const auto &g : groups) {
        for (const char *sub : {"", "/det1", "/det2"})
            EXPECT_EQ(QDir(folder + "/" + g.group + sub).entryList({"*.spc"}, QDir::Files).size(), g.entries)
                << g.group << sub;
    }
    // Different entries under the same name, both kept.
    const QString name = QString("/spect_%1.spc").arg(lines[1].split(';')[0].toUInt(), 6, 10, QChar('0'));
    EXPECT_NE(readAll(folder + "/group00001" + name), readAll(folder + "/group00001_download" + name));
    EXPECT_EQ(prompts.notices,
              QStringList({"Download data|Download finished: 7 of 7 entries written to " + folder +
                           ".\nEntries of group 1 whose record ids start again were written beside "
                           "its folder, to " + folder + "/group00001_download."}));
}

// A download never writes over an earlier one: neither after the unit's log
// was deleted (nothing to download) nor from a unit that logged other
// entries under the same group and record ids. Each goes to a folder of
// its own beside the earlier ones, and the end says how many entries went
// where.
TEST_F(PipelineLink, DownloadAllKeepsEveryEarlierDownload)
{
    open({"--model", "unit", "--stopped", "--log-groups", "2"});
    const QString first = exportPath + "/downloadAll";
    window->unitLog()->downloadAllData();
    const std::map<std::string, std::string> kept = md5sUnder(first);
    ASSERT_EQ(readAll(first + "/meas_log.csv").count('\n'), 1 + 3 + 4);
    EXPECT_EQ(prompts.notices,
              QStringList({"Download data|Download finished: 7 of 7 entries written to " + first + "."}));
    const QString beside = "\n" + first + " already holds an earlier download; it was kept, and "
                                           "this download was written beside it.";

    prompts.questionAnswer = true;
    window->unitLog()->deleteDataFromUnit();
    prompts.notices.clear();
    window->unitLog()->downloadAllData();
    EXPECT_EQ(md5sUnder(first), kept);
    const QString second = exportPath + "/downloadAll_2";
    EXPECT_EQ(md5sUnder(second),
              (std::map<std::string, std::string>{{"meas_log.csv", md5(MeasurementLog::downloadHeader().toUtf8())}}));
    EXPECT_EQ(prompts.notices,
              QStringList({"Download data|Download finished: 0 of 0 entries written to " + second + "." + beside}));

    // Another unit: group 1 again, with other counts in its spectra.
    window.reset();
    emu.reset();
    open({"--model", "unit", "--stopped", "--log-groups", "1", "--log-wrap"});
    prompts.notices.clear();
    window->unitLog()->downloadAllData();
    EXPECT_TRUE(prompts.criticals.isEmpty()) << prompts.criticals.join(",").toStdString();
    EXPECT_EQ(md5sUnder(first), kept);
    const QString third = exportPath + "/downloadAll_3";
    const QList<QByteArray> lines = readAll(third + "/meas_log.csv").split('\n');
    ASSERT_EQ(lines.size(), 1 + 3 + 1);
    const QString name = QString("group00001/spect_%1.spc").arg(lines[1].split(';')[0].toUInt(), 6, 10, QChar('0'));
    ASSERT_EQ(kept.count(name.toStdString()), 1u) << name.toStdString();
    EXPECT_NE(md5(readAll(third + "/" + name)), kept.at(name.toStdString()));
    EXPECT_EQ(prompts.notices,
              QStringList({"Download data|Download finished: 3 of 3 entries written to " + third + "." + beside}));
    EXPECT_EQ(QDir(exportPath).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
              QStringList({"downloadAll", "downloadAll_2", "downloadAll_3"}));
}

// The disk fills up during the download of the unit's whole log: the log
// keeps whole lines only (none glued to the part of one that did not fit),
// no spectrum file is left cut short, and the entries are not called saved.
TEST_F(PipelineLink, DownloadAllOnAFullDiskLeavesWholeLinesAndFiles)
{
    open({"--model", "unit", "--stopped", "--log-groups", "3"});
    const QString folder = exportPath + "/downloadAll";
    {
        // Room for the header and a line and a half; no spectrum file fits.
        velox_test::FileSizeLimit full(MeasurementLog::downloadHeader().toUtf8().size() + 120);
        ASSERT_TRUE(full.ok());
        window->unitLog()->downloadAllData();
    }
    ASSERT_EQ(prompts.notices.size(), 1);
    EXPECT_TRUE(prompts.notices[0].startsWith("Error|12 of 12 entries could not be saved"))
        << prompts.notices[0].toStdString();
    EXPECT_EQ(prompts.noticeIcons, QList<Prompts::Icon>({Prompts::Icon::Critical}));
    const QByteArray log = readAll(folder + "/meas_log.csv");
    ASSERT_TRUE(log.endsWith('\n'));
    const QList<QByteArray> lines = log.trimmed().split('\n');
    EXPECT_EQ(lines[0] + "\n", MeasurementLog::downloadHeader().toLatin1());
    ASSERT_GE(lines.size(), 2) << "a line fitted";
    ASSERT_LT(lines.size(), 13) << "not every line fitted";
    for (int i = 1; i < lines.size(); ++i)
        EXPECT_EQ(lines[i].split(';').size(), 10) << lines[i].toStdString();
    QDirIterator files(folder, {"*.spc", "*.spc.*"}, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    QStringList left;
    while (files.hasNext())
        left << files.next();
    EXPECT_EQ(left, QStringList());
}

TEST_F(PipelineLink, DownloadAllAndDeleteReportFailures)
{
    open({"--model", "unit", "--stopped", "--fault", "refuse:8023:2", "--fault", "refuse:8025:1"});
    window->unitLog()->downloadAllData();
    EXPECT_EQ(prompts.notices,
              QStringList({"Error|2 of 12 entries could not be read from the unit.\nDownload finished: 10 "
                           "of 12 entries written to " + exportPath + "/downloadAll."}));
    EXPECT_EQ(readAll(exportPath + "/downloadAll/meas_log.csv").count('\n'), 1 + 10);

    prompts.criticals.clear();
    prompts.questionAnswer = false;
    window->unitLog()->deleteDataFromUnit();
    EXPECT_TRUE(emu->received(8025).empty());
    prompts.questionAnswer = true;
    window->unitLog()->deleteDataFromUnit(); // the first reset is refused
    EXPECT_EQ(prompts.questions, QStringList({"Delete data|Do you want to delelte all data?",
                                              "Delete data|Do you want to delelte all data?"}));
    EXPECT_EQ(prompts.criticals, QStringList({"Error|Cannot delete data from the unit!"}));
    EXPECT_TRUE(prompts.informations.isEmpty());
    window->unitLog()->deleteDataFromUnit();
    EXPECT_EQ(prompts.informations, QStringList({"Data|Data succesfully deleted\n"}));

    // Refusals once the unit is gone: not connected.
    prompts.criticals.clear();
    ui->btnDisconnect->click();
    ASSERT_TRUE(waitFor([&] { return window->connectionStateValue() == 0; }));
    window->unitLog()->downloadAllData();
    ui->btnLogging->setEnabled(true);
    ui->btnLogging->click();
    EXPECT_EQ(prompts.criticals, QStringList({"Error|Device not connected!", "Error|Device not connected!"}));
}

// A unit that logs on its own while no export path is set: the log refuses
// once (no group folder in the working directory), the run's end counts
// what was lost, and download and logging are refused with the same words.
TEST_F(PipelineLink, EmptyExportPathRefusesTheLogTheDownloadAndLogging)
{
    QSettings().setValue("ExportPath", QString());
    open({"--model", "unit", "--logging"});
    ASSERT_TRUE(waitLogged(3));
    EXPECT_EQ(prompts.criticals, QStringList({"Export path|No export path defined!"}));

    window->unitLog()->downloadAllData();
    EXPECT_EQ(prompts.criticals.last(), "Error|No export path defined!");

    const size_t stop = emu->lineCount();
    ui->btnLogging->click(); // stops the unit's logging
    ASSERT_TRUE(waitFor([&] { return !emu->received(8018, stop).empty(); }));
    ASSERT_TRUE(waitRunEnded());
    const int lost = int(logged().size());
    EXPECT_EQ(prompts.criticals.last(),
              QString("Error|%1 of %1 logged records could not be saved.").arg(lost));

    prompts.criticals.clear();
    const size_t start = emu->lineCount();
    ui->btnLogging->click();
    EXPECT_EQ(prompts.criticals, QStringList({"Export path|No export path defined!"}));
    EXPECT_EQ(window->liveSession()->loggingOnValue(), 0);
    EXPECT_TRUE(emu->received(8018, start).empty());
    EXPECT_EQ(QDir(work.path()).entryList({"group*", "downloadAll*"}), QStringList());
}

TEST_F(PipelineLink, DownloadAllThroughTheModemIsRefusedAndTheLinkStays)
{
    open({"--model", "modem"});
    window->unitLog()->downloadAllData();
    EXPECT_EQ(prompts.criticals, QStringList({"Error|Cannot download data via modem!"}));
    EXPECT_EQ(linkState(), 2);
    const quint32 last = newest().first;
    EXPECT_TRUE(waitFor([&] { return newest().first != last; }, kRecordWait)) << "frames keep coming";
    EXPECT_EQ(window->connectionStateValue(), 1);
    EXPECT_FALSE(QDir(exportPath + "/downloadAll").exists());
}

// While the unit's log is downloaded the window takes no clicks and a
// second download does not start; a quit asks, and once confirmed the
// download stops after its current entry and the window closes.
TEST_F(PipelineLink, DownloadAllHoldsTheWindowAndAQuitStopsItCleanly)
{
    open({"--model", "unit", "--stopped", "--log-groups", "3"});
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    // Each download writes a log of its own, beside the earlier ones.
    auto log = [&](int n) { return exportPath + "/" + LogFolder::downloadAllFolderName(n) + "/meas_log.csv"; };

    // Runs act once, as soon as the download has passed its first entry.
    auto during = [&](std::function<void()> act) {
        auto *timer = new QTimer;
        auto done = std::make_shared<bool>(false);
        QObject::connect(timer, &QTimer::timeout, [this, timer, done, act] {
            if (*done || !shownProgress() || shownProgress()->value() < 1)
                return;
            *done = true;
            timer->stop();
            timer->deleteLater();
            act();
        });
        timer->start(1);
        return done;
    };

    auto clicked = during([&] {
        userClick(ui->btnDisconnect);
        userClick(ui->btnQuit);
        window->unitLog()->downloadAllData(); // a second one is refused
    });
    window->unitLog()->downloadAllData();
    ASSERT_TRUE(*clicked);
    EXPECT_EQ(linkState(), 2);
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(prompts.questions.isEmpty());
    EXPECT_TRUE(prompts.criticals.isEmpty()) << prompts.criticals.join(",").toStdString();
    EXPECT_EQ(readAll(log(1)).count('\n'), 1 + 12);
    EXPECT_EQ(emu->received(8023).size(), 12u);

    const QString question = "Download|A download is in progress.\nStop it and quit?";
    int n = 1;
    for (bool stop : {false, true}) {
        SCOPED_TRACE(stop ? "quit confirmed" : "quit declined");
        prompts.questions.clear();
        prompts.questionAnswer = stop;
        const size_t before = emu->received(8023).size();
        auto asked = during([&] { window->close(); });
        window->unitLog()->downloadAllData();
        ASSERT_TRUE(*asked);
        EXPECT_EQ(prompts.questions, QStringList({question}));
        // Stopping loses nothing downloaded: Enter may stop.
        EXPECT_EQ(prompts.questionDefaults.last(), Prompts::DefaultButton::Yes);
        const QByteArray text = readAll(log(++n));
        const int saved = text.count('\n') - 1;
        EXPECT_TRUE(text.endsWith('\n'));
        EXPECT_TRUE(waitFor([&] { return emu->received(8023).size() - before == size_t(saved); }));
        EXPECT_EQ(window->isVisible(), !stop);
        if (stop) {
            EXPECT_GE(saved, 1);
            EXPECT_LT(saved, 12);
            EXPECT_EQ(shownProgress(), nullptr);
        } else {
            EXPECT_EQ(saved, 12);
        }
    }
    // The download refused while one ran made no folder; the quit ended the
    // last one without a closing box.
    EXPECT_EQ(QDir(exportPath).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
              QStringList({"downloadAll", "downloadAll_2", "downloadAll_3"}));
    EXPECT_EQ(prompts.notices.size(), 2);
    EXPECT_TRUE(prompts.criticals.isEmpty());
}

// A quit while a box stands (or waits) does not ask behind it, where the
// question would hold the quit until the boxes before it are answered: the
// download stops after its current entry, as a Yes stops it, and the window
// closes, the box with it.
TEST_F(PipelineLink, AQuitDuringADownloadWithABoxStandingStopsItWithoutAsking)
{
    open({"--model", "unit", "--stopped", "--log-groups", "3"});
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    prompts.realNotices = true;
    const QString notice = "Logging has resumed: records are saved again in:\n" + exportPath + "/group00004";
    Prompts::current().information(window.get(), "Logging", notice);
    ASSERT_TRUE(waitFor([&] { return app_test::standingBoxTexts() == QStringList({notice}); }));
    bool closedWhileBoxStood = false;
    auto *timer = new QTimer(window.get());
    QObject::connect(timer, &QTimer::timeout, [&, timer] {
        if (!shownProgress() || shownProgress()->value() < 1)
            return;
        timer->stop();
        closedWhileBoxStood = app_test::standingBoxTexts() == QStringList({notice});
        window->close();
    });
    timer->start(1);
    window->unitLog()->downloadAllData();
    EXPECT_TRUE(closedWhileBoxStood);
    EXPECT_TRUE(prompts.questions.isEmpty()) << prompts.questions.join(",").toStdString();
    EXPECT_FALSE(window->isVisible());
    const QByteArray text = readAll(exportPath + "/downloadAll/meas_log.csv");
    const int saved = text.count('\n') - 1;
    EXPECT_TRUE(text.endsWith('\n'));
    EXPECT_GE(saved, 1);
    EXPECT_LT(saved, 12);
    QCoreApplication::processEvents();
    EXPECT_TRUE(app_test::standingBoxes().isEmpty()) << app_test::standingBoxTexts().join(",").toStdString();
}
