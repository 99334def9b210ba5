// The parameter stores: the key = value parameter file (reading, writing,
// key classes, encoding), the calibration report and the settings store.
#include "params/params_tree.h"
#include "params_test_util.h"

#include <QCoreApplication>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cstdio>

namespace {

QString writeFile(const QTemporaryDir &dir, const QByteArray &bytes, const QString &name = "in.txt")
{
    const QString path = dir.filePath(name);
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(bytes);
    return path;
}

QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

struct ReadCase {
    const char *line;   // one line of the file
    const char *key;    // key the store holds it under
    const char *stored; // nullptr: the line is skipped
};

TEST(ParamsFile, EachLineIsStoredByItsKeyClass)
{
    const ReadCase cases[] = {
        {"RFChannel = 15", "Params.RFChannel", "15"},
        {"  GPS   Enabled \t=  1  ", "Params.GPS Enabled", "1"},
        {"Calibration.myparams = 4", "Calibration.myparams", "4"},
        {" = 5", "Params.", "5"},
        {"Params.Text = 1,5", "Params.Text", "1.5"},
        {"Params.Name = Ada  Lovelace, Jr.", "Params.Name", "Ada Lovelace. Jr."},
        // Scaled keys: the file holds 100 times the value.
        {"SlaveParams.defaults.ppCs137 = 66150", "SlaveParams.defaults.ppCs137", "661.5"},
        {"SlaveParams.actual.fwhmCs137 = 712,5", "SlaveParams.actual.fwhmCs137", "7.125"},
        {"SlaveParams.actual.ppCs137 = high", "SlaveParams.actual.ppCs137", "0"},
        // Hexadecimal keys, their class matched without regard to case.
        {"Params.dpdata0 = 0x1F", "Params.dpdata0", "31"},
        {"Params.dpdata1 = 17", "Params.dpdata1", "17"},
        {"Params.show_dose = 0xZZ", "Params.show_dose", "0"},
        {"PARAMS.DPDATA0 = 0X10", "PARAMS.DPDATA0", "16"},
        {"Params.error_mask = 0x31", "Params.error_mask", "49"},
        // The pass phrase: only the one blank after "=" goes.
        {"Params.manual_mode_passphrase =   Open  Sesame ", "Params.manual_mode_passphrase",
         "  Open  Sesame "},
        // More than one "=", or none: skipped.
        {"Params.a = b = c", "Params.a", nullptr},
        {"Params.manual_mode_passphrase = x=y", "Params.manual_mode_passphrase", nullptr},
        {"no separator here", "Params.no separator here", nullptr},
    };
    QTemporaryDir dir;
    for (const ReadCase &c : cases) {
        SimpleParamsSerializer store(writeFile(dir, QByteArray(c.line) + "\n"));
        EXPECT_EQ(store.load(c.key, "<none>"), c.stored ? c.stored : "<none>") << c.line;
    }
}

TEST(ParamsFile, LaterLinesWinAndUnreadableFilesGiveAnEmptyStore)
{
    QTemporaryDir dir;
    SimpleParamsSerializer store(writeFile(dir, "Params.X = 1\r\nX = 2\nParams.Y = 3"));
    EXPECT_EQ(store.load("Params.X", ""), "2");
    EXPECT_EQ(store.load("Params.Y", ""), "3"); // last line without a line end

    SimpleParamsSerializer missing(dir.filePath("nothing.txt"));
    EXPECT_EQ(missing.load("Params.X", "default"), "default");
    EXPECT_EQ(SimpleParamsSerializer::createSerializer("")->load("Params.X", "empty"), "empty");
}

TEST(ParamsFile, WriterGivesEachKeyClassItsForm)
{
    struct WriteCase {
        const char *key, *value, *line; // line "" : never written
    };
    const WriteCase cases[] = {
        {"Params.RFChannel", "15", "Params.RFChannel = 15"},
        {"SlaveParams.defaults.ppCs137", "661.5", "SlaveParams.defaults.ppCs137 = 66150"},
        {"SlaveParams.actual.fwhmCs137", "n/a", "SlaveParams.actual.fwhmCs137 = 0"},
        {"Params.dpdata0", "31", "Params.dpdata0 = 0x1f"},
        {"Params.dose_filter_len", "-4", "Params.dose_filter_len = 0x0"},
        {"params.BT_HF_UUID", "255", "params.BT_HF_UUID = 0xff"},
        {"Params.error_mask", "31", "Params.error_mask = 0x1f"},
        {"Params.manual_mode_passphrase", " Open Sesame", "Params.manual_mode_passphrase =  Open Sesame"},
        {"Params.serial_no", "H0000001", ""},
        {"Params.model.HX-410", "1", ""},
        {"kestrova SERIAL number", "1", ""},
        {"", "true", ""},
        {"Params.", "5", ""},
        {"Params", "5", ""},
    };
    for (const WriteCase &c : cases)
        EXPECT_EQ(SimpleParamsSerializer::fileLine(c.key, c.value), c.line) << c.key;
}

TEST(ParamsFile, FileIsSortedByCodeUnitsAndWrittenInWindows1252)
{
    SimpleParamsSerializer store;
    store.store("Params.alpha", "1");
    store.store("Params.Zeta", QString::fromUtf8("Z\xc3\xbcrich"));
    store.store(QString::fromUtf8("Params.\xc3\x9c" "ber"), "2");
    store.store({"", "RF"}, "Channel", "15");
    store.store("Params.serial_no", "H0000001");
    store.store("", "true");
    QTemporaryDir dir;
    const QString path = dir.filePath("out.txt");
    ASSERT_TRUE(store.saveAll(path));
    EXPECT_EQ(readFile(path), QByteArray("Params.Zeta = Z\xfcrich\n"
                                         "Params.alpha = 1\n"
                                         "Params.\xdc" "ber = 2\n"
                                         "RF.Channel = 15\n"));

    // Read back through the same encoding; RF.Channel has no "Params" in it.
    SimpleParamsSerializer back(path);
    EXPECT_EQ(back.load("Params.Zeta", ""), QString::fromUtf8("Z\xc3\xbcrich"));
    EXPECT_EQ(back.load("Params.RF.Channel", ""), "15");
}

// Files of the instruments' own software are Windows-1252; files written by
// earlier versions of this program are UTF-8. Each is read by its encoding
// and saved as Windows-1252, byte for byte where it was one already.
TEST(ParamsFile, EncodingOfAFileIsRecognisedAndSavedAsWindows1252)
{
    struct Case {
        const char *name;
        QByteArray file;  // bytes written by hand
        const char *key;
        const char *value; // UTF-8 of the stored value
        QByteArray saved; // the whole file as saved again
    } cases[] = {
        {"dose unit", "Params.DoseUnit = \xb5Sv/h\n", "Params.DoseUnit", "\xc2\xb5Sv/h",
         "Params.DoseUnit = \xb5Sv/h\n"},
        {"temperature, CR LF", "Params.Temp = 20 \xb0" "C\r\n", "Params.Temp", "20 \xc2\xb0" "C",
         "Params.Temp = 20 \xb0" "C\n"},
        {"pass phrase", "Params.manual_mode_passphrase = Gr\xfc\xdf" "e \xc4pfel \x80\n",
         "Params.manual_mode_passphrase", "Gr\xc3\xbc\xc3\x9f" "e \xc3\x84pfel \xe2\x82\xac",
         "Params.manual_mode_passphrase = Gr\xfc\xdf" "e \xc4pfel \x80\n"},
        {"bytes 0x80-0x9f", "Params.Q = \x84\x93\x96\x99\x9f\n", "Params.Q",
         "\xe2\x80\x9e\xe2\x80\x9c\xe2\x80\x93\xe2\x84\xa2\xc5\xb8",
         "Params.Q = \x84\x93\x96\x99\x9f\n"},
        {"unassigned bytes", "Params.Q = a\x81\x8d\x8f\x90\x9d" "b\n", "Params.Q",
         "a\xc2\x81\xc2\x8d\xc2\x8f\xc2\x90\xc2\x9d" "b", "Params.Q = a\x81\x8d\x8f\x90\x9d" "b\n"},
        // A byte pair that is valid UTF-8 in an otherwise Windows-1252 file:
        // one invalid sequence decides for the whole file.
        {"mixed", "Params.A = \xc3\xa9\nParams.B = \xe9\n", "Params.A", "\xc3\x83\xc2\xa9",
         "Params.A = \xc3\xa9\nParams.B = \xe9\n"},
        {"UTF-8 of an earlier version", "Params.DoseUnit = \xc2\xb5Sv/h\nParams.Temp = 20 \xc2\xb0" "C\n",
         "Params.DoseUnit", "\xc2\xb5Sv/h", "Params.DoseUnit = \xb5Sv/h\nParams.Temp = 20 \xb0" "C\n"},
        {"truncated UTF-8 at the end", "Params.A = x\xc2", "Params.A", "x\xc3\x82",
         "Params.A = x\xc2\n"},
    };
    QTemporaryDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SimpleParamsSerializer store(writeFile(dir, c.file));
        EXPECT_EQ(store.load(c.key, "<none>"), QString::fromUtf8(c.value));
        ASSERT_TRUE(store.saveAll(dir.filePath("out.txt")));
        EXPECT_EQ(readFile(dir.filePath("out.txt")), c.saved);
    }
}

