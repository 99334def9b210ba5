// Measurement log folder: names, the exact bytes of the log lines, spectrum
// and background files (written here by hand), appending on reopen, flushing,
// reporting a log that cannot be opened once, and the readers of the replay.
#include "app/measurement_log.h"

#include "analysis/log_folder.h"
#include "export_fixture.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/named_pipe.h"
#include "record_util.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <thread>
#include <vector>

namespace {

using app_test::readAll;

void writeText(const QString &path, const QByteArray &text)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text);
}

const char kHeaderGy[] =
    "ID;GroupID;Date;Time;Stabilized;Latitude;Longitude;Altitude[m];DoseRate[nGy/hr];Bar. altitude\n";
const char kHeaderSv[] =
    "ID;GroupID;Date;Time;Stabilized;Latitude;Longitude;Altitude[m];DoseRate[nSv/hr];Bar. altitude\n";

} // namespace

TEST(MeasurementLogFormat, PathsOfAGroupFolder)
{
    EXPECT_EQ(MeasurementLog::groupFolder("/e", 4711), "/e/group04711");
    EXPECT_EQ(MeasurementLog::logPath("/e", 4711), "/e/group04711/meas_log.csv");
    EXPECT_EQ(MeasurementLog::backgroundPath("/e", 4711), "/e/group04711/meas_bg.txt");
    EXPECT_EQ(MeasurementLog::unitSpectrumPath("/e", 4711, 1234), "/e/group04711/spect1_001234.spc");
    EXPECT_EQ(MeasurementLog::modemSpectrumPath("/e", 4711, 1234), "/e/group04711/spect_001234.spc");
    EXPECT_EQ(MeasurementLog::groupFolder("/e", 123456), "/e/group123456");
}

TEST(MeasurementLogFormat, HeaderFollowsTheDoseRateUnit)
{
    EXPECT_EQ(MeasurementLog::header(0), kHeaderGy);
    EXPECT_EQ(MeasurementLog::header(1), kHeaderSv);
    EXPECT_EQ(MeasurementLog::header(-7), kHeaderSv);
}

TEST(MeasurementLogFormat, LinesOfUnitRecordsAndModemFrames)
{
    app_test::RecordFields f;
    f.id = 1234;
    f.group = 4711;
    EXPECT_EQ(MeasurementLog::unitLine(*app_test::unitRecord(f)),
              "1234;4711;05/03/2024;07:04:09;1;49.195123000;16.600000000;310.46;85.25;300.5\n");
    EXPECT_EQ(MeasurementLog::modemLine(*app_test::modemFrame(f)),
              "1234;4711;05/03/2024;07:04:09;1;49.195123;16.600000;310.5m;85.25;300.5\n");

    // The ID is signed, the group unsigned; values without a fix are
    // written as they are; positions and altitudes never in exponent form.
    f.id = 0xffffffffu;
    f.group = 0xfffffffeu;
    f.gps = 0;
    f.latitude = -0.000012345;
    f.longitude = 123456789.0;
    f.altitude = -5.0f;
    f.doseRate = 0.1f;
    f.barAltitude = 1e7f;
    EXPECT_EQ(MeasurementLog::unitLine(*app_test::unitRecord(f)),
              "-1;4294967294;05/03/2024;07:04:09;1;-0.000012345;123456789.000000000;-5;0.1;10000000\n");
    EXPECT_EQ(MeasurementLog::modemLine(*app_test::modemFrame(f)),
              "-1;4294967294;05/03/2024;07:04:09;1;-0.000012;123456789.000000;-5.0m;0.1;1e+07\n");
}

