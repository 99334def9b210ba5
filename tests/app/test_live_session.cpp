// The live session on its own, with no window: what it keeps of the records
// and what it reports for the views to show.
#include "app/live_session.h"

#include "app/waterfall_graph.h"
#include "export_fixture.h"
#include "tests/support/file_size_limit.h"
#include "record_util.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QMap>
#include <QSignalSpy>
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <vector>

using app_test::RecordFields;

namespace {

class LiveSessionTest : public app_test::ExportFolderTest
{
protected:
    void SetUp() override
    {
        ExportFolderTest::SetUp();
        live.setExportPath(exportPath);
    }
    // The ten records of an acquisition and the eleventh that ends it, each
    // counting 40 in channel 0 and 9 elsewhere, with totals of 1000 + id.
    void acquireBackground()
    {
        live.startBackgroundAcquisition();
        for (quint32 id = 1; id <= 11; ++id) {
            auto r = app_test::unitRecord();
            for (int c = 0; c < 1024; ++c) {
                r->det[0].counts[c] = uint16_t(c == 0 ? 40 : 9);
                r->det[1].counts[c] = 0;
            }
            r->det[0].total = 1000u + id;
            r->det[1].total = 0u;
            live.OnSpectrumData(r);
        }
    }

    LiveSession live;
};

} // namespace

TEST_F(LiveSessionTest, ALoggingRecordIsReportedForEveryView)
{
    QSignalSpy logging(&live, &LiveSession::loggingShown);
    QSignalSpy spectrum(&live, &LiveSession::spectrumShown);
    QSignalSpy unit(&live, &LiveSession::doseRateUnitShown);
    QSignalSpy points(&live, &LiveSession::historyPoint);
    QSignalSpy position(&live, &LiveSession::positionShown);
    QSignalSpy track(&live, &LiveSession::trackPoint);
    QSignalSpy status(&live, &LiveSession::statusShown);
    QSignalSpy link(&live, &LiveSession::modemLinkShown);
    std::vector<WaterfallRecord> rows;
    QObject::connect(&live, &LiveSession::waterfallRow,
                     [&rows](const QVector<double> &counts, const WaterfallRecord &record) {
                         EXPECT_EQ(counts[8], 8 % 7 + 1.0);
                         rows.push_back(record);
                     });

    RecordFields f;
    f.id = 5;
    f.group = 12;
    f.doseUnit = 1;
    live.OnSpectrumData(app_test::unitRecord(f));
    f.id = 8; // ids 6 and 7 are filled in
    f.doseRate = 90.0f;
    live.OnSpectrumData(app_test::unitRecord(f));

    EXPECT_EQ(logging.size(), 2);
    EXPECT_TRUE(logging.last().at(0).toBool());
    ASSERT_EQ(spectrum.size(), 2);
    const QVector<double> channels = spectrum.last().at(0).value<QVector<double>>();
    ASSERT_EQ(channels.size(), 1024);
    EXPECT_EQ(channels[1023], 1023.0);
    EXPECT_EQ(spectrum.last().at(1).value<QVector<double>>(), live.spectrumCountsValue());
    EXPECT_EQ(unit.last().at(0).toInt(), 1);
    ASSERT_EQ(points.size(), 1 + 2 + 1);
    for (int i = 1; i < 4; ++i) {
        EXPECT_EQ(points[i].at(0).toFloat(), 90.0f) << i;
        EXPECT_EQ(points[i].at(1).toInt(), 300) << i; // barometric, truncated
        EXPECT_EQ(points[i].at(2).toInt(), 310) << i; // GPS, with a fix
    }
    ASSERT_EQ(rows.size(), 2u); // no fillers in the waterfall
    EXPECT_EQ(rows[1].id, 8u);
    EXPECT_EQ(rows[1].group, 12u);
    EXPECT_EQ(rows[1].liveTime, 990u + 980u);
    EXPECT_EQ(rows[1].fwhm, 7.4f);
    ASSERT_EQ(position.size(), 2);
    EXPECT_TRUE(position.last().at(0).toBool());
    EXPECT_EQ(track.size(), 2);
    EXPECT_EQ(track.last().at(3).toDouble(), 90.0);
    ASSERT_EQ(status.size(), 2);
    const QStringList table = status.last().at(0).toStringList();
    ASSERT_EQ(table.size(), LiveSession::kStatusRows);
    EXPECT_EQ(table[2], "90.0 nSv/hr");
    EXPECT_EQ(table[6], "8");
    EXPECT_TRUE(table[14].isNull()); // a unit record leaves the DJI row alone
    EXPECT_EQ(link.size(), 2);
    EXPECT_EQ(live.lastRecordIdValue(), 8);
    EXPECT_TRUE(live.measurementLogValue().isOpen());
    EXPECT_TRUE(QFile::exists(exportPath + "/group00012/spect1_000008.spc"));
}

