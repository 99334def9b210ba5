#include "analysis/assay_worker.h"

#include "analysis/assay_spectrum.h"
#include "analysis/calc_assay.h"
#include "analysis/point_grid.h"
#include "analysis/spectrum_file.h"

#include <QDir>
#include <QFile>
#include <QTextStream>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kEarthRadius = 6371000.0;
// Air attenuation per metre: ln 2 over a half-value layer of 6.2 m.
constexpr double kAttenuation = 0.11179793234837827;

QStringList groupFolders(const QString &dir)
{
    return QDir(dir).entryList({"group*"}, QDir::Dirs | QDir::NoSymLinks | QDir::NoDotAndDotDot,
                               QDir::Name | QDir::IgnoreCase);
}

QStringList spectrumFiles(const QString &dir)
{
    return QDir(dir).entryList({"spect_[0-9]*.spc"},
                               QDir::Files | QDir::NoSymLinks | QDir::NoDotAndDotDot, QDir::Name);
}

bool hasPosition(const AssaySpectrum &s)
{
    return !(s.lat() == 0.0 && s.lon() == 0.0);
}

// Rounds half away from zero; |x| below 2^52.
inline double roundHalfAway(double x)
{
    const double whole = double(qint64(x));
    const double fraction = x - whole;
    return fraction >= 0.5 ? whole + 1.0 : fraction <= -0.5 ? whole - 1.0 : whole;
}

int roundToInt(double x)
{
    if (!(std::fabs(x) < 4503599627370496.0))
        return x > 0 ? 2147483647 : x < 0 ? -2147483648 : 0; // also not a number: 0
    return int(std::max(-2147483648.0, std::min(2147483647.0, roundHalfAway(x))));
}

QVector<double> asDoubles(const QVector<int> &counts)
{
    QVector<double> values(counts.size());
    std::copy(counts.constBegin(), counts.constEnd(), values.begin());
    return values;
}

} // namespace

AssayWorker::AssayWorker(QString methodDir, QString sourceDir, QString destinationDir, int mode,
                         int distance, bool attenuation, int minPoints)
    : m_methodDir(methodDir), m_sourceDir(sourceDir), m_destinationDir(destinationDir),
      m_mode(mode), m_distance(float(distance)), m_attenuation(attenuation),
      m_minPoints(minPoints)
{
}

AssayWorker::~AssayWorker()
{
    requestStop();
    wait();
}

void AssayWorker::requestStop()
{
    m_stop = true;
}

bool AssayWorker::stopRequested() const
{
    return m_stop;
}

void AssayWorker::run()
{
    if (stopRequested() || !initAssay())
        return;
    if (stopRequested() || !convertFiles())
        return;
    if (!stopRequested())
        assayAnalysis();
}

bool AssayWorker::initAssay()
{
    if (!m_calculation) {
        m_calculation.reset(new CalculateAssay());
        connect(m_calculation.get(), &CalculateAssay::error, this, &AssayWorker::error);
    }
    m_calculation->setPath(m_methodDir);
    return m_calculation->loadCalibration() == 0;
}

int AssayWorker::readSpectrum(QString path, AssaySpectrum *spectrum)
{
    SpectrumFileContent c;
    if (readSpectrumFile(path, 1024, &c) != 0)
        return -1;
    const struct
    {
        SpcPart part;
        const char *what;
    } parts[] = {
        {SpcLiveTime, "liveTime"},
        {SpcClockTime, "clockTime"},
        {SpcFwhm, "missing Fwhm Cs137"},
        {SpcLatitude, "missing Latitude"},
        {SpcLongitude, "missing Longitude"},
        {SpcAltitude, "missing Altitude"},
        {SpcIndex, "missing Index"},
    };
    for (const auto &p : parts)
        if (!c.has(p.part))
            emit log(QString("file '%1' is not complete(%2)").arg(path, p.what));
    spectrum->setLiveTime(uint(c.liveTime));
    spectrum->setClockTime(uint(c.clockTime));
    spectrum->setData(c.counts);
    spectrum->setChannels(1024);
    spectrum->setFwhmCs137(c.fwhm);
    spectrum->setLat(c.latitude);
    spectrum->setLon(c.longitude);
    spectrum->setAlt(c.altitude);
    spectrum->setIndex(c.index);
    return 0;
}

