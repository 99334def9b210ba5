/*
 * Checks the spectrum text format in both directions. Export::saveSpect and Export::saveSpectrum
 * write whole files that must equal hand-written golden fixtures, and when opening or writing
 * fails they must leave no new file and no changed earlier one. SpectrumFileWriter builds the same
 * text piece by piece (integers, count lines, the FWHM line, the position block, each in a chosen
 * style), then hands it out with bytes() or writes it with save(). readSpectrumFile and
 * parseSpectrumText read it back into a SpectrumFileContent, whose parts bits record which
 * sections were present in file order from live time to index, and whose countLines gives how many
 * count lines came before the first empty one.
 */
#include "analysis/export.h"
#include "analysis/spectrum_file.h"

#include "tests/support/file_size_limit.h"
#include "tests/support/named_pipe.h"
#include "tests/support/test_support.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace {

// Reads a fixture from the analysis folder; a failed open is reported with the fixture's name.
QByteArray fixture(const char *name)
{
    QFile file(QString::fromStdString(velox_test::fixturePath(std::string("analysis/") + name)));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name;
    return file.readAll();
}

// Gives a marker instead of an empty array when the file cannot be opened, so a missing output
// never equals an empty fixture.
QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray("<missing>");
    return file.readAll();
}

// Only the path: the reader tests let readSpectrumFile open the file itself.
QString fixtureFile(const char *name)
{
    return QString::fromStdString(velox_test::fixturePath(std::string("analysis/") + name));
}

} // namespace

// Golden files written by hand, one per Export writer.
TEST(Export, WritersMatchGoldenFiles)
{
    struct Row {
        const char *golden;
        std::function<int(const QString &)> write; // the writer's result
    };
    // Rows cover both count widths (ushort and uint), a time past 32 bits, the position block in
    // each width, and saveSpectrum's own argument order.
    const Row rows[] = {
        {"export_u16.spc",
         [](const QString &p) {
             const ushort counts[] = {0, 5, 65535};
             return Export::saveSpect(p, counts, 3, 1500, 1600, 7.2f);
         }},
        {"export_u32_fwhm720.spc",
         [](const QString &p) {
             const uint counts[] = {0, 1000000, 4000000000u};
             // 720 is given in hundredths; the FwhmLineStyles rows show the export style writing
             // it as 7.20.
             return Export::saveSpect(p, counts, 3, 5000000000ll, 5000000100ll, 720.0f);
         }},
        {"export_u16_position.spc",
         [](const QString &p) {
             const ushort counts[] = {1, 2};
             return Export::saveSpect(p, counts, 2, 1000, 1100, 100.0f, 55.75, -3.5, 95.0, 17,
                                      "12:34:56");
         }},
        {"export_u32_position.spc",
         [](const QString &p) {
             const uint counts[] = {7, 8};
             return Export::saveSpect(p, counts, 2, 1000, 1100, 7.25f, 0.5, 37.6173, 1234.56, 3,
                                      "0:0:0");
         }},
        {"save_spectrum.spc",
         [](const QString &p) {
             const uint counts[] = {3, 4};
             // Clock time first, live time second: the file still starts with live time.
             return Export::saveSpectrum(p, 2000, 1900, counts, 2, 7.6f);
         }},
    };
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    for (const Row &row : rows) {
        SCOPED_TRACE(row.golden);
        const QString path = dir.filePath(row.golden);
        // A longer file in the way must be truncated.
        QFile old(path);
        // The 4096 filler bytes outnumber any golden file, so leftovers would show if the writer
        // did not truncate.
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write(QByteArray(4096, 'x'));
        old.close();
        // Every writer returns 0 on success.
        EXPECT_EQ(row.write(path), 0);
        EXPECT_EQ(fileBytes(path), fixture(row.golden));
    }
}

TEST(Export, UnopenablePathLeavesNoFile)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("missing-folder/spect_000001.spc");
    const uint counts[] = {1};
    // Both Export writers return -1 when the folder is missing, and neither may leave a file.
    EXPECT_EQ(Export::saveSpect(path, counts, 1, 1, 1, 7.2f), -1);
    EXPECT_EQ(Export::saveSpectrum(path, 1, 1, counts, 1, 7.2f), -1);
    EXPECT_FALSE(QFile::exists(path));

    SpectrumFileWriter writer;
    writer.addInteger(1);
    EXPECT_EQ(writer.save(path), -1);
    // The same writer can still be saved elsewhere after a failed save.
    EXPECT_EQ(writer.save(dir.filePath("ok.spc")), 0);
}

