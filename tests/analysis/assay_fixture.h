#pragma once
// Synthetic potassium, uranium and thorium responses, method folders built
// from them, and measurement-folder spectrum files, for the assay tests.
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>
#include <QSignalSpy>
#include <QVector>

#include <cmath>

namespace assay_test {

// Count rate per second and unit content of component i (0 K, 1 U, 2 Th) at
// the continuous channel position x: a photopeak on a falling continuum
// (1460, 1765 and 2615 keV at 3 keV per channel).
inline double rate(int i, double x)
{
    static const double peak[3] = {486.7, 588.3, 871.7};
    static const double height[3] = {40.0, 8.0, 3.0};
    static const double slope[3] = {150.0, 220.0, 320.0};
    const double sigma = 0.018 * peak[i] + 4.0;
    const double g = (x - peak[i]) / sigma;
    return height[i] * std::exp(-0.5 * g * g) + 0.4 * height[i] * std::exp(-x / slope[i]);
}

// Counts of a spectrum of the given contents over `seconds` of live time,
// stretched so that the gain correction with gain `gain` undoes it: channel
// c holds gain x the model at (c + 1) x gain - 1.
inline QVector<int> mixture(const double contents[3], double seconds, double gain = 1.0)
{
    QVector<int> counts(1024);
    for (int c = 0; c < 1024; ++c) {
        const double x = (c + 1) * gain - 1.0;
        double v = 0;
        for (int i = 0; i < 3; ++i)
            v += contents[i] * rate(i, x);
        counts[c] = int(std::lround(v * seconds * gain));
    }
    return counts;
}

// Text of a spectrum file: times, counts, "<fwhm> 0 3 0", and the position
// block when `position` is set.
inline QByteArray spcText(quint64 live, quint64 clock, const QVector<int> &counts,
                          const QString &fwhm, bool position = false, double lat = 0,
                          double lon = 0, double alt = 0, int index = 0)
{
    QByteArray t = QByteArray::number(live) + "\n" + QByteArray::number(clock) + "\n";
    for (int c : counts)
        t += QByteArray::number(c) + "\n";
    t += fwhm.toUtf8() + " 0 3 0\n";
    if (position) {
        t += QByteArray::number(lat, 'f', 8) + "\n" + QByteArray::number(lon, 'f', 8) + "\n" +
             QByteArray::number(alt, 'f', 1) + "\n" + QByteArray::number(index) + " 0:0:0\n";
    }
    return t;
}

inline bool writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

inline QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// Contents of the three standards (rows: K, U, Th standard; columns: K %,
// U ppm, Th ppm) and the method's limits.
struct Method
{
    double standards[3][3] = {{5.0, 1.0, 2.0}, {1.0, 50.0, 3.0}, {1.0, 2.0, 100.0}};
    float divisor[3] = {1, 1, 1};
    // Energy windows, keV, per component: up to six (start, end) pairs.
    float windows[3][12] = {{1370, 1570}, {1660, 1860}, {2410, 2810}};
    float detection[3] = {0.1f, 0.5f, 0.5f};
    float partial[3] = {0, 0, 0};
    double standardSeconds = 36000;
};

// The 148 lines of "assay.txt" for `m`, laid out line by line.
inline QStringList methodLines(const Method &m)
{
    QStringList l;
    l << "Velox method";                                               // 1
    l << "base" << "base2" << "K" << "K%" << "U" << "Uppm" << "Th" << "Thppm" << "r4" << "r4b"
      << "r5" << "r5b";                                                // 2-13
    for (int r = 0; r < 3; ++r)                                        // 14-31
        for (int j = 0; j < 6; ++j)
            l << (j < 3 ? QString::number(m.standards[r][j]) : "0");
    for (int i = 0; i < 18; ++i)                                       // 32-49
        l << "0";
    for (int j = 0; j < 6; ++j)                                        // 50-55
        l << "0";
    for (int r = 0; r < 6; ++r)                                        // 56-127
        for (int i = 0; i < 12; ++i)
            l << (r < 3 ? QString::number(m.windows[r][i]) : "0");
    for (int r = 0; r < 6; ++r)                                        // 128-133
        l << (r < 3 ? QString::number(m.divisor[r]) : "1");
    for (int r = 0; r < 6; ++r)                                        // 134-139
        l << (r < 3 ? QString::number(m.detection[r]) : "0");
    for (int r = 0; r < 6; ++r)                                        // 140-145
        l << (r < 3 ? QString::number(m.partial[r]) : "0");
    l << "1" << "2" << "3";                                            // 146-148
    return l;
}

// A method folder: assay.txt and the standards k.spc, u.spc, th.spc.
inline bool writeMethod(const QString &dir, const Method &m = Method())
{
    if (!writeFile(dir + "/assay.txt", methodLines(m).join("\n").toUtf8() + "\n"))
        return false;
    const char *names[3] = {"k", "u", "th"};
    const quint64 ms = quint64(m.standardSeconds * 1000);
    for (int r = 0; r < 3; ++r) {
        const double c[3] = {m.standards[r][0] / m.divisor[r], m.standards[r][1] / m.divisor[r],
                             m.standards[r][2] / m.divisor[r]};
        if (!writeFile(QString("%1/%2.spc").arg(dir, names[r]),
                       spcText(ms, ms, mixture(c, m.standardSeconds), "720")))
            return false;
    }
    return true;
}

// The first argument of every signal a spy caught, as text.
inline QStringList spyTexts(const QSignalSpy &spy)
{
    QStringList texts;
    for (const QList<QVariant> &args : spy)
        texts << args.at(0).toString();
    return texts;
}

} // namespace assay_test