// The unit's positions keep their sub-metre digits, and an altitude read
// back and cut to whole metres (as the replay plots it) is the unit's metre.
TEST(MeasurementLogFormat, UnitLinesKeepPositionsAndAltitudesToTheirResolution)
{
    app_test::RecordFields f;
    f.latitude = 48.148612345;
    f.longitude = -122.419415678;
    f.altitude = 999.99994f;
    f.barAltitude = 1234.5678f; // the float nearest is 1234.567749...
    EXPECT_EQ(MeasurementLog::unitLine(*app_test::unitRecord(f)).toStdString(),
              "1;1;05/03/2024;07:04:09;1;48.148612345;-122.419415678;999.99994;85.25;1234.5677\n");

    // Altitudes just below a whole metre across the range a flight sees.
    int wrong = 0;
    for (float metre = 1; metre < 9000; metre += 7) {
        f.altitude = std::nextafter(metre, 0.0f);
        f.barAltitude = f.altitude;
        const QStringList fields = MeasurementLog::unitLine(*app_test::unitRecord(f)).split(';');
        const float back = fields[7].toFloat();
        const float barBack = fields[9].trimmed().toFloat();
        if (back != f.altitude || int(fields[7].toDouble()) != int(f.altitude) || barBack != f.altitude)
            ++wrong;
    }
    EXPECT_EQ(wrong, 0);
}

TEST(MeasurementLogFormat, SpectrumFilesOfBothWriters)
{
    QByteArray unit = "1970\n2001\n";
    QByteArray modem = "995\n1000\n";
    for (int c = 0; c < 1024; ++c) {
        unit += QByteArray::number(c % 7 + 1) + "\n";
        modem += QByteArray::number(c % 5) + "\n";
    }
    unit += "7.20 0 3 0\n";
    modem += "7.20 0 3 0\n";
    EXPECT_TRUE(unit.startsWith("1970\n2001\n1\n2\n3\n4\n5\n6\n7\n1\n"));

    EXPECT_EQ(MeasurementLog::unitSpectrumText(*app_test::unitRecord()), unit);
    app_test::RecordFields f;
    f.fwhm[0] = 720.0f; // hundredths of a percent
    f.fwhm[1] = 99.0f;  // not used by the modem writer
    EXPECT_EQ(MeasurementLog::modemSpectrumText(*app_test::modemFrame(f)), modem);

    EXPECT_EQ(MeasurementLog::spectrumText({5, 6, 7}, 2, 1, 2, 8.214f), "1\n2\n5\n6\n8.21 0 3 0\n");
    EXPECT_EQ(MeasurementLog::spectrumText({5}, 4, 1, 2, 0.0f), "1\n2\n5\n0.00 0 3 0\n");
}

TEST(MeasurementLogFormat, BackgroundInTheShortRealForm)
{
    EXPECT_EQ(MeasurementLog::backgroundText({36.0, 6.5, 1e-7, 1234567.0, 0.0}),
              "36\n6.5\n1e-07\n1.23457e+06\n0\n");
}

class MeasurementLogFiles : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }
    // Opens the log for record `id` of `group` as the live session does.
    static MeasurementLog::OpenResult open(MeasurementLog &log, const QString &exportPath,
                                           quint32 group, quint32 id, int doseRateUnit,
                                           const QVector<double> *background)
    {
        bool beside = false;
        const QString folder = log.recordFolder(exportPath, group, id, doseRateUnit, &beside);
        return log.open(exportPath, group, folder, doseRateUnit, background);
    }
    QTemporaryDir dir;
};

TEST_F(MeasurementLogFiles, ReopeningAppendsAndWritesTheHeaderOnce)
{
    const QString e = dir.path();
    const QVector<double> bg(1024, 2.0);
    {
        MeasurementLog log;
        ASSERT_EQ(open(log, e, 42, 1, 1, &bg), MeasurementLog::Open);
        EXPECT_EQ(log.fileName(), e + "/group00042/meas_log.csv");
        EXPECT_TRUE(log.write("first\n"));
        // Flushed as written: the line is on the disk while the log is open.
        EXPECT_EQ(readAll(e + "/group00042/meas_log.csv"), QByteArray(kHeaderSv) + "first\n");
        // Open stays open: a second record of the run changes nothing.
        EXPECT_EQ(open(log, e, 42, 2, 1, nullptr), MeasurementLog::Open);
        EXPECT_EQ(log.fileName(), e + "/group00042/meas_log.csv");
        // A record of another group takes the log to its own folder.
        EXPECT_EQ(open(log, e, 43, 1, 0, nullptr), MeasurementLog::Open);
        EXPECT_EQ(log.fileName(), e + "/group00043/meas_log.csv");
        log.close();
        EXPECT_FALSE(log.isOpen());
        EXPECT_FALSE(log.write("lost\n"));

        // A later run of the same group keeps what the first wrote.
        ASSERT_EQ(open(log, e, 42, 3, 1, nullptr), MeasurementLog::Open);
        EXPECT_TRUE(log.write("second\n"));
    } // the destructor closes
    EXPECT_EQ(readAll(e + "/group00042/meas_log.csv"), QByteArray(kHeaderSv) + "first\nsecond\n");
    EXPECT_EQ(readAll(e + "/group00042/meas_bg.txt"), QByteArray("2\n").repeated(1024));
}