// A full disk: the writer fails and leaves neither a file cut short nor a
// changed earlier file (a group's sums are rewritten over the download).
TEST(Export, FullDiskLeavesNoPartOfASpectrum)
{
    QTemporaryDir dir;
    const QString fresh = dir.filePath("spect_000001.spc");
    const QString earlier = dir.filePath("spect_acc.spc");
    // A small spectrum is saved first, so the failed rewrite can be checked against its exact
    // bytes.
    SpectrumFileWriter small;
    small.addInteger(7);
    ASSERT_EQ(small.save(earlier), 0);
    const QByteArray before = fileBytes(earlier);

    // 1024 lines of at least 7 bytes each come to over 7000 bytes, far more than the 200 given to
    // the limit.
    std::vector<uint> counts(1024, 123456);
    {
        velox_test::FileSizeLimit full(200);
        ASSERT_TRUE(full.ok());
        // One write goes to a new name and one over an existing file; both must report -1.
        EXPECT_EQ(Export::saveSpect(fresh, counts.data(), 1024, 1000, 1000, 7.2f), -1);
        EXPECT_EQ(Export::saveSpect(earlier, counts.data(), 1024, 1000, 1000, 7.2f), -1);
    }
    EXPECT_FALSE(QFile::exists(fresh));
    EXPECT_EQ(fileBytes(earlier), before);
    // Listing hidden files too shows that nothing else of any kind is left in the folder.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList({"spect_acc.spc"}));
}

TEST(SpectrumFileWriter, FwhmLineStyles)
{
    struct Row {
        const char *name;
        SpcFwhmStyle style;
        float fwhm;
        QByteArray line;
    };
    // Export divides a value of 100 or more by 100 (720 gives 7.20) and keeps 99.5; the whole
    // style rounds after the same scaling, so 7.6 and 760 both give 8; identify and stabilisation
    // end without a line feed; assay writes the value unscaled in general form.
    const Row rows[] = {
        {"export 7.2", spc::kFwhmExport, 7.2f, "7.20 0 3 0\n"},
        {"export 720 in hundredths", spc::kFwhmExport, 720.0f, "7.20 0 3 0\n"},
        {"export 100 in hundredths", spc::kFwhmExport, 100.0f, "1.00 0 3 0\n"},
        {"export just below 100", spc::kFwhmExport, 99.5f, "99.50 0 3 0\n"},
        {"whole 7.6", spc::kFwhmExportWhole, 7.6f, "8 0 3 0\n"},
        {"whole 760", spc::kFwhmExportWhole, 760.0f, "8 0 3 0\n"},
        {"identify, no line feed", spc::kFwhmIdentify, 6.9f, "6.9 0 3 0"},
        {"identify keeps large values", spc::kFwhmIdentify, 720.0f, "720.0 0 3 0"},
        {"identify zero", spc::kFwhmIdentify, 0.0f, "0.0 0 3 0"},
        {"assay general form", spc::kFwhmAssay, 7.2f, "7.2 0 3 0\n"},
        {"assay unscaled", spc::kFwhmAssay, 720.0f, "720 0 3 0\n"},
        {"stabilisation width 4", spc::kFwhmStabilisation, 7.2f, "7.20 0 3 0"},
        {"stabilisation wider value", spc::kFwhmStabilisation, 12.5f, "12.50 0 3 0"},
        {"padding to width", SpcFwhmStyle{false, 1, 5, true}, 7.2f, "  7.2 0 3 0\n"},
    };
    // A fresh writer per row, so bytes() holds just that one line.
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        SpectrumFileWriter writer;
        writer.addFwhm(row.fwhm, row.style);
        EXPECT_EQ(writer.bytes(), row.line);
    }
}

