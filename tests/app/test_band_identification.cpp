// The band identification part without a window: the band's sum, the spectrum
// file, the job on its thread, the nuclide list and the report, one folder
// per band.
#include "app/band_identification.h"

#include "analysis/nucname.h"
#include "app/waterfall_graph.h"
#include "export_fixture.h"
#include "tests/analysis/lib_builder.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/test_support.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSignalSpy>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>

using app_test::readAll;

namespace {

// One row of a band: the record it shows and its counts (value(c) in
// channel c).
struct Row {
    bool valid = true;
    quint32 group = 1;
    quint32 id = 1;
    quint64 live = 990;
    quint64 clock = 1000;
    float fwhm = 7.0f;
    double (*value)(int) = [](int c) { return double(c % 7 + 1); };
};

BandSum bandOf(const std::vector<Row> &rows)
{
    BandSum band;
    for (const Row &r : rows) {
        WaterfallRecord record;
        record.valid = r.valid;
        record.group = r.group;
        record.id = r.id;
        record.liveTime = r.live;
        record.clockTime = r.clock;
        record.fwhm = r.fwhm;
        QVector<double> counts(BandSum::kChannels);
        for (int c = 0; c < BandSum::kChannels; ++c)
            counts[c] = r.value(c);
        band.addRow(record, CompactRow(counts));
    }
    return band;
}

// Ten rows whose counts hold a Cs-137 peak at channel 220.67 (662 keV) on a
// flat 40 counts.
BandSum cesiumBand()
{
    Row row;
    row.value = [](int c) {
        const double u = (c - 220.67) / 14.2;
        return double(40 + std::lround(60 * std::exp(-2.77259 * u * u)));
    };
    return bandOf(std::vector<Row>(10, row));
}

class BandIdentificationTest : public app_test::ExportFolderTest
{
protected:
    // Folders below <export>/identify, oldest name first.
    QStringList folders() const
    {
        return QDir(exportPath + "/identify").entryList(QDir::Dirs | QDir::NoDotAndDotDot,
                                                        QDir::Name);
    }
    static bool waitIdle(const BandIdentification &part)
    {
        return velox_test::waitFor([&] { return part.pending() == 0; });
    }
};

} // namespace

TEST_F(BandIdentificationTest, SumOfTheRows)
{
    // Newest row first: the group and To ID come from the first row with a
    // record, From and the FWHM from the last; rows without a record add
    // nothing. Counts above 32 bits add up without wrapping.
    Row first, skipped, big, last;
    first.group = 17;
    first.id = 9;
    first.fwhm = 7.3f;
    skipped.valid = false;
    skipped.id = 8;
    skipped.fwhm = 9.9f;
    skipped.value = [](int) { return 1000.0; };
    big.id = 7;
    big.value = [](int c) { return c == 3 ? 4e9 : 0.0; };
    last.group = 4;
    last.id = 6;
    last.live = 980;
    last.clock = 1001;
    last.fwhm = 6.9f;
    const BandSum band = bandOf({first, skipped, big, last});
    EXPECT_EQ(band.rows, 3);
    EXPECT_EQ(band.groupId, 17);
    EXPECT_EQ(band.toId, 9);
    EXPECT_EQ(band.fromId, 6);
    EXPECT_EQ(band.liveTime, 990u + 990u + 980u);
    EXPECT_EQ(band.clockTime, 3001u);
    EXPECT_FLOAT_EQ(band.fwhm, 6.9f);
    EXPECT_EQ(band.counts[0], 2);
    EXPECT_EQ(band.counts[3], 4000000000LL + 2 * 4);
    EXPECT_EQ(band.counts[6], 2 * 7);

    BandIdentification part;
    ASSERT_TRUE(part.start(band, exportPath));
    ASSERT_TRUE(waitIdle(part));
    QByteArray spectrum = "2960\n3001\n";
    for (int c = 0; c < BandSum::kChannels; ++c)
        spectrum += QByteArray::number(2 * (c % 7 + 1) + (c == 3 ? 4000000000LL : 0)) + "\n";
    EXPECT_EQ(readAll(part.folder() + "/spectrum.spc"), spectrum + "6.9 0 3 0");
    EXPECT_TRUE(readAll(part.folder() + "/identify.txt")
                    .startsWith("GroupId:17\nID  From:6\n    To:9\n"));
}

TEST_F(BandIdentificationTest, BandWithoutRowsIsRefused)
{
    BandIdentification part;
    Row cleared;
    cleared.valid = false;
    for (const BandSum &band : {BandSum(), bandOf({cleared, cleared})}) {
        EXPECT_FALSE(part.start(band, exportPath));
        EXPECT_EQ(part.pending(), 0);
        EXPECT_TRUE(part.folder().isEmpty());
        EXPECT_FALSE(QFileInfo::exists(exportPath + "/identify"));
    }
}

