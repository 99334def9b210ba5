// Assay worker: geometry and attenuation, its spectrum file reader and
// writer, the conversion of a temporary tree in each summing mode, the
// analysis pass and its results file, and stopping.
#include "analysis/assay_worker.h"

#include "analysis/assay_spectrum.h"
#include "analysis/log_folder.h"
#include "analysis/spectrum_file.h"
#include "assay_fixture.h"

#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>

namespace {

using namespace assay_test;

// Each row gives two points, the distance in metres expected within 5 mm and the bearing in whole
// degrees. 0.001 degree is 1.745e-5 rad, and 111.19 m over that arc is a radius of about 6371 km.
// The north-east row expects sqrt(111.19² + (111.19·cos 50)²) ≈ 132.185 m.
TEST(AssayGeometry, DistancesAndBearings)
{
    struct Row {
        double lat1, lon1, lat2, lon2;
        double metres;
        double bearing;
    };
    const Row rows[] = {
        {50.0, 14.0, 50.0, 14.0, 0.0, 0},
        {50.0, 14.0, 50.001, 14.0, 111.19, 0},  // 0.001 degree of latitude
        {50.001, 14.0, 50.0, 14.0, 111.19, 180},
        {0.0, 14.0, 0.0, 14.001, 111.19, 90},   // east along the equator
        {0.0, 14.001, 0.0, 14.0, 111.19, 270},
        {50.0, 14.0, 50.001, 14.001, 132.185, 32}, // north-east: atan(cos 50) = 32.7
    };
    for (const Row &r : rows) {
        EXPECT_NEAR(AssayWorker::distance(r.lat1, r.lon1, r.lat2, r.lon2), r.metres, 0.005)
            << r.lat2 << "," << r.lon2;
        // EXPECT_EQ against an integer row value requires a whole-number bearing. The north-east
        // case's 32.7 must come back as 32, dropped rather than rounded.
        EXPECT_EQ(AssayWorker::bearing(r.lat1, r.lon1, r.lat2, r.lon2), r.bearing)
            << r.lat2 << "," << r.lon2;
    }
    EXPECT_DOUBLE_EQ(AssayWorker::degToRad(180.0), 3.141592653589793);
    EXPECT_DOUBLE_EQ(AssayWorker::radToDeg(3.141592653589793 / 2), 90.0);
}

TEST(AssayGeometry, BearingWindowDoesNotWrapAcrossNorth)
{
    const struct {
        double reference, bearing;
        bool inside;
    } rows[] = {
        {0, 1, true},     {0, 0, false},    {0, 2, false},   {1, 0, false},  {1, 2, true},
        {1, 359, false},  {358, 356, false}, {358, 357, true}, {358, 359, true}, {180, 178, false},
        {180, 179, true}, {180, 181, true}, {180, 182, false},
    };
    // The rows accept only reference − 1 and reference + 1, never the reference itself. A bearing
    // of 0 is outside even next to reference 1, and 359 is outside for reference 1.
    for (const auto &r : rows)
        EXPECT_EQ(AssayWorker::checkBearing(r.reference, r.bearing), r.inside)
            << r.reference << " " << r.bearing;
}

TEST(AssayGeometry, AttenuationFactor)
{
    const struct {
        double h, d, f, tolerance;
    } rows[] = {
        {100, 0, 1.0, 1e-12},
        {100, 10, 0.93640, 5e-6},
        {100, 100, 0.0048734, 5e-8},
        {0, 50, 0.0, 0.0},  // on the ground: nothing reaches
        {0, 0, 1.0, 0.0},   // at the point itself
    };
    // h is the height and d the horizontal distance, both in metres. For h = 100 the values follow
    // f = h²/(h²+d²)·exp(−(√(h²+d²)−h)·ln2/6.2). At d = 10 that is 0.990099 · exp(−0.4988·0.1118)
    // = 0.990099 · 0.94576 ≈ 0.93640. At d = 100 it is 0.5 · exp(−4.631) ≈ 0.0048734.
    for (const auto &r : rows)
        EXPECT_NEAR(AssayWorker::attenuationFactor(r.h, r.d), r.f, r.tolerance) << r.h << " " << r.d;

    QVector<int> counts(1024, 0);
    counts[0] = 1000;
    counts[1] = 3;
    AssaySpectrum s(counts, 0, 0, 0, 0, 0);
    // calculateAttenuationFactor scales the spectrum in place and returns 0. At h = 100, d = 10,
    // channel 0 becomes 1000 · 0.93640 = 936.40, stored as 936 in the integers. Channel 1 becomes
    // 3 · 0.93640 = 2.809, which rounds to 3, while the doubles keep the fractions. Neither vector
    // changes length.
    EXPECT_EQ(AssayWorker::calculateAttenuationFactor(100, 10, &s), 0);
    EXPECT_EQ(s.data()[0], 936);
    EXPECT_EQ(s.data()[1], 3); // 2.809 rounds up
    EXPECT_NEAR(s.dataD()[0], 936.40, 0.005);
    EXPECT_NEAR(s.dataD()[1], 2.8092, 0.0001);
    EXPECT_EQ(s.data().size(), 1024);
    EXPECT_EQ(s.dataD().size(), 1024);
}

class WorkerFiles : public ::testing::Test
{
protected:
    QTemporaryDir dir;
    // As the tree tests show, the arguments are: method folder, source, destination, mode,
    // distance in metres, attenuation on or off, and minimum neighbour count. One worker with mode
    // 0 and attenuation off serves every file test here.
    AssayWorker worker{"m", "s", "d", 0, 0, false, 0};
    // Records each log signal so its texts can be compared in order.
    QSignalSpy logs{&worker, &AssayWorker::log};