int AssayWorker::saveSpectrum(QString path, AssaySpectrum *spectrum, bool useDoubles)
{
    SpectrumFileWriter w;
    w.addInteger(spectrum->liveTime());
    w.addInteger(spectrum->clockTime());
    if (useDoubles) {
        QVector<double> values = spectrum->dataD();
        values.resize(1024);
        w.addRoundedCounts(values.constData(), 1024);
    } else {
        QVector<int> counts = spectrum->data();
        counts.resize(1024);
        w.addCounts(counts.constData(), 1024);
    }
    w.addFwhm(spectrum->fwhmCs137(), spc::kFwhmAssay);
    w.addPosition(spectrum->lat(), spectrum->lon(), spectrum->alt(), spectrum->index(), "0:0:0",
                  spc::kPositionAssay);
    return w.save(path);
}

double AssayWorker::degToRad(double degrees)
{
    return degrees * kPi / 180.0;
}

double AssayWorker::radToDeg(double radians)
{
    return radians * 180.0 / kPi;
}

double AssayWorker::distance(double lat1, double lon1, double lat2, double lon2)
{
    if (lat1 == lat2 && lon1 == lon2)
        return 0.0;
    const double p1 = degToRad(lat1), p2 = degToRad(lat2);
    const double sdp = std::sin((p2 - p1) / 2.0);
    const double sdl = std::sin(degToRad(lon2 - lon1) / 2.0);
    const double a = std::max(0.0, std::min(1.0, sdp * sdp + std::cos(p1) * std::cos(p2) * sdl * sdl));
    return 2.0 * std::atan2(std::sqrt(a), std::sqrt(1.0 - a)) * kEarthRadius;
}

double AssayWorker::bearing(double lat1, double lon1, double lat2, double lon2)
{
    if (lat1 == lat2 && lon1 == lon2)
        return 0.0;
    const double p1 = degToRad(lat1), p2 = degToRad(lat2);
    const double dl = degToRad(lon2 - lon1);
    const double theta = std::atan2(std::sin(dl) * std::cos(p2),
                                    std::cos(p1) * std::sin(p2) - std::sin(p1) * std::cos(p2) * std::cos(dl));
    const int whole = int(radToDeg(theta)); // -180 to 180
    return double((whole + 360) % 360);
}

bool AssayWorker::checkBearing(double reference, double bearing)
{
    double lo = reference - 2.0;
    double hi = reference + 2.0;
    if (lo < 0.0) {
        lo = 0.0;
        if (hi <= 0.0)
            hi = 1.0;
    } else {
        if (lo >= hi)
            hi = lo + 1.0;
        if (hi > 360.0)
            hi = 360.0;
    }
    return lo < bearing && bearing < hi;
}

double AssayWorker::attenuationFactor(double h, double d)
{
    const double s = h * h + d * d;
    if (s == 0.0)
        return 1.0; // a neighbour at the point itself on the ground: nothing between them
    return h * h / s * std::exp(-(std::sqrt(s) - h) * kAttenuation);
}

int AssayWorker::calculateAttenuationFactor(double h, double d, AssaySpectrum *spectrum)
{
    const double f = attenuationFactor(h, d);
    const QVector<int> &counts = spectrum->data();
    QVector<int> scaled(counts.size());
    QVector<double> scaledD(counts.size());
    for (int i = 0; i < counts.size(); ++i) {
        const double x = counts[i] * f;
        scaledD[i] = x;
        scaled[i] = roundToInt(x);
    }
    spectrum->setData(scaled);
    spectrum->setDataD(scaledD);
    return 0;
}

bool AssayWorker::convertFiles()
{
    const QStringList groups = groupFolders(m_sourceDir);
    if (groups.isEmpty()) {
        emit log("Source directory doesn't have groups of measurements");
        return false;
    }
    int total = 0;
    int failed = 0;
    for (const QString &group : groups) {
        if (!convertGroup(group, &total, &failed))
            return false;
    }
    if (total != 0) {
        if (failed)
            emit log(QString("There were %1 file(s) which could not been created.").arg(failed));
        else
            emit log("\nAll files are prepared for assay analysis.\n");
    }
    return true;
}