TEST_F(LiveSessionTest, OnlyLoggedFramesGoToTheFirstResponseCache)
{
    std::vector<quint32> logged;
    QObject::connect(&live, &LiveSession::modemFrameLogged,
                     [&logged](const M41_frame &f) { logged.push_back(f.record_id.get()); });
    QSignalSpy track(&live, &LiveSession::trackPoint);
    RecordFields f;
    f.id = 1;
    live.OnAirCommPacket(app_test::modemFrame(f));
    f.id = 2;
    f.logging = false;
    live.OnAirCommPacket(app_test::modemFrame(f));
    EXPECT_EQ(logged, std::vector<quint32>({1}));
    EXPECT_EQ(track.size(), 1); // a track only while logging
    EXPECT_EQ(live.m41HistoryValue().size(), 2u);
    EXPECT_FALSE(live.measurementLogValue().isOpen());
}

// The record histories hold no more records than the waterfall can show,
// whatever the history setting says: a unit streaming all day keeps an
// hour of records at most, the newest.
TEST_F(LiveSessionTest, RecordHistoriesStayWithinTheRowsShown)
{
    live.setGraphHistory(INT_MAX);
    const int most = WaterfallGraph::kMaxRowCount;
    RecordFields f;
    f.logging = false;
    const auto frame = app_test::modemFrame(f);
    for (quint32 id = 1; id <= quint32(most + 20); ++id) {
        frame->record_id = id;
        live.OnAirCommPacket(frame);
    }
    ASSERT_EQ(live.m41HistoryValue().size(), size_t(most));
    EXPECT_EQ(live.m41HistoryValue().front().record_id.get(), quint32(most + 20));
    EXPECT_EQ(live.m41HistoryValue().back().record_id.get(), 21u);
}

// The modem's status shows in the rows of the next record, and a closed
// link clears it.
TEST_F(LiveSessionTest, ModemStatusRowsAndAClosedLink)
{
    QSignalSpy status(&live, &LiveSession::statusShown);
    QSignalSpy link(&live, &LiveSession::modemLinkShown);
    live.OnAirCommStatus(std::make_shared<M41_status>(M41_status{1, -65, 180, 3, 4, 5}));
    ASSERT_EQ(link.size(), 1);
    EXPECT_TRUE(link.last().at(0).toBool());
    EXPECT_TRUE(status.isEmpty()); // the next record shows the new values
    live.OnAirCommPacket(app_test::modemFrame());
    QStringList rows = status.last().at(0).toStringList();
    EXPECT_EQ(rows.mid(9, 5), QStringList({"-65 dBm", "180", "3", "4", "5"}));
    EXPECT_EQ(link.size(), 1); // a frame leaves the link label alone

    live.linkClosed();
    live.OnSpectrumData(app_test::unitRecord());
    rows = status.last().at(0).toStringList();
    EXPECT_EQ(rows[8], "No / No");
    EXPECT_EQ(rows.mid(11, 3), QStringList({"0", "0", "0"}));
}

