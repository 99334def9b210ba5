// The parameter stores: the key = value parameter file (reading, writing,
// key classes, encoding), the calibration report and the settings store.
#include "params/params_tree.h"
#include "params_test_util.h"

#include "base/utf8_bom.h"

#include <QCoreApplication>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QTextCodec>
#include <gtest/gtest.h>

#include <cstdio>
#include <random>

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

// Bytes as "ef bb bf ...", for readable differences.
std::string hex(const QByteArray &bytes)
{
    return bytes.toHex(' ').toStdString();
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
        // A value these rules cannot convert stays as it is, never 0.
        {"SlaveParams.actual.ppCs137 = high", "SlaveParams.actual.ppCs137", "high"},
        // Hexadecimal keys, their class matched without regard to case.
        {"Params.dpdata0 = 0x1F", "Params.dpdata0", "31"},
        {"Params.dpdata1 = 17", "Params.dpdata1", "17"},
        {"Params.show_dose = 0xZZ", "Params.show_dose", "0xZZ"},
        {"Params.dpdata1 = 0x1ffffffffffffffff", "Params.dpdata1", "0x1ffffffffffffffff"},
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

// A file far larger than any parameter file (a wrong file picked) is not
// read into memory whole: it gives an empty store, as an unreadable one does.
TEST(ParamsFile, FilesAboveTheLimitGiveAnEmptyStore)
{
    QTemporaryDir dir;
    const QByteArray line = "Params.X = 1\n";
    const struct {
        const char *name;
        qint64 size;
        const char *stored;
    } cases[] = {{"at the limit", kParamsFileMaxBytes, "1"}, {"one byte over", kParamsFileMaxBytes + 1, "none"}};
    for (const auto &c : cases) {
        QByteArray bytes = line;
        bytes += QByteArray(int(c.size) - line.size() - 1, ' ');
        bytes += '\n';
        ASSERT_EQ(bytes.size(), c.size);
        const QString path = writeFile(dir, bytes, QString("%1.txt").arg(c.size));
        EXPECT_EQ(SimpleParamsSerializer(path).load("Params.X", "none"), c.stored) << c.name;
        EXPECT_EQ(SlaveParamsSerializer(path).load("Params.X", "none"), c.stored) << c.name;
    }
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
// earlier versions of this program are UTF-8, and Windows editors put a
// byte-order mark in front of UTF-8. Each is read by its encoding and saved
// as Windows-1252, byte for byte where it was one already.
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
        // The mark is dropped, so the first key is found.
        {"mark, UTF-8", "\xef\xbb\xbfParams.DoseUnit = \xc2\xb5Sv/h\r\nParams.Z = 2\r\n",
         "Params.DoseUnit", "\xc2\xb5Sv/h", "Params.DoseUnit = \xb5Sv/h\nParams.Z = 2\n"},
        {"mark, pure ASCII", "\xef\xbb\xbfParams.RFChannel = 15\n", "Params.RFChannel", "15",
         "Params.RFChannel = 15\n"},
        {"mark, key without the prefix", "\xef\xbb\xbfRFChannel = 15\n", "Params.RFChannel", "15",
         "Params.RFChannel = 15\n"},
        {"mark, pass phrase first", "\xef\xbb\xbfParams.manual_mode_passphrase = S\xc3\xa9same\n",
         "Params.manual_mode_passphrase", "S\xc3\xa9same",
         "Params.manual_mode_passphrase = S\xe9same\n"},
        // Not UTF-8 after all: the bytes after the mark read as Windows-1252,
        // so none is lost.
        {"mark, then Windows-1252", "\xef\xbb\xbfParams.DoseUnit = \xb5Sv/h\nParams.Q = \x80\n",
         "Params.DoseUnit", "\xc2\xb5Sv/h", "Params.DoseUnit = \xb5Sv/h\nParams.Q = \x80\n"},
    };
    QTemporaryDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SimpleParamsSerializer store(writeFile(dir, c.file));
        EXPECT_EQ(store.load(c.key, "<none>"), QString::fromUtf8(c.value));
        ASSERT_TRUE(store.saveAll(dir.filePath("out.txt")));
        EXPECT_EQ(hex(readFile(dir.filePath("out.txt"))), hex(c.saved));
    }
    // The calibration report reads its lines the same way.
    SlaveParamsSerializer slave(writeFile(dir, "\xef\xbb\xbfSlaveParams.defaults.nch = 1024\n"));
    EXPECT_EQ(slave.load("SlaveParams.defaults.nch", "<none>"), "1024");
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

