// The live measurement pipeline of the main window, fed with records built
// in code: histories, gap fill, background acquisition, status table, map
// track and the measurement log folder it writes.
#include "app/main_window.h"
#include "app/unit_log.h"

#include "app/graphs_widget.h"
#include "app/live_session.h"
#include "app/map_view.h"
#include "app/track_layer.h"
#include "app/waterfall_graph.h"
#include "export_fixture.h"
#include "record_util.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/test_support.h"
#include "ui_main_window.h"

#include "data/first_response.h"
#include "params/setting_ranges.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProgressDialog>
#include <QSettings>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <optional>

using velox_test::FileSizeLimit;
using app_test::RecordFields;

namespace {

using app_test::readAll;

class PipelineTest : public app_test::ExportFolderTest
{
protected:
    static QString cell(MainWindow &w, int row)
    {
        QTableWidgetItem *item = w.form()->tableStatus->item(row, 0);
        return item ? item->text() : QString("<none>");
    }
    static QCPGraph *plot(MainWindow &w, const char *name, int graph = 0)
    {
        return w.form()->graphs->findChild<QCustomPlot *>(name)->graph(graph);
    }
    static int points(MainWindow &w, const char *name)
    {
        return plot(w, name)->data()->size();
    }
    // Values of a history plot, newest first.
    static QVector<double> values(MainWindow &w, const char *name, int graph = 0)
    {
        QVector<double> v;
        for (auto it = plot(w, name, graph)->data()->constBegin();
             it != plot(w, name, graph)->data()->constEnd(); ++it)
            v << it->value;
        return v;
    }
    static void unit(MainWindow &w, quint32 id, RecordFields f = RecordFields())
    {
        f.id = id;
        w.OnSpectrumData(app_test::unitRecord(f));
    }
    // A logging run of n modem frames (ids 1 to n), ended by one without the
    // logging flag.
    static void modemRun(MainWindow &w, quint32 n)
    {
        RecordFields f;
        for (f.id = 1; f.id <= n; ++f.id)
            w.OnAirCommPacket(app_test::modemFrame(f));
        f.logging = false;
        w.OnAirCommPacket(app_test::modemFrame(f));
    }
    // Record `id` of an acquisition whose ten records give channel means of
    // 36 and 30 and totals summing to 12345.
    static std::shared_ptr<M40_spect16d> backgroundRecord(quint32 id)
    {
        auto r = app_test::unitRecord();
        r->record_id = id;
        for (int c = 0; c < 1024; ++c) {
            r->det[0].counts[c] = uint16_t(c == 0 ? 36 : 30);
            r->det[1].counts[c] = 0;
        }
        r->det[0].total = id == 1 ? 1239u : 1234u;
        r->det[1].total = 0u;
        return r;
    }
    static void expectTheBackgroundOfTenRecords(MainWindow &w)
    {
        EXPECT_TRUE(w.liveSession()->bgValid());
        EXPECT_EQ(w.liveSession()->backgroundValue()[0], 6.0);  // mean 36 becomes its root
        EXPECT_EQ(w.liveSession()->backgroundValue()[1], 30.0); // mean 30 stays
        EXPECT_EQ(w.liveSession()->backgroundTotalValue(), 1235);
    }
};

} // namespace

TEST_F(PipelineTest, HistoryKeepsTheNewestRecordsUpToGraphHistory)
{
    QSettings().setValue("GraphHistory", 300);
    MainWindow w;
    RecordFields f;
    f.logging = false;
    for (quint32 id = 1; id <= 301; ++id)
        unit(w, id, f);
    ASSERT_EQ(w.liveSession()->m40HistoryValue().size(), 300u);
    EXPECT_EQ(w.liveSession()->m40HistoryValue().front().record_id.get(), 301u);
    EXPECT_EQ(w.liveSession()->m40HistoryValue().back().record_id.get(), 2u);
    EXPECT_TRUE(w.liveSession()->m41HistoryValue().empty());
    // Without the logging flag nothing goes to the histories of the plots.
    EXPECT_EQ(points(w, "graphDR"), 0);
    EXPECT_FALSE(QDir(exportPath + "/group00001").exists());
}