TEST(SpectrumFileWriter, PositionBlockStyles)
{
    struct Row {
        const char *name;
        SpcPositionStyle style;
        double lat, lon, alt;
        int index;
        QString text;
        QByteArray block;
    };
    // Latitude and longitude take 8 decimals in the 16-bit and assay styles (assay padded to 12
    // characters) and 10 in the 32-bit one; altitude is one decimal in 6 characters, growing when
    // longer; the last line is index, a space and the text, even when empty.
    const Row rows[] = {
        {"export 16-bit", spc::kPositionExport16, 55.75, 37.6173, 95.0, 17, "12:34:56",
         "55.75000000\n37.61730000\n  95.0\n17 12:34:56\n"},
        {"export 32-bit", spc::kPositionExport32, 55.75, -0.125, -12.34, 0, "0:0:0",
         "55.7500000000\n-0.1250000000\n -12.3\n0 0:0:0\n"},
        {"assay width 12", spc::kPositionAssay, 5.5, 37.6173, 95.0, 1234, "0:0:0",
         "  5.50000000\n 37.61730000\n  95.0\n1234 0:0:0\n"},
        {"long altitude kept whole", spc::kPositionExport16, 0, 0, 123456.0, -1, "",
         "0.00000000\n0.00000000\n123456.0\n-1 \n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        SpectrumFileWriter writer;
        writer.addPosition(row.lat, row.lon, row.alt, row.index, row.text, row.style);
        EXPECT_EQ(writer.bytes(), row.block);
    }
}

TEST(SpectrumFileWriter, CountsAreAlwaysIntegers)
{
    struct Row {
        double value;
        QByteArray line;
    };
    // Doubles round half away from zero (2.5 to 3, -2.5 to -3), clamp to the int range (1e12 to
    // 2147483647, infinity likewise) and NaN is written as 0.
    const Row rows[] = {
        {0.0, "0\n"},
        {2.5, "3\n"},
        {-2.5, "-3\n"},
        {2.4999, "2\n"},
        {999999.6, "1000000\n"},
        {1234567.5, "1234568\n"},
        {1e9, "1000000000\n"},
        {1e12, "2147483647\n"},
        {-1e12, "-2147483648\n"},
        {std::nan(""), "0\n"},
        {std::numeric_limits<double>::infinity(), "2147483647\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.value);
        SpectrumFileWriter writer;
        writer.addRoundedCounts(&row.value, 1);
        EXPECT_EQ(writer.bytes(), row.line);
    }

    // The integer overloads write each type's full range, a null array or a negative count adds
    // nothing, and addInteger takes 64-bit values on both sides of zero.
    SpectrumFileWriter writer;
    const ushort u16[] = {65535};
    const uint u32[] = {4294967295u};
    const int i32[] = {-7};
    writer.addCounts(u16, 1);
    writer.addCounts(u32, 1);
    writer.addCounts(i32, 1);
    writer.addCounts<int>(nullptr, 5);
    writer.addCounts(i32, -1);
    writer.addInteger(quint64(18446744073709551615ull));
    writer.addInteger(qint64(-5000000000ll));
    EXPECT_EQ(writer.bytes(), "65535\n4294967295\n-7\n18446744073709551615\n-5000000000\n");
}

TEST(SpectrumFileReader, ReadsFixtureVariants)
{
    struct Row {
        const char *file;
        quint64 live, clock;
        QVector<int> counts;
        int countLines;
        float fwhm;
        double lat, lon, alt;
        int index;
        QString text;
        unsigned parts;
    };
    // All seven part bits, set when a file has every section through the index line.
    const unsigned all = SpcLiveTime | SpcClockTime | SpcFwhm | SpcLatitude | SpcLongitude |
                         SpcAltitude | SpcIndex;
    // CRLF and padded lines must read like plain ones; an empty FWHM line reads 0 with its bit
    // still set; a short file keeps zero counts past its end with only the time bits set; a value
    // that is no number reads 0 while its bit stays set.
    const Row rows[] = {
        {"read_crlf.spc", 1000, 1100, {1, 2, 3, 4}, 4, 7.2f, 55.75, 37.6173, 95.0, 17,
         "12:34:56", all},
        {"read_padded.spc", 1000, 1100, {1, 2, 3, 4}, 4, 7.2f, 55.75, 37.6173, 95.0, 17,
         "12:34:56", all},
        {"read_empty_fwhm.spc", 1000, 1100, {1, 2, 3, 4}, 4, 0.0f, 55.75, 37.6173, 95.0, 17, "x",
         all},
        {"read_truncated.spc", 1000, 1100, {1, 2, 0, 0}, 2, 0.0f, 0, 0, 0, 0, "",
         SpcLiveTime | SpcClockTime},
        {"read_not_numbers.spc", 0, 1100, {1, 0, 0, 4}, 2, 7.2f, 0, 0, 0, 0, "",
         SpcLiveTime | SpcClockTime | SpcFwhm},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.file);
        SpectrumFileContent c;
        // Four channels; 0 means the file was read.
        ASSERT_EQ(readSpectrumFile(fixtureFile(row.file), 4, &c), 0);
        EXPECT_EQ(c.liveTime, row.live);
        EXPECT_EQ(c.clockTime, row.clock);
        EXPECT_EQ(c.counts, row.counts);
        EXPECT_EQ(c.countLines, row.countLines);
        EXPECT_FLOAT_EQ(c.fwhm, row.fwhm);
        EXPECT_DOUBLE_EQ(c.latitude, row.lat);
        EXPECT_DOUBLE_EQ(c.longitude, row.lon);
        EXPECT_DOUBLE_EQ(c.altitude, row.alt);
        EXPECT_EQ(c.index, row.index);
        EXPECT_EQ(c.text, row.text);
        EXPECT_EQ(c.parts, row.parts);
    }
}

TEST(SpectrumFileReader, MissingFileGivesZeros)
{
    SpectrumFileContent c;
    c.liveTime = 5;
    // A missing file returns -1 and still resets everything: 1024 zero counts, and the live time
    // set just before is cleared.
    EXPECT_EQ(readSpectrumFile(fixtureFile("no-such-file.spc"), 1024, &c), -1);
    EXPECT_EQ(c.counts, QVector<int>(1024, 0));
    EXPECT_EQ(c.liveTime, 0u);
    EXPECT_EQ(c.parts, 0u);
    EXPECT_EQ(c.countLines, 0);
}

// A file is read whole however it compares with the reader's buffer; a
// folder is no file.
TEST(SpectrumFileReader, ReadsFilesOfAnySizeAndRefusesWhatIsNotAFile)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // From 0 up to 40000 channels the files range from a few bytes to about 240 kB, on both sides
    // of the reader's buffer.
    for (int channels : {0, 1, 1024, 3000, 5000, 40000}) {
        SCOPED_TRACE(channels);
        QVector<int> counts(channels);
        for (int i = 0; i < channels; ++i)
            counts[i] = 1000 + i;
        SpectrumFileWriter writer;
        writer.addInteger(11);
        writer.addInteger(12);
        writer.addCounts(counts.constData(), channels);
        writer.addFwhm(7.2f, spc::kFwhmExport);
        const QString path = dir.filePath(QString("s%1.spc").arg(channels));
        ASSERT_EQ(writer.save(path), 0);
        SpectrumFileContent c;
        ASSERT_EQ(readSpectrumFile(path, channels, &c), 0);
        EXPECT_EQ(c.counts, counts);
        EXPECT_EQ(c.countLines, channels);
        EXPECT_EQ(c.liveTime, 11u);
        EXPECT_FLOAT_EQ(c.fwhm, 7.2f);
    }
    SpectrumFileContent c;
    c.liveTime = 5;
    // A folder fails like a missing file: -1, four zero counts, no parts.
    EXPECT_EQ(readSpectrumFile(dir.path(), 4, &c), -1);
    EXPECT_EQ(c.counts, QVector<int>(4, 0));
    EXPECT_EQ(c.parts, 0u);

    // A named pipe in a spectrum file's place is refused at once.
    velox_test::NamedPipe pipe(dir.filePath("pipe.spc"));
    ASSERT_TRUE(pipe.ok());
    EXPECT_EQ(readSpectrumFile(dir.filePath("pipe.spc"), 4, &c), -1);
    EXPECT_FALSE(pipe.stuck());
    EXPECT_EQ(c.counts, QVector<int>(4, 0));
}

