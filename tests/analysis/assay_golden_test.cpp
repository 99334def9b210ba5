// Whole assay runs on one fixed source tree, compared byte for byte with the
// outputs kept in tests/fixtures/analysis/assay_golden: results.csv in full
// and a SHA-256 of every summed spectrum. The expected files were produced by
// the earlier one-thread implementation that kept whole spectrum tables per
// group, before the tables were made compact and the work was spread over
// threads, and their Dose rate column written by hand from group 2's log;
// the single point case is also checked here against sums worked out from
// the inputs. A mismatch writes the actual output beside the test
// binary for comparison.
#include "analysis/assay_worker.h"

#include "assay_fixture.h"
#include "tests/support/test_support.h"

#include <QCryptographicHash>
#include <QDir>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

using namespace assay_test;

// A small deterministic generator: the same tree on every platform.
struct Lcg
{
    quint64 state;
    int next(int range)
    {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return int((state >> 33) % quint64(range));
    }
};

QString pointName(int p)
{
    return QString("spect_%1.spc").arg(p, 6, 10, QChar('0'));
}

// Group 1: 12 points on two flight lines 40 m apart (10 m steps east, then
// back west), point 5 without position, one hot point whose sums pass a
// million counts in a channel, one empty det2 file, no log. Group 2: 5
// points on a diagonal 12 m apart, with a log. Counts: a K/U/Th mixture
// with noise.
void writeTree(const QString &source)
{
    Lcg rng{2026};
    const double contents[3] = {2.0, 3.0, 12.0};
    const QVector<int> base = mixture(contents, 300);
    auto write = [&](const QString &group, int p, double lat, double lon, double alt, bool det2) {
        for (const char *det : {"det1", "det2"}) {
            if (!det2 && QByteArray(det) == "det2")
                continue;
            QVector<int> counts(1024);
            for (int c = 0; c < 1024; ++c)
                counts[c] = base[c] + rng.next(7) - 3;
            if (p == 3 && group == "group00001")
                counts[700] = 600000;
            const QString fwhm = QByteArray(det) == "det1" ? "7.25" : "6.9";
            writeFile(QString("%1/%2/spectra/%3/%4").arg(source, group, det, pointName(p)),
                      spcText(300000 + quint64(p), 301000 + quint64(p), counts, fwhm, true, lat, lon, alt, p));
        }
    };
    for (int p = 1; p <= 12; ++p) {
        const bool back = p > 6;
        const int along = back ? 12 - p : p - 1;
        const double lat = back ? 50.00036 : 50.0;
        const double lon = 14.0 + 0.00014 * along;
        if (p == 5)
            write("group00001", p, 0.0, 0.0, 0.0, true);
        else
            write("group00001", p, lat, lon, 80.0 + p, p != 9);
    }
    // The det2 file of point 9 is empty: a spectrum of zeros without position.
    writeFile(QString("%1/group00001/spectra/det2/%2").arg(source, pointName(9)), QByteArray());
    for (int p = 1; p <= 5; ++p)
        write("group00002", p, 49.0 + 0.0001 * p, 15.0 + 0.00005 * p, 120.0, true);
    // Group 2's log gives the dose rates 100, 110, 130, 160 and 200 nGy/h of
    // its points; group 1 has none.
    QByteArray log = "ID;GroupID;Date;Time;Stabilized;Latitude;Longitude;Altitude;DoseRate[nGy/hr];"
                     "Bar. Altitude\n";
    const char *rates[5] = {"100", "110", "130", "160", "200"};
    for (int p = 1; p <= 5; ++p)
        log += QString("%1;2;17/12/2026;10:00:0%1;1;%2;%3;120.0;%4;118\n")
                   .arg(p)
                   .arg(49.0 + 0.0001 * p, 0, 'f', 10)
                   .arg(15.0 + 0.00005 * p, 0, 'f', 10)
                   .arg(rates[p - 1])
                   .toUtf8();
    writeFile(source + "/group00002/meas_log.csv", log);
}

struct Case
{
    const char *name;
    int mode, distance;
    bool attenuation;
    int minPoints;
};