bool AssayWorker::convertGroup(const QString &group, int *total, int *failed)
{
    QDir destination(m_destinationDir);
    destination.mkdir(group);
    destination.mkdir(group + "/summ");
    const QString source = m_sourceDir + "/" + group + "/spectra/";
    const QStringList det1 = spectrumFiles(source + "det1");
    const QStringList det2 = spectrumFiles(source + "det2");
    if (det1.size() != det2.size()) {
        emit log(QString("\nDifferent spectra count for DET1(%1) and DET2(%2) at '%3'\n")
                     .arg(det1.size())
                     .arg(det2.size())
                     .arg(group));
        return false;
    }
    emit log(QString("\nFound %1 file(s) in '%2'\n").arg(det1.size()).arg(group));
    *total += det1.size();

    // The det1 and det2 tables, by position in the det1 list; names not
    // read stay empty spectra without position.
    const int n = det1.size();
    const size_t tableSize = size_t(n);
    std::vector<AssaySpectrum> one(tableSize), two(tableSize);
    for (int i = 0; i < n; ++i) {
        if (stopRequested())
            return false;
        readSpectrum(source + "det1/" + det1[i], &one[size_t(i)]);
        readSpectrum(source + "det2/" + det1[i], &two[size_t(i)]);
        const AssaySpectrum &first = one[size_t(i)];
        if (i == 0 && first.lat() == 0.0 && first.lon() == 0.0 && first.alt() == 0.0 &&
            m_mode != SinglePoint) {
            emit log("Source spectra does not include GPS coordinates. Analysis will use "
                     "'SINGLE POINT' correction.");
            m_mode = SinglePoint;
            break;
        }
    }

    std::vector<PointGrid::Point> points(tableSize);
    for (int i = 0; i < n; ++i)
        points[size_t(i)] = {one[size_t(i)].lat(), one[size_t(i)].lon()};
    const double range = m_distance;
    const PointGrid grid(points, m_mode == SinglePoint ? 0.0 : range);
    std::vector<int> candidates;

    const QString summ = m_destinationDir + "/" + group + "/summ/";
    for (int s = 0; s < n; ++s) {
        if (stopRequested())
            return false;
        AssaySpectrum sum(one[size_t(s)]);
        sum += two[size_t(s)];
        if (!hasPosition(sum))
            continue;
        int count = 0;
        if (m_mode != SinglePoint)
            count = addNeighbours(&sum, s, one, two, grid, &candidates);
        else if (m_attenuation)
            sum.setDataD(asDoubles(sum.data())); // the point's own counts, unscaled
        if (count >= m_minPoints) {
            const QString path = summ + det1[s];
            if (saveSpectrum(path, &sum, m_attenuation) == 0) {
                emit log(".");
            } else {
                emit log(QString("Could not create/write file %1").arg(path));
                ++*failed;
            }
        }
    }
    return true;
}

int AssayWorker::addNeighbours(AssaySpectrum *sum, int self, const std::vector<AssaySpectrum> &one,
                               const std::vector<AssaySpectrum> &two, const PointGrid &grid,
                               std::vector<int> *candidates) const
{
    // The sum in plain arrays, added to in the order the spectra would be
    // added one by one: the point's own counts (unscaled), then det1 and det2
    // of every accepted neighbour, each scaled afresh from its read counts.
    const QVector<int> &own = sum->data();
    const int n = own.size();
    std::vector<quint32> counts(static_cast<size_t>(n));
    std::vector<double> values(static_cast<size_t>(n));
    // With attenuation the rounded counts add up in a double: exact far
    // beyond any count, and quick.
    std::vector<double> rounded(static_cast<size_t>(n));
    for (int c = 0; c < n; ++c) {
        counts[size_t(c)] = quint32(own[c]);
        values[size_t(c)] = own[c];
        rounded[size_t(c)] = own[c];
    }
    quint32 live = sum->liveTime(), clock = sum->clockTime(), total = sum->totalCount();
    auto add = [&](const AssaySpectrum &part, double factor) {
        live += part.liveTime();
        clock += part.clockTime();
        total += part.totalCount();
        const int *__restrict in = part.data().constData();
        const int len = std::min(n, int(part.data().size()));
        if (!m_attenuation) {
            quint32 *__restrict sumCounts = counts.data();
            for (int c = 0; c < len; ++c)
                sumCounts[c] += quint32(in[c]);
            return;
        }
        double *__restrict sumValues = values.data();
        double *__restrict sumRounded = rounded.data();
        const bool plain = std::all_of(in, in + len, [](int v) { return v >= 0; }) && factor >= 0.0 &&
                           factor <= 1.0;
        if (!plain) {
            for (int c = 0; c < len; ++c) {
                const double x = in[c] * factor;
                sumValues[c] += x;
                sumRounded[c] += roundToInt(x);
            }
            return;
        }
        // 0 <= x < 2^31: adding and taking away 2^52 rounds x to a whole
        // number; from there, floor and then half away from zero.
        const double magic = 4503599627370496.0;
        for (int c = 0; c < len; ++c) {
            const double x = double(in[c]) * factor;
            sumValues[c] += x;
            double whole = (x + magic) - magic;
            whole -= double(whole > x);
            sumRounded[c] += whole + double(x - whole >= 0.5);
        }
    };

    // Visiting only the points in range, in list order, gives what visiting
    // every point would: the others change nothing.
    grid.candidates(sum->lat(), sum->lon(), candidates);
    const double range = m_distance;
    qint64 previousIndex = 0;
    double previousBearing = 0.0;
    int added = 0;
    for (int m : *candidates) {
        if (m == self)
            continue;
        const AssaySpectrum &p = one[size_t(m)];
        const double d = distance(sum->lat(), sum->lon(), p.lat(), p.lon());
        if (!(d < range))
            continue;
        const double b = bearing(sum->lat(), sum->lon(), p.lat(), p.lon());
        const bool accepted = m_mode == Circular ||
                              (p.index() == previousIndex + 1 && checkBearing(previousBearing, b));
        if (accepted) {
            const double factor = m_attenuation ? attenuationFactor(p.alt(), d) : 1.0;
            add(one[size_t(m)], factor);
            add(two[size_t(m)], factor);
            ++added;
        } else {
            previousBearing = b;
        }
        previousIndex = p.index();
    }

    QVector<int> data(n);
    for (int c = 0; c < n; ++c)
        data[c] = m_attenuation ? int(quint32(qint64(rounded[size_t(c)]))) : int(counts[size_t(c)]);
    sum->setData(data);
    if (m_attenuation)
        sum->setDataD(QVector<double>(values.begin(), values.end()));
    sum->setLiveTime(live);
    sum->setClockTime(clock);
    sum->setTotalCount(total);
    return added;
}