TEST(SpectrumFileReader, ShortFileHasFewerCountLinesThanChannels)
{
    // The replay takes a spectrum only when all 1024 count lines are there.
    SpectrumFileWriter writer;
    writer.addInteger(1);
    writer.addInteger(2);
    writer.addCounts(QVector<int>(1000, 7).constData(), 1000);
    // The counts are still sized to the 1024 channels asked for, the last 24 zero.
    const SpectrumFileContent c = parseSpectrumText(writer.bytes(), 1024);
    EXPECT_EQ(c.countLines, 1000);
    EXPECT_EQ(c.counts.size(), 1024);
    EXPECT_EQ(c.counts[999], 7);
    EXPECT_EQ(c.counts[1000], 0);
    // The text ends after the counts, so no FWHM part is recorded.
    EXPECT_FALSE(c.has(SpcFwhm));
}

// Every writer variant of the program, read back with 1024 channels.
TEST(SpectrumFileReader, RoundTripOfEveryWriterVariant)
{
    struct Row {
        const char *name;
        std::function<QByteArray(const QVector<int> &)> write;
        float fwhm;
        bool position;
        double lat, lon, alt;
    };
    // Copies the counts into uint so the 32-bit overload is used.
    auto u32 = [](const QVector<int> &c) {
        QVector<uint> v;
        for (int x : c)
            v.append(uint(x));
        return v;
    };
    const Row rows[] = {
        {"export 32-bit", [&](const QVector<int> &c) {
             SpectrumFileWriter w;
             w.addInteger(qint64(123456));
             w.addInteger(qint64(130000));
             w.addCounts(u32(c).constData(), c.size());
             // 815 is 100 or more, so it is written scaled and 8.15 is the value expected back.
             w.addFwhm(815.0f, spc::kFwhmExport);
             w.addPosition(55.123456789, 37.987654321, 95.0, 42, "1:2:3", spc::kPositionExport32);
             return w.bytes();
         },
         8.15f, true, 55.1234567890, 37.9876543210, 95.0},
        {"identify, FWHM ends the file", [](const QVector<int> &c) {
             SpectrumFileWriter w;
             // Times as quint64, and the FWHM line has no line feed, which the reader must still
             // take as the last line.
             w.addInteger(quint64(123456));
             w.addInteger(quint64(130000));
             w.addCounts(c.constData(), c.size());
             w.addFwhm(6.9f, spc::kFwhmIdentify);
             return w.bytes();
         },
         6.9f, false, 0, 0, 0},
        {"assay, rounded doubles", [](const QVector<int> &c) {
             QVector<double> d;
             for (int x : c)
                 d.append(x - 0.4);
             SpectrumFileWriter w;
             w.addInteger(uint(123456));
             w.addInteger(uint(130000));
             w.addRoundedCounts(d.constData(), d.size());
             w.addFwhm(8.15f, spc::kFwhmAssay);
             w.addPosition(-55.5, 0.25, 1234.5, 42, "0:0:0", spc::kPositionAssay);
             return w.bytes();
         },
         8.15f, true, -55.5, 0.25, 1234.5},
    };
    QVector<int> counts(1024);
    for (int i = 0; i < 1024; ++i)
        counts[i] = i * 1999; // up to 2045977: past a million
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        QTemporaryDir dir;
        const QString path = dir.filePath("spect_000042.spc");
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(row.write(counts));
        f.close();
        SpectrumFileContent c;
        ASSERT_EQ(readSpectrumFile(path, 1024, &c), 0);
        EXPECT_EQ(c.liveTime, 123456u);
        EXPECT_EQ(c.clockTime, 130000u);
        EXPECT_EQ(c.counts, counts);
        EXPECT_EQ(c.countLines, 1024);
        EXPECT_FLOAT_EQ(c.fwhm, row.fwhm);
        EXPECT_EQ(c.has(SpcIndex), row.position);
        if (row.position) {
            EXPECT_DOUBLE_EQ(c.latitude, row.lat);
            EXPECT_DOUBLE_EQ(c.longitude, row.lon);
            // Altitude is written with one decimal, so only agreement within 0.05 can be expected.
            EXPECT_NEAR(c.altitude, row.alt, 0.05);
            EXPECT_EQ(c.index, 42);
        }
    }
}