// A character Windows-1252 cannot hold is never replaced: such a file is
// written as UTF-8, which the reader recognises, so every value survives.
TEST(ParamsFile, CharactersOutsideWindows1252AreKeptAsUtf8)
{
    SimpleParamsSerializer store;
    store.store("Params.manual_mode_passphrase", QString::fromUtf8("\xc5\x81\xc3\xb3" "d\xc5\xba"));
    store.store("Params.DoseUnit", QString::fromUtf8("\xc2\xb5Sv/h"));
    QTemporaryDir dir;
    const QString path = dir.filePath("out.txt");
    ASSERT_TRUE(store.saveAll(path));
    EXPECT_EQ(readFile(path), QByteArray("Params.DoseUnit = \xc2\xb5Sv/h\n"
                                         "Params.manual_mode_passphrase = \xc5\x81\xc3\xb3" "d\xc5\xba\n"));
    SimpleParamsSerializer back(path);
    EXPECT_EQ(back.load("Params.manual_mode_passphrase", ""),
              QString::fromUtf8("\xc5\x81\xc3\xb3" "d\xc5\xba"));
    EXPECT_EQ(back.load("Params.DoseUnit", ""), QString::fromUtf8("\xc2\xb5Sv/h"));
}

TEST(ParamsFile, ValuesSurviveAWriteAndARead)
{
    const char *const pairs[][2] = {
        {"SlaveParams.defaults.ppCs137", "661.5"},
        {"SlaveParams.defaults.Flags", "4294967295"},
        {"Params.error_mask", "31"},
        {"Params.dpdata1", "0"},
        {"Params.manual_mode_passphrase", " two  blanks, a dot. "},
        {"Params.DRCalibK", "1.049999952"},
        {"Params.RFEnabled", "true"},
    };
    SimpleParamsSerializer store;
    for (const auto &p : pairs)
        store.store(p[0], p[1]);
    QTemporaryDir dir;
    const QString path = dir.filePath("params.txt");
    ASSERT_TRUE(store.saveAll(path));
    SimpleParamsSerializer back(path);
    for (const auto &p : pairs)
        EXPECT_EQ(back.load(p[0], "<none>"), p[1]) << p[0];
}