    QStringList logTexts() const { return spyTexts(logs); }
};

TEST_F(WorkerFiles, ReaderReportsMissingPartsInOrder)
{
    const QByteArray full = spcText(1000, 1100, QVector<int>(1024, 4), "7.5", true, 50.5, 14.25,
                                    300, 17);
    // In this order the reader checks the parts of a spectrum file and names the first absent one
    // and every one after it.
    const QStringList all = {"liveTime", "clockTime", "missing Fwhm Cs137", "missing Latitude",
                             "missing Longitude", "missing Altitude", "missing Index"};
    // Counts every line of the complete file, so the last row keeps all of it and expects no
    // message.
    const int fullLines = full.count('\n');
    // Lines kept -> first part reported missing.
    const std::pair<int, int> rows[] = {{0, 0}, {2, 2}, {500, 2}, {1026, 2}, {1027, 3},
                                        {1030, 6}, {fullLines, 7}};
    for (const auto &row : rows) {
        logs.clear();
        const QString path = dir.filePath("cut.spc");
        QByteArray text;
        // Splitting leaves an empty element after the final newline. mid keeps the first row.first
        // lines, and each is re-ended with a newline. Two lines keep both times, 1026 adds the
        // 1024 channels, 1027 adds the FWHM line, and 1030 adds latitude, longitude and altitude.
        for (const QByteArray &line : full.split('\n').mid(0, row.first))
            text += line + "\n";
        ASSERT_TRUE(writeFile(path, text));
        AssaySpectrum s;
        // A cut file still returns 0: the absent parts are only logged. A partly present channel
        // block, as in 500 lines, is reported from the FWHM onward like a full one.
        ASSERT_EQ(worker.readSpectrum(path, &s), 0);
        QStringList expected;
        for (const QString &what : all.mid(row.second))
            expected << QString("file '%1' is not complete(%2)").arg(path, what);
        EXPECT_EQ(logTexts(), expected) << row.first;
        if (row.first == fullLines) {
            EXPECT_EQ(s.liveTime(), 1000u);
            EXPECT_EQ(s.clockTime(), 1100u);
            EXPECT_EQ(s.data()[1023], 4);
            EXPECT_EQ(s.channels(), 1024);
            EXPECT_FLOAT_EQ(s.fwhmCs137(), 7.5f);
            EXPECT_EQ(s.lat(), 50.5);
            EXPECT_EQ(s.lon(), 14.25);
            EXPECT_EQ(s.alt(), 300.0);
            EXPECT_EQ(s.index(), 17);
        }
    }
    logs.clear();
    AssaySpectrum untouched;
    untouched.setLat(1.5);
    // A missing file returns -1, logs nothing and leaves the spectrum as it was: the latitude set
    // just before stays 1.5.
    EXPECT_EQ(worker.readSpectrum(dir.filePath("none.spc"), &untouched), -1);
    EXPECT_TRUE(logs.isEmpty());
    EXPECT_EQ(untouched.lat(), 1.5);
}

TEST_F(WorkerFiles, WriterBytes)
{
    QVector<int> counts(1024, 0);
    counts[0] = 5;
    counts[1023] = 7;
    AssaySpectrum s(counts, 3600000, 3601000, 0, 0, 7.25f);
    s.setLat(50.123456789);
    s.setLon(-14.5);
    s.setAlt(95);
    s.setIndex(12);
    QByteArray expected = "3600000\n3601000\n5\n";
    for (int i = 1; i < 1023; ++i)
        expected += "0\n";
    // Latitude and longitude are written with eight decimals, padded to twelve characters ("
    // 50.12345679", "-14.50000000"). Altitude gets one decimal in six characters ("  95.0"). The
    // FWHM line and the index line carry fixed trailing fields.
    expected += "7\n7.25 0 3 0\n 50.12345679\n-14.50000000\n  95.0\n12 0:0:0\n";
    const QString path = dir.filePath("out.spc");
    // false writes the integer channels. The call below passes true to write the double channels
    // rounded.
    ASSERT_EQ(worker.saveSpectrum(path, &s, false), 0);
    EXPECT_EQ(readFile(path), expected);

    // The double values, rounded half away from zero; a million and more stay integers.
    QVector<double> values(1024, 0.0);
    values[0] = 999999.5;
    values[1] = 2345678.4;
    values[2] = 2.5;
    values[3] = -2.5;
    s.setDataD(values);
    ASSERT_EQ(worker.saveSpectrum(path, &s, true), 0);
    const QList<QByteArray> lines = readFile(path).split('\n');
    // mid(2, 4) skips the two time lines. 999999.5 rounds to 1000000 and is still written as a
    // plain integer.
    EXPECT_EQ(lines.mid(2, 4), (QList<QByteArray>{"1000000", "2345678", "3", "-3"}));
    // Two time lines, 1024 channels, five trailer lines, and the empty piece after the final
    // newline.
    EXPECT_EQ(lines.size(), 2 + 1024 + 5 + 1);

    // A path in a directory that does not exist makes the writer return -1.
    EXPECT_EQ(worker.saveSpectrum(dir.filePath("no/such/dir/out.spc"), &s, false), -1);
}

TEST_F(WorkerFiles, ResultRowFormat)
{
    // Value-initialised, so every field not set below is zero.
    sample_t r{};
    const float contents[3] = {1.2345f, 2.0f, 10.5f}, dev[3] = {0.054f, 0.1f, 0.25f};
    for (int i = 0; i < 3; ++i) {
        r.contents[i] = contents[i];
        r.deviations[i] = dev[i];
    }
    r.quality = 1234567.0f;
    AssaySpectrum s;
    s.setLat(49.123456789);
    s.setLon(14.5);
    s.setAlt(312);
    const QString path = dir.filePath("results.csv");
    // The header file must exist first; each saveResults call appends one row below it. The final
    // argument is the dose rate.
    ASSERT_EQ(worker.createResultsHeader(path), 0);
    ASSERT_EQ(worker.saveResults(path, r, &s, "d/group1/summ/spect_000001.spc", 123.456789), 0);
    // A dose rate nothing gives leaves its field empty, every column in its place.
    ASSERT_EQ(worker.saveResults(path, r, &s, "d/group1/summ/spect_000002.spc", qQNaN()), 0);
    // Contents and deviations get two decimals (1.2345 → 1.23, 0.054 → 0.05). Quality gets six
    // significant digits in exponent form (1234567 → 1.23457e+06). The gain column stays empty,
    // and the dose rate gets six significant digits (123.456789 → 123.457). Every field, the last
    // included, is closed by ';'.
    EXPECT_EQ(readFile(path),
              "FileName;K[%];stK[%];U[ppm];sdU[ppm];Th[ppm];sdTh[ppm];quality of fit;gain;"
              "latitude;longitude;altitude[m];Dose rate;\n"
              "d/group1/summ/spect_000001.spc;1.23;0.05;2.00;0.10;10.50;0.25;1.23457e+06;;"
              "49.12345679;14.50000000;312.0;123.457;\n"
              "d/group1/summ/spect_000002.spc;1.23;0.05;2.00;0.10;10.50;0.25;1.23457e+06;;"
              "49.12345679;14.50000000;312.0;;\n");
    // Both writers return -1 when the directory is missing.
    EXPECT_EQ(worker.createResultsHeader(dir.filePath("no/such/results.csv")), -1);
    EXPECT_EQ(worker.saveResults(dir.filePath("no/such/results.csv"), r, &s, "x", 1.0), -1);
}

// A measurement tree: points along a line going east at latitude 50, 10 m
// apart (0.00014 degree of longitude), at 100 m, running numbers 1 to n. The
// det1 spectrum of point p holds 1000 counts in channel p, its det2
// spectrum 10 counts in channel 100 + p, so a summed spectrum shows which
// points it holds.
struct Tree
{
    // Set by the fixture's SetUp before any group is added.
    QString root;

    // The number is zero-padded to six digits: 7 gives spect_000007.spc.
    static QString name(int p) { return QString("spect_%1.spc").arg(p, 6, 10, QChar('0')); }