TEST_F(BandIdentificationTest, PeaksOfTheBandAreListedAndReported)
{
    BandIdentification part;
    QSignalSpy found(&part, &BandIdentification::nuclidesFound);
    ASSERT_TRUE(part.start(cesiumBand(), exportPath));
    ASSERT_TRUE(waitIdle(part));
    ASSERT_EQ(found.count(), 1);
    EXPECT_EQ(found.first().first().toStringList(), QStringList{"Cs-137(IND)"});
    ASSERT_EQ(folders().size(), 1);
    EXPECT_EQ(part.folder(), exportPath + "/identify/" + folders()[0]);
    const QByteArray report = readAll(part.folder() + "/identify.txt");
    EXPECT_TRUE(report.contains("Identify nuclides:\n   Cs-137 IND\n\nFound peaks:\n   Channel:"))
        << report.toStdString();
}

TEST_F(BandIdentificationTest, ReportFormatOfAResult)
{
    BandIdentification part;
    QSignalSpy found(&part, &BandIdentification::nuclidesFound);
    Row row;
    row.group = 0;
    row.id = 0;
    ASSERT_TRUE(part.start(bandOf({row}), exportPath)); // a band of one record, IDs 0
    ASSERT_TRUE(waitIdle(part));
    identify_results_t r;
    std::memset(&r, 0, sizeof r);
    r.nuclide_count = 2;
    r.nuclides[0].id = nuclide_id(55, 137, NUCLIDE_IND);
    r.nuclides[1].id = NUCLIDE_UNIDENTIFIED;
    r.peak_count = 3;
    const float peaks[3][4] = {{221.37f, 661.6f, 7.25f, 1520.4f},
                               {12.04f, 36.1f, 3.0f, 7.6f},
                               {1000.0f, 3000.0f, 40.125f, 123456}};
    for (int i = 0; i < 3; ++i) {
        r.peaks[i].channel = peaks[i][0];
        r.peaks[i].energy = peaks[i][1];
        r.peaks[i].fwhm = peaks[i][2];
        r.peaks[i].area = peaks[i][3];
    }
    found.clear();
    part.deliver(r, "built-in", QString()); // called directly: the last band's folder
    ASSERT_EQ(found.count(), 1);
    EXPECT_EQ(found.first().first().toStringList(),
              (QStringList{"Cs-137(IND)", "Unidentified()"}));
    EXPECT_EQ(readAll(part.folder() + "/identify.txt"),
              QByteArray("GroupId:0\n"
                         "ID  From:0\n"
                         "    To:0\n"
                         "\n"
                         "Identify nuclides:\n"
                         "   Cs-137 IND\n"
                         "   Unidentified \n"
                         "\n"
                         "Found peaks:\n"
                         "   Channel:221.4 Energy:661.6 Fwhm: 7.25% Area: 1520 \n"
                         "   Channel: 12.0 Energy: 36.1 Fwhm: 3.00% Area:    8 \n"
                         "   Channel:1000.0 Energy:3000.0 Fwhm:40.13% Area:123456 \n"
                         "\n"
                         "Nuclide library: built-in\n"));
}

TEST_F(BandIdentificationTest, BandsStartedBeforeResultsEachReportToTheirOwnFolder)
{
    BandIdentification part;
    Row a, b;
    a.id = 4;
    b.id = 1;
    // Both jobs start before either result is handled (no event loop runs
    // in between), within the same second as often as not.
    ASSERT_TRUE(part.start(bandOf({a}), exportPath));
    const QString first = part.folder();
    ASSERT_TRUE(part.start(bandOf({b}), exportPath));
    const QString second = part.folder();
    ASSERT_NE(first, second);
    EXPECT_EQ(part.pending(), 2);
    ASSERT_TRUE(waitIdle(part));
    EXPECT_TRUE(readAll(first + "/identify.txt").startsWith("GroupId:1\nID  From:4\n    To:4\n"));
    EXPECT_TRUE(readAll(second + "/identify.txt").startsWith("GroupId:1\nID  From:1\n    To:1\n"));
}

