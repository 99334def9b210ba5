// Measurement log folder: names, the exact bytes of the log lines, spectrum
// and background files (written here by hand), appending on reopen, flushing,
// reporting a log that cannot be opened once, and the readers of the replay.
#include "app/measurement_log.h"

#include "export_fixture.h"
#include "record_util.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cmath>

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
    QTemporaryDir dir;
};

TEST_F(MeasurementLogFiles, ReopeningAppendsAndWritesTheHeaderOnce)
{
    const QString e = dir.path();
    const QVector<double> bg(1024, 2.0);
    {
        MeasurementLog log;
        ASSERT_EQ(log.open(e, 42, 1, &bg), MeasurementLog::Open);
        EXPECT_EQ(log.fileName(), e + "/group00042/meas_log.csv");
        EXPECT_TRUE(log.write("first\n"));
        // Flushed as written: the line is on the disk while the log is open.
        EXPECT_EQ(readAll(e + "/group00042/meas_log.csv"), QByteArray(kHeaderSv) + "first\n");
        // Open stays open: a second call changes nothing.
        EXPECT_EQ(log.open(e, 43, 0, nullptr), MeasurementLog::Open);
        EXPECT_EQ(log.fileName(), e + "/group00042/meas_log.csv");
        log.close();
        EXPECT_FALSE(log.isOpen());
        EXPECT_FALSE(log.write("lost\n"));

        // A later run of the same group keeps what the first wrote.
        ASSERT_EQ(log.open(e, 42, 0, nullptr), MeasurementLog::Open);
        EXPECT_TRUE(log.write("second\n"));
    } // the destructor closes
    EXPECT_EQ(readAll(e + "/group00042/meas_log.csv"), QByteArray(kHeaderSv) + "first\nsecond\n");
    EXPECT_EQ(readAll(e + "/group00042/meas_bg.txt"), QByteArray("2\n").repeated(1024));
}

TEST_F(MeasurementLogFiles, AFailureToOpenIsReportedOncePerRun)
{
    const QString missing = dir.path() + "/no/such/export";
    MeasurementLog log;
    EXPECT_EQ(log.open(missing, 1, 0, nullptr), MeasurementLog::FailedReport);
    EXPECT_EQ(log.open(missing, 1, 0, nullptr), MeasurementLog::Failed);
    EXPECT_EQ(log.open(missing, 2, 0, nullptr), MeasurementLog::Failed);
    EXPECT_FALSE(QDir(missing).exists()); // only one level is ever made
    log.newRun();
    EXPECT_EQ(log.open(missing, 1, 0, nullptr), MeasurementLog::FailedReport);
    // Once the export path exists the next record opens the log.
    ASSERT_TRUE(QDir().mkpath(missing));
    EXPECT_EQ(log.open(missing, 1, 0, nullptr), MeasurementLog::Open);
}

TEST_F(MeasurementLogFiles, AnEmptyExportPathMakesNoFolderAnywhere)
{
    const QString previous = QDir::currentPath();
    QDir::setCurrent(dir.path());
    MeasurementLog log;
    EXPECT_EQ(log.open(QString(), 1, 0, nullptr), MeasurementLog::NoExportPathReport);
    EXPECT_EQ(log.open(QString(), 1, 0, nullptr), MeasurementLog::Failed);
    EXPECT_FALSE(MeasurementLog::makeGroupFolder(QString(), 1));
    EXPECT_FALSE(log.isOpen());
    EXPECT_TRUE(QDir(dir.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
    EXPECT_FALSE(QFileInfo::exists("/group00001"));
    QDir::setCurrent(previous);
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
