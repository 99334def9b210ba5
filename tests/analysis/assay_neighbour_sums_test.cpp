// The neighbour sums of the batch assay on a small hand-made survey, with the
// sets of points summed worked out by hand from the geometry below, not from
// an earlier run. Each detector spectrum carries marks that tell which points
// a summed spectrum holds, so every summed file is compared in full.
#include "analysis/assay_worker.h"

#include "assay_fixture.h"

#include <QDir>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <map>
#include <set>

namespace {

using namespace assay_test;

// Positions are written with 8 decimals, so these values are what is read.
// Metres below are east (x) and north (y) of point 1 at 48.2 N, 16.3 E.
//
// group01, a flight line with a GPS gap and a turn:
//   1-4  every 10 m on bearing 70.4
//   5    GPS gap: det1 has latitude and longitude 0 (its det2 carries the
//        position at 40 m, which must not be used)
//   6    44 m from 1 on bearing 70.4
//   7-9  from 6 every 10 m on bearing 105.4 (a 35 degree turn); 8 lies
//        0.40 m left of that line; the det2 file of 9 is empty
//   10   a second pass: 16 m from 1 on bearing 181.7, so 1 lies at bearing
//        1.7 from it
// group02:
//   11   latitude and longitude 0 but altitude 80: no position, yet not a
//        group without GPS (that takes all three at 0)
//   12-16 300 m north of 1, every 10 m due south, offset east by 0, 0.070,
//        -0.140, 0.454 and 0.349 m
//
// Pairs closer than 40 m (haversine, R = 6371000 m) and the bearing from the
// first to the second, real and as the whole degrees used (truncated toward
// zero, then +360 mod 360: -109.60 is 251, -0.40 is 0, -1.10 is 359):
//   1-2 10.000 70.40/70     1-3 20.000 70.40/70      1-4 30.000 70       1-10 16.000 182
//   2-1 10.000 -109.60/251  2-3 10.000 70            2-4 19.999 70       2-6 34.000 70
//   2-10 21.731 208         3-1 20.000 251           3-2 10.000 251      3-4 10.000 70
//   3-6 24.000 70           3-7 32.699 80            3-10 29.807 221     4-1 30.000 251
//   4-2 19.999 251          4-3 10.000 251           4-6 14.000 70       4-7 22.921 84.89/84
//   4-8 32.578 90           4-10 38.790 228          6-2 34.000 251      6-3 24.000 251
//   6-4 14.000 251          6-7 10.000 105           6-8 20.004 104.26/104
//   6-9 30.001 105          7-3 32.699 261           7-4 22.921 265      7-6 10.000 286
//   7-8 10.009 103.11/103   7-9 20.001 105.40/105    8-4 32.578 271      8-6 20.004 285
//   8-7 10.009 284          8-9 10.008 107           9-6 30.001 286      9-7 20.001 -74.60/286
//   9-8 10.008 -72.31/288   10-1 16.000 1.70/1       10-2 21.731 27      10-3 29.807 40
//   10-4 38.790 47
//   12-13 10.000 179.60/179 12-14 20.000 -179.60/181 12-15 30.003 179
//   13-12 10.000 -0.40/0    13-14 10.002 182         13-15 20.003 178    13-16 30.002 179
//   14-12 20.000 0.40/0     14-13 10.002 1.20/1      14-15 10.017 176    14-16 20.007 178
//   15-12 30.003 -0.87/0    15-13 20.003 -1.10/359   15-14 10.017 -3.39/357
//   15-16 10.001 181        16-13 30.002 -0.53/0     16-14 20.007 -1.40/359
//   16-15 10.001 0.60/0
// Every other pair is 40 m or more apart. No bearing lies within 0.08 degree
// of a whole number and no distance within 0.9 m of a range used below, so
// rounding cannot move a decision.
struct Point
{
    int number;
    double lat, lon;
};

const Point kGroup1[] = {
    {1, 48.20000000, 16.30000000}, {2, 48.20003017, 16.30012711}, {3, 48.20006034, 16.30025421},
    {4, 48.20009050, 16.30038132}, {5, 0.0, 0.0},                 {6, 48.20013274, 16.30055927},
    {7, 48.20010886, 16.30068935}, {8, 48.20008844, 16.30082087}, {9, 48.20006109, 16.30094952},
    {10, 48.19985617, 16.29999360},
};
const Point kGroup2[] = {
    {11, 0.0, 0.0},                 {12, 48.20269796, 16.30000000}, {13, 48.20260803, 16.30000094},
    {14, 48.20251810, 16.29999812}, {15, 48.20242817, 16.30000612}, {16, 48.20233823, 16.30000471},
};

QString pointName(int p)
{
    return QString("spect_%1.spc").arg(p, 6, 10, QChar('0'));
}

QString groupOf(int p)
{
    return p <= 10 ? "group01" : "group02";
}

const Point &point(int p)
{
    return p <= 10 ? kGroup1[p - 1] : kGroup2[p - 11];
}

// Marks of point p: det1 holds a K/U/Th spectrum (so that the sums can be
// fitted) plus 1 in channel p, 2^p in channel 1000 and 3p in channel 1023;
// det2 holds 1 in channel 100 + p, 2^p in channel 1001 and p in channel 0.
// Live / clock times: det1 10000 + p / 20000 + p ms, det2 30000 + p / 40000 + p.
// The det2 spectra carry altitude, index and FWHM of their own (and, at the
// gap, a position), none of which may reach a summed file.
bool hasDet2(int p)
{
    return p != 9;
}

const QVector<int> &base()
{
    static const double contents[3] = {2.0, 3.0, 12.0};
    static const QVector<int> counts = mixture(contents, 60);
    return counts;
}

void writeTree(const QString &source)
{
    for (const Point *group : {kGroup1, kGroup2}) {
        const int n = group == kGroup1 ? 10 : 6;
        for (int i = 0; i < n; ++i) {
            const Point &pt = group[i];
            const int p = pt.number;
            const QString dir = QString("%1/%2/spectra/").arg(source, groupOf(p));
            const double alt = p == 11 ? 80.0 : 100.0 + p;
            QVector<int> one = base(), two(1024, 0);
            one[p] += 1;
            one[1000] += 1 << p;
            one[1023] += 3 * p;
            two[100 + p] = 1;
            two[1001] = 1 << p;
            two[0] = p;
            writeFile(dir + "det1/" + pointName(p),
                      spcText(10000 + p, 20000 + p, one, "7.5", true, pt.lat, pt.lon, alt, p));
            const double lat2 = p == 5 ? 48.20012067 : pt.lat;
            const double lon2 = p == 5 ? 16.30050843 : pt.lon;
            writeFile(dir + "det2/" + pointName(p),
                      hasDet2(p) ? spcText(30000 + p, 40000 + p, two, "6.5", true, lat2, lon2,
                                           alt - 50, p + 100)
                                 : QByteArray());
        }
    }
}

// The summed file of point `self` holding its own two spectra and those of
// `added`, built from the marks above.
QString expectedSum(int self, const std::set<int> &added)
{
    std::set<int> all = added;
    all.insert(self);
    quint64 live = 0, clock = 0;
    QVector<int> counts(1024, 0);
    for (int q : all) {
        live += 10000 + q;
        clock += 20000 + q;
        for (int c = 0; c < 1024; ++c)
            counts[c] += base()[c];
        counts[q] += 1;
        counts[1000] += 1 << q;
        counts[1023] += 3 * q;
        if (hasDet2(q)) {
            live += 30000 + q;
            clock += 40000 + q;
            counts[100 + q] += 1;
            counts[1001] += 1 << q;
            counts[0] += q;
        }
    }
    QString text = QString("%1\n%2\n").arg(live).arg(clock);
    for (int c : counts)
        text += QString::number(c) + "\n";
    const Point &pt = point(self);
    text += QString("7.5 0 3 0\n%1\n%2\n%3\n%4 0:0:0\n")
                .arg(pt.lat, 12, 'f', 8)
                .arg(pt.lon, 12, 'f', 8)
                .arg(100.0 + self, 6, 'f', 1)
                .arg(self);
    return text;
}

using Sets = std::map<int, std::set<int>>; // written point -> neighbours added

// Linear, 25 m. Before each point the previous index and bearing are 0; a
// point in range is added when its index follows the previous one and its
// bearing lies strictly inside (previous - 2, previous + 2) (from 0: only 1),
// and then becomes the previous index; a point in range that is not added
// opens a run (previous index and bearing become its own). Out of range
// points, and points without position (thousands of km away), change nothing.
//   1: 2 opens (70); 3 follows at 70: added; 10 opens.
//   2: 1 is index 1 but at 251, outside (0,2): opens; 3 is not 2: opens (70);
//      4 follows at 70: added; 10 opens.
//   3: 1 opens (251); 2 follows at 251: added; 4 opens (70); 6 at 24 m on
//      the same bearing is not 5: the gap closes the run, 6 opens.
//   4: 2 opens (251); 3 added; 6 opens (70); 7 follows but the turn puts it
//      at 84: opens.
//   6: 3 opens (251); 4 added although 5 lies between them; 7 opens (105);
//      8 at 104 added; 9 at 30.001 m is out.
//   7: 4 opens (265); 6 opens (286); 8 opens (103); 9 at 105 is on the open
//      bound of (101,105): opens. Nothing added.
//   8: 6 opens (285); 7 at 284 added; 9 opens.
//   9: 7 opens (286); 8 at 288 is on the open bound of (284,288). Nothing.
//   10: 1 is index 1 at bearing 1 (1.70 truncated), inside the window (0,2)
//      of the initial bearing 0: added without a point opening the run; 2 at
//      27 opens.
//   12: 13 opens (179); 14 at -179.60, that is 181, on the bound of
//      (177,181): opens.
//   13: 12 opens (0); 14 opens (182); 15 at 178 outside (180,184): opens.
//   14: 12 opens (0); 13 at 1 inside (0,2): added; 15 opens (176); 16 at 178
//      on the bound of (174,178): opens.
//   15: 13 opens (359); 14 at 357 on the bound of (357,360): opens; 16 opens.
//   16: 14 opens (359); 15 at 0 is outside (357,360): the window does not
//      wrap across north.
const Sets kLinear25 = {{1, {3}},   {2, {4}},  {3, {2}},  {4, {3}},  {6, {4, 8}}, {7, {}}, {8, {7}},
                        {9, {}},    {10, {1}}, {12, {}},  {13, {}},  {14, {13}},  {15, {}}, {16, {}}};
// Linear, 35 m: runs now hold two added points, and the pairs from 29.8 to
// 34.0 m come in (4-10 at 38.79 m stays out).
//   1: 2 opens (70); 3 and then 4 (30.000 m) follow at 70: both added.
//   2: 1 opens (251); 3 opens (70); 4 added; 6 (34.000 m) is not 5: opens.
//   3: 1 opens; 2 added; 4 opens; 6 opens; 7 at 80 opens; 10 opens.
//   4: 1 opens (251); 2 and 3 added; 6 opens (70); 7 (84) and 8 (90) open.
//   6: 2 opens (251); 3 and 4 added; 7 opens (105); 8 (104) and 9 (105)
//      added.
//   7: 3 opens (261); 4 at 265 opens; 6, 8 and 9 open as at 25 m.
//   8: 4 opens; 6 opens (285); 7 at 284 added; 9 opens.
//   9: 6 opens (286); 7 at 286 added; 8 at 288 opens.
//   10: 1 added as at 25 m; 2 (27) and 3 (40) open.
//   12: 13 opens (179); 14 (181) opens; 15 at 179 on the bound of (179,183).
//   13: 12 opens (0); 14 opens (182); 15 (178) opens; 16 at 179 inside
//      (176,180): added.
//   14: as at 25 m.
//   15: 12 at -0.87, that is 0, opens; 13 at 359 outside (0,2) opens; 14 at
//      357 outside (357,360) opens; 16 opens.
//   16: 13 at -0.53, that is 0, opens; 14 at 359 outside (0,2) opens; 15 at
//      0 outside (357,360) opens.
const Sets kLinear35 = {{1, {3, 4}}, {2, {4}},  {3, {2}},  {4, {2, 3}},  {6, {3, 4, 8, 9}},
                        {7, {}},     {8, {7}},  {9, {7}},  {10, {1}},    {12, {}},
                        {13, {16}},  {14, {13}}, {15, {}}, {16, {}}};
// Circular, 25 m: every placed point of the group closer than 25 m.
const Sets kCircular25 = {{1, {2, 3, 10}},    {2, {1, 3, 4, 10}}, {3, {1, 2, 4, 6}},
                          {4, {2, 3, 6, 7}},  {6, {3, 4, 7, 8}},  {7, {4, 6, 8, 9}},
                          {8, {6, 7, 9}},     {9, {7, 8}},        {10, {1, 2}},
                          {12, {13, 14}},     {13, {12, 14, 15}}, {14, {12, 13, 15, 16}},
                          {15, {13, 14, 16}}, {16, {14, 15}}};
// Circular, 15 m, at least two neighbours: 4-6 at 14.000 m is in, 1-10 at
// 16.000 m is out; 1, 9, 10, 12 and 16 have fewer than two.
const Sets kCircular15Min2 = {{2, {1, 3}}, {3, {2, 4}},   {4, {3, 6}},   {6, {4, 7}},  {7, {6, 8}},
                              {8, {7, 9}}, {13, {12, 14}}, {14, {13, 15}}, {15, {14, 16}}};

Sets withAtLeast(const Sets &sets, size_t n)
{
    Sets kept;
    for (const auto &s : sets)
        if (s.second.size() >= n)
            kept.insert(s);
    return kept;
}

TEST(AssayNeighbourSums, HandWorkedSetsPerMode)
{
    QTemporaryDir tree;
    ASSERT_TRUE(tree.isValid());
    const QString source = tree.filePath("source");
    writeTree(source);
    const struct
    {
        const char *name;
        int mode, distance, minPoints;
        Sets sets;
    } rows[] = {
        {"linear 25 m", AssayWorker::Linear, 25, 0, kLinear25},
        {"linear 25 m, at least one", AssayWorker::Linear, 25, 1, withAtLeast(kLinear25, 1)},
        {"linear 35 m", AssayWorker::Linear, 35, 0, kLinear35},
        {"circular 25 m", AssayWorker::Circular, 25, 0, kCircular25},
        {"circular 15 m, at least two", AssayWorker::Circular, 15, 2, kCircular15Min2},
    };
    for (const auto &r : rows) {
        QTemporaryDir destination;
        AssayWorker w(tree.filePath("method"), source, destination.path(), r.mode, r.distance, false,
                      r.minPoints);
        QSignalSpy logs(&w, &AssayWorker::log);
        ASSERT_TRUE(w.convertFiles()) << r.name;
        // Point 11 has an altitude, so group02 is not taken for a survey
        // without GPS and the mode stays.
        EXPECT_EQ(w.mode(), r.mode) << r.name;
        EXPECT_EQ(spyTexts(logs).count("."), int(r.sets.size())) << r.name;
        for (const QString group : {"group01", "group02"}) {
            QStringList expectedNames;
            for (const auto &s : r.sets)
                if (groupOf(s.first) == group)
                    expectedNames << pointName(s.first);
            EXPECT_EQ(QDir(destination.filePath(group + "/summ")).entryList(QDir::Files, QDir::Name),
                      expectedNames)
                << r.name << " " << group.toStdString();
        }
        for (const auto &s : r.sets) {
            const QString path = destination.filePath(groupOf(s.first) + "/summ/" + pointName(s.first));
            EXPECT_EQ(QString::fromUtf8(readFile(path)).toStdString(),
                      expectedSum(s.first, s.second).toStdString())
                << r.name << ", point " << s.first;
        }
    }
}

// results.csv holds one row per summed file, in group and name order, with
// the file's path and the position and altitude of its det1 spectrum, and
// the mean dose rate of the points summed as group01's log gives them
// (100 + p nGy/h for point p); group02 has no log.
TEST(AssayNeighbourSums, ResultRowsCarryThePointsPositions)
{
    QTemporaryDir tree;
    ASSERT_TRUE(tree.isValid());
    const QString source = tree.filePath("source");
    writeTree(source);
    QByteArray log = "ID;GroupID;Date;Time;Stabilized;Latitude;Longitude;Altitude;DoseRate[nGy/hr];Bar. Altitude\n";
    for (int p = 1; p <= 10; ++p)
        log += QByteArray::number(p) + ";1;17/12/2026;10:00:00;1;0;0;100;" + QByteArray::number(100 + p) + ";98\n";
    ASSERT_TRUE(writeFile(source + "/group01/meas_log.csv", log));
    // Point -> mean of its own and its neighbours' dose rates (kLinear25).
    const std::map<int, QString> doseRates = {{1, "102"},   {2, "103"}, {3, "102.5"}, {4, "103.5"},
                                              {6, "106"},   {8, "107.5"}, {10, "105.5"}, {14, ""}};
    ASSERT_TRUE(writeMethod(tree.filePath("method")));
    QTemporaryDir destination;
    AssayWorker w(tree.filePath("method"), source, destination.path(), AssayWorker::Linear, 25, false, 1);
    ASSERT_TRUE(w.initAssay());
    ASSERT_TRUE(w.convertFiles());
    ASSERT_TRUE(w.assayAnalysis());
    const QStringList lines =
        QString::fromUtf8(readFile(destination.filePath("results.csv"))).split('\n', Qt::SkipEmptyParts);
    const Sets written = withAtLeast(kLinear25, 1);
    ASSERT_EQ(lines.size(), int(written.size()) + 1);
    int row = 1;
    for (const auto &s : written) {
        const QStringList f = lines[row++].split(';');
        ASSERT_EQ(f.size(), 14) << s.first;
        EXPECT_EQ(f[0], destination.path() + "/" + groupOf(s.first) + "/summ/" + pointName(s.first));
        EXPECT_EQ(f[9], QString::number(point(s.first).lat, 'f', 8)) << s.first;
        EXPECT_EQ(f[10], QString::number(point(s.first).lon, 'f', 8)) << s.first;
        EXPECT_EQ(f[11], QString::number(100.0 + s.first, 'f', 1)) << s.first;
        EXPECT_EQ(f[12], doseRates.at(s.first)) << s.first;
        EXPECT_EQ(f[13], "") << s.first;
    }
}

} // namespace