    // Points listed in withoutPosition are written at 0, 0, 0. Points 1 to det2Missing get no det2
    // file, so the two detectors hold different counts.
    void addGroup(const QString &group, int points, std::set<int> withoutPosition = {},
                  int det2Missing = 0)
    {
        for (int p = 1; p <= points; ++p) {
            const bool placed = !withoutPosition.count(p);
            // 0.00014 degree of longitude is 111190 · 0.00014 · cos 50 ≈ 10.0 m, so the points lie
            // 10 m apart.
            const double lon = placed ? 14.0 + 0.00014 * (p - 1) : 0.0;
            const double lat = placed ? 50.0 : 0.0;
            const double alt = placed ? 100.0 : 0.0;
            QVector<int> one(1024, 0), two(1024, 0);
            // The det1 marker at p and the det2 marker at 100 + p stay apart only while p is below
            // 100.
            one[p] = 1000;
            two[100 + p] = 10;
            const QString base = QString("%1/%2/spectra/").arg(root, group);
            writeFile(base + "det1/" + name(p), spcText(1000, 1000, one, "7", true, lat, lon, alt, p));
            if (p > det2Missing)
                writeFile(base + "det2/" + name(p), spcText(1000, 1000, two, "7", true, lat, lon, alt, p));
        }
    }
};

class WorkerTree : public ::testing::Test
{
protected:
    QTemporaryDir dir;
    Tree tree;
    QString source, destination, method;

    void SetUp() override
    {
        // All three folders live in the temporary directory, which is removed with the fixture.
        // Only the destination is created up front.
        source = dir.filePath("source");
        destination = dir.filePath("destination");
        method = dir.filePath("method");
        QDir().mkpath(destination);
        tree.root = source;
    }

    static QStringList texts(const QSignalSpy &spy) { return spyTexts(spy); }

