// The unit's log without a window: the download's refusals and the replay of
// a logged folder as the steps it hands to whoever shows them.
#include "app/unit_log.h"

#include "app_test_util.h"
#include "export_fixture.h"
#include "app/measurement_log.h"
#include "mxx/m40_protocol.h"
#include "tests/support/file_size_limit.h"

#include <QDir>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

struct Host {
    bool ready = true;
    int type = MXX_TYPE_M40;
    QString exportPath = "/tmp";
    int logChecks = 0;
    // The logs are ready and hold no entry.
    bool logsReady = false;

    UnitLog::Host hooks()
    {
        UnitLog::Host h;
        h.deviceReady = [this] { return ready; };
        h.deviceType = [this] { return type; };
        h.logReady = [this](M40_log_info *info) {
            ++logChecks;
            *info = M40_log_info{};
            info->state.set(1);
            return logsReady;
        };
        h.exportPath = [this] { return exportPath; };
        return h;
    }
};

} // namespace

// Refused with the reason before anything is asked of the unit; the log's
// summary is read only when device and export path are fit.
TEST(UnitLog, DownloadIsRefusedWithTheReason)
{
    app_test::RecordedPrompts prompts;
    struct Case {
        const char *what;
        bool ready;
        int type;
        QString exportPath;
        QStringList criticals;
        int logChecks;
    } cases[] = {
        {"no device", false, MXX_TYPE_M40, "/tmp", {}, 0},
        {"a radio modem", true, MXX_TYPE_M41, "/tmp", {"Error|Cannot download data via modem!"}, 0},
        // An M34 is taken for the unit.
        {"no export path, an M34", true, MXX_TYPE_M34, "", {"Error|No export path defined!"}, 0},
        {"logs not ready", true, MXX_TYPE_M40, "/tmp", {}, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        prompts.criticals.clear();
        Host host{c.ready, c.type, c.exportPath};
        UnitLog log(std::make_shared<M40Protocol>(), host.hooks(), nullptr);
        log.downloadAllData();
        EXPECT_EQ(prompts.criticals, c.criticals);
        EXPECT_EQ(host.logChecks, c.logChecks);
        EXPECT_FALSE(log.downloading());
        log.stopAndQuit(); // nothing to stop: no quit follows
    }
}

// A download says at its end how many entries it wrote and where; one that
// cannot make its folder or its log says so and leaves nothing behind.
TEST(UnitLog, DownloadTellsWhereItWroteOrLeavesNothing)
{
    app_test::RecordedPrompts prompts;
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ASSERT_EQ(MeasurementLog::writeFile(dir.filePath("file"), "x"), 0);
    const QString cannot = "Error|Cannot create file to save data!\n";
    struct Case {
        const char *what;
        QString exportPath;
        rlim_t fileSizeLimit;
        QStringList notices, criticals; // the closing box stands beside the window
        QStringList left; // in the export path afterwards
    } cases[] = {
        {"an export path still to make", dir.filePath("new/export"), RLIM_INFINITY,
         {"Download data|Download finished: 0 of 0 entries written to " + dir.filePath("new/export/downloadAll") + "."},
         {}, {"downloadAll"}},
        {"an export path below a file", dir.filePath("file/export"), RLIM_INFINITY, {},
         {cannot + dir.filePath("file/export") + "\nNot a directory"}, {}},
        {"no room for the log's header", dir.filePath("full"), 10, {},
         {cannot + dir.filePath("full/downloadAll/meas_log.csv") + "\nFile too large"}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        prompts.notices.clear();
        prompts.criticals.clear();
        Host host;
        host.exportPath = c.exportPath;
        host.logsReady = true;
        UnitLog log(std::make_shared<M40Protocol>(), host.hooks(), nullptr);
        {
            velox_test::FileSizeLimit limit(c.fileSizeLimit);
            ASSERT_TRUE(limit.ok());
            log.downloadAllData();
        }
        EXPECT_EQ(prompts.notices, c.notices);
        EXPECT_EQ(prompts.criticals, c.criticals) << prompts.criticals.join(" # ").toStdString();
        EXPECT_EQ(QDir(c.exportPath).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), c.left);
    }
    EXPECT_EQ(app_test::readAll(dir.filePath("new/export/downloadAll/meas_log.csv")),
              MeasurementLog::downloadHeader().toUtf8());
}

// A replay hands over the records of the log in its order: background file
// first, then the steps, then how many records it replayed.
TEST(UnitLog, ReplayHandsOverTheLogsRecordsInSteps)
{
    app_test::RecordedPrompts prompts;
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const int records = 300;
    QByteArray text = MeasurementLog::header(0).toUtf8();
    for (int id = 1; id <= records; ++id) {
        // Every third line without a dose rate: a row, no history, no track.
        text += QByteArray::number(id) + ";5;d;t;1;49.1;16.6;310" +
                (id % 3 ? ";" + QByteArray::number(id) + ";200\n" : "\n");
        QVector<int> counts(1024, id);
        ASSERT_EQ(MeasurementLog::saveSpect(dir.filePath(QString("spect1_%1.spc").arg(id, 6, 10, QChar('0'))),
                                            counts, 1024, 10, 20, 7.0f),
                  0);
    }
    ASSERT_EQ(MeasurementLog::writeFile(dir.filePath("meas_log.csv"), text), 0);
    prompts.directoryAnswer = dir.path();

    Host host;
    UnitLog log(std::make_shared<M40Protocol>(), host.hooks(), nullptr);
    QStringList backgrounds;
    std::vector<quint32> ids;
    QVector<double> doseRates;
    int trackPoints = 0, ended = -1;
    QObject::connect(&log, &UnitLog::replayBackground, [&](const QString &p) { backgrounds << p; });
    QObject::connect(&log, &UnitLog::replayShown, [&](ReplayStep *step) {
        EXPECT_EQ(ended, -1);
        ASSERT_EQ(step->rows.size(), step->records.size());
        for (size_t i = 0; i < step->rows.size(); ++i) {
            ids.push_back(step->records[i].id);
            EXPECT_EQ(step->rows[i].values(), QVector<double>(1024, step->records[i].id));
        }
        doseRates += step->doseRates;
        EXPECT_EQ(step->barAltitudes.size(), step->doseRates.size());
        trackPoints += int(step->track.size());
    });
    QObject::connect(&log, &UnitLog::replayEnded, [&](int n) { ended = n; });
    log.loadDataFromFile();

    EXPECT_EQ(backgrounds, QStringList({dir.filePath("meas_bg.txt")}));
    EXPECT_EQ(ended, records);
    ASSERT_EQ(ids.size(), size_t(records));
    for (int i = 0; i < records; ++i)
        EXPECT_EQ(ids[size_t(i)], quint32(i + 1));
    EXPECT_EQ(doseRates.size(), records - records / 3);
    EXPECT_EQ(doseRates.first(), 1.0);
    EXPECT_EQ(trackPoints, records - records / 3);
    EXPECT_EQ(prompts.progresses, QStringList({"Loading data...|1000"}));
    EXPECT_EQ(prompts.progressValues.last(), 1000); // the whole log read
    EXPECT_TRUE(prompts.warnings.isEmpty());

    // A folder without records: told, and nothing shown.
    ASSERT_EQ(MeasurementLog::writeFile(dir.filePath("meas_log.csv"), "header\n"), 0);
    ids.clear();
    log.loadDataFromFile();
    EXPECT_EQ(ended, 0);
    EXPECT_TRUE(ids.empty());
    EXPECT_EQ(prompts.warnings, QStringList({"Loaded Data|No valid data loaded from the file!"}));
}

// A log of 2 GB of junk (NUL bytes without a line end, as a damaged disk
// leaves them) with a record at its very end: the replay shows its progress
// while the log is read, and Cancel at its first update stops the reading
// there, long before the record, with nothing shown. The junk takes no disk:
// the file is sparse.
TEST(UnitLog, CancelStopsTheReadingOfAHugeDamagedLog)
{
    app_test::RecordedPrompts prompts;
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QFile log(dir.filePath("meas_log.csv"));
    const QByteArray record = "\n1;5;d;t;1;49.1;16.6;310;12.5;300\n";
    const qint64 size = qint64(2) << 30;
    ASSERT_TRUE(log.open(QIODevice::WriteOnly));
    ASSERT_TRUE(log.resize(size - record.size()));
    ASSERT_TRUE(log.seek(size - record.size()));
    ASSERT_EQ(log.write(record), record.size());
    log.close();
    prompts.directoryAnswer = dir.path();
    prompts.cancelAtValue = 0;

    Host host;
    UnitLog unitLog(std::make_shared<M40Protocol>(), host.hooks(), nullptr);
    int shown = 0, ended = -1;
    QObject::connect(&unitLog, &UnitLog::replayShown, [&](ReplayStep *) { ++shown; });
    QObject::connect(&unitLog, &UnitLog::replayEnded, [&](int n) { ended = n; });
    unitLog.loadDataFromFile();

    EXPECT_EQ(prompts.progresses, QStringList({"Loading data...|1000"}));
    ASSERT_EQ(prompts.progressValues.size(), 1) << "stopped at the first update";
    EXPECT_LT(prompts.progressValues.first(), 1000);
    EXPECT_EQ(shown, 0);
    EXPECT_EQ(ended, 0);
    EXPECT_EQ(prompts.warnings, QStringList({"Loaded Data|No valid data loaded from the file!"}));
}