TEST_F(MeasurementLogFiles, AFailureToOpenIsReportedOncePerRun)
{
    const QString missing = dir.path() + "/no/such/export";
    MeasurementLog log;
    EXPECT_EQ(open(log, missing, 1, 1, 0, nullptr), MeasurementLog::FailedReport);
    EXPECT_EQ(open(log, missing, 1, 1, 0, nullptr), MeasurementLog::Failed);
    EXPECT_EQ(open(log, missing, 2, 1, 0, nullptr), MeasurementLog::Failed);
    EXPECT_FALSE(QDir(missing).exists()); // only one level is ever made
    log.newRun();
    EXPECT_EQ(open(log, missing, 1, 1, 0, nullptr), MeasurementLog::FailedReport);
    // Once the export path exists the next record opens the log.
    ASSERT_TRUE(QDir().mkpath(missing));
    EXPECT_EQ(open(log, missing, 1, 1, 0, nullptr), MeasurementLog::Open);
}

TEST_F(MeasurementLogFiles, AnEmptyExportPathMakesNoFolderAnywhere)
{
    const QString previous = QDir::currentPath();
    QDir::setCurrent(dir.path());
    MeasurementLog log;
    EXPECT_EQ(open(log, QString(), 1, 1, 0, nullptr), MeasurementLog::NoExportPathReport);
    EXPECT_EQ(open(log, QString(), 1, 1, 0, nullptr), MeasurementLog::Failed);
    bool beside = true;
    EXPECT_TRUE(log.recordFolder(QString(), 1, 1, 0, &beside).isEmpty());
    EXPECT_FALSE(beside);
    EXPECT_FALSE(log.isOpen());
    EXPECT_TRUE(QDir(dir.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
    EXPECT_FALSE(QFileInfo::exists("/group00001"));
    QDir::setCurrent(previous);
}

TEST(MeasurementLogFormat, FolderNamesOfAGroup)
{
    const struct {
        quint32 group;
        const char *kind;
        int n;
        const char *name;
    } cases[] = {
        {4711, "live", 1, "group04711"},      {4711, "live", 2, "group04711_live"},
        {4711, "live", 3, "group04711_live2"}, {1, "live", 11, "group00001_live10"},
        {1, "download", 2, "group00001_download"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(LogFolder::groupFolderName(c.group, c.kind, c.n), c.name) << c.name;
}

// Each download of the unit's whole log gets a folder no one else has: the
// first free name, never one that exists (even empty: another program may
// just have made it), with the export path's missing parents made.
TEST_F(MeasurementLogFiles, EachDownloadAllClaimsAFolderOfItsOwn)
{
    const QString exportPath = dir.filePath("a/b");
    int n = -1;
    EXPECT_EQ(LogFolder::claimDownloadAllFolder(exportPath, &n), exportPath + "/downloadAll");
    EXPECT_EQ(n, 1);
    EXPECT_EQ(LogFolder::claimDownloadAllFolder(exportPath, &n), exportPath + "/downloadAll_2");
    EXPECT_EQ(n, 2);
    ASSERT_EQ(MeasurementLog::writeFile(exportPath + "/downloadAll_3", "a file"), 0);
    EXPECT_EQ(LogFolder::claimDownloadAllFolder(exportPath, &n), exportPath + "/downloadAll_4");
    EXPECT_EQ(n, 4);
    EXPECT_EQ(LogFolder::downloadAllFolderName(11), "downloadAll_11");

    // No folder to be had: nothing is made.
    for (const QString &path : {QString(), exportPath + "/downloadAll_3/below"}) {
        EXPECT_EQ(LogFolder::claimDownloadAllFolder(path, &n), QString()) << path.toStdString();
        EXPECT_EQ(n, 0);
    }
    EXPECT_EQ(QDir(exportPath).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
              QStringList({"downloadAll", "downloadAll_2", "downloadAll_3", "downloadAll_4"}));

    // Two downloads claiming at once never share a folder.
    const QString racePath = dir.filePath("race");
    constexpr int kClaims = 20;
    std::vector<QString> claims[2];
    {
        std::thread other([racePath, &mine = claims[1]] {
            for (int i = 0; i < kClaims; ++i)
                mine.push_back(LogFolder::claimDownloadAllFolder(racePath));
        });
        for (int i = 0; i < kClaims; ++i)
            claims[0].push_back(LogFolder::claimDownloadAllFolder(racePath));
        other.join();
    }
    std::set<QString> all(claims[0].begin(), claims[0].end());
    all.insert(claims[1].begin(), claims[1].end());
    EXPECT_EQ(all.size(), size_t(2 * kClaims));
    EXPECT_EQ(all.count(QString()), 0u);
}

// Folders claimed together share one number, the first for which no name
// is taken; the folders made for a number that did not do are not left.
TEST_F(MeasurementLogFiles, NumberedFoldersOfAnExportShareTheirNumber)
{
    const QString root = dir.filePath("n");
    const QStringList bases{"a", "b"};
    int n = -1;
    EXPECT_EQ(LogFolder::claimNumberedFolders(root, bases, &n), QStringList()) << "root missing";
    EXPECT_EQ(n, 0);
    EXPECT_FALSE(QDir(root).exists());
    ASSERT_TRUE(QDir().mkpath(root));
    EXPECT_EQ(LogFolder::claimNumberedFolders(root, bases, &n), QStringList({root + "/a", root + "/b"}));
    EXPECT_EQ(n, 1);
    ASSERT_EQ(MeasurementLog::writeFile(root + "/b_2", "a file"), 0);
    EXPECT_EQ(LogFolder::claimNumberedFolders(root, bases, &n), QStringList({root + "/a_3", root + "/b_3"}));
    EXPECT_EQ(n, 3);
    EXPECT_EQ(QDir(root).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
              QStringList({"a", "a_3", "b", "b_2", "b_3"}));

    // Two exports claiming at once never share a folder nor split a pair.
    constexpr int kClaims = 20;
    std::vector<QStringList> claims[2];
    {
        std::thread other([&root, &bases, &mine = claims[1]] {
            for (int i = 0; i < kClaims; ++i)
                mine.push_back(LogFolder::claimNumberedFolders(root, bases));
        });
        for (int i = 0; i < kClaims; ++i)
            claims[0].push_back(LogFolder::claimNumberedFolders(root, bases));
        other.join();
    }
    std::set<QString> all;
    for (const auto &mine : claims)
        for (const QStringList &pair : mine) {
            ASSERT_EQ(pair.size(), 2);
            EXPECT_EQ(pair[0].mid(root.size() + 2), pair[1].mid(root.size() + 2)) << pair.join(" ").toStdString();
            all.insert(pair.begin(), pair.end());
        }
    EXPECT_EQ(all.size(), size_t(4 * kClaims));
}

// Whether a group's folder that exists takes record 5 of a live log, or the
// record goes beside it.
TEST_F(MeasurementLogFiles, AFolderTakesALiveLogOnlyBelowTheRecord)
{
    const QByteArray line = ";1;05/03/2024;07:04:09;1;49.195123000;16.600000000;310.46;85.25;300.5\n";
    const QByteArray liveLog = QByteArray(kHeaderGy) + "3" + line + "4" + line;
    const struct {
        const char *name;
        QMap<QString, QByteArray> files; // a null text makes a folder
        const char *folder;
    } cases[] = {
        {"an empty folder", {{"group00001/", {}}}, "group00001"},
        {"a live log of lower ids", {{"group00001/meas_log.csv", liveLog},
                                     {"group00001/meas_bg.txt", "1\n"},
                                     {"group00001/spect1_000004.spc", "x"}},
         "group00001"},
        {"a log of the record", {{"group00001/meas_log.csv", liveLog + "5" + line}}, "group00001_live"},
        {"a log of a later record", {{"group00001/meas_log.csv", QByteArray(kHeaderSv) + "9" + line}},
         "group00001_live"},
        {"the record's spectrum", {{"group00001/spect_000005.spc", "x"}}, "group00001_live"},
        {"a later spectrum", {{"group00001/spect1_000006.spc", "x"}}, "group00001_live"},
        {"a download", {{"group00001/meas_log.csv",
                         "ID;GroupID;Date;Time;Stabilized;Latitude;Longitude;Altitude;DoseRate[nGy/hr];"
                         "Bar. Altitude\n"}},
         "group00001_live"},
        {"a log cut short in its header", {{"group00001/meas_log.csv", "ID;GroupID;Da"}}, "group00001_live"},
        // Damage: a "line" longer than any log's is not read whole.
        {"a log with a line of junk", {{"group00001/meas_log.csv", QByteArray(kHeaderGy) + QByteArray(1 << 20, '\0')}},
         "group00001_live"},
        // Leftovers of the program hold no data: the part of a file whose
        // whole-file write a crash cut off, the marker of a program that
        // ended without letting go of the folder.
        {"a background cut off", {{"group00001/meas_log.csv", liveLog}, {"group00001/meas_bg.txt.part1z141z3", "1\n"}},
         "group00001"},
        {"a spectrum cut off", {{"group00001/spect1_000009.spc.part0", "100"}}, "group00001"},
        {"a claim left behind", {{"group00001/.group_in_use", ""}}, "group00001"},
        {"a folder named as a claim", {{"group00001/.group_in_use/", {}}}, "group00001_live"},
        {"a folder named as a part", {{"group00001/spect1_000009.spc.part0/", {}}}, "group00001_live"},
        {"a part of something else", {{"group00001/notes.txt.parta", "x"}}, "group00001_live"},
        {"a folder of something else", {{"group00001/spectra/", {}}}, "group00001_live"},
        {"a file of something else", {{"group00001/notes.txt", "x"}}, "group00001_live"},
        {"a file in the folder's place", {{"group00001", "x"}}, "group00001_live"},
        {"two folders taken", {{"group00001/spect1_000007.spc", "x"}, {"group00001_live/spect1_000005.spc", "x"}},
         "group00001_live2"},
        {"a live log beside", {{"group00001/spect1_000007.spc", "x"},
                               {"group00001_live/meas_log.csv", liveLog}},
         "group00001_live"},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString e = dir.filePath(QString::number(++n));
        ASSERT_TRUE(QDir().mkpath(e));
        for (auto it = c.files.cbegin(); it != c.files.cend(); ++it) {
            const QString path = e + "/" + it.key();
            ASSERT_TRUE(QDir().mkpath(it.value().isNull() ? path : QFileInfo(path).path()));
            if (!it.value().isNull())
                writeText(path, it.value());
        }
        MeasurementLog log;
        bool beside = false;
        EXPECT_EQ(log.recordFolder(e, 1, 5, 0, &beside), e + "/" + c.folder);
        EXPECT_EQ(beside, QString(c.folder) != "group00001");
        for (auto it = c.files.cbegin(); it != c.files.cend(); ++it) {
            if (!it.value().isNull()) {
                EXPECT_EQ(readAll(e + "/" + it.key()), it.value()) << it.key().toStdString();
            }
        }
    }
}

// Within a run, a group's ids that go back take a folder of their own; ids
// that go up stay in it.
TEST_F(MeasurementLogFiles, IdsThatGoBackTakeTheNextFolder)
{
    const QString e = dir.path();
    MeasurementLog log;
    const struct {
        quint32 group, id;
        const char *folder;
        bool beside;
    } records[] = {
        {1, 5, "group00001", false},      {1, 6, "group00001", false},
        {2, 1, "group00002", false},      {1, 6, "group00001_live", true},
        {1, 7, "group00001_live", false}, {1, 2, "group00001_live2", true},
    };
    for (const auto &r : records) {
        bool beside = !r.beside;
        EXPECT_EQ(log.recordFolder(e, r.group, r.id, 0, &beside), e + "/" + r.folder) << r.id;
        EXPECT_EQ(beside, r.beside) << r.id;
        // What the record leaves in its folder.
        writeText(e + "/" + r.folder + "/" + MeasurementLog::unitSpectrumName(r.id), "x");
    }
}

// The run a record belongs to is the one whose ids it continues, also when
// logging paused in between (the log closed): its records never go into a
// folder of another run of the unit. After a pause the folder is looked at
// again, and the export path then in force is the one used.
TEST_F(MeasurementLogFiles, ARunKeepsItsFolderWhileLoggingPauses)
{
    const QString e = dir.filePath("export");
    const QString other = dir.filePath("other");
    ASSERT_TRUE(QDir().mkpath(e) && QDir().mkpath(other));
    enum Step { Record, Pause, MoveAway, ExportPath };
    const struct {
        Step step;
        quint32 id; // Record
        const char *folder; // Record: where it goes; MoveAway: the folder
        bool beside;
    } steps[] = {
        {Record, 10, "group00001", false}, {Record, 12, "group00001", false},
        {Record, 1, "group00001_live", true}, {Record, 3, "group00001_live", false}, // the unit restarts
        {Pause, 0, "", false},
        // Above both runs' ids: still the later run, which was told already.
        {Record, 13, "group00001_live", false},
        {Record, 8, "group00001_live2", true},           // restarts again; _live would take it
        {Pause, 0, "", false}, {Record, 9, "group00001_live2", false},
        {Record, 5, "group00001_live3", true}, // restarts between the earlier runs' ids
        {Pause, 0, "", false}, {MoveAway, 0, "group00001_live3", false},
        {Record, 6, "group00001_live3", false}, // made again, empty: the run goes on there
        {ExportPath, 0, "", false}, {Record, 7, "group00001_live3", false}, // a run keeps its folder
        {Pause, 0, "", false}, {Record, 8, "other/group00001", false},
    };
    MeasurementLog log;
    QString root = e;
    for (const auto &s : steps) {
        switch (s.step) {
        case Pause:
            log.close();
            continue;
        case MoveAway:
            ASSERT_TRUE(QDir(e).rename(s.folder, QString(s.folder) + "_moved"));
            continue;
        case ExportPath:
            root = other;
            continue;
        case Record:
            break;
        }
        const QString folder = QString(s.folder).startsWith("other/") ? dir.filePath(s.folder)
                                                                      : e + "/" + s.folder;
        bool beside = !s.beside;
        const QString taken = log.recordFolder(root, 1, s.id, 0, &beside);
        EXPECT_EQ(taken.toStdString(), folder.toStdString()) << s.id;
        EXPECT_EQ(beside, s.beside) << s.id;
        writeText(taken + "/" + MeasurementLog::unitSpectrumName(s.id), "x");
    }
}

// A log that an earlier run left with its last line cut short goes on
// behind a line end.
TEST_F(MeasurementLogFiles, ALineCutShortByAnEarlierRunIsEnded)
{
    const QString e = dir.path();
    ASSERT_TRUE(QDir(e).mkdir("group00001"));
    writeText(e + "/group00001/meas_log.csv", QByteArray(kHeaderGy) + "1;1;05/03/2024;07:0");
    MeasurementLog log;
    ASSERT_EQ(open(log, e, 1, 2, 0, nullptr), MeasurementLog::Open);
    EXPECT_TRUE(log.write("2;x\n"));
    EXPECT_EQ(readAll(e + "/group00001/meas_log.csv"),
              QByteArray(kHeaderGy) + "1;1;05/03/2024;07:0\n2;x\n");
}

// A full disk: a replaced file keeps what it held, a new one is not left
// behind, and nothing is left of the temporary file.
TEST_F(MeasurementLogFiles, WritersLeaveNoPartOfAFileOnAFullDisk)
{
    const QString old = dir.filePath("old.spc");
    const QString fresh = dir.filePath("new.spc");
    writeText(old, "old\n");
    const QByteArray spectrum = MeasurementLog::unitSpectrumText(*app_test::unitRecord());
    {
        velox_test::FileSizeLimit full(100);
        ASSERT_TRUE(full.ok());
        EXPECT_EQ(MeasurementLog::writeFile(old, spectrum), -1);
        EXPECT_EQ(MeasurementLog::writeNewFile(fresh, spectrum), -1);
    }
    EXPECT_EQ(readAll(old), "old\n");
    EXPECT_EQ(MeasurementLog::writeNewFile(old, spectrum), -1); // never replaced
    EXPECT_EQ(readAll(old), "old\n");
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
              QStringList({"old.spc"}));
    EXPECT_EQ(MeasurementLog::writeNewFile(fresh, spectrum), 0);
    EXPECT_EQ(MeasurementLog::writeFile(old, spectrum), 0);
    EXPECT_EQ(readAll(fresh), spectrum);
    EXPECT_EQ(readAll(old), spectrum);
    // A file made whole and renamed into place is made like any other.
    const QString made = dir.filePath("made.txt");
    EXPECT_EQ(MeasurementLog::writeFile(made, "1\n"), 0);
    EXPECT_EQ(QFileInfo(made).permissions(), QFileInfo(fresh).permissions());
}

TEST_F(MeasurementLogFiles, LoadSpectTakesWholeSpectraOnly)
{
    const QString ok = dir.filePath("ok.spc");
    MeasurementLog::writeFile(ok, MeasurementLog::unitSpectrumText(*app_test::unitRecord()));
    QList<int> counts = {99};
    MeasurementLog::loadSpect(ok, counts);
    ASSERT_EQ(counts.size(), 1025); // appended
    EXPECT_EQ(counts[0], 99);
    EXPECT_EQ(counts[1], 1);
    EXPECT_EQ(counts[7], 7);
    EXPECT_EQ(counts[1024], 1023 % 7 + 1);

    // Short files, a blank line inside and missing files give 1024 zeros.
    QByteArray text = "1\n2\n";
    for (int c = 0; c < 1023; ++c)
        text += "5\n";
    writeText(dir.filePath("short.spc"), text);
    writeText(dir.filePath("blank.spc"), "1\n2\n5\n\n5\n");
    for (const QString &path : {dir.filePath("short.spc"), dir.filePath("blank.spc"),
                                dir.filePath("missing.spc")}) {
        QList<int> c = {1, 2, 3};
        MeasurementLog::loadSpect(path, c);
        EXPECT_EQ(c, QList<int>(QVector<int>(1024, 0).toList())) << path.toStdString();
    }
}

TEST_F(MeasurementLogFiles, LoadBgFileReadsNumbersSeparatedByWhiteSpace)
{
    const QString path = dir.filePath("meas_bg.txt");
    QVector<double> bg;
    EXPECT_FALSE(MeasurementLog::loadBgFile(path, bg));
    EXPECT_TRUE(bg.isEmpty());

    writeText(path, "36\n6.5 x\r\n1e-07\n");
    ASSERT_TRUE(MeasurementLog::loadBgFile(path, bg));
    ASSERT_EQ(bg.size(), 1024);
    EXPECT_EQ(bg[0], 36.0);
    EXPECT_EQ(bg[1], 6.5);
    EXPECT_EQ(bg[2], 0.0); // not a number
    EXPECT_EQ(bg[3], 1e-7);
    EXPECT_EQ(bg[4], 0.0);

    // Saved as UTF-8 by a Windows editor: the mark is not part of the first value.
    writeText(path, "\xef\xbb\xbf" "36\r\n6.5\r\n");
    ASSERT_TRUE(MeasurementLog::loadBgFile(path, bg));
    EXPECT_EQ(bg[0], 36.0);
    EXPECT_EQ(bg[1], 6.5);

    // Round trip of what the writer makes; a shorter vector is filled only.
    QVector<double> values(1024);
    for (int i = 0; i < 1024; ++i)
        values[i] = i * 0.5;
    ASSERT_EQ(MeasurementLog::createBgFile(path, values), 0);
    QVector<double> back;
    ASSERT_TRUE(MeasurementLog::loadBgFile(path, back));
    EXPECT_EQ(back, values);
    QVector<double> three(3, -1.0);
    ASSERT_TRUE(MeasurementLog::loadBgFile(path, three));
    EXPECT_EQ(three, QVector<double>({0.0, 0.5, 1.0}));

    // A named pipe in its place is refused at once.
    velox_test::NamedPipe pipe(dir.filePath("pipe.txt"));
    ASSERT_TRUE(pipe.ok());
    EXPECT_FALSE(MeasurementLog::loadBgFile(dir.filePath("pipe.txt"), three));
    EXPECT_FALSE(pipe.stuck());
    EXPECT_EQ(MeasurementLog::createBgFile(dir.filePath("no/such/bg.txt"), values), -1);
}

TEST(MeasurementLogFormat, DownloadAllLogAndSpectra)
{
    EXPECT_EQ(MeasurementLog::downloadHeader(),
              "ID;GroupID;Date;Time;Stabilized;Latitude;Longitude;Altitude;DoseRate;Bar. Altitude\n");
    app_test::RecordFields f;
    f.id = 1234;
    f.group = 4711;
    f.latitude = 49.19512345678;
    auto r = app_test::unitRecord(f);
    EXPECT_EQ(MeasurementLog::downloadLine(*r),
              "1234;4711;05/03/2024;07:04:09;1;49.195123457;16.600000000;310.460;85.25000;300.5\n");
    r->record_id = 0xffffffffu; // unsigned here
    r->bar_altitude = 1234567.0f;
    EXPECT_TRUE(MeasurementLog::downloadLine(*r).startsWith("4294967295;4711;"));
    EXPECT_TRUE(MeasurementLog::downloadLine(*r).endsWith(";1.23457e+06\n"));

    QByteArray sum = "1970\n2001\n", det1 = "990\n1000\n", det2 = "980\n1001\n";
    for (int c = 0; c < 1024; ++c) {
        sum += QByteArray::number(c % 7 + 1) + "\n";
        det1 += QByteArray::number(c % 7) + "\n";
        det2 += "1\n";
    }
    sum += "7 0 3 0\n";
    det1 += "7 0 3 0\n";
    det2 += "7 0 3 0\n";
    EXPECT_EQ(MeasurementLog::downloadSpectrumText(*r, -1), sum);
    EXPECT_EQ(MeasurementLog::downloadSpectrumText(*r, 0), det1);
    EXPECT_EQ(MeasurementLog::downloadSpectrumText(*r, 1), det2);
}

// The replay's reading of a log line, for the lines of every writer.
TEST(MeasurementLogFormat, ReplayReadsTheLinesOfEveryWriter)
{
    struct Case {
        const char *line;
        bool taken;
        quint32 id;
        double latitude, longitude, altitude, doseRate, barAltitude;
        int fields;
    } cases[] = {
        {"87;12;05/03/2024;07:04:09;1;48.148612345;16.600000000;310.46;85.25;300.5\n", true, 87,
         48.148612345, 16.6, 310.46, 85.25, 300.5, 10},
        {"-1;12;05/03/2024;07:04:10;1;48.148612;16.600000;310.5m;85.25;1e+07", true, 0xffffffffu,
         48.148612, 16.6, 310.5, 85.25, 1e7, 10},
        {"5;1;d;t;0;nan;inf;x m;;", true, 5, 0, 0, 0, 0, 0, 10},
        {"6;1;d;t;0;1e999;-2;3", true, 6, 0, -2, 3, 0, 0, 8},
        {"7;1;d;t;0;1;2", false, 0, 0, 0, 0, 0, 0, 0},
        {"", false, 0, 0, 0, 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        MeasurementLog::ReplayLine r;
        EXPECT_EQ(MeasurementLog::readLine(c.line, &r), c.taken);
        EXPECT_EQ(r.id, c.id);
        EXPECT_DOUBLE_EQ(r.latitude, c.latitude);
        EXPECT_DOUBLE_EQ(r.longitude, c.longitude);
        EXPECT_DOUBLE_EQ(r.gpsAltitude, c.altitude);
        EXPECT_DOUBLE_EQ(r.doseRate, c.doseRate);
        EXPECT_DOUBLE_EQ(r.barAltitude, c.barAltitude);
        EXPECT_EQ(r.fields, c.fields);
    }
}