TEST_F(BandIdentificationTest, WithoutAnExportFolderOnlyTheListGoesOut)
{
    BandIdentification part;
    QSignalSpy found(&part, &BandIdentification::nuclidesFound);
    ASSERT_TRUE(part.start(cesiumBand(), QString()));
    EXPECT_TRUE(part.folder().isEmpty());
    ASSERT_TRUE(waitIdle(part));
    ASSERT_EQ(found.count(), 1);
    EXPECT_EQ(found.first().first().toStringList(), QStringList{"Cs-137(IND)"});
    EXPECT_FALSE(QFileInfo::exists("/identify")) << "nothing is written at the file system's root";
    EXPECT_FALSE(QFileInfo::exists(work.filePath("identify")));
    EXPECT_FALSE(QFileInfo::exists(exportPath + "/identify"));
}

TEST_F(BandIdentificationTest, JobsUseTheChosenLibrary)
{
    // A user library without Cs-137: the cesium peak is not named from it;
    // an unreadable one leaves the built-in library.
    const std::vector<uint8_t> bytes =
        lib_test::compact({{0x23C1B /* Co-60 */, 2, 2, {{1173, 1}, {1332, 1}}}});
    const QString path = work.filePath("co60.lib");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(reinterpret_cast<const char *>(bytes.data()), qint64(bytes.size()));
    file.close();
    struct Case {
        int userLib;
        QString path;
        bool cesium;
    } cases[] = {{1, path, false}, {0, path, true}, {1, work.filePath("missing.lib"), true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path.toStdString() + " " + std::to_string(c.userLib));
        BandIdentification part;
        part.setUserLibrary(c.userLib, c.path);
        EXPECT_EQ(part.userLib(), c.userLib);
        EXPECT_EQ(part.userLibPath(), c.path);
        QSignalSpy found(&part, &BandIdentification::nuclidesFound);
        ASSERT_TRUE(part.start(cesiumBand(), QString()));
        ASSERT_TRUE(waitIdle(part));
        ASSERT_EQ(found.count(), 1);
        EXPECT_EQ(found.first().first().toStringList().contains("Cs-137(IND)"), c.cesium);
    }
}

// A user library that cannot be used is told in a box once, until the
// choice changes or the library is used again; every report names the
// library its band was identified with.
TEST_F(BandIdentificationTest, ALibraryNotUsedIsToldOnceAndNamedInTheReport)
{
    const std::vector<uint8_t> bytes =
        lib_test::compact({{0x23C1B /* Co-60 */, 2, 2, {{1173, 1}, {1332, 1}}}});
    const QString good = work.filePath("co60.lib");
    const QString missing = work.filePath("missing.lib");
    const QString junk = work.filePath("junk.lib");
    for (const auto &file : {std::make_pair(good, QByteArray(reinterpret_cast<const char *>(bytes.data()),
                                                             int(bytes.size()))),
                             std::make_pair(junk, QByteArray("not a library"))}) {
        QFile f(file.first);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(file.second);
    }
    const QString told = "Identify|Identification used the built-in nuclide library: ";
    const QString noFile = "no user identify library file is chosen";
    const QString cannotOpen = "the user identify library " + missing + " cannot be opened (No such file or directory)";
    const QString notValid = "the user identify library " + junk + " is not a valid library within its first 64000 bytes";
    const struct {
        int userLib;
        QString path;
        QString library; // the report's last line
        QStringList notices; // boxes of this band
    } bands[] = {
        {1, QString(), "built-in (" + noFile + ")", {told + noFile + "."}},
        {1, QString(), "built-in (" + noFile + ")", {}}, // told already
        {1, missing, "built-in (" + cannotOpen + ")", {told + cannotOpen + "."}},
        {1, missing, "built-in (" + cannotOpen + ")", {}},
        {1, good, good, {}},
        {1, missing, "built-in (" + cannotOpen + ")", {told + cannotOpen + "."}}, // anew after a use
        {1, junk, "built-in (" + notValid + ")", {told + notValid + "."}},
        {0, junk, "built-in", {}},
    };
    BandIdentification part;
    for (const auto &b : bands) {
        SCOPED_TRACE(b.library.toStdString());
        prompts.notices.clear();
        part.setUserLibrary(b.userLib, b.path);
        ASSERT_TRUE(part.start(cesiumBand(), exportPath));
        ASSERT_TRUE(waitIdle(part));
        EXPECT_EQ(prompts.notices, b.notices);
        const QByteArray report = readAll(part.folder() + "/identify.txt");
        EXPECT_TRUE(report.endsWith("\n\nNuclide library: " + b.library.toUtf8() + "\n")) << report.toStdString();
    }
}

TEST_F(BandIdentificationTest, DestroyedWhileAJobRuns)
{
    auto part = std::make_unique<BandIdentification>();
    ASSERT_TRUE(part->start(cesiumBand(), exportPath));
    ASSERT_EQ(part->pending(), 1);
    part.reset(); // the job's thread is stopped and released with the part
    SUCCEED();
}