const Case kCases[] = {
    {"single", AssayWorker::SinglePoint, 0, false, 0},
    {"single_attenuation", AssayWorker::SinglePoint, 0, true, 0},
    {"linear_25", AssayWorker::Linear, 25, false, 0},
    {"linear_25_attenuation_min1", AssayWorker::Linear, 25, true, 1},
    {"circular_15_min2", AssayWorker::Circular, 15, false, 2},
    {"circular_45_attenuation", AssayWorker::Circular, 45, true, 0},
};

// results.csv with the destination replaced by "<dest>", then one line per
// summed file: its path below the destination and its SHA-256.
QString outputs(const QString &destination)
{
    QString text = "results.csv\n";
    text += QString::fromUtf8(readFile(destination + "/results.csv")).replace(destination, "<dest>");
    for (const QString &group : QDir(destination).entryList({"group*"}, QDir::Dirs, QDir::Name)) {
        const QString summ = destination + "/" + group + "/summ";
        for (const QString &name : QDir(summ).entryList(QDir::Files, QDir::Name)) {
            const QByteArray hash =
                QCryptographicHash::hash(readFile(summ + "/" + name), QCryptographicHash::Sha256);
            text += QString("%1/summ/%2 %3\n").arg(group, name, QString::fromLatin1(hash.toHex()));
        }
    }
    return text;
}

class AssayGolden : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        tree = new QTemporaryDir;
        writeMethod(tree->filePath("method"));
        writeTree(tree->filePath("source"));
    }
    static void TearDownTestSuite()
    {
        delete tree;
        tree = nullptr;
    }
    static QTemporaryDir *tree;
};

QTemporaryDir *AssayGolden::tree = nullptr;

TEST_F(AssayGolden, RunsMatchTheKeptOutputs)
{
    for (const Case &c : kCases) {
        QTemporaryDir destination;
        AssayWorker w(tree->filePath("method"), tree->filePath("source"), destination.path(), c.mode,
                      c.distance, c.attenuation, c.minPoints);
        ASSERT_TRUE(w.initAssay()) << c.name;
        ASSERT_TRUE(w.convertFiles()) << c.name;
        ASSERT_TRUE(w.assayAnalysis()) << c.name;
        const QString actual = outputs(destination.path());
        const QString expected = QString::fromUtf8(readFile(QString::fromStdString(
            velox_test::fixturePath(std::string("analysis/assay_golden/") + c.name + ".txt"))));
        EXPECT_EQ(actual.toStdString(), expected.toStdString()) << c.name;
        if (actual != expected)
            writeFile(QString("assay_golden_actual/%1.txt").arg(c.name), actual.toUtf8());
    }
}

// The single point sums worked out from the inputs: det1 + det2 channel by
// channel, times added, FWHM and position of det1.
TEST_F(AssayGolden, SinglePointSumsAreTheTwoDetectors)
{
    QTemporaryDir destination;
    AssayWorker w(tree->filePath("method"), tree->filePath("source"), destination.path(),
                  AssayWorker::SinglePoint, 0, false, 0);
    ASSERT_TRUE(w.convertFiles());
    for (int p : {1, 3, 9, 12}) {
        auto lines = [&](const char *det) {
            return QString::fromUtf8(readFile(QString("%1/group00001/spectra/%2/%3")
                                                  .arg(tree->filePath("source"), det, pointName(p))))
                .split('\n');
        };
        const QStringList one = lines("det1"), two = lines("det2");
        QString expected = QString("%1\n%2\n").arg(600000 + 2 * p).arg(602000 + 2 * p);
        if (p == 9) // its det2 file is empty
            expected = QString("%1\n%2\n").arg(300000 + p).arg(301000 + p);
        for (int c = 0; c < 1024; ++c)
            expected += QString::number(one[2 + c].toInt() + (p == 9 ? 0 : two[2 + c].toInt())) + "\n";
        const double lon = 14.0 + 0.00014 * (p > 6 ? 12 - p : p - 1);
        expected += QString("7.25 0 3 0\n%1\n%2\n%3\n%4 0:0:0\n")
                        .arg(p > 6 ? 50.00036 : 50.0, 12, 'f', 8)
                        .arg(lon, 12, 'f', 8)
                        .arg(80.0 + p, 6, 'f', 1)
                        .arg(p);
        EXPECT_EQ(QString::fromUtf8(readFile(destination.filePath("group00001/summ/" + pointName(p)))),
                  expected)
            << p;
    }
}

} // namespace