TEST(SpectrumFileReader, EveryTruncationReadsOnlyWhatIsThere)
{
    SpectrumFileWriter writer;
    writer.addInteger(1000);
    writer.addInteger(1100);
    const int counts[] = {10, 20, 30};
    writer.addCounts(counts, 3);
    writer.addFwhm(7.2f, spc::kFwhmExport);
    writer.addPosition(55.75, 37.6, 95.0, 17, "x", spc::kPositionExport16);
    QByteArray full = writer.bytes();
    // CRLF endings add a carriage return the reader must strip, and more cut points between CR and
    // LF.
    full.replace("\n", "\r\n");
    const unsigned order[] = {SpcLiveTime, SpcClockTime, SpcFwhm, SpcLatitude, SpcLongitude,
                              SpcAltitude, SpcIndex};
    // Every prefix length from 0 to the whole file, including cuts inside a number.
    for (int n = 0; n <= full.size(); ++n) {
        SCOPED_TRACE(n);
        // A copy of exactly n bytes, so the sanitizer sees any read past it.
        const QByteArray prefix(full.constData(), n);
        const SpectrumFileContent c = parseSpectrumText(prefix, 3);
        // However short the text, counts has the three requested entries.
        EXPECT_EQ(c.counts.size(), 3);
        bool gap = false;
        // The parts must form an unbroken run from the live time on: once one is missing, no later
        // one may be set.
        for (unsigned part : order) {
            if (!(c.parts & part))
                gap = true;
            else
                EXPECT_FALSE(gap) << "part " << part << " present after a missing one";
        }
    }
    // The whole text yields every count and the trailing text field.
    const SpectrumFileContent whole = parseSpectrumText(full, 3);
    EXPECT_EQ(whole.counts, (QVector<int>{10, 20, 30}));
    EXPECT_EQ(whole.text, "x");
}