// Whatever the store holds is written so that it reads back the same: the
// file is Windows-1252 unless those bytes would read otherwise (valid UTF-8,
// a leading mark) or a character has no byte there; then it is UTF-8.
TEST(ParamsFile, WhatIsSavedReadsBackIdentical)
{
    const QString pass = "Params.manual_mode_passphrase"; // kept verbatim by the reader
    struct Case {
        const char *name;
        QList<QPair<QString, QString>> values;
        QByteArray saved; // the file, by hand
    } cases[] = {
        {"pure ASCII", {{pass, " Open  Sesame "}, {"Params.A", "1.5"}},
         "Params.A = 1.5\nParams.manual_mode_passphrase =  Open  Sesame \n"},
        {"\xc3\xa9 alone", {{pass, QString::fromUtf8("\xc3\xa9")}},
         "Params.manual_mode_passphrase = \xe9\n"},
        // Its Windows-1252 bytes C3 A9 are the UTF-8 of the one character above.
        {"\xc3\x83\xc2\xa9", {{pass, QString::fromUtf8("\xc3\x83\xc2\xa9")}},
         "Params.manual_mode_passphrase = \xc3\x83\xc2\xa9\n"},
        // E2 82 AC: the euro sign in UTF-8.
        {"\xc3\xa2\xe2\x80\x9a\xc2\xac", {{pass, QString::fromUtf8("\xc3\xa2\xe2\x80\x9a\xc2\xac")}},
         "Params.manual_mode_passphrase = \xc3\xa2\xe2\x80\x9a\xc2\xac\n"},
        // Lead bytes C2-DF before a continuation byte 80-BF.
        {"lone pairs", {{pass, QString::fromUtf8("\xc3\x82\xe2\x82\xac x\xc3\x9f\xc2\xbf y\xc3\x82\xc2\x81")}},
         "Params.manual_mode_passphrase = \xc3\x82\xe2\x82\xac x\xc3\x9f\xc2\xbf y\xc3\x82\xc2\x81\n"},
        {"a pair split by the line end", {{"Params.A", QString::fromUtf8("\xc3\x83")}, {"Params.B", QString::fromUtf8("\xc2\xa9")}},
         "Params.A = \xc3\nParams.B = \xa9\n"},
        // One byte that is not UTF-8 keeps the whole file Windows-1252.
        {"mixed", {{pass, QString::fromUtf8("\xc3\x83\xc2\xa9")}, {"Params.Z", QString::fromUtf8("\xc3\xa9")}},
         "Params.Z = \xe9\nParams.manual_mode_passphrase = \xc3\xa9\n"},
        {"unassigned bytes", {{pass, QString::fromUtf8("a\xc2\x81\xc2\x8d\xc2\x8f\xc2\x90\xc2\x9d" "b")}},
         "Params.manual_mode_passphrase = a\x81\x8d\x8f\x90\x9d" "b\n"},
        {"other C1 controls", {{pass, QString::fromUtf8("\xc2\x80\xc2\x85\xc2\x9f")}},
         "Params.manual_mode_passphrase = \xc2\x80\xc2\x85\xc2\x9f\n"},
        {"outside Windows-1252", {{pass, QString::fromUtf8("\xc5\x81\xc3\xb3" "d\xc5\xba \xe2\x9c\x93 \xf0\x9f\x98\x80")}, {"Params.Unit", QString::fromUtf8("\xc2\xb5Sv/h")}},
         "Params.Unit = \xc2\xb5Sv/h\nParams.manual_mode_passphrase = \xc5\x81\xc3\xb3" "d\xc5\xba \xe2\x9c\x93 \xf0\x9f\x98\x80\n"},
        // A first key whose Windows-1252 bytes are EF BB BF, a byte-order mark.
        {"mark as Windows-1252 text", {{QString::fromUtf8("\xc3\xaf\xc2\xbb\xc2\xbfParams.A"), "1"}},
         "\xc3\xaf\xc2\xbb\xc2\xbfParams.A = 1\n"},
        // A first key that begins with the mark itself keeps it behind a mark.
        {"mark in the key", {{QChar(0xfeff) + QString("Params.A"), "1"}},
         "\xef\xbb\xbf\xef\xbb\xbfParams.A = 1\n"},
        {"empty pass phrase", {{pass, ""}}, "Params.manual_mode_passphrase = \n"},
        {"NUL in the pass phrase", {{pass, QString("a") + QChar(0) + "b"}},
         QByteArray("Params.manual_mode_passphrase = a") + '\0' + "b\n"},
    };
    QTemporaryDir dir;
    const QString path = dir.filePath("out.txt");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SimpleParamsSerializer store;
        for (const auto &v : c.values)
            store.store(v.first, v.second);
        ASSERT_TRUE(store.saveAll(path));
        EXPECT_EQ(hex(readFile(path)), hex(c.saved));
        SimpleParamsSerializer back(path);
        for (const auto &v : c.values)
            EXPECT_EQ(back.load(v.first, "<none>"), v.second) << v.first.toStdString();
    }

    // The writer's rule over random texts drawn from Windows-1252's 256
    // characters, half of them made mostly of UTF-8 sequences read as
    // Windows-1252 (the texts a save could mistake for UTF-8), some
    // beginning with a byte-order mark or its Windows-1252 reading. The
    // characters by Qt's own table; its five unassigned bytes stand for the
    // control characters of the same value.
    QTextCodec *cp1252 = QTextCodec::codecForName("windows-1252");
    ASSERT_NE(cp1252, nullptr);
    QChar repertoire[256];
    for (int b = 0; b < 256; ++b) {
        const char byte = char(b);
        const QString c = cp1252->toUnicode(&byte, 1);
        repertoire[b] = c.size() == 1 && c[0] != QChar(QChar::ReplacementCharacter) ? c[0] : QChar(b);
    }
    auto asWindows1252 = [&repertoire](const QByteArray &bytes) {
        QString s;
        for (char b : bytes)
            s += repertoire[uchar(b)];
        return s;
    };
    std::mt19937 rng(1252);
    auto below = [&rng](unsigned n) { return unsigned(rng() % n); };
    // The writer's trace of each UTF-8 file is not wanted here.
    const QtMessageHandler previous =
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    int utf8Files = 0;
    for (int trial = 0; trial < 1000; ++trial) {
        const bool utf8Shaped = trial % 2 == 1;
        QString text;
        if (below(8) == 0)
            text = below(2) ? asWindows1252(kUtf8Bom) : QString(QChar(0xfeff));
        // Any character, or mostly an ASCII character or the UTF-8 of a code
        // point read as Windows-1252.
        for (unsigned i = below(13); i > 0; --i) {
            const unsigned kind = utf8Shaped ? below(8) : 0;
            if (kind == 0) {
                text += asWindows1252(QByteArray(1, char(below(256))));
            } else if (kind < 3) {
                text += QChar(below(0x80));
            } else {
                const uint limits[] = {0x800, 0x10000, 0x110000};
                uint cp = 0x80 + below(limits[below(3)] - 0x80);
                if (cp >= 0xD800 && cp < 0xE000)
                    cp = 0xFEFF;
                text += asWindows1252(QString::fromUcs4(&cp, 1).toUtf8());
            }
        }
        const QByteArray bytes = SimpleParamsSerializer::fileBytes(text);
        utf8Files += bytes.size() != text.size(); // one byte a character in Windows-1252
        const QString back = SimpleParamsSerializer::fileText(bytes);
        EXPECT_EQ(back, text) << "trial " << trial << ": " << hex(bytes);
        if (back != text)
            break;
    }
    qInstallMessageHandler(previous);
    // Both encodings were exercised.
    EXPECT_GT(utf8Files, 100);
    EXPECT_LT(utf8Files, 900);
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