TEST(ParamsFile, KeysWithoutThePrefixLoadWhatTheySaved)
{
    SimpleParamsSerializer store;
    store.store("GPSEnabled", "2");
    store.store({"", ""}, "GPSTime_TimeZone", "14");
    QTemporaryDir dir;
    const QString path = dir.filePath("gps.txt");
    ASSERT_TRUE(store.saveAll(path));
    EXPECT_EQ(readFile(path), QByteArray("GPSEnabled = 2\nGPSTime_TimeZone = 14\n"));

    SimpleParamsSerializer back(path);
    EXPECT_EQ(back.load("GPSEnabled", ""), "2");
    EXPECT_EQ(back.load({"", ""}, "GPSTime_TimeZone", ""), "14");
    EXPECT_EQ(back.load("Params.GPSEnabled", ""), "2");
    // Rows that belong to no parameter take nothing from a file.
    SimpleParamsSerializer blank(writeFile(dir, " = 1\n"));
    EXPECT_EQ(blank.load("", "unticked"), "unticked");
}

TEST(ParamsFile, PassPhraseIsNeverPrinted)
{
    static QStringList traced;
    traced.clear();
    const QtMessageHandler previous = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext &, const QString &text) { traced << text; });
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();

    QTemporaryDir dir;
    SimpleParamsSerializer store(
        writeFile(dir, "Params.manual_mode_passphrase = PlughXyzzy\nParams.RFChannel = 15\n"));
    store.saveAll(dir.filePath("out.txt"));
    std::fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    qInstallMessageHandler(previous);

    EXPECT_EQ(store.load("Params.manual_mode_passphrase", ""), "PlughXyzzy");
    EXPECT_EQ(out.find("PlughXyzzy"), std::string::npos);
    EXPECT_EQ(err.find("PlughXyzzy"), std::string::npos);
    EXPECT_FALSE(traced.join("\n").contains("PlughXyzzy"));
}