TEST_F(PipelineTest, GapFillKeepsOnePointPerRecordIdAndIsBounded)
{
    struct Case {
        const char *name;
        bool modem;
        std::vector<quint32> ids;
        int points;
    } cases[] = {
        {"ids 5 6 9", false, {5, 6, 9}, 5},
        {"first record adds none", false, {1000}, 1},
        {"smaller id adds none", false, {9, 3}, 2},
        {"unit jump of 1000 is bounded", false, {1, 1001}, 1 + 299 + 1},
        {"modem jump of 1000", true, {1, 1001}, 1 + 299 + 1},
        {"modem ids 5 6 9", true, {5, 6, 9}, 5},
        {"id wraps", false, {0xfffffffeu, 1}, 1 + 2 + 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QSettings().setValue("GraphHistory", SettingRanges::kGraphHistory.max);
        MainWindow w;
        const int rows = w.form()->graphs->waterfall()->heldRows();
        RecordFields f;
        for (quint32 id : c.ids) {
            f.id = id;
            f.doseRate = float(id % 1000);
            if (c.modem)
                w.OnAirCommPacket(app_test::modemFrame(f));
            else
                w.OnSpectrumData(app_test::unitRecord(f));
        }
        EXPECT_EQ(points(w, "graphDR"), c.points);
        EXPECT_EQ(plot(w, "graphAltitude", 0)->data()->size(), c.points);
        EXPECT_EQ(w.form()->graphs->waterfall()->heldRows() - rows, int(c.ids.size()));
        EXPECT_EQ(w.liveSession()->lastRecordIdValue(), qint32(c.ids.back()));
    }
}

TEST_F(PipelineTest, FillersCarryTheValuesOfTheCurrentRecord)
{
    MainWindow w;
    RecordFields f;
    f.doseRate = 5;
    f.barAltitude = 105.9f;
    unit(w, 5, f);
    f.doseRate = 9;
    f.barAltitude = 109.2f;
    f.altitude = 209.7f;
    unit(w, 8, f);
    EXPECT_EQ(values(w, "graphDR"), QVector<double>({9, 9, 9, 5}));
    EXPECT_EQ(values(w, "graphAltitude", 0), QVector<double>({109, 109, 109, 105}));
    EXPECT_EQ(values(w, "graphAltitude", 1), QVector<double>({209, 209, 209, 310}));

    // Without a fix the GPS altitude is 0, the barometric one stays.
    f.gps = 2;
    unit(w, 9, f);
    EXPECT_EQ(values(w, "graphAltitude", 1).first(), 0.0);
    EXPECT_EQ(values(w, "graphAltitude", 0).first(), 109.0);
}

TEST_F(PipelineTest, UnitRecordFillsTheStatusTableAndTheViews)
{
    MainWindow w;
    RecordFields f;
    f.id = 1234;
    f.group = 4711;
    auto r = app_test::unitRecord(f);
    r->battery_voltage_mv = 7412.0f;
    r->battery_capacity = 81.26f;
    r->dose_rate = 85.26f;
    r->dc_input = 1;
    r->usb_connected = 1;
    r->hv[0] = 752.5f;
    r->hv[1] = 761.04f;
    r->temperature = 21.44f;
    r->pressure = 1013.26f;
    r->radio_online = 1;
    r->radio_rssi = -71;
    r->radio_lqi = 200;
    r->logging_time_s = 42u;
    w.OnAirCommStatus(std::make_shared<M41_status>(M41_status{0, -60, 190, 5, 9, 6}));
    w.OnSpectrumData(r);

    const QStringList expected = {
        "07:04:09", "1", "85.3 nGy/hr", "Fix", "Yes", "42 s", "1234", "4711", "Yes / No",
        "-71 dBm", "200", "5", "9", "6", "<none>", "49.195123", "16.600000", "310.5 m",
        "300.5 m", "7.41 V", "81.3 %", "No", "Yes", "Yes", "752.5V / 761.0V", "21.4 oC",
        "1013.3", "7.00% / 7.40%"};
    ASSERT_EQ(w.form()->tableStatus->rowCount(), 28);
    for (int row = 0; row < 28; ++row) {
        EXPECT_EQ(cell(w, row), expected[row]) << "row " << row;
        if (QTableWidgetItem *item = w.form()->tableStatus->item(row, 0)) {
            EXPECT_EQ(item->textAlignment(), int(Qt::AlignCenter)) << "row " << row;
        }
    }
    EXPECT_EQ(w.form()->btnLogging->text(), "Stop logging");
    EXPECT_EQ(w.form()->lblModem->text(), "Online");
    EXPECT_EQ(w.form()->lblModem->styleSheet(), "color:rgb(96,192,247)");
    EXPECT_EQ(w.form()->graphs->findChild<QCustomPlot *>("graphDR")->yAxis->label(),
              "dose rate[nGy/hr]");
    // The plotted spectrum is the sum of both detectors.
    EXPECT_EQ(w.liveSession()->spectrumCountsValue()[8], 8 % 7 + 1.0);
    EXPECT_EQ(plot(w, "graphSpect")->data()->size(), 1024);
    EXPECT_EQ(w.form()->MapView->track().size(), 1);

    // Without a fix: dashes, no track point; nSv with a non-zero unit field.
    f.gps = 0;
    f.doseUnit = 1;
    f.logging = false;
    unit(w, 1235, f);
    EXPECT_EQ(cell(w, 3), "No fix");
    EXPECT_EQ(cell(w, 4), "No");
    EXPECT_EQ(cell(w, 2), "85.3 nSv/hr");
    for (int row : {15, 16, 17})
        EXPECT_EQ(cell(w, row), "-") << row;
    EXPECT_EQ(cell(w, 18), "300.5 m");
    EXPECT_EQ(w.form()->btnLogging->text(), "Start logging");
    EXPECT_EQ(w.form()->lblModem->text(), "Offline");
    EXPECT_EQ(w.form()->graphs->findChild<QCustomPlot *>("graphDR")->yAxis->label(),
              "dose rate[nSv/hr]");
    EXPECT_EQ(w.form()->MapView->track().size(), 1);
}

TEST_F(PipelineTest, ModemFrameRowsAndChannel1022)
{
    MainWindow w;
    // A unit record first: its path leaves the DJI row as it was.
    unit(w, 1);
    EXPECT_EQ(cell(w, 14), "<none>");

    w.OnAirCommStatus(std::make_shared<M41_status>(M41_status{1, -65, 180, 3, 4, 3}));
    EXPECT_EQ(w.form()->lblModem->text(), "Online");
    RecordFields f;
    f.id = 2;
    auto frame = app_test::modemFrame(f);
    frame->counts[1022] = 777;
    frame->time_value[2] = 31u;
    frame->radio_online = 0;
    w.OnAirCommPacket(frame);
    EXPECT_EQ(frame->counts[1022].get(), 0);
    EXPECT_EQ(w.liveSession()->spectrumCountsValue()[1022], 0.0);
    ASSERT_EQ(w.liveSession()->m41HistoryValue().size(), 1u);
    EXPECT_EQ(w.liveSession()->m41HistoryValue().front().counts[1022].get(), 0);
    EXPECT_EQ(cell(w, 3), "Fixed");
    EXPECT_EQ(cell(w, 8), "No");
    EXPECT_EQ(cell(w, 9), "-65 dBm");
    EXPECT_EQ(cell(w, 10), "180");
    EXPECT_EQ(cell(w, 14), "31");
    EXPECT_EQ(w.form()->lblModem->text(), "Online"); // the frame does not touch it
    const QByteArray spectrum = readAll(exportPath + "/group00001/spect_000002.spc");
    EXPECT_TRUE(spectrum.endsWith("\n1\n0\n3\n7.00 0 3 0\n")); // channels 1021 to 1023
    for (auto gps : {std::make_pair(1, "No Comm"), std::make_pair(2, "No Fix"),
                     std::make_pair(0, "GPS disabled"), std::make_pair(7, "GPS disabled")}) {
        f.gps = gps.first;
        w.OnAirCommPacket(app_test::modemFrame(f));
        EXPECT_EQ(cell(w, 3), gps.second);
    }
}

TEST_F(PipelineTest, LoggingWritesTheGroupFolderAndAppendsAfterARestart)
{
    {
        MainWindow w;
        RecordFields f;
        f.group = 4711;
        unit(w, 1234, f);
        unit(w, 1235, f);
        f.logging = false; // the unit stopped logging: the log closes
        unit(w, 1236, f);
        EXPECT_FALSE(w.liveSession()->measurementLogValue().isOpen());
        f.logging = true; // and starts again in the same group
        unit(w, 1240, f);
        EXPECT_TRUE(w.liveSession()->measurementLogValue().isOpen());
    }
    const QString g = exportPath + "/group04711";
    const QByteArray line = ";4711;05/03/2024;07:04:09;1;49.195123000;16.600000000;310.46;85.25;300.5\n";
    EXPECT_EQ(readAll(g + "/meas_log.csv"),
              QByteArray("ID;GroupID;Date;Time;Stabilized;Latitude;Longitude;Altitude[m];"
                         "DoseRate[nGy/hr];Bar. altitude\n") +
                  "1234" + line + "1235" + line + "1240" + line);
    EXPECT_EQ(QDir(g).entryList(QDir::Files),
              QStringList({"meas_log.csv", "spect1_001234.spc", "spect1_001235.spc",
                           "spect1_001240.spc"}));
    EXPECT_EQ(readAll(g + "/spect1_001234.spc"),
              MeasurementLog::unitSpectrumText(*app_test::unitRecord()));
}

TEST_F(PipelineTest, ARecordOfAnotherGroupGetsItsOwnFolder)
{
    MainWindow w;
    RecordFields f;
    f.group = 1;
    unit(w, 1, f);
    f.group = 2;
    unit(w, 2, f);
    // And its own log: a line never goes into another group's.
    EXPECT_EQ(w.liveSession()->measurementLogValue().fileName(), exportPath + "/group00002/meas_log.csv");
    EXPECT_TRUE(QFile::exists(exportPath + "/group00002/spect1_000002.spc"));
    EXPECT_EQ(readAll(exportPath + "/group00001/meas_log.csv").count('\n'), 2);
    EXPECT_EQ(readAll(exportPath + "/group00002/meas_log.csv").count('\n'), 2);
}

TEST_F(PipelineTest, ALogThatCannotBeOpenedIsReportedOncePerRun)
{
    QSettings().setValue("ExportPath", work.filePath("missing/export"));
    MainWindow w;
    for (quint32 id = 1; id <= 5; ++id)
        unit(w, id);
    // The folder it could not make, and why.
    const QString cannot = "Error|Cannot create file to save data!\n" + work.filePath("missing/export/group00001") +
                           "\nNo such file or directory";
    EXPECT_EQ(prompts.criticals, QStringList({cannot}));
    RecordFields f;
    f.logging = false;
    unit(w, 6, f); // the run ends with what it lost
    unit(w, 7);    // and the next run reports again
    EXPECT_EQ(prompts.criticals,
              QStringList({cannot, "Error|5 of 5 logged records could not be saved.", cannot}));
    // The views still follow the records (id 6 is filled in for id 7).
    EXPECT_EQ(points(w, "graphDR"), 7);
}

// The disk fills up after the log was opened, frees up and fills again: the
// first failure of each stretch is said with its file, later ones are
// counted, and the run's end tells how many records were lost. A record is
// kept whole or not at all: the log keeps whole lines of saved records only
// (a line that was cut off, or whose spectrum file could not be written, is
// cut back, never glued to the next), a spectrum file that could not be
// written is removed, and the log goes on cleanly once there is room again.
TEST_F(PipelineTest, WriteFailuresOfAnOpenLogAreReportedOncePerStretchAndCounted)
{
    const QString g = exportPath + "/group04711";
    const QString log = g + "/meas_log.csv";
    const QByteArray line = ";4711;05/03/2024;07:04:09;1;49.195123000;16.600000000;310.46;85.25;300.5\n";
    const struct {
        const char *name;
        qint64 room; // bytes the log may still grow by
        const char *failed[2]; // the file said for each stretch; null: the log
    } cases[] = {
        {"no room for a line", 0, {}},
        {"room for part of a line", 20, {}},
        // Lines fit, spectrum files (some 2 kB each) do not.
        {"room for lines only", 600, {"spect1_000003.spc", "spect1_000007.spc"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QDir(g).removeRecursively();
        prompts.criticals.clear();
        MainWindow w;
        RecordFields f;
        f.group = 4711;
        unit(w, 1, f);
        unit(w, 2, f);
        ASSERT_TRUE(w.liveSession()->measurementLogValue().isOpen());
        QStringList said;
        for (const auto &stretch : {std::make_pair(3, 5), std::make_pair(7, 8)}) {
            {
                FileSizeLimit full(QFileInfo(log).size() + c.room);
                ASSERT_TRUE(full.ok());
                for (int id = stretch.first; id <= stretch.second; ++id)
                    unit(w, quint32(id), f);
            }
            const char *file = c.failed[said.size()];
            said << "Error|Cannot write data to file!\n" + (file ? g + "/" + file : log);
            EXPECT_EQ(prompts.criticals, said);
            unit(w, quint32(stretch.second + 1), f); // room again
            EXPECT_EQ(prompts.criticals, said);
        }
        f.logging = false;
        unit(w, 10, f);
        EXPECT_EQ(prompts.criticals.last(), "Error|5 of 9 logged records could not be saved.");
        unit(w, 11, f); // not logging: nothing more to say
        EXPECT_EQ(prompts.criticals.size(), 3);

        QByteArray expected = MeasurementLog::header(0).toLatin1();
        for (int id : {1, 2, 6, 9})
            expected += QByteArray::number(id) + line;
        EXPECT_EQ(readAll(log), expected);
        EXPECT_EQ(QDir(g).entryList(QDir::Files | QDir::Hidden, QDir::Name),
                  QStringList({"meas_log.csv", "spect1_000001.spc", "spect1_000002.spc",
                               "spect1_000006.spc", "spect1_000009.spc"}));
        EXPECT_EQ(readAll(g + "/spect1_000006.spc"),
                  MeasurementLog::unitSpectrumText(*app_test::unitRecord()));
    }
}

// A disk that hovers at full while the first failure's box is still open:
// the stretches that begin and end meanwhile open no box on top of it.
TEST_F(PipelineTest, WriteFailuresWhileTheirBoxIsOpenStackNoFurtherBox)
{
    const QString log = exportPath + "/group04711/meas_log.csv";
    MainWindow w;
    RecordFields f;
    f.group = 4711;
    unit(w, 1, f);
    ASSERT_TRUE(w.liveSession()->measurementLogValue().isOpen());
    prompts.criticals.clear();
    int nested = 0;
    std::optional<FileSizeLimit> first;
    prompts.whileCriticalOpen = [&] {
        first.reset();
        for (quint32 id = 3; id <= 8; ++id) {
            if (id % 2 == 0) {
                unit(w, id, f); // room again
                continue;
            }
            FileSizeLimit full(QFileInfo(log).size());
            ASSERT_TRUE(full.ok());
            unit(w, id, f);
        }
        nested = prompts.criticals.size() - 1;
    };
    first.emplace(QFileInfo(log).size());
    ASSERT_TRUE(first->ok());
    unit(w, 2, f);
    first.reset();
    EXPECT_EQ(nested, 0);
    EXPECT_EQ(prompts.criticals, QStringList({"Error|Cannot write data to file!\n" + log}));
    // Once the box is closed, the next stretch is said again.
    {
        FileSizeLimit full(QFileInfo(log).size());
        ASSERT_TRUE(full.ok());
        unit(w, 9, f);
    }
    EXPECT_EQ(prompts.criticals.size(), 2);
    f.logging = false;
    unit(w, 10, f);
    EXPECT_EQ(prompts.criticals.last(), "Error|5 of 9 logged records could not be saved.");
}

// A spectrum file that cannot be written loses its record as well.
TEST_F(PipelineTest, ASpectrumFileThatCannotBeWrittenIsReported)
{
    const QString spectrum = exportPath + "/group00001/spect_000002.spc";
    MainWindow w;
    RecordFields f;
    w.OnAirCommPacket(app_test::modemFrame(f));
    ASSERT_TRUE(QDir().mkpath(spectrum)); // a folder where the file should go
    for (f.id = 2; f.id <= 3; ++f.id)
        w.OnAirCommPacket(app_test::modemFrame(f));
    f.logging = false;
    w.OnAirCommPacket(app_test::modemFrame(f));
    EXPECT_EQ(prompts.criticals, QStringList({"Error|Cannot write data to file!\n" + spectrum,
                                              "Error|1 of 3 logged records could not be saved."}));
    // Header, frames 1 and 3: the lost frame leaves no line either.
    const QByteArray logged = readAll(exportPath + "/group00001/meas_log.csv");
    EXPECT_EQ(logged.count('\n'), 3);
    EXPECT_FALSE(logged.contains("\n2;")) << logged.toStdString();
}

// The first-response cache lives beside the program: it takes every frame
// even when the log cannot be written, and an empty export path never
// makes a group folder in the working directory.
TEST_F(PipelineTest, FirstResponseCacheKeepsFramesTheLogCannotTake)
{
    const struct {
        const char *name;
        QString exportPath;
        QString report;
    } cases[] = {
        {"stick removed", work.filePath("removed"),
         "Error|Cannot create file to save data!\n" + work.filePath("removed/group00001") +
             "\nNo such file or directory"},
        {"no export path", QString(), "Export path|No export path defined!"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(work.filePath(FirstResponse::SQLITE_PATH));
        prompts.criticals.clear();
        QSettings s;
        s.setValue("ExportPath", c.exportPath);
        s.setValue("FirstResponseMode", true);
        s.setValue("DeviceSerial", "4321");
        {
            MainWindow w;
            modemRun(w, 3);
        }
        EXPECT_EQ(prompts.criticals,
                  QStringList({c.report, "Error|3 of 3 logged records could not be saved."}));
        EXPECT_TRUE(QDir(work.path()).entryList({"group*"}).isEmpty());
        EXPECT_FALSE(QFileInfo::exists("/group00001"));
        EXPECT_EQ(app_test::cachedRecords(work.filePath(FirstResponse::SQLITE_PATH)), 3);
    }
}

TEST_F(PipelineTest, BackgroundUsesTenRecordsAndTheEleventhEndsIt)
{
    MainWindow w;
    w.liveSession()->startBackgroundAcquisition();
    ASSERT_TRUE(w.liveSession()->backgroundAcquiringValue());
    ASSERT_NE(app_test::backgroundProgress(w), nullptr);
    EXPECT_EQ(app_test::backgroundProgress(w)->labelText(),
              "Acquaring background spectra. Please wait...");
    EXPECT_EQ(app_test::backgroundProgress(w)->maximum(), 10);

    for (quint32 id = 1; id <= 11; ++id) {
        w.OnSpectrumData(backgroundRecord(id));
        EXPECT_EQ(w.liveSession()->backgroundAcquiringValue(), id < 11) << id;
    }
    expectTheBackgroundOfTenRecords(w);
    // None of the eleven was displayed.
    EXPECT_TRUE(w.liveSession()->m40HistoryValue().empty());
    EXPECT_EQ(points(w, "graphDR"), 0);
    EXPECT_EQ(w.form()->graphs->waterfall()->background()[0], 6.0);

    // The twelfth is displayed again; a new log writes the background file.
    unit(w, 12);
    EXPECT_EQ(w.liveSession()->m40HistoryValue().size(), 1u);
    QByteArray bg = "6\n";
    for (int c = 1; c < 1024; ++c)
        bg += "30\n";
    EXPECT_EQ(readAll(exportPath + "/group00001/meas_bg.txt"), bg);
}

// The progress dialog is modal, so each change of its value runs the event
// loop, and the records queued behind the one being summed arrive inside
// it: each is still taken once and in turn.
TEST_F(PipelineTest, RecordsArrivingInsideTheProgressAreTakenOnceEach)
{
    MainWindow w;
    w.liveSession()->startBackgroundAcquisition();
    app_test::backgroundProgress(w)->setMinimumDuration(0); // shown from the second step on
    for (quint32 id = 1; id <= 13; ++id) {
        const std::shared_ptr<M40_spect16d> r = backgroundRecord(id);
        QMetaObject::invokeMethod(&w, [&w, r] { w.OnSpectrumData(r); }, Qt::QueuedConnection);
    }
    ASSERT_TRUE(velox_test::waitFor([&] { return w.liveSession()->m40HistoryValue().size() == 2; }));
    expectTheBackgroundOfTenRecords(w);
    EXPECT_FALSE(w.liveSession()->backgroundAcquiringValue());
    EXPECT_FALSE(app_test::backgroundProgress(w)->isVisible());
    EXPECT_EQ(w.liveSession()->m40HistoryValue()[0].record_id.get(), 13u);
    EXPECT_EQ(w.liveSession()->m40HistoryValue()[1].record_id.get(), 12u);
}

// A Cancel pressed while the dialog runs the event loop: the record that
// ends the acquisition arrives inside the dialog's own update, which must
// not lose its dialog under it.
TEST_F(PipelineTest, CancelArrivingInsideTheProgressEndsTheAcquisition)
{
    int shownAtDeletion = -1; // records shown when the dialog went
    MainWindow w;
    w.liveSession()->startBackgroundAcquisition();
    QProgressDialog *dialog = app_test::backgroundProgress(w);
    dialog->setMinimumDuration(0); // shown from the second step on
    QObject::connect(dialog, &QObject::destroyed, [&w, &shownAtDeletion] {
        shownAtDeletion = int(w.liveSession()->m40HistoryValue().size());
    });
    auto queue = [&w](quint32 id) {
        const std::shared_ptr<M40_spect16d> r = backgroundRecord(id);
        QMetaObject::invokeMethod(&w, [&w, r] { w.OnSpectrumData(r); }, Qt::QueuedConnection);
    };
    for (quint32 id = 1; id <= 3; ++id)
        queue(id);
    QMetaObject::invokeMethod(
        &w, [&w] { app_test::pressCancel(app_test::backgroundProgress(w)); }, Qt::QueuedConnection);
    queue(4); // dropped, ends the acquisition
    queue(5);
    ASSERT_TRUE(velox_test::waitFor([&] { return w.liveSession()->m40HistoryValue().size() == 1; }));
    EXPECT_FALSE(w.liveSession()->backgroundAcquiringValue());
    EXPECT_FALSE(w.liveSession()->bgValid());
    EXPECT_EQ(w.liveSession()->m40HistoryValue()[0].record_id.get(), 5u);
    EXPECT_EQ(app_test::backgroundProgress(w), nullptr);
    // Record 3's update ran the event loop that took the Cancel and records
    // 4 and 5: the dialog outlived that update.
    EXPECT_EQ(shownAtDeletion, 1);
}

TEST_F(PipelineTest, CancelledBackgroundStaysInvalid)
{
    MainWindow w;
    w.liveSession()->startBackgroundAcquisition();
    unit(w, 1);
    unit(w, 2);
    app_test::pressCancel(app_test::backgroundProgress(w));
    unit(w, 3); // dropped, ends the acquisition
    EXPECT_FALSE(w.liveSession()->backgroundAcquiringValue());
    EXPECT_FALSE(w.liveSession()->bgValid());
    EXPECT_EQ(app_test::backgroundProgress(w), nullptr);
    EXPECT_TRUE(w.liveSession()->m40HistoryValue().empty());
    unit(w, 4);
    EXPECT_EQ(w.liveSession()->m40HistoryValue().size(), 1u);
    EXPECT_FALSE(QFile::exists(exportPath + "/group00001/meas_bg.txt"));

    // A new acquisition starts from zeros with a new dialog.
    w.liveSession()->startBackgroundAcquisition();
    ASSERT_NE(app_test::backgroundProgress(w), nullptr);
    EXPECT_EQ(w.liveSession()->backgroundValue(), QVector<double>(1024, 0.0));
    for (quint32 id = 5; id <= 15; ++id)
        w.OnAirCommPacket(app_test::modemFrame());
    EXPECT_TRUE(w.liveSession()->bgValid());
    EXPECT_EQ(w.liveSession()->backgroundValue()[3], 3.0);
    EXPECT_EQ(w.liveSession()->backgroundTotalValue(), 2044); // 2046 less channel 1022
}

namespace {

void writeFile(const QString &path, const QByteArray &text)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text);
}

} // namespace

TEST_F(PipelineTest, ReplayOfAFolderGivesBackHistoriesTrackAndSpectra)
{
    for (bool modem : {false, true}) {
        SCOPED_TRACE(modem ? "modem" : "unit");
        const quint32 group = modem ? 8 : 7;
        QVector<double> dr, bar, gps;
        QVector<TTrackPoint> track;
        QVector<double> lastSpectrum;
        {
            MainWindow w;
            RecordFields f;
            f.group = group;
            for (quint32 id = 1; id <= 6; ++id) {
                f.id = id;
                f.doseRate = 80.0f + float(id);
                f.latitude = 49.1 + id * 0.001;
                f.altitude = 300.0f + float(id);
                f.barAltitude = 290.0f + float(id);
                if (modem)
                    w.OnAirCommPacket(app_test::modemFrame(f));
                else
                    w.OnSpectrumData(app_test::unitRecord(f));
            }
            dr = values(w, "graphDR");
            bar = values(w, "graphAltitude", 0);
            gps = values(w, "graphAltitude", 1);
            track = w.form()->MapView->track();
            lastSpectrum = w.liveSession()->spectrumCountsValue();
        }
        MainWindow w;
        const int rows = w.form()->graphs->waterfall()->heldRows();
        prompts.directoryAnswer = MeasurementLog::groupFolder(exportPath, group);
        w.unitLog()->loadDataFromFile();
        EXPECT_EQ(prompts.directoryCaptions.last(), "Select directory with data");
        EXPECT_TRUE(prompts.warnings.isEmpty());
        EXPECT_EQ(values(w, "graphDR"), dr);
        EXPECT_EQ(values(w, "graphAltitude", 0), bar);
        EXPECT_EQ(values(w, "graphAltitude", 1), gps);
        EXPECT_EQ(w.form()->graphs->waterfall()->heldRows(), rows + 6);
        EXPECT_EQ(w.liveSession()->spectrumCountsValue(), lastSpectrum);
        const QVector<TTrackPoint> &back = w.form()->MapView->track();
        ASSERT_EQ(back.size(), track.size());
        for (int i = 0; i < back.size(); ++i) {
            EXPECT_NEAR(back[i].latitude, track[i].latitude, 1e-4);
            EXPECT_NEAR(back[i].longitude, track[i].longitude, 1e-4);
            EXPECT_NEAR(back[i].altitude, track[i].altitude, 0.06);
            EXPECT_EQ(back[i].dose_rate, track[i].dose_rate);
        }
        EXPECT_FALSE(w.liveSession()->bgValid()); // no background file in the folder
    }
}

TEST_F(PipelineTest, ReplayOfShortLinesAndBrokenFolders)
{
    const QString folder = work.filePath("replay");
    QDir().mkpath(folder);
    prompts.directoryAnswer = folder;
    MainWindow w;

    // No log: refused; the background is read all the same (valid only
    // with an acquired threshold, below).
    writeFile(folder + "/meas_bg.txt", "4 5 6\n");
    w.unitLog()->loadDataFromFile();
    EXPECT_EQ(prompts.criticals, QStringList({"Error|Folder does not include correct data!"}));
    EXPECT_EQ(w.liveSession()->backgroundValue()[2], 6.0);

    // A header and unusable lines only.
    writeFile(folder + "/meas_log.csv", "ID;GroupID\n1;2;3\n\n");
    w.unitLog()->loadDataFromFile();
    EXPECT_EQ(prompts.warnings, QStringList({"Loaded Data|No valid data loaded from the file!"}));

    // 8 fields: a waterfall row only; 9 fields: barometric altitude 0;
    // text that is not a number reads as 0.
    writeFile(folder + "/meas_log.csv", "header\n"
                                        "1;1;d;t;1;49.1;16.6;310\n"
                                        "2;1;d;t;1;49.1;16.6;310.5m;12.5\n"
                                        "3;1;d;t;1;x;16.6;310;abc;200.9\n");
    const int rows = w.form()->graphs->waterfall()->heldRows();
    w.unitLog()->loadDataFromFile();
    EXPECT_EQ(prompts.warnings.size(), 1);
    EXPECT_EQ(values(w, "graphDR"), QVector<double>({0.0, 12.5}));
    EXPECT_EQ(values(w, "graphAltitude", 0), QVector<double>({200, 0}));
    EXPECT_EQ(values(w, "graphAltitude", 1), QVector<double>({310, 310}));
    EXPECT_EQ(w.form()->graphs->waterfall()->heldRows(), rows + 3);
    EXPECT_EQ(w.liveSession()->spectrumCountsValue(), QVector<double>(1024, 0.0)); // no spectrum files
    ASSERT_EQ(w.form()->MapView->track().size(), 1); // line 3 has latitude 0
    EXPECT_EQ(w.form()->MapView->track()[0].altitude, 310.5);

    // Cancelling the folder dialog does nothing.
    prompts.directoryAnswer.clear();
    w.unitLog()->loadDataFromFile();
    EXPECT_EQ(values(w, "graphDR").size(), 2);
}

// The sound follows a background only with the threshold of an acquisition:
// a replayed background alone would leave it at 0 and every record would
// beep at the top level.
TEST_F(PipelineTest, ReplayedBackgroundIsValidOnlyWithAnAcquiredThreshold)
{
    const QString folder = work.filePath("replay");
    QDir().mkpath(folder);
    writeFile(folder + "/meas_log.csv", "header\n1;1;d;t;1;49.1;16.6;310;12.5;300\n");
    writeFile(folder + "/meas_bg.txt", "4 5 6\n");
    prompts.directoryAnswer = folder;
    for (bool acquired : {false, true}) {
        SCOPED_TRACE(acquired ? "after an acquisition" : "no acquisition");
        MainWindow w;
        if (acquired) {
            w.liveSession()->startBackgroundAcquisition();
            for (int i = 0; i < 11; ++i)
                w.OnAirCommPacket(app_test::modemFrame());
            ASSERT_TRUE(w.liveSession()->bgValid());
            ASSERT_GT(w.liveSession()->backgroundTotalValue(), 0);
        }
        w.unitLog()->loadDataFromFile();
        EXPECT_EQ(w.liveSession()->bgValid(), acquired);
        EXPECT_EQ(w.liveSession()->backgroundValue()[2], 6.0);
    }
}

namespace {

// Counts the replay's shows of records in *shows; when `stop`, the user
// presses Cancel as the first records are shown (not at a time: the first
// records may come after a few updates of the progress alone).
void cancelAtFirstShow(MainWindow &w, app_test::RecordedPrompts &prompts, bool stop, int *shows)
{
    QObject::connect(w.unitLog(), &UnitLog::replayShown, [&prompts, shows, stop](ReplayStep *) {
        if (++*shows == 1 && stop)
            prompts.cancelAtValue = 0; // the update after the show reads as cancelled
    });
}

} // namespace

// A replay of many records runs in steps with its progress shown, can be
// stopped there, and draws the replayed track on the map when it ends.
TEST_F(PipelineTest, ReplayShowsProgressCanBeStoppedAndDrawsTheTrack)
{
    // A map in UTM zone 33 under the records' positions.
    const QString map = work.filePath("map.png");
    QImage img(200, 200, QImage::Format_RGB32);
    img.fill(Qt::white);
    img.save(map);
    writeFile(work.filePath("map.pgw"), "10\n0\n0\n-10\n616000\n5451000\n");
    writeFile(work.filePath("map.ppr"),
              "+proj=utm +zone=33 +ellps=WGS84 +datum=WGS84 +units=m +no_defs\n");
    QSettings().setValue("MapPath", map);

    const quint32 records = 600;
    {
        MainWindow writer;
        RecordFields f;
        f.group = 3;
        for (f.id = 1; f.id <= records; ++f.id) {
            f.latitude = 49.195 + f.id * 1e-5;
            writer.OnSpectrumData(app_test::unitRecord(f));
        }
    }
    prompts.directoryAnswer = MeasurementLog::groupFolder(exportPath, 3);
    for (bool stopped : {false, true}) {
        SCOPED_TRACE(stopped ? "stopped at the first show" : "whole");
        MainWindow w;
        const int before = w.form()->graphs->waterfall()->heldRows();
        prompts.progresses.clear();
        prompts.progressValues.clear();
        prompts.cancelAtValue = -1;
        int ended = -1, shows = 0;
        QObject::connect(w.unitLog(), &UnitLog::replayEnded, [&](int n) { ended = n; });
        cancelAtFirstShow(w, prompts, stopped, &shows);
        w.unitLog()->loadDataFromFile();
        // The progress is the part of the log read.
        EXPECT_EQ(prompts.progresses, QStringList({"Loading data...|1000"}));
        const int rows = w.form()->graphs->waterfall()->heldRows() - before;
        if (stopped) {
            EXPECT_EQ(shows, 1);
            EXPECT_GE(rows, 1) << "the first records are shown at once";
            EXPECT_LE(rows, 256) << "at most one step before the first show";
        } else {
            EXPECT_EQ(prompts.progressValues.last(), 1000);
            EXPECT_EQ(rows, int(records));
        }
        EXPECT_EQ(ended, rows);
        EXPECT_EQ(values(w, "graphDR").size(), std::min(rows, 300)); // the plot's 300 newest
        EXPECT_EQ(w.form()->MapView->track().size(), rows);
        // Drawn without waiting for the settings dialog's OK.
        ASSERT_NE(w.form()->MapView->trackLayer(), nullptr);
        EXPECT_EQ(w.form()->MapView->trackLayer()->count(), rows);
        EXPECT_TRUE(prompts.warnings.isEmpty());
    }
}

// The rows a replay adds hold each record's own spectrum in the order of the
// log, across its steps: a missing and a damaged file in the middle give
// rows without a record, and a replay stopped after its first step holds
// exactly the records it showed, on the waterfall as on the map.
TEST_F(PipelineTest, ReplayRowsFollowTheLogAcrossStepsAndStops)
{
    const quint32 records = 700, missing = 300, damaged = 530;
    {
        MainWindow writer;
        RecordFields f;
        f.group = 4;
        for (f.id = 1; f.id <= records; ++f.id)
            writer.OnSpectrumData(app_test::unitRecord(f));
    }
    // Counts that tell the records apart.
    auto countsOf = [](quint32 id) {
        QVector<int> counts(1024);
        for (int c = 0; c < 1024; ++c)
            counts[c] = int(id) * 10 + c;
        return counts;
    };
    for (quint32 id = 1; id <= records; ++id) {
        const QString path = MeasurementLog::unitSpectrumPath(exportPath, 4, id);
        if (id == missing)
            ASSERT_TRUE(QFile::remove(path));
        else
            ASSERT_EQ(MeasurementLog::saveSpect(path, countsOf(id), id == damaged ? 1000 : 1024,
                                                id, 2 * id, 7.25f),
                      0);
    }
    prompts.directoryAnswer = MeasurementLog::groupFolder(exportPath, 4);
    for (bool stopped : {false, true}) {
        SCOPED_TRACE(stopped ? "stopped at the first show" : "whole");
        MainWindow w;
        const WaterfallGraph *waterfall = w.form()->graphs->waterfall();
        const int before = waterfall->heldRows();
        prompts.progressValues.clear();
        prompts.cancelAtValue = -1;
        int ended = -1, shows = 0;
        QObject::connect(w.unitLog(), &UnitLog::replayEnded, [&](int n) { ended = n; });
        cancelAtFirstShow(w, prompts, stopped, &shows);
        w.unitLog()->loadDataFromFile();
        const int rows = waterfall->heldRows() - before;
        EXPECT_EQ(rows, ended);
        if (!stopped) {
            EXPECT_EQ(rows, int(records));
        } else {
            EXPECT_EQ(shows, 1);
            EXPECT_GE(rows, 1) << "stopped at the first show, with what it showed";
        }
        EXPECT_EQ(w.form()->MapView->track().size(), rows);
        for (int i = 0; i < rows; ++i) {
            const quint32 id = quint32(rows - i); // newest first
            SCOPED_TRACE(id);
            const WaterfallRecord &r = waterfall->heldRecord(i);
            QVector<double> expected(1024, 0.0);
            if (id == missing || id == damaged) {
                EXPECT_FALSE(r.valid);
            } else {
                ASSERT_TRUE(r.valid);
                EXPECT_EQ(r.id, id);
                EXPECT_EQ(r.group, 4u);
                EXPECT_EQ(r.liveTime, id);
                EXPECT_EQ(r.clockTime, 2 * id);
                EXPECT_FLOAT_EQ(r.fwhm, 7.25f);
                const QVector<int> counts = countsOf(id);
                std::copy(counts.begin(), counts.end(), expected.begin());
            }
            ASSERT_EQ(waterfall->heldRow(i).values(), expected);
            if (i == 0) {
                EXPECT_EQ(w.liveSession()->spectrumCountsValue(), expected) << "the last record's spectrum";
            }
        }
    }
}