TEST_F(LiveSessionTest, BackgroundOfTenRecordsSetsTheSoundThreshold)
{
    QSignalSpy started(&live, &LiveSession::backgroundStarted);
    QSignalSpy progress(&live, &LiveSession::backgroundProgress);
    QSignalSpy acquired(&live, &LiveSession::backgroundAcquired);
    QSignalSpy spectrum(&live, &LiveSession::spectrumShown);
    acquireBackground();
    ASSERT_EQ(started.size(), 1);
    EXPECT_EQ(started[0].at(0).toInt(), LiveSession::kBackgroundRecords);
    QList<int> values;
    for (const QList<QVariant> &p : progress)
        values << p.at(0).toInt();
    EXPECT_EQ(values, QList<int>({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    ASSERT_EQ(acquired.size(), 1);
    const QVector<double> bg = acquired[0].at(0).value<QVector<double>>();
    EXPECT_EQ(bg, live.backgroundValue());
    EXPECT_NEAR(bg[0], std::sqrt(40.0), 1e-12); // means above 30 become their root
    EXPECT_EQ(bg[1], 9.0);
    EXPECT_TRUE(live.bgValid());
    EXPECT_FALSE(live.backgroundAcquiringValue());
    EXPECT_EQ(live.backgroundTotalValue(), 1006); // 10055 / 10, rounded
    EXPECT_EQ(live.sound().thresholdValue(), 1006);
    EXPECT_TRUE(spectrum.isEmpty()); // none of the eleven was shown
}

// A Cancel ends the acquisition at the next record, which is dropped. A new
// acquisition started before any record came is not ended by that Cancel.
TEST_F(LiveSessionTest, CancelEndsTheAcquisitionAtTheNextRecordOnly)
{
    QSignalSpy dropped(&live, &LiveSession::backgroundDropped);
    QSignalSpy spectrum(&live, &LiveSession::spectrumShown);
    live.startBackgroundAcquisition();
    live.OnSpectrumData(app_test::unitRecord());
    live.cancelBackground();
    EXPECT_TRUE(live.backgroundAcquiringValue());
    live.OnSpectrumData(app_test::unitRecord());
    EXPECT_EQ(dropped.size(), 1);
    EXPECT_FALSE(live.backgroundAcquiringValue());
    EXPECT_FALSE(live.bgValid());
    EXPECT_TRUE(spectrum.isEmpty());
    live.OnSpectrumData(app_test::unitRecord());
    EXPECT_EQ(spectrum.size(), 1);

    live.startBackgroundAcquisition();
    live.cancelBackground();
    acquireBackground();
    EXPECT_EQ(dropped.size(), 1);
    EXPECT_TRUE(live.bgValid());
}

// The sound follows the summed count only with a background; switched off,
// it falls silent at the next record.
TEST_F(LiveSessionTest, SoundFollowsTheCountWithABackgroundWhileSwitchedOn)
{
    live.setSoundSweep(1);
    RecordFields f;
    f.logging = false;
    live.OnSpectrumData(app_test::unitRecord(f));
    EXPECT_EQ(live.sound().currentLevelValue(), -1); // no background yet
    acquireBackground();
    live.OnSpectrumData(app_test::unitRecord(f)); // total 4090, far above 1006
    EXPECT_EQ(live.sound().currentLevelValue(), SoundGenerator::levelOf(4090, 1006));
    EXPECT_NE(live.sound().toneIndexValue(), -1);
    live.setSoundSweep(0);
    live.OnSpectrumData(app_test::unitRecord(f));
    EXPECT_EQ(live.sound().toneIndexValue(), -1);
}

TEST_F(LiveSessionTest, TestFramesReadTheTestSpectrumAndCountUp)
{
    QFile file(work.filePath("test_frame.spc"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("7\n 8 \n9\n");
    file.close();
    const auto first = live.testFrame();
    const auto second = live.testFrame();
    EXPECT_EQ(first->record_id.get(), 1u);
    EXPECT_EQ(second->record_id.get(), 2u);
    EXPECT_EQ(first->group_id.get(), 6u);
    EXPECT_EQ(first->logging, 1);
    EXPECT_EQ(first->counts[0].get(), 7);
    EXPECT_EQ(first->counts[1].get(), 8);
    EXPECT_EQ(first->counts[2].get(), 9);
    EXPECT_EQ(first->counts[3].get(), 0);
    EXPECT_EQ(first->fwhm[1].get(), 8.21f);
}

TEST_F(LiveSessionTest, ANewLogRunEndsTheOldOneAndFillsNoGap)
{
    QSignalSpy points(&live, &LiveSession::historyPoint);
    RecordFields f;
    live.OnSpectrumData(app_test::unitRecord(f));
    ASSERT_TRUE(live.measurementLogValue().isOpen());
    live.beginLogRun();
    EXPECT_FALSE(live.measurementLogValue().isOpen());
    EXPECT_EQ(live.lastRecordIdValue(), -1);
    f.id = 50;
    live.OnSpectrumData(app_test::unitRecord(f));
    EXPECT_EQ(points.size(), 2); // no fillers for ids 2 to 49
    EXPECT_TRUE(prompts.criticals.isEmpty());
}

namespace {

// Every file under root (relative path) with its bytes.
QMap<QString, QByteArray> filesUnder(const QString &root)
{
    QMap<QString, QByteArray> files;
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        files.insert(QDir(root).relativeFilePath(path), app_test::readAll(path));
    }
    return files;
}

} // namespace

// A unit that restarts counts its record ids of the group again, after a
// reconnect or after the program itself was restarted: no file of an
// earlier record changes; the later run goes to a folder beside the group's
// and the user is told where, once per run. A run whose ids go on goes on in
// its folder, also after its logging paused, and never in the folder of
// another run.
TEST_F(LiveSessionTest, AUnitCountingAgainGetsAFolderBesideTheEarlierRecords)
{
    enum Start {
        Reconnect,      // the link drops and comes back
        ProgramRestart, // a new session
        LoggingPause,   // a record without the logging flag closed the log
        LoggingButton,  // logging stopped and started in the program
    };
    struct Run {
        Start start;
        quint32 from, to;
        const char *folder;
    };
    const struct {
        const char *name;
        bool modem;
        bool downloaded; // the group folder holds a download already
        std::vector<Run> runs;
    } cases[] = {
        {"the unit restarts", false, false,
         {{Reconnect, 2, 6, "group00001"}, {Reconnect, 2, 4, "group00001_live"}}},
        {"the unit restarts twice", false, false,
         {{Reconnect, 2, 6, "group00001"}, {Reconnect, 2, 4, "group00001_live"},
          {Reconnect, 2, 3, "group00001_live2"}}},
        {"through the modem", true, false,
         {{Reconnect, 2, 6, "group00001"}, {Reconnect, 1, 2, "group00001_live"}}},
        {"the program and the unit restart", false, false,
         {{Reconnect, 2, 6, "group00001"}, {ProgramRestart, 2, 4, "group00001_live"}}},
        {"the program restarts, the unit goes on", false, false,
         {{Reconnect, 2, 6, "group00001"}, {ProgramRestart, 7, 8, "group00001"}}},
        {"the unit restarts, then the program", false, false,
         {{Reconnect, 2, 6, "group00001"}, {Reconnect, 2, 4, "group00001_live"},
          {ProgramRestart, 5, 6, "group00001_live"}}},
        {"a downloaded group", false, true, {{Reconnect, 50, 51, "group00001_live"}}},
        // The later run's ids pass the earlier run's last.
        {"the unit restarts, then its logging pauses", false, false,
         {{Reconnect, 2, 6, "group00001"}, {Reconnect, 2, 4, "group00001_live"},
          {LoggingPause, 7, 8, "group00001_live"}}},
        {"through the modem, then its logging pauses", true, false,
         {{Reconnect, 2, 6, "group00001"}, {Reconnect, 1, 2, "group00001_live"},
          {LoggingPause, 7, 8, "group00001_live"}}},
        {"the unit restarts, then logging is started again", false, false,
         {{Reconnect, 2, 6, "group00001"}, {Reconnect, 2, 4, "group00001_live"},
          {LoggingButton, 7, 8, "group00001_live"}}},
        {"the unit restarts, then its logging pauses again and again", false, false,
         {{Reconnect, 2, 6, "group00001"}, {Reconnect, 2, 4, "group00001_live"},
          {LoggingPause, 7, 8, "group00001_live"}, {LoggingButton, 9, 10, "group00001_live"},
          {LoggingPause, 12, 13, "group00001_live"}, {Reconnect, 14, 15, "group00001_live"}}},
        // The last run's ids pass the second run's last: a folder of an
        // earlier run would take them.
        {"the unit restarts thrice", false, false,
         {{Reconnect, 10, 12, "group00001"}, {Reconnect, 1, 3, "group00001_live"},
          {Reconnect, 2, 6, "group00001_live2"}, {Reconnect, 5, 6, "group00001_live3"}}},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString root = exportPath + "/" + QString::number(++n);
        ASSERT_TRUE(QDir().mkpath(root));
        if (c.downloaded) {
            ASSERT_TRUE(QDir().mkpath(root + "/group00001/spectra/det1"));
            QFile log(root + "/group00001/meas_log.csv");
            ASSERT_TRUE(log.open(QIODevice::WriteOnly));
            log.write("ID;GroupID;Date;Time;Stabilized;Latitude;Longitude;Altitude;DoseRate[nGy/hr];"
                      "Bar. Altitude\n1;1;05/03/2024;07:04:09;1;49.1951230000;16.6000000000;310.5;85.25;300.5\n");
        }
        prompts.informations.clear();
        int beside = 0;
        auto session = std::make_unique<LiveSession>();
        session->setExportPath(root);
        float runMark = 0;
        QString lastFolder;
        for (const Run &run : c.runs) {
            const QMap<QString, QByteArray> before = filesUnder(root);
            RecordFields f;
            switch (run.start) {
            case ProgramRestart:
                session = std::make_unique<LiveSession>();
                session->setExportPath(root);
                break;
            case Reconnect:
                session->linkClosed();
                session->clearHistories();
                break;
            case LoggingPause:
                f.logging = false;
                f.id = run.from - 1;
                if (c.modem)
                    session->OnAirCommPacket(app_test::modemFrame(f));
                else
                    session->OnSpectrumData(app_test::unitRecord(f));
                f.logging = true;
                ASSERT_FALSE(session->measurementLogValue().isOpen());
                break;
            case LoggingButton:
                session->beginLogRun();
                break;
            }
            QByteArray lines;
            QMap<QString, QByteArray> spectra;
            // Each run's records differ from the last's in every file.
            f.doseRate += ++runMark;
            f.fwhm[0] += runMark;
            for (f.id = run.from; f.id <= run.to; ++f.id) {
                if (c.modem) {
                    auto frame = app_test::modemFrame(f);
                    session->OnAirCommPacket(frame); // as the air link gives it
                    lines += MeasurementLog::modemLine(*frame).toLatin1();
                    spectra.insert(MeasurementLog::modemSpectrumName(f.id),
                                   MeasurementLog::modemSpectrumText(*frame));
                } else {
                    auto record = app_test::unitRecord(f);
                    session->OnSpectrumData(record);
                    lines += MeasurementLog::unitLine(*record).toLatin1();
                    spectra.insert(MeasurementLog::unitSpectrumName(f.id),
                                   MeasurementLog::unitSpectrumText(*record));
                }
            }
            const QString folder = root + "/" + run.folder;
            const QString log = folder + "/meas_log.csv";
            EXPECT_EQ(session->measurementLogValue().fileName().toStdString(), log.toStdString());
            const QMap<QString, QByteArray> after = filesUnder(root);
            for (auto it = before.cbegin(); it != before.cend(); ++it) {
                if (root + "/" + it.key() == log) // a run that goes on adds to its log
                    EXPECT_TRUE(after.value(it.key()).startsWith(it.value()));
                else
                    EXPECT_EQ(after.value(it.key()), it.value()) << it.key().toStdString();
            }
            const QByteArray earlier = before.value(QDir(root).relativeFilePath(log),
                                                   MeasurementLog::header(0).toLatin1());
            EXPECT_EQ(app_test::readAll(log), earlier + lines) << run.folder;
            for (auto it = spectra.cbegin(); it != spectra.cend(); ++it)
                EXPECT_EQ(app_test::readAll(folder + "/" + it.key()), it.value()) << it.key().toStdString();
            // Said once per run: a paused run that goes on in its folder
            // beside is not told again.
            const bool goesOn = run.start != ProgramRestart && lastFolder == run.folder;
            lastFolder = run.folder;
            if (QString(run.folder) != "group00001" && !goesOn) {
                ++beside;
                ASSERT_EQ(prompts.informations.size(), beside);
                EXPECT_EQ(prompts.informations.last(),
                          "Logging|Group 1 already had a folder with data; logging goes on beside it, in:\n" +
                              QDir::toNativeSeparators(folder));
            }
        }
        EXPECT_EQ(prompts.informations.size(), beside);
        EXPECT_TRUE(prompts.criticals.isEmpty()) << prompts.criticals.join(",").toStdString();
    }
}

// The disk is full from the first record of a run on: no part of the log's
// header, a line, the background or a spectrum file stays behind, and once
// there is room the log starts whole, with its header and background.
TEST_F(LiveSessionTest, AFullDiskLeavesNoPartOfAFileBehind)
{
    acquireBackground();
    ASSERT_TRUE(live.bgValid());
    const QString folder = exportPath + "/group00001";
    RecordFields f;
    {
        velox_test::FileSizeLimit full(30); // part of the header fits
        ASSERT_TRUE(full.ok());
        for (f.id = 1; f.id <= 2; ++f.id)
            live.OnSpectrumData(app_test::unitRecord(f));
    }
    EXPECT_EQ(prompts.criticals, QStringList({"Error|Cannot write data to file!\n" + folder + "/meas_log.csv"}));
    QByteArray lines;
    for (f.id = 3; f.id <= 4; ++f.id) {
        live.OnSpectrumData(app_test::unitRecord(f));
        lines += MeasurementLog::unitLine(*app_test::unitRecord(f)).toLatin1();
    }
    EXPECT_EQ(app_test::readAll(folder + "/meas_log.csv"), MeasurementLog::header(0).toLatin1() + lines);
    EXPECT_EQ(app_test::readAll(folder + "/meas_bg.txt"), MeasurementLog::backgroundText(live.backgroundValue()));
    // No part of a file; the marker of the folder the run holds.
    EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::Hidden, QDir::Name),
              QStringList({".group_in_use", "meas_bg.txt", "meas_log.csv", "spect1_000003.spc",
                           "spect1_000004.spc"}));
    f.logging = false;
    live.OnSpectrumData(app_test::unitRecord(f));
    EXPECT_EQ(prompts.criticals.last(), "Error|2 of 4 logged records could not be saved.");
}

namespace {

// Headers written by hand: a log says the unit of its dose rates.
const QByteArray kGyHeader =
    "ID;GroupID;Date;Time;Stabilized;Latitude;Longitude;Altitude[m];DoseRate[nGy/hr];Bar. altitude\n";
const QByteArray kSvHeader =
    "ID;GroupID;Date;Time;Stabilized;Latitude;Longitude;Altitude[m];DoseRate[nSv/hr];Bar. altitude\n";

// Logs records `from` to `to` of a group in a dose-rate unit; the log lines
// they make, and their spectrum file names.
struct Logged {
    QByteArray lines;
    QStringList spectra;
};
Logged logRecords(LiveSession &session, quint32 group, quint32 from, quint32 to, int unit)
{
    Logged out;
    RecordFields f;
    f.group = group;
    f.doseUnit = unit;
    f.doseRate = 80.0f + float(group) + float(unit) / 2; // every run its own values
    for (f.id = from; f.id <= to; ++f.id) {
        const auto record = app_test::unitRecord(f);
        session.OnSpectrumData(record);
        out.lines += MeasurementLog::unitLine(*record).toLatin1();
        out.spectra << MeasurementLog::unitSpectrumName(f.id);
    }
    return out;
}

QStringList spectrumFiles(const QString &folder)
{
    return QDir(folder).entryList({"spect*.spc"}, QDir::Files, QDir::Name);
}

} // namespace

// Every log holds the lines of its own group only, under the header of its
// unit: a lost link ends the run (a restarted unit may log another group),
// and a record of another group, with or without a reconnect, takes the log
// of its own group.
TEST_F(LiveSessionTest, EachGroupLogsIntoItsOwnLogAcrossAReconnect)
{
    const struct {
        const char *name;
        bool reconnect;
        bool earlierData; // both groups' folders hold an earlier day's records
        const char *folderA, *folderB;
    } cases[] = {
        {"a restarted unit logging another group", true, true, "group00001_live", "group00004_live"},
        {"a restarted unit, new folders", true, false, "group00001", "group00004"},
        {"the unit's group changes while logging", false, false, "group00001", "group00004"},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString root = exportPath + "/" + QString::number(++n);
        for (const char *group : {"group00001", "group00004"}) {
            ASSERT_TRUE(QDir().mkpath(root + "/" + group));
            if (c.earlierData) {
                QFile earlier(root + "/" + group + "/spect1_000090.spc");
                ASSERT_TRUE(earlier.open(QIODevice::WriteOnly));
            }
        }
        prompts.criticals.clear();
        LiveSession session;
        session.setExportPath(root);
        const Logged a = logRecords(session, 1, 1, 8, 1);
        if (c.reconnect) {
            session.linkClosed();
            EXPECT_FALSE(session.measurementLogValue().isOpen());
            session.clearHistories();
        }
        const Logged b = logRecords(session, 4, 1, 34, 0);
        // Back to the first group: its run goes on in its log.
        const Logged a2 = logRecords(session, 1, 9, 10, 1);
        EXPECT_EQ(app_test::readAll(root + "/" + c.folderA + "/meas_log.csv"), kSvHeader + a.lines + a2.lines);
        EXPECT_EQ(app_test::readAll(root + "/" + c.folderB + "/meas_log.csv"), kGyHeader + b.lines);
        EXPECT_EQ(spectrumFiles(root + "/" + c.folderA), a.spectra + a2.spectra);
        EXPECT_EQ(spectrumFiles(root + "/" + c.folderB), b.spectra);
        EXPECT_TRUE(prompts.criticals.isEmpty()) << prompts.criticals.join(",").toStdString();
    }
}

// A lost link ends the run and tells what it lost.
TEST_F(LiveSessionTest, ALostLinkEndsTheRunWithItsCount)
{
    logRecords(live, 1, 1, 2, 0);
    ASSERT_TRUE(QDir(exportPath).removeRecursively());
    logRecords(live, 1, 3, 3, 0);
    ASSERT_EQ(prompts.criticals.size(), 1);
    live.linkClosed();
    EXPECT_EQ(prompts.criticals.last(), "Error|1 of 3 logged records could not be saved.");
    EXPECT_EQ(live.measurementLogValue().recordCount(), 0);
}

// A record whose dose-rate unit differs from its log's header starts a log
// beside it, headed with its unit; a program restarted later finds each
// unit's log again.
TEST_F(LiveSessionTest, AUnitChangeStartsALogBesideUnderItsOwnHeader)
{
    const struct {
        bool restart;
        quint32 from, to;
        int unit;
        const char *folder;
        const char *told; // the reason of "goes on beside"; null: not told
    } steps[] = {
        {false, 1, 3, 0, "group00005", nullptr},
        {false, 4, 5, 1, "group00005_live",
         "The dose-rate unit of group 5 changed from nGy/hr to nSv/hr; logging goes on beside the group's folder"},
        // And back: never into an earlier run's log.
        {false, 6, 7, 0, "group00005_live2",
         "The dose-rate unit of group 5 changed from nSv/hr to nGy/hr; logging goes on beside the group's folder"},
        // A new session knows no unit before: it finds the group's log in the other.
        {true, 8, 9, 1, "group00005_live", "Group 5 already had a folder with data; logging goes on beside it"},
        {true, 10, 10, 0, "group00005", nullptr},
    };
    auto session = std::make_unique<LiveSession>();
    session->setExportPath(exportPath);
    QMap<QString, QByteArray> logs;
    QMap<QString, QStringList> spectra;
    int told = 0;
    for (const auto &s : steps) {
        SCOPED_TRACE(s.from);
        if (s.restart) {
            session = std::make_unique<LiveSession>();
            session->setExportPath(exportPath);
        }
        const Logged l = logRecords(*session, 5, s.from, s.to, s.unit);
        QByteArray &log = logs[s.folder];
        if (log.isEmpty())
            log = s.unit ? kSvHeader : kGyHeader;
        log += l.lines;
        spectra[s.folder] += l.spectra;
        if (s.told) {
            ++told;
            ASSERT_EQ(prompts.informations.size(), told);
            EXPECT_EQ(prompts.informations.last(), QString("Logging|%1, in:\n").arg(s.told) +
                                                       QDir::toNativeSeparators(exportPath + "/" + s.folder));
        }
        EXPECT_EQ(prompts.informations.size(), told);
    }
    for (auto it = logs.cbegin(); it != logs.cend(); ++it) {
        EXPECT_EQ(app_test::readAll(exportPath + "/" + it.key() + "/meas_log.csv"), it.value())
            << it.key().toStdString();
        EXPECT_EQ(spectrumFiles(exportPath + "/" + it.key()), spectra.value(it.key())) << it.key().toStdString();
    }
    EXPECT_EQ(QDir(exportPath).entryList(QDir::Dirs | QDir::NoDotAndDotDot), QStringList(logs.keys()));
    EXPECT_TRUE(prompts.criticals.isEmpty()) << prompts.criticals.join(",").toStdString();
}

// An export folder removed during logging (a stick pulled) and made again
// (put back): the records while it is gone are counted, said once, and the
// run goes on in its folder as soon as it can, which the user is told; the
// lines never go into the log the removal left behind.
TEST_F(LiveSessionTest, LoggingGoesOnOnceARemovedFolderIsBack)
{
    const struct {
        const char *name;
        const char *removed; // under the root
        int whileGone;       // records logged while it is gone
        int unsaved;
    } cases[] = {
        {"the export folder, records meanwhile", "", 3, 3},
        {"the export folder, between two records", "", 0, 0},
        {"the group's folder", "/group00001", 0, 0},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString root = exportPath + "/" + QString::number(++n);
        const QString folder = root + "/group00001";
        ASSERT_TRUE(QDir().mkpath(root));
        prompts.criticals.clear();
        prompts.informations.clear();
        LiveSession session;
        session.setExportPath(root);
        logRecords(session, 1, 1, 3, 0);
        ASSERT_TRUE(QDir(root + c.removed).removeRecursively());
        quint32 id = 4;
        if (c.whileGone > 0) {
            logRecords(session, 1, id, id + quint32(c.whileGone) - 1, 0);
            id += quint32(c.whileGone);
            EXPECT_EQ(prompts.criticals,
                      QStringList({"Error|Cannot create file to save data!\n" + folder +
                                   "\nNo such file or directory"}));
        }
        ASSERT_TRUE(QDir().mkpath(root));
        const Logged after = logRecords(session, 1, id, id + 2, 0);
        EXPECT_EQ(app_test::readAll(folder + "/meas_log.csv"), kGyHeader + after.lines);
        EXPECT_EQ(spectrumFiles(folder), after.spectra);
        if (c.unsaved > 0)
            EXPECT_EQ(prompts.informations,
                      QStringList({"Logging|Logging has resumed: records are saved again in:\n" + folder}));
        else
            EXPECT_TRUE(prompts.informations.isEmpty());
        const int records = int(id) + 2;
        RecordFields stop;
        stop.logging = false;
        session.OnSpectrumData(app_test::unitRecord(stop));
        if (c.unsaved > 0)
            EXPECT_EQ(prompts.criticals.last(), QString("Error|%1 of %2 logged records could not be saved.")
                                                    .arg(c.unsaved)
                                                    .arg(records));
        else
            EXPECT_TRUE(prompts.criticals.isEmpty()) << prompts.criticals.join(",").toStdString();
    }
}

// Every box of the live log names the folder the records were going to and
// the true reason, with the path alone on a line of its own: a run logging
// beside the group's folder whose export folder is taken away (given back
// as it was, or made again empty) goes on in its own folder, and a run
// that begins because the dose-rate unit changed says so.
TEST_F(LiveSessionTest, LogBoxesNameTheRunsFolderAndTheTrueReason)
{
    enum What { Log, TakeAway, PutBack, MakeAgain };
    struct Step {
        What what;
        quint32 from = 0, to = 0;
        int unit = 0;
    };
    const struct {
        const char *name;
        bool earlierData; // group00105 holds a record of an earlier day
        std::vector<Step> steps;
        QStringList criticals, informations; // "<e>": the export folder
        QStringList left;                    // folders in it at the end
    } cases[] = {
        {"taken away and put back",
         true,
         {{Log, 1, 2}, {TakeAway}, {Log, 3, 4}, {PutBack}, {Log, 5, 6}},
         {"Error|Cannot create file to save data!\n<e>/group00105_live\nNo such file or directory"},
         {"Logging|Group 105 already had a folder with data; logging goes on beside it, in:\n<e>/group00105_live",
          "Logging|Logging has resumed: records are saved again in:\n<e>/group00105_live"},
         {"group00105", "group00105_live"}},
        {"taken away and made again empty",
         true,
         {{Log, 1, 2}, {TakeAway}, {Log, 3, 4}, {MakeAgain}, {Log, 5, 6}},
         {"Error|Cannot create file to save data!\n<e>/group00105_live\nNo such file or directory"},
         {"Logging|Group 105 already had a folder with data; logging goes on beside it, in:\n<e>/group00105_live",
          "Logging|Logging has resumed: records are saved again in:\n<e>/group00105_live"},
         {"group00105_live"}},
        {"the unit changed, then taken away",
         false,
         {{Log, 1, 3, 0}, {Log, 4, 5, 1}, {TakeAway}, {Log, 6, 6, 1}, {MakeAgain}, {Log, 7, 8, 1}},
         {"Error|Cannot create file to save data!\n<e>/group00105_live\nNo such file or directory"},
         {"Logging|The dose-rate unit of group 105 changed from nGy/hr to nSv/hr; logging goes on beside the "
          "group's folder, in:\n<e>/group00105_live",
          "Logging|Logging has resumed: records are saved again in:\n<e>/group00105_live"},
         {"group00105_live"}},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString root = exportPath + "/" + QString::number(++n);
        const QString away = root + "_away";
        ASSERT_TRUE(QDir().mkpath(root + "/group00105"));
        if (c.earlierData) {
            QFile earlier(root + "/group00105/spect1_000090.spc");
            ASSERT_TRUE(earlier.open(QIODevice::WriteOnly));
        }
        prompts.criticals.clear();
        prompts.informations.clear();
        LiveSession session;
        session.setExportPath(root);
        Logged last;
        for (const Step &s : c.steps) {
            switch (s.what) {
            case Log:
                last = logRecords(session, 105, s.from, s.to, s.unit);
                break;
            case TakeAway:
                ASSERT_TRUE(QDir().rename(root, away));
                break;
            case PutBack:
                ASSERT_TRUE(QDir().rename(away, root));
                break;
            case MakeAgain:
                ASSERT_TRUE(QDir(away).removeRecursively());
                ASSERT_TRUE(QDir().mkpath(root));
                break;
            }
        }
        const QString e = QDir::toNativeSeparators(root);
        auto boxes = [](const QStringList &texts) { return texts.join("\n--\n").toStdString(); };
        EXPECT_EQ(boxes(prompts.criticals), boxes(QStringList(c.criticals).replaceInStrings("<e>", e)));
        EXPECT_EQ(boxes(prompts.informations), boxes(QStringList(c.informations).replaceInStrings("<e>", e)));
        // The run's last records are in its folder.
        const QString live = root + "/group00105_live";
        EXPECT_EQ(session.measurementLogValue().fileName().toStdString(), (live + "/meas_log.csv").toStdString());
        EXPECT_TRUE(app_test::readAll(live + "/meas_log.csv").endsWith(last.lines));
        for (const QString &spectrum : last.spectra)
            EXPECT_TRUE(QFile::exists(live + "/" + spectrum)) << spectrum.toStdString();
        EXPECT_EQ(QDir(root).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name), c.left);
    }
}