TEST(ParamsFile, UnwritableFileIsReportedAndTheOldOneKept)
{
    SimpleParamsSerializer store;
    store.store("Params.RFChannel", "15");
    EXPECT_FALSE(store.saveAll("/nonexistent-folder/params.txt"));
    SlaveParamsSerializer slave;
    EXPECT_FALSE(slave.saveAll("/nonexistent-folder/report.txt"));
}

TEST(ParamsFile, SlaveStoreWritesTheLabelledReport)
{
    QTemporaryDir dir;
    // Lines are taken as they stand: no prefix, no conversion.
    SlaveParamsSerializer store(writeFile(dir, "SlaveParams.defaults.nch = 1024\n"
                                               "  SlaveParams.defaults.Flags  = 0x1F \n"
                                               "SlaveParams.defaults.ppCs137 = 66150\n"
                                               "Channel = 7\n"
                                               "a = b = c\n"));
    EXPECT_EQ(store.load("Channel", ""), "7");
    EXPECT_EQ(store.load("Params.Channel", "<none>"), "<none>");
    store.store({"", "SlaveParams.defaults"}, "GainADC0", "1.5");
    const QString path = dir.filePath("report.txt");
    ASSERT_TRUE(store.saveAll(path));
    EXPECT_EQ(readFile(path), QByteArray("Flags:              0x1F\n"
                                         "GainADC0:           1.5\n"
                                         "Number of channels: 1024\n"
                                         "Peak Pos. 662 keV:  66150\n"));
    EXPECT_EQ(SlaveParamsSerializer::createSerializer("")->load("Channel", "empty"), "empty");
}

TEST(ParamsFile, SettingsStoreKeepsValuesBelowItsGroup)
{
    QSettings().clear();
    {
        SettingsParamsSerializer store("Device");
        store.store({"", "RF"}, "Channel", "15");
        store.store("Params.DispOrient", "1");
        EXPECT_EQ(store.load({"", "RF"}, "Channel", ""), "15");
        EXPECT_EQ(store.load("Params.DispOrient", ""), "1");
        EXPECT_EQ(store.load("Missing", "fallback"), "fallback");
        EXPECT_TRUE(store.saveAll("/nonexistent-folder/ignored.txt"));
    }
    QSettings settings;
    EXPECT_EQ(settings.value("Device/RF/Channel").toString(), "15");
    EXPECT_EQ(settings.value("Device/Params.DispOrient").toString(), "1");
    EXPECT_EQ(settings.group(), "");
    settings.clear();
}

} // namespace