TEST(SpectrumFileReader, ZeroOrNegativeChannelsReadNoCounts)
{
    const QByteArray text("1\n2\n7.2 0 3 0\n");
    for (int channels : {0, -5}) {
        // With no channels the line after the two times is read as the FWHM line, and counts stay
        // empty even for -5.
        const SpectrumFileContent c = parseSpectrumText(text, channels);
        EXPECT_TRUE(c.counts.isEmpty());
        EXPECT_FLOAT_EQ(c.fwhm, 7.2f);
    }
}

TEST(SpectrumFileWriter, ScaledFwhmRule)
{
    // Values of 100 or more are divided by 100; 99.99 and 0 come back unchanged.
    EXPECT_EQ(spcScaledFwhm(99.99f), 99.99f);
    EXPECT_EQ(spcScaledFwhm(100.0f), 1.0f);
    EXPECT_EQ(spcScaledFwhm(720.0f), 7.2f);
    EXPECT_EQ(spcScaledFwhm(0.0f), 0.0f);
}

// Count lines end at the first empty one, whether the lines around it are
// plain numbers or not.
TEST(SpectrumFileReader, CountLinesStopAtTheFirstEmptyLine)
{
    struct Row {
        const char *text;
        QVector<int> counts;
        int countLines;
    } rows[] = {
        {"1\n2\n3\n4\n5\n", {3, 4, 5}, 3},
        {"1\n2\n3\n\n5\n", {3, 0, 5}, 1},
        {"1\n2\n3\n \n5\n", {3, 0, 5}, 1},
        {"1\n2\n 3\r\n4\r\n\r\n", {3, 4, 0}, 2},
        {"1\n2\n3\n4\n5", {3, 4, 5}, 3},
        {"1\n2\n3\n4", {3, 4, 0}, 2},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.text);
        const QByteArray text(row.text);
        const SpectrumFileContent c = parseSpectrumText(QByteArray(text.constData(), text.size()), 3);
        EXPECT_EQ(c.counts, row.counts);
        EXPECT_EQ(c.countLines, row.countLines);
    }
}

TEST(SpectrumFileReader, NumberRulesPerLine)
{
    struct Row {
        const char *line;
        quint64 liveTime; // the line read as the live time
        int count;        // the line read as a count
    };
    // Each line is read once as the 64-bit live time and once as an int count: a minus sign gives
    // live time 0, values past an int give count 0, leading zeros and surrounding whitespace are
    // allowed, and exponent, decimal or trailing letters read as 0.
    const Row rows[] = {
        {"1500", 1500, 1500},
        {"  1500\t", 1500, 1500},
        {"-5", 0, -5},
        {"5000000000", 5000000000ull, 0},
        {"2147483647", 2147483647, 2147483647},
        {"2147483648", 2147483648ull, 0}, // past an int
        {"0000000042", 42, 42},
        {"00000000001", 1, 1}, // more digits than an int has, still 1
        {"-2147483648", 0, std::numeric_limits<int>::min()},
        {"1e+06", 0, 0}, // the real-number form is not a count
        {"12abc", 0, 0},
        {"7.5", 0, 0},
        {"", 0, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.line);
        const QByteArray line(row.line);
        // The line is both the first line (live time) and the third (the single count), with 0 as
        // clock time between.
        const SpectrumFileContent c = parseSpectrumText(line + "\n0\n" + line + "\n", 1);
        EXPECT_EQ(c.liveTime, row.liveTime);
        EXPECT_EQ(c.counts[0], row.count);
    }
    // A byte-order mark in front (saved as UTF-8 by a Windows editor) is not
    // part of the live time; further on it is no number.
    const SpectrumFileContent c = parseSpectrumText("\xef\xbb\xbf" "1500\r\n1600\r\n\xef\xbb\xbf" "7\r\n", 1);
    EXPECT_EQ(c.liveTime, 1500u);
    EXPECT_EQ(c.clockTime, 1600u);
    EXPECT_EQ(c.counts[0], 0);
}