int AssayWorker::createResultsHeader(QString path)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text))
        return -1;
    QTextStream out(&file);
    out << "FileName;K[%];stK[%];U[ppm];sdU[ppm];Th[ppm];sdTh[ppm];quality of fit;gain;"
           "latitude;longitude;altitude[m];Dose rate;\n";
    out.flush();
    return out.status() == QTextStream::Ok ? 0 : -1;
}

int AssayWorker::saveResults(QString path, sample_t &sample, AssaySpectrum *spectrum,
                             QString fileName)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text))
        return -1;
    auto fixed = [](double v, int decimals) { return QString::number(v, 'f', decimals); };
    QStringList fields;
    fields << fileName;
    for (int i = 0; i < 3; ++i)
        fields << fixed(sample.contents[i], 2) << fixed(sample.deviations[i], 2);
    fields << QString::number(double(sample.quality), 'g', 6) << QString()
           << fixed(spectrum->lat(), 8) << fixed(spectrum->lon(), 8) << fixed(spectrum->alt(), 1)
           << QString::number(double(spectrum->dr_summ()), 'g', 6);
    QTextStream out(&file);
    out << fields.join(';') << ";\n";
    out.flush();
    return out.status() == QTextStream::Ok ? 0 : -1;
}

bool AssayWorker::assayAnalysis()
{
    const QStringList groups = groupFolders(m_destinationDir);
    if (groups.isEmpty()) {
        emit log("\nSource directory doesn't have groups of measurements\n");
        return false;
    }
    if (!initAssay()) {
        emit log("Could not load assay calibration");
        return false;
    }
    const QString results = m_destinationDir + "/results.csv";
    if (createResultsHeader(results) != 0) {
        emit error(QString("Could not create results file '%1'").arg(results));
        return false;
    }
    for (const QString &group : groups) {
        const QString summ = m_destinationDir + "/" + group + "/summ";
        emit log(QString("\nEntering to %1 for assay analyzing\n").arg(summ));
        for (const QString &name : spectrumFiles(summ)) {
            if (stopRequested())
                return false;
            const QString path = summ + "/" + name;
            AssaySpectrum spectrum(1024);
            spectrum.clear();
            if (readSpectrum(path, &spectrum) != 0 || !hasPosition(spectrum))
                continue;
            const int rc = m_calculation->analyze(&spectrum);
            if (rc != 0) {
                // A failed fit leaves the previous spectrum's results behind: no row.
                emit log(QString("\nNo result for '%1': %2\n")
                             .arg(path, rc == LSQ_TOO_MANY_WINDOWS
                                            ? "the energy windows join into more than 10 windows"
                                            : "the fit failed"));
                continue;
            }
            sample_t result = m_calculation->results();
            if (saveResults(results, result, &spectrum, path) != 0) {
                emit error(QString("Could not write results file '%1'").arg(results));
                return false;
            }
            emit log(".");
        }
    }
    emit log("\nAssay analysis is done.");
    emit saveLogToFile(m_destinationDir + "/log.txt");
    return true;
}