    // Points present in the summed spectrum of point p of a group, each with
    // its own two markers; -1 when the file is missing or damaged.
    std::set<int> pointsIn(const QString &group, int p, SpectrumFileContent *c = nullptr)
    {
        SpectrumFileContent content;
        if (readSpectrumFile(QString("%1/%2/summ/%3").arg(destination, group, Tree::name(p)), 1024,
                             &content) != 0)
            return {-1};
        // Channels 1 to 99 hold det1 markers. A marker without its det2 partner at 100 + q adds
        // -1, so a sum that lost one detector fails any comparison.
        std::set<int> found;
        for (int q = 1; q < 100; ++q) {
            if (content.counts[q] > 0) {
                found.insert(q);
                if (content.counts[100 + q] == 0)
                    found.insert(-1);
            }
        }
        if (c)
            *c = content;
        return found;
    }
};

TEST_F(WorkerTree, NeighbourSetsPerMode)
{
    // Five points 10 m apart on one line.
    tree.addGroup("group1", 5);
    using Sets = std::map<int, std::set<int>>;
    const struct {
        const char *name;
        int mode, distance, minPoints;
        Sets sets; // written point -> points summed into it
    } rows[] = {
        {"single", 0, 0, 0, {{1, {1}}, {2, {2}}, {3, {3}}, {4, {4}}, {5, {5}}}},
        {"single, at least one neighbour", 0, 0, 1, {}},
        {"circle 15 m", 2, 15, 0, {{1, {1, 2}}, {2, {1, 2, 3}}, {3, {2, 3, 4}}, {4, {3, 4, 5}}, {5, {4, 5}}}},
        {"circle 15 m, two neighbours", 2, 15, 2, {{2, {1, 2, 3}}, {3, {2, 3, 4}}, {4, {3, 4, 5}}}},
        {"circle 25 m", 2, 25, 0,
         {{1, {1, 2, 3}}, {2, {1, 2, 3, 4}}, {3, {1, 2, 3, 4, 5}}, {4, {2, 3, 4, 5}}, {5, {3, 4, 5}}}},
        // Along the line: the first point in range in a direction opens the
        // run and sets its bearing; only the points that follow it in
        // running order are added.
        {"line 25 m", 1, 25, 0, {{1, {1, 3}}, {2, {2, 4}}, {3, {2, 3, 5}}, {4, {3, 4}}, {5, {4, 5}}}},
    };
    // Mode 0 sums a single point, mode 2 a circle, mode 1 a line. At 15 m a circle reaches the
    // direct neighbours, and at 25 m two on each side. Requiring two neighbours drops the end
    // points, which have one each. A single point has no neighbours, so requiring one writes
    // nothing.
    for (const auto &r : rows) {
        // Emptied for each row, so files written under the previous mode are not counted again.
        QDir(destination).removeRecursively();
        QDir().mkpath(destination);
        AssayWorker w(method, source, destination, r.mode, r.distance, false, r.minPoints);
        QSignalSpy logs(&w, &AssayWorker::log);
        ASSERT_TRUE(w.convertFiles()) << r.name;
        Sets found;
        for (int p = 1; p <= 5; ++p) {
            const std::set<int> in = pointsIn("group1", p);
            // {-1} marks a missing file, so only written points enter the map.
            if (in != std::set<int>{-1})
                found[p] = in;
        }
        EXPECT_EQ(found, r.sets) << r.name;
        // A "." is logged for each file written, so the dots equal the number of written points;
        // the row that writes nothing logs none.
        const QStringList expectedLog = QStringList{"\nFound 5 file(s) in 'group1'\n"} +
                                        QStringList(QVector<QString>(int(r.sets.size()), ".").toList()) +
                                        QStringList{"\nAll files are prepared for assay analysis.\n"};
        EXPECT_EQ(texts(logs), expectedLog) << r.name;
        // Times add up with every point summed.
        if (r.sets.count(3)) {
            SpectrumFileContent c;
            pointsIn("group1", 3, &c);
            EXPECT_EQ(c.liveTime, 2000u * r.sets.at(3).size()) << r.name;
            EXPECT_EQ(c.latitude, 50.0);
            EXPECT_EQ(c.index, 3);
        }
    }
}

TEST_F(WorkerTree, AttenuationScalesNeighboursNotThePoint)
{
    tree.addGroup("group1", 3);
    // A 15 m circle with attenuation on.
    AssayWorker w(method, source, destination, 2, 15, true, 0);
    ASSERT_TRUE(w.convertFiles());
    for (int p = 1; p <= 3; ++p) {
        SpectrumFileContent c;
        pointsIn("group1", p, &c);
        EXPECT_EQ(c.counts[p], 1000) << p;      // own counts unscaled
        EXPECT_EQ(c.counts[100 + p], 10) << p;
        for (int q : {p - 1, p + 1}) {
            if (q < 1 || q > 3)
                continue;
            // Every neighbour scaled once from its own counts, however often
            // it served before.
            const double d = AssayWorker::distance(50.0, 14.0 + 0.00014 * (p - 1), 50.0,
                                                   14.0 + 0.00014 * (q - 1));
            // The factor is worked out from the exact distance, which is near but not exactly 10
            // m. At 10 m it is about 0.9364, so 1000 counts become 936 and 10 become 9.36,
            // rounding to 9.
            const double f = 1e4 / (1e4 + d * d) * std::exp(-(std::sqrt(1e4 + d * d) - 100) * std::log(2.0) / 6.2);
            EXPECT_NEAR(d, 10.0, 0.05);
            // lround matches the rounding of the integer channels.
            EXPECT_EQ(c.counts[q], int(std::lround(1000 * f))) << p << "<-" << q;
            EXPECT_EQ(c.counts[100 + q], int(std::lround(10 * f))) << p << "<-" << q;
        }
    }
}

TEST_F(WorkerTree, PointsWithoutPositionAreNeverWritten)
{
    tree.addGroup("group1", 4, {3});
    // Point 3 has no position. In both modes its file is missing while point 4, past it, is still
    // written.
    for (int mode : {0, 2}) {
        AssayWorker w(method, source, destination, mode, 15, false, 0);
        ASSERT_TRUE(w.convertFiles());
        EXPECT_EQ(pointsIn("group1", 3), std::set<int>{-1}) << mode;
        EXPECT_TRUE(QFile::exists(destination + "/group1/summ/" + Tree::name(4))) << mode;
    }
}

TEST_F(WorkerTree, SourceWithoutPositionsFallsBackToSinglePoint)
{
    tree.addGroup("group1", 3, {1});
    tree.addGroup("group2", 3);
    // A line mode of 500 m would reach every point. Yet one point of group1 without a position
    // switches the whole run to single point, as mode() then reports.
    AssayWorker w(method, source, destination, 1, 500, false, 0);
    QSignalSpy logs(&w, &AssayWorker::log);
    ASSERT_TRUE(w.convertFiles());
    // The switch is logged right after group1 is found. group1 writes nothing, and group2 logs one
    // dot per point.
    EXPECT_EQ(texts(logs),
              (QStringList{"\nFound 3 file(s) in 'group1'\n",
                           "Source spectra does not include GPS coordinates. Analysis will use "
                           "'SINGLE POINT' correction.",
                           "\nFound 3 file(s) in 'group2'\n", ".", ".", ".",
                           "\nAll files are prepared for assay analysis.\n"}));
    EXPECT_EQ(w.mode(), int(AssayWorker::SinglePoint));
    EXPECT_TRUE(QDir(destination + "/group1/summ").entryList(QDir::Files).isEmpty());
    // Point 2 of group2 holds only itself, although a 500 m line would have reached its
    // neighbours.
    EXPECT_EQ(pointsIn("group2", 2), std::set<int>{2});
}

TEST_F(WorkerTree, UnequalDetectorCountsEndTheRun)
{
    tree.addGroup("groupA", 2);
    // groupB has two det1 files but only one det2 file.
    tree.addGroup("groupB", 2, {}, 1);
    tree.addGroup("groupC", 2);
    QDir().mkpath(source + "/notagroup");
    AssayWorker w(method, source, destination, 0, 0, false, 0);
    QSignalSpy logs(&w, &AssayWorker::log);
    // The run stops at groupB and returns false. groupA's two dots come first, and groupC is never
    // created in the destination.
    EXPECT_FALSE(w.convertFiles());
    EXPECT_EQ(texts(logs), (QStringList{"\nFound 2 file(s) in 'groupA'\n", ".", ".",
                                        "\nDifferent spectra count for DET1(2) and DET2(1) at 'groupB'\n"}));
    EXPECT_FALSE(QDir(destination + "/groupC").exists());

    // A source folder that does not exist yields false and exactly two messages, the second
    // starting the long explanation.
    AssayWorker empty(method, dir.filePath("nothing"), destination, 0, 0, false, 0);
    QSignalSpy emptyLogs(&empty, &AssayWorker::log);
    EXPECT_FALSE(empty.convertFiles());
    ASSERT_EQ(texts(emptyLogs).size(), 2);
    EXPECT_EQ(texts(emptyLogs)[0], "Source directory doesn't have groups of measurements");
    EXPECT_TRUE(texts(emptyLogs)[1].startsWith("\nNo measurement groups of the download form were found"));
}

// Live logs are "group*" folders of summed spect1_ files without detector
// spectra: the run says what it looks for instead of analysing nothing.
TEST_F(WorkerTree, LiveLogFoldersAreNotMeasurementGroups)
{
    // Each folder holds spect1_ files but no spectra/det1 or spectra/det2, so each is found with 0
    // files.
    ASSERT_TRUE(writeMethod(method));
    QVector<int> counts(1024, 3);
    writeFile(source + "/group00001/meas_log.csv", "ID;GroupID;Date;Time\n");
    writeFile(source + "/group00001/spect1_000001.spc",
              spcText(1000, 1000, counts, "7", true, 50.0, 14.0, 100.0, 1));
    writeFile(source + "/group00002/spect1_000002.spc",
              spcText(1000, 1000, counts, "7", true, 50.0, 14.0, 100.0, 2));
    AssayWorker w(method, source, destination, 0, 0, false, 0);
    QSignalSpy logs(&w, &AssayWorker::log);
    // start runs the whole pass on the worker's thread. wait gives up after 120000 ms and returns
    // false if the thread has not finished.
    w.start();
    ASSERT_TRUE(w.wait(120000));
    const QStringList expected{
        "\nFound 0 file(s) in 'group00001'\n", "\nFound 0 file(s) in 'group00002'\n",
        QString("\nNo measurement groups of the download form were found in '%1'. The assay reads "
                "the two detector spectra of every point from '%1/group*/spectra/det1' and "
                "'%1/group*/spectra/det2' (spect_<number>.spc, the same names in both), as the "
                "log download writes them; live logs (group*/spect1_*.spc) hold summed spectra "
                "only.\n")
            .arg(source)};
    EXPECT_EQ(texts(logs), expected);
    // Nothing was analysed, so no results file is written.
    EXPECT_FALSE(QFile::exists(destination + "/results.csv"));
}

TEST_F(WorkerTree, UnwritableSummedFilesAreCounted)
{
    tree.addGroup("group1", 2);
    // A folder at the path of point 1's summed file makes that write fail.
    QDir().mkpath(destination + "/group1/summ/" + Tree::name(1)); // a folder in the way
    AssayWorker w(method, source, destination, 0, 0, false, 0);
    QSignalSpy logs(&w, &AssayWorker::log);
    // The failure is logged and counted at the end while point 2 is still written and dotted.
    // convertFiles still returns true.
    EXPECT_TRUE(w.convertFiles());
    EXPECT_EQ(texts(logs),
              (QStringList{"\nFound 2 file(s) in 'group1'\n",
                           QString("Could not create/write file %1/group1/summ/%2").arg(destination, Tree::name(1)),
                           ".", "There were 1 file(s) which could not been created."}));
}

TEST_F(WorkerTree, StopFinishesTheFileBeingWrittenAndEnds)
{
    tree.addGroup("group1", 5);
    AssayWorker w(method, source, destination, 0, 0, false, 0);
    QSignalSpy logs(&w, &AssayWorker::log);
    // convertFiles runs on this thread, so the lambda runs as each message is emitted, and the
    // first dot requests the stop.
    QObject::connect(&w, &AssayWorker::log, [&w](const QString &t) {
        if (t == ".")
            w.requestStop();
    });
    EXPECT_FALSE(w.convertFiles());
    // Points are summed on every core: those under way when the stop came
    // are finished, no more are reported, and nothing follows the return.
    EXPECT_EQ(texts(logs).count("."), 1);
    // Every file that was written is whole: 1024 channel lines plus seven others. Point 1, whose
    // dot triggered the stop, is among them.
    const QStringList written = QDir(destination + "/group1/summ").entryList(QDir::Files);
    EXPECT_TRUE(written.contains(Tree::name(1)));
    for (const QString &name : written)
        EXPECT_EQ(readFile(destination + "/group1/summ/" + name).count('\n'), 1024 + 7) << name.toStdString();

    // Stopped before it starts, a run reads and writes nothing.
    AssayWorker early(method, source, dir.filePath("elsewhere"), 0, 0, false, 0);
    // Stopped before start, the run ends without creating its destination.
    early.requestStop();
    early.start();
    ASSERT_TRUE(early.wait(60000));
    EXPECT_FALSE(QDir(dir.filePath("elsewhere")).exists());
}

// Summed spectra of known contents: det1 and det2 each half an hour.
void addMixtureGroup(const QString &root, const QString &group, const double contents[3], int points)
{
    for (int p = 1; p <= points; ++p) {
        // The same mixture in both detectors. Points lie 0.001 degree of longitude apart, about
        // 71.5 m at latitude 50.
        const QVector<int> half = mixture(contents, 1800);
        for (const char *det : {"det1", "det2"})
            writeFile(QString("%1/%2/spectra/%3/%4").arg(root, group, det, Tree::name(p)),
                      spcText(1800000, 1800000, half, "7.2", true, 50.0, 14.0 + 0.001 * p, 250.0, p));
    }
}

TEST_F(WorkerTree, FullRunWritesResultsAndAsksForTheLog)
{
    ASSERT_TRUE(writeMethod(method));
    const double contents[3] = {2.0, 3.0, 12.0};
    addMixtureGroup(source, "group1", contents, 2);
    // A summed spectrum left by an earlier run that the fit cannot use (no
    // live time): no row, and the log says why.
    QVector<int> flat(1024, 50);
    // The analysis pass walks the destination's groups, so a group0 left from an earlier run is
    // analysed too, and is entered before group1.
    writeFile(destination + "/group0/summ/" + Tree::name(7), spcText(0, 0, flat, "7", true, 50, 14, 1, 7));

    AssayWorker w(method, source, destination, 0, 0, false, 0);
    QSignalSpy logs(&w, &AssayWorker::log), saves(&w, &AssayWorker::saveLogToFile),
        errors(&w, &AssayWorker::error);
    w.start();
    ASSERT_TRUE(w.wait(120000));
    // Delivers anything the worker posted to this thread before the spies are read.
    QCoreApplication::sendPostedEvents();
    EXPECT_TRUE(errors.isEmpty());
    const QString summ0 = destination + "/group0/summ";
    const QString summ1 = destination + "/group1/summ";
    EXPECT_EQ(texts(logs),
              (QStringList{"\nFound 2 file(s) in 'group1'\n", ".", ".",
                           "\nAll files are prepared for assay analysis.\n",
                           QString("\nEntering to %1 for assay analyzing\n").arg(summ0),
                           QString("\nNo result for '%1/%2': the fit failed\n").arg(summ0, Tree::name(7)),
                           QString("\nEntering to %1 for assay analyzing\n").arg(summ1), ".", ".",
                           "\nAssay analysis is done."}));
    // The log is saved once, to log.txt in the destination.
    EXPECT_EQ(texts(saves), QStringList{destination + "/log.txt"});

    const QList<QByteArray> lines = readFile(destination + "/results.csv").split('\n');
    // split leaves an empty piece after the last line end.
    ASSERT_EQ(lines.size(), 4); // header, two rows, the end
    EXPECT_EQ(lines[0], "FileName;K[%];stK[%];U[ppm];sdU[ppm];Th[ppm];sdTh[ppm];quality of fit;gain;"
                        "latitude;longitude;altitude[m];Dose rate;");
    for (int p = 1; p <= 2; ++p) {
        const QList<QByteArray> f = lines[p].split(';');
        // Thirteen columns each closed by ';', plus the empty piece after the last.
        ASSERT_EQ(f.size(), 14) << lines[p].toStdString();
        EXPECT_EQ(QString(f[0]), summ1 + "/" + Tree::name(p));
        // K, U and Th come back as the 2, 3 and 12 the spectra were mixed from.
        EXPECT_EQ(f[1], "2.00");
        EXPECT_EQ(f[3], "3.00");
        EXPECT_EQ(f[5], "12.00");
        EXPECT_EQ(f[8], "");
        EXPECT_EQ(f[9], "50.00000000");
        EXPECT_EQ(f[10], QByteArray::number(14.0 + 0.001 * p, 'f', 8));
        EXPECT_EQ(f[11], "250.0");
        EXPECT_EQ(f[12], ""); // the group has no log that gives dose rates
        EXPECT_EQ(f[13], "");
    }
}

TEST_F(WorkerTree, AnalysisFailures)
{
    ASSERT_TRUE(writeMethod(method));
    const double contents[3] = {2.0, 3.0, 12.0};
    addMixtureGroup(source, "group1", contents, 1);
    {
        // results.csv cannot be created: an error, not "done".
        QDir().mkpath(destination + "/results.csv");
        AssayWorker w(method, source, destination, 0, 0, false, 0);
        QSignalSpy logs(&w, &AssayWorker::log), errors(&w, &AssayWorker::error),
            saves(&w, &AssayWorker::saveLogToFile);
        ASSERT_TRUE(w.initAssay());
        ASSERT_TRUE(w.convertFiles());
        EXPECT_FALSE(w.assayAnalysis());
        EXPECT_EQ(texts(errors), QStringList{QString("Could not create results file '%1/results.csv'").arg(destination)});
        EXPECT_FALSE(texts(logs).contains("\nAssay analysis is done."));
        EXPECT_TRUE(saves.isEmpty());
        QDir(destination + "/results.csv").removeRecursively();
    }
    {
        // The method is gone by the analysis pass.
        AssayWorker w(dir.filePath("no-method"), source, destination, 0, 0, false, 0);
        QSignalSpy logs(&w, &AssayWorker::log), errors(&w, &AssayWorker::error);
        EXPECT_FALSE(w.assayAnalysis());
        QCoreApplication::sendPostedEvents();
        EXPECT_EQ(texts(logs).last(), "Could not load assay calibration");
        EXPECT_EQ(texts(errors),
                  QStringList{QString("Could not load method file - '%1/assay.txt'").arg(dir.filePath("no-method"))});
        EXPECT_FALSE(QFile::exists(destination + "/results.csv"));
    }
    {
        // Six separate windows for each component: eighteen do not fit in a
        // window list, and every fit is refused with that reason.
        Method many;
        for (int k = 0; k < 3; ++k)
            for (int i = 0; i < 6; ++i) {
                // Window n = 6k + i spans 300 + 150n to 330 + 150n. The eighteen windows are 30
                // wide and 150 apart, so none overlap or join.
                many.windows[k][2 * i] = 300 + 150 * (6 * k + i);
                many.windows[k][2 * i + 1] = 330 + 150 * (6 * k + i);
            }
        const QString manyDir = dir.filePath("many");
        ASSERT_TRUE(writeMethod(manyDir, many));
        AssayWorker w(manyDir, source, destination, 0, 0, false, 0);
        QSignalSpy logs(&w, &AssayWorker::log);
        ASSERT_TRUE(w.initAssay());
        ASSERT_TRUE(w.convertFiles());
        // A refused fit is not a failed run: the analysis still returns true, and results.csv
        // holds only its header.
        EXPECT_TRUE(w.assayAnalysis());
        EXPECT_TRUE(texts(logs).contains(
            QString("\nNo result for '%1/group1/summ/%2': the energy windows join into more than 10 windows\n")
                .arg(destination, Tree::name(1))));
        EXPECT_EQ(readFile(destination + "/results.csv").count('\n'), 1); // the header only
    }
    {
        // An empty destination has no groups to analyse.
        AssayWorker w(method, source, dir.filePath("empty"), 0, 0, false, 0);
        QSignalSpy logs(&w, &AssayWorker::log);
        EXPECT_FALSE(w.assayAnalysis());
        EXPECT_EQ(texts(logs), QStringList{"\nSource directory doesn't have groups of measurements\n"});
    }
}

// The header of a downloaded group's log and one of its lines.
const QByteArray kLogHeader =
    "ID;GroupID;Date;Time;Stabilized;Latitude;Longitude;Altitude;DoseRate[nGy/hr];Bar. Altitude\n";
QByteArray logLine(int id, const char *doseRate)
{
    // Fields in order: id, group 1, date, time with seconds id % 10, stabilised flag 1, latitude,
    // longitude, altitude 250.0, the given dose rate, and barometric altitude 12.
    return QByteArray::number(id) + ";1;17/12/2026;10:00:0" + QByteArray::number(id % 10) +
           ";1;50.0000000000;14.0010000000;250.0;" + doseRate + ";12\n";
}

// Line `id` of a log measured at 1234.5, cut off inside its dose rate
// ("...;12") as a crash while the log is written leaves it.
QByteArray cutLogLine(int id)
{
    // The cut falls just before "34.5", so the text ends in ";12" with no line end.
    const QByteArray line = logLine(id, "1234.5");
    return line.left(line.indexOf("34.5"));
}

// A log, and the dose rates by id and the unit read from it.
using Rates = std::map<quint32, double>;
struct LogRow
{
    const char *what;
    QByteArray log;
    Rates rates;
    QString unit;
};

// Each row overwrites the same file. The unit is preset to "left over" to prove readDoseRates
// always assigns it, empty when nothing names one. The QHash is turned into a std::map so the
// comparison ignores order.
void expectRead(const QString &path, std::initializer_list<LogRow> rows)
{
    for (const LogRow &r : rows) {
        ASSERT_TRUE(writeFile(path, r.log)) << r.what;
        QString unit = "left over";
        const QHash<quint32, double> read = LogFolder::readDoseRates(path, &unit);
        EXPECT_EQ(Rates(read.keyValueBegin(), read.keyValueEnd()), r.rates) << r.what;
        EXPECT_EQ(unit, r.unit) << r.what;
    }
}

TEST(LogDoseRates, ByRecordIdWhereTheLogGivesThem)
{
    QTemporaryDir dir;
    // The unit is taken from the brackets of the dose-rate header, and the column is found by its
    // header wherever it stands. Empty, "n/a", "12,5" and "nan" fields give nothing, as do a line
    // whose id is no number and a line too short to reach the column. An id seen twice gives no
    // rate at all. A line over kMaxLineBytes is skipped without ending the read, and a last line
    // without its end is ignored.
    expectRead(
        dir.filePath("meas_log.csv"),
        {
            {"download log", kLogHeader + logLine(7, "83") + logLine(8, "390.25") + logLine(12, "0"),
             {{7, 83}, {8, 390.25}, {12, 0}}, "nGy/hr"},
            {"the column found by its header",
             "ID;DoseRate[nSv/hr];Date\n5;101.5;17/12/2026\n6;;17/12/2026\n", {{5, 101.5}}, "nSv/hr"},
            {"a header that names no unit", "ID;DoseRate;Date\n5;101.5;17/12/2026\n", {{5, 101.5}}, ""},
            {"no number, no id, short line",
             kLogHeader + logLine(1, "n/a") + logLine(2, "12,5") + "x" + logLine(3, "5") + "4;1;2\n" +
                 logLine(5, "nan") + logLine(6, "60"),
             {{6, 60}}, "nGy/hr"},
            {"an id on two lines gives none",
             kLogHeader + logLine(1, "n/a") + logLine(2, "20") + logLine(1, "10") + logLine(2, "21") +
                 logLine(2, "22") + logLine(3, "30"),
             {{3, 30}}, "nGy/hr"},
            {"a line too long to be one of ours",
             kLogHeader + logLine(1, "10") + "2;" + QByteArray(LogFolder::kMaxLineBytes, '9') +
                 ";8;9;0;0;0;0;77;0\n" + logLine(3, "30"),
             {{1, 10}, {3, 30}}, "nGy/hr"},
            {"the last line without its end", kLogHeader + logLine(1, "10") + "2;1;d;t;1;0;0;0;20.5", {{1, 10}},
             "nGy/hr"},
            {"no dose-rate column", "ID;GroupID;Date\n1;1;17/12/2026\n", {}, ""},
            {"empty file", "", {}, ""},
        });
    QString unit = "left over";
    // A missing file gives no rates and still clears the unit.
    EXPECT_TRUE(LogFolder::readDoseRates(dir.filePath("none.csv"), &unit).isEmpty());
    EXPECT_EQ(unit, "");
}

// A log cut off while written (a crash) ends in a line without its line
// end: its fields may be cut short ("12" of 1234.5), so only whole lines
// give dose rates.
TEST(LogDoseRates, OnlyWholeLinesGiveDoseRates)
{
    QTemporaryDir dir;
    const QByteArray whole = logLine(2, "1234.5");
    const QByteArray before = kLogHeader + logLine(1, "10");
    auto crlf = [](QByteArray text) { return text.replace("\n", "\r\n"); };
    expectRead(
        dir.filePath("meas_log.csv"),
        {
            {"cut inside the dose-rate field", before + cutLogLine(2), {{1, 10}}, "nGy/hr"},
            {"cut at the end of the dose-rate field", before + whole.left(whole.indexOf(";12\n")), {{1, 10}},
             "nGy/hr"},
            {"cut after the dose rate, before the line end", before + whole.left(whole.size() - 1), {{1, 10}},
             "nGy/hr"},
            {"cut between CR and LF", crlf(before) + whole.left(whole.size() - 1) + "\r", {{1, 10}}, "nGy/hr"},
            {"cut inside the id", before + "2", {{1, 10}}, "nGy/hr"},
            {"a whole last line", before + whole, {{1, 10}, {2, 1234.5}}, "nGy/hr"},
            {"whole lines ended by CRLF", crlf(before + whole), {{1, 10}, {2, 1234.5}}, "nGy/hr"},
            {"a header cut after its dose-rate column", kLogHeader.left(kLogHeader.indexOf(";Bar")), {}, ""},
            {"a whole header alone", kLogHeader, {}, "nGy/hr"},
        });
}

// The dose-rate field of every row of results.csv, by "<group>/<point file>".
std::map<QString, QByteArray> doseRateColumn(const QString &destination)
{
    std::map<QString, QByteArray> column;
    const QList<QByteArray> lines = readFile(destination + "/results.csv").split('\n');
    for (int i = 1; i < lines.size(); ++i) {
        const QList<QByteArray> f = lines[i].split(';');
        // A row with any other field count is kept under "malformed", so it shows up in the map
        // comparison.
        if (f.size() == 14) // every column in its place, the row closed by ";"
            column[QString::fromUtf8(f[0]).remove(destination + "/").replace("/summ/", "/")] = f[12];
        else if (!lines[i].isEmpty())
            column["malformed"] = lines[i];
    }
    return column;
}

// Each row gives the mean of the dose rates of the entries summed into its
// point, in the log's unit; empty where the log gives none of them.
TEST_F(WorkerTree, ResultsCarryTheMeanDoseRateOfTheSummedEntries)
{
    ASSERT_TRUE(writeMethod(method));
    const double contents[3] = {2.0, 3.0, 12.0};
    // Points 1 to 4, 71.5 m apart along the line.
    addMixtureGroup(source, "group1", contents, 4);
    // Point 4's entry was cut off while written.
    writeFile(source + "/group1/meas_log.csv",
              kLogHeader + logLine(1, "100") + logLine(2, "200") + logLine(3, "n/a") + cutLogLine(4));
    addMixtureGroup(source, "group2", contents, 2); // no log
    using Column = std::map<QString, QByteArray>;
    const struct {
        const char *what;
        int mode, distance;
        Column column;
    } rows[] = {
        {"single point", AssayWorker::SinglePoint, 0,
         {{"group1/" + Tree::name(1), "100"}, {"group1/" + Tree::name(2), "200"},
          {"group1/" + Tree::name(3), ""}, {"group1/" + Tree::name(4), ""},
          {"group2/" + Tree::name(1), ""}, {"group2/" + Tree::name(2), ""}}},
        // 1: 1+2, 2: 1+2+3, 3: 2+3+4, 4: 3+4.
        {"circle of 100 m", AssayWorker::Circular, 100,
         {{"group1/" + Tree::name(1), "150"}, {"group1/" + Tree::name(2), "150"},
          {"group1/" + Tree::name(3), "200"}, {"group1/" + Tree::name(4), ""},
          {"group2/" + Tree::name(1), ""}, {"group2/" + Tree::name(2), ""}}},
    };
    // With single points, 1 and 2 give their own 100 and 200. A 100 m circle reaches the points
    // 71.5 m away, so the mean runs over the summed entries that have a rate. Point 1 (1, 2) gives
    // 150, point 2 (1, 2, 3) gives 150, point 3 (2, 3, 4) gives 200, and point 4 (3, 4) gives
    // nothing. group2 has no log, so every row is empty.
    for (const auto &r : rows) {
        QDir(destination).removeRecursively();
        QDir().mkpath(destination);
        AssayWorker w(method, source, destination, r.mode, r.distance, false, 0);
        ASSERT_TRUE(w.initAssay()) << r.what;
        ASSERT_TRUE(w.convertFiles()) << r.what;
        ASSERT_TRUE(w.assayAnalysis()) << r.what;
        EXPECT_EQ(doseRateColumn(destination), r.column) << r.what;
    }
}

// results.csv has one "Dose rate" column for groups logged in nGy/h and
// in nSv/h: the run's log names the unit of each group's rows where they
// differ, and once where they do not. Only groups whose rows carry a dose
// rate count.
TEST_F(WorkerTree, LogNamesTheDoseRateUnitOfEachGroup)
{
    ASSERT_TRUE(writeMethod(method));
    const double contents[3] = {2.0, 3.0, 12.0};
    for (const char *group : {"group1", "group2", "group3"})
        addMixtureGroup(source, group, contents, 1);
    // Builds a header whose dose-rate column title is the given text.
    auto header = [](const char *column) {
        return "ID;GroupID;Date;Time;Stabilized;Latitude;Longitude;Altitude[m];" + QByteArray(column) +
               ";Bar. altitude\n";
    };
    // One header each for nGy/hr, for nSv/hr and for a title that names no unit.
    const QByteArray gray = header("DoseRate[nGy/hr]"), sievert = header("DoseRate[nSv/hr]"),
                     unnamed = header("DoseRate");
    const QString differ = "\nThe groups were logged in different dose-rate units: the \"Dose rate\" column of "
                           "results.csv is in the unit of each row's group.\n";
    const struct {
        const char *what;
        QByteArray logs[3]; // of group1 to group3; empty: none
        QStringList said;   // what the log says of units
        QByteArray column;  // the dose rates of group1 to group3's rows
    } rows[] = {
        {"two units",
         {gray + logLine(1, "80"), sievert + logLine(1, "95"), gray + logLine(1, "70")},
         {differ + "'group1': nGy/hr\n'group2': nSv/hr\n'group3': nGy/hr\n"},
         "80,95,70"},
        {"one unit", {sievert + logLine(1, "80"), QByteArray(), sievert + logLine(1, "70")},
         {"\nThe \"Dose rate\" column of results.csv is in nSv/hr, as the groups were logged.\n"},
         "80,,70"},
        {"a group of another unit gives no dose rate",
         {gray + logLine(1, "80"), sievert + logLine(1, "n/a"), sievert + cutLogLine(1)},
         {"\nThe \"Dose rate\" column of results.csv is in nGy/hr, as the groups were logged.\n"},
         "80,,"},
        {"a log that names no unit", {gray + logLine(1, "80"), unnamed + logLine(1, "95"), QByteArray()},
         {differ + "'group1': nGy/hr\n'group2': not named in its log\n"}, "80,95,"},
        {"no unit named at all", {unnamed + logLine(1, "80"), QByteArray(), QByteArray()},
         {"\nThe \"Dose rate\" column of results.csv is in the unit of the groups' logs, which their "
          "headers do not name.\n"},
         "80,,"},
        {"no dose rates", {QByteArray(), QByteArray(), gray}, {}, ",,"},
    };
    // In the third row, group2's "n/a" and group3's cut line give no rates, so only group1's unit
    // counts. A group with no log at all is left out of the listing. A header without lines names
    // a unit but gives no rates, so nothing is said.
    for (const auto &r : rows) {
        QDir(destination).removeRecursively();
        QDir().mkpath(destination);
        for (int g = 0; g < 3; ++g) {
            const QString log = QString("%1/group%2/meas_log.csv").arg(source).arg(g + 1);
            // Removed first, so a log from the previous row never carries over.
            QFile::remove(log);
            if (!r.logs[g].isEmpty()) {
                ASSERT_TRUE(writeFile(log, r.logs[g])) << r.what;
            }
        }
        AssayWorker w(method, source, destination, 0, 0, false, 0);
        QSignalSpy logs(&w, &AssayWorker::log);
        w.start();
        ASSERT_TRUE(w.wait(120000)) << r.what;
        const QStringList said = texts(logs);
        QStringList units;
        for (const QString &t : said)
            if (t.contains("\"Dose rate\""))
                units << t;
        EXPECT_EQ(units, r.said) << r.what;
        // Said once the sums are written, before the rows are.
        if (!r.said.isEmpty()) {
            // The unit message must come directly after the closing line of the summing step.
            EXPECT_EQ(said.indexOf(r.said[0]), said.indexOf("\nAll files are prepared for assay analysis.\n") + 1)
                << r.what;
        }
        const std::map<QString, QByteArray> column = doseRateColumn(destination);
        QByteArrayList values;
        // A missing row shows as "missing", so a dropped row fails the comparison.
        for (int g = 1; g <= 3; ++g)
            values << (column.count(QString("group%1/%2").arg(g).arg(Tree::name(1)))
                           ? column.at(QString("group%1/%2").arg(g).arg(Tree::name(1)))
                           : QByteArray("missing"));
        EXPECT_EQ(values.join(','), r.column) << r.what;
    }
}

// A run stopped by the user says in its log in which step and group it
// stopped, after which group, and what results.csv holds; the log is kept.
TEST_F(WorkerTree, StopSaysWhereTheRunStoppedAndKeepsTheLog)
{
    ASSERT_TRUE(writeMethod(method));
    const double contents[3] = {2.0, 3.0, 12.0};
    for (const char *group : {"group1", "group2", "group3"})
        addMixtureGroup(source, group, contents, 2);
    const QString entering = "\nEntering to %1/%2/summ for assay analyzing\n";
    const struct {
        const char *what;
        QString stopAt; // the message after which the stop comes
        int nth;        // of that message
        QString said;
        int rows; // of results.csv, header included
    } rows[] = {
        {"summing the first group", ".", 1,
         "\nAssay stopped by the user in the summing of 'group1', before any group was done: no point "
         "was analysed.\n", -1},
        {"summing the second group", ".", 3,
         "\nAssay stopped by the user in the summing of 'group2', after 'group1': no point was analysed.\n", -1},
        {"analysing the first group", ".", 7,
         "\nAssay stopped by the user in the analysis of 'group1', before any group was done: results.csv "
         "holds the 1 point(s) analysed until then.\n", 2},
        {"entering the third group", entering.arg(destination, "group3"), 1,
         "\nAssay stopped by the user in the analysis of 'group3', after 'group2': results.csv holds the "
         "4 point(s) analysed until then.\n", 5},
    };
    // Three groups of two points each. The dots count one per point: 1–2 sum group1, 3–4 group2,
    // 5–6 group3, and 7 onward analyse. The third stop lands after one analysed point (header plus
    // one row). The fourth lands after group1 and group2's four points (five lines). A stop during
    // summing leaves no results.csv.
    for (const auto &r : rows) {
        QDir(destination).removeRecursively();
        QDir().mkpath(destination);
        AssayWorker w(method, source, destination, 0, 0, false, 0);
        QSignalSpy logs(&w, &AssayWorker::log), saves(&w, &AssayWorker::saveLogToFile);
        // On the worker's thread, as the message goes out; `seen` is the
        // worker's until it has ended.
        int seen = 0;
        // DirectConnection runs the lambda on the worker's thread as each message is emitted, so
        // the stop comes at exactly the nth message and not after a queued delay.
        QObject::connect(
            &w, &AssayWorker::log, &w,
            [&w, &seen, &r](const QString &text) {
                if (text == r.stopAt && ++seen == r.nth)
                    w.requestStop();
            },
            Qt::DirectConnection);
        w.start();
        ASSERT_TRUE(w.wait(120000)) << r.what;
        const QStringList said = texts(logs);
        ASSERT_FALSE(said.isEmpty()) << r.what;
        EXPECT_EQ(said.last(), r.said) << r.what;
        EXPECT_FALSE(said.contains("\nAssay analysis is done.")) << r.what;
        // Even a stopped run saves its log.
        EXPECT_EQ(texts(saves), QStringList{destination + "/log.txt"}) << r.what;
        if (r.rows < 0)
            EXPECT_FALSE(QFile::exists(destination + "/results.csv")) << r.what;
        else
            EXPECT_EQ(readFile(destination + "/results.csv").count('\n'), r.rows) << r.what;
    }
}

// A method written with decimal commas reads as zeros: the run names the
// file and its lines that could not be read, once, and says that no point
// was fitted instead of ending as if it had results.
TEST_F(WorkerTree, MethodLinesThatAreNoNumbersAreSaid)
{
    const double contents[3] = {2.0, 3.0, 12.0};
    addMixtureGroup(source, "group1", contents, 2);
    ASSERT_TRUE(writeMethod(method));
    QStringList lines = methodLines(Method());
    // Method-file lines are counted from 1, hence n - 1. Each chosen value gains ",0", which does
    // not read as a number.
    for (int n : {14, 15, 16, 20, 21, 22, 26, 27, 28})
        lines[n - 1] += ",0"; // "5,0"
    ASSERT_TRUE(writeFile(method + "/assay.txt", lines.join("\n").toUtf8() + "\n"));

    AssayWorker w(method, source, destination, 0, 0, false, 0);
    QSignalSpy logs(&w, &AssayWorker::log), saves(&w, &AssayWorker::saveLogToFile);
    w.start();
    ASSERT_TRUE(w.wait(120000));
    const QString summ = destination + "/group1/summ";
    // The method message comes first, before any group is found, and lists every unread line once.
    // Each fit then fails, and the run says that no point was fitted before its closing message.
    EXPECT_EQ(texts(logs),
              (QStringList{QString("\nCould not read lines 14, 15, 16, 20, 21, 22, 26, 27, 28 of method file "
                                   "'%1/assay.txt' (\"5,0\" on line 14 is not a number); they read as 0.\n")
                               .arg(method),
                           "\nFound 2 file(s) in 'group1'\n", ".", ".",
                           "\nAll files are prepared for assay analysis.\n",
                           QString("\nEntering to %1 for assay analyzing\n").arg(summ),
                           QString("\nNo result for '%1/%2': the fit failed\n").arg(summ, Tree::name(1)),
                           QString("\nNo result for '%1/%2': the fit failed\n").arg(summ, Tree::name(2)),
                           "\nNo point was fitted: results.csv holds no results. The method file has lines "
                           "that could not be read (above).\n",
                           "\nAssay analysis is done."}));
    EXPECT_EQ(readFile(destination + "/results.csv").count('\n'), 1); // the header only
    EXPECT_EQ(texts(saves), QStringList{destination + "/log.txt"});
}

} // namespace