// Folders that cannot be made and files that cannot be written are said in
// one box naming the first failure and its folder or file; the band is still
// identified and listed. A band whose spectrum cannot be written keeps no
// folder (no report can follow it); a folder holding an earlier band stays.
TEST_F(BandIdentificationTest, FoldersAndFilesThatCannotBeWrittenAreSaid)
{
    const QString missing = work.filePath("gone/export");
    const QString identify = exportPath + "/identify";
    // The spectrum of a band started now (its folder is gone, so the test
    // cannot know the second it was named after).
    const QString newSpectrum = QRegularExpression::escape("Error|Cannot write data to file!\n" + identify) +
                                R"(/\d\d_\d\d_\d{4}-\d\d_\d\d_\d\d(_\d+)?/spectrum\.spc)";
    const auto literally = [](const QString &text) { return QRegularExpression::escape(text); };
    QFile blocker(identify); // a file where the folder goes
    struct Case {
        const char *what;
        QString exportPath;
        std::function<void()> arrange;
        rlim_t fileSize; // 0: no limit
        bool blockReport; // the report's name is taken before the result comes in
        std::function<QStringList(const QString &folder)> said; // patterns of the boxes
        QStringList left; // folders below <export>/identify afterwards
        bool identifyLeft;
    } cases[] = {
        {"export folder's parent missing", missing, [] {}, 0, false,
         [&](const QString &) {
             return QStringList{literally("Error|Cannot create folder to save data!\n" + missing)};
         },
         {}, false},
        {"a file in place of the identify folder", exportPath,
         [&] { ASSERT_TRUE(blocker.open(QIODevice::WriteOnly)); blocker.close(); }, 0, false,
         [&](const QString &) {
             return QStringList{literally("Error|Cannot create folder to save data!\n" + identify)};
         },
         {}, true},
        {"full disk", exportPath, [&] { ASSERT_TRUE(QFile::remove(identify)); }, 1, false,
         [&](const QString &) { return QStringList{newSpectrum}; }, {}, false},
        {"full disk beside an earlier band", exportPath,
         [&] {
             ASSERT_TRUE(QDir().mkpath(identify + "/earlier"));
             QFile spectrum(identify + "/earlier/spectrum.spc");
             ASSERT_TRUE(spectrum.open(QIODevice::WriteOnly));
         },
         1, false,
         [&](const QString &) { return QStringList{newSpectrum}; }, {"earlier"}, true},
        {"report cannot be written", exportPath, [] {}, 0, true,
         [&](const QString &folder) {
             return QStringList{literally("Error|Cannot write data to file!\n" + folder + "/identify.txt")};
         },
         {"*", "earlier"}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        prompts.criticals.clear();
        BandIdentification part;
        QSignalSpy found(&part, &BandIdentification::nuclidesFound);
        {
            std::unique_ptr<velox_test::FileSizeLimit> full;
            if (c.fileSize) {
                full = std::make_unique<velox_test::FileSizeLimit>(c.fileSize);
                ASSERT_TRUE(full->ok());
            }
            ASSERT_TRUE(part.start(cesiumBand(), c.exportPath));
            if (c.blockReport) {
                ASSERT_TRUE(QDir().mkdir(part.folder() + "/identify.txt"));
            }
            ASSERT_TRUE(waitIdle(part));
        }
        const QStringList said = c.said(part.folder());
        ASSERT_EQ(prompts.criticals.size(), said.size()) << prompts.criticals.join("\n").toStdString();
        for (int i = 0; i < said.size(); ++i)
            EXPECT_TRUE(QRegularExpression("^" + said[i] + "$").match(prompts.criticals[i]).hasMatch())
                << prompts.criticals[i].toStdString();
        ASSERT_EQ(found.count(), 1);
        EXPECT_EQ(found.first().first().toStringList(), QStringList{"Cs-137(IND)"});
        EXPECT_EQ(QFileInfo::exists(identify), c.identifyLeft);
        if (QFileInfo(identify).isDir()) {
            QStringList left = c.left;
            left.replaceInStrings("*", QFileInfo(part.folder()).fileName());
            EXPECT_EQ(folders(), left);
        }
        if (c.blockReport) { // the spectrum stays beside the report that failed
            EXPECT_TRUE(QFileInfo(part.folder() + "/spectrum.spc").isFile());
        } else {
            EXPECT_TRUE(part.folder().isEmpty()) << "no files for this band";
        }
    }
    EXPECT_FALSE(QFileInfo::exists(missing));
    EXPECT_FALSE(QFileInfo::exists(work.filePath("identify")));
}
