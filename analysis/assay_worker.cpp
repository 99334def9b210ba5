/*
 * Runs the batch assay on its own thread in two passes. convertFiles reads each group's det1 and
 * det2 spectra, sums every located point with the neighbours its mode accepts within the distance,
 * and writes the sums to group/summ. assayAnalysis then fits each summed file with CalculateAssay
 * and appends one results.csv row per successful fit. run() chains initAssay and the two passes
 * with stop checks between them. m_step, m_groupUnderWay, m_groupDone and m_rowsWritten record
 * progress for the stop message, and m_doseRates carries each written point's mean logged dose
 * rate into the second pass.
 */
#include "analysis/assay_worker.h"

#include "analysis/assay_spectrum.h"
#include "analysis/calc_assay.h"
#include "analysis/log_folder.h"
#include "analysis/point_grid.h"
#include "analysis/spectrum_file.h"
#include "base/cores.h"

#include <QDir>
#include <QFile>
#include <QTextStream>


#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr double kPi = 3.141592653589793;
// Mean Earth radius in metres, used by the haversine distance.
constexpr double kEarthRadius = 6371000.0;
// Air attenuation per metre: ln 2 over a half-value layer of 6.2 m.
constexpr double kAttenuation = 0.11179793234837827;

// Group folders sorted by name without regard to case; symbolic links are not listed.
QStringList groupFolders(const QString &dir)
{
    return QDir(dir).entryList({LogFolder::kGroupPattern}, QDir::Dirs | QDir::NoSymLinks | QDir::NoDotAndDotDot,
                               QDir::Name | QDir::IgnoreCase);
}

// Sorted by name with case, and this order is both the log order and the order in which neighbours
// are visited.
QStringList spectrumFiles(const QString &dir)
{
    return QDir(dir).entryList({LogFolder::kRecordPattern},
                               QDir::Files | QDir::NoSymLinks | QDir::NoDotAndDotDot, QDir::Name);
}

// A point at exactly 0,0 counts as having no position, whatever its altitude.
bool hasPosition(const AssaySpectrum &s)
{
    return !(s.lat() == 0.0 && s.lon() == 0.0);
}

// Rounds half away from zero; |x| below 2^52.
inline double roundHalfAway(double x)
{
    const double whole = double(qint64(x));
    const double fraction = x - whole;
    // For example, 2.5 gives 3, -2.5 gives -3 and 2.4 gives 2.
    return fraction >= 0.5 ? whole + 1.0 : fraction <= -0.5 ? whole - 1.0 : whole;
}

int roundToInt(double x)
{
    // Magnitudes of 2^52 or more, infinities and NaN skip the qint64 conversion: large values
    // clamp to the int limits, and NaN gives 0.
    if (!(std::fabs(x) < 4503599627370496.0))
        return x > 0 ? 2147483647 : x < 0 ? -2147483648 : 0; // also not a number: 0
    // Rounded values outside int's range clamp; for example, 3e9 gives 2147483647.
    return int(std::max(-2147483648.0, std::min(2147483647.0, roundHalfAway(x))));
}

// Every stored, summed and written spectrum has this many channels: longer inputs are cut, and
// shorter ones are padded with zeros.
constexpr int kChannels = 1024;

// Threads for the work of a group: the cores this process may run on.
int workThreads()
{
    return std::min(usableCores(), 16);
}

// Runs work(i) for every i below n on up to `threads` threads, and deliver(i)
// on the calling thread in the order of i, each once work(i) is done. When
// deliver returns false no further work starts and nothing more is
// delivered.
template <typename Work, typename Deliver>
void inOrder(int n, int threads, Work work, Deliver deliver)
{
    // Never more threads than items. With one thread or one item, everything runs on the caller in
    // a plain loop, and an n of 0 or less does nothing.
    threads = std::min(threads, n);
    if (threads <= 1) {
        for (int i = 0; i < n; ++i) {
            work(i);
            if (!deliver(i))
                return;
        }
        return;
    }
    std::mutex lock;
    std::condition_variable ready;
    std::vector<char> done(size_t(n), 0);
    int awaited = 0; // the item the caller waits for, under the lock
    std::atomic<int> next{0};
    std::atomic<bool> quit{false};
    auto body = [&] {
        // next hands out each index exactly once across the threads. After quit no new item is
        // taken, but an item already started still finishes.
        for (int i = next++; i < n && !quit; i = next++) {
            work(i);
            bool wake;
            {
                std::lock_guard<std::mutex> hold(lock);
                done[size_t(i)] = 1;
                // Only the item the caller waits for triggers a wakeup; other finished items are
                // picked up by the caller's scan.
                wake = i == awaited;
            }
            if (wake)
                ready.notify_one();
        }
    };
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back(body);
    // For example, if items 0, 1, 2 and 4 are done when the caller wakes for 0, it delivers 0 to 2
    // in one go and then waits for 3; item 4 goes out together with 3.
    for (int i = 0; i < n;) {
        // Every item done from i on goes out in one go.
        int end = i;
        {
            std::unique_lock<std::mutex> hold(lock);
            awaited = i;
            // The predicate covers spurious wakeups and the case where item i finished before
            // awaited was set.
            ready.wait(hold, [&] { return done[size_t(i)] != 0; });
            while (end < n && done[size_t(end)])
                ++end;
        }
        for (; i < end; ++i)
            if (!deliver(i)) {
                // Workers stop taking items, and results of items done beyond this one are never
                // delivered.
                quit = true;
                break;
            }
        if (quit)
            break;
    }
    // All threads are joined before returning, because their lambdas refer to this frame's locals.
    for (std::thread &t : pool)
        t.join();
}

} // namespace

// One detector spectrum of a group as the conversion holds it: what the sums
// and the neighbour search use, with the counts packed in the fewest bytes
// that hold them all (a survey point's counts mostly fit one byte each).
struct AssayWorker::StoredSpectrum
{
    double lat = 0;
    double lon = 0;
    double alt = 0;
    quint32 live = 0;
    quint32 clock = 0;
    float fwhm = 0;
    int index = 0;
    std::vector<quint8> counts8;
    std::vector<quint16> counts16;
    std::vector<qint32> counts32;

    // Copies the times, FWHM and position, then keeps the counts in the narrowest vector that fits
    // them, leaving the other two empty.
    void store(const SpectrumFileContent &c)
    {
        live = quint32(c.liveTime);
        clock = quint32(c.clockTime);
        fwhm = c.fwhm;
        lat = c.latitude;
        lon = c.longitude;
        alt = c.altitude;
        index = c.index;
        const int *in = c.counts.constData();
        // Only the first kChannels counts count, and the assign below pads a shorter file with
        // zeros.
        const int n = std::min(kChannels, int(c.counts.size()));
        // lo and hi start at 0, so the range always includes 0, and any negative count forces 32
        // bits.
        int lo = 0, hi = 0;
        for (int i = 0; i < n; ++i) {
            lo = std::min(lo, in[i]);
            hi = std::max(hi, in[i]);
        }
        // An all-zero spectrum keeps no vector, and unpack turns that back into kChannels zeros.
        if (hi == 0 && lo == 0)
            return; // all zero: nothing kept
        // Example: counts within 0 to 255 take 1024 bytes instead of 4096.
        if (lo >= 0 && hi <= 0xFF) {
            counts8.assign(size_t(kChannels), 0);
            std::copy(in, in + n, counts8.begin());
        } else if (lo >= 0 && hi <= 0xFFFF) {
            counts16.assign(size_t(kChannels), 0);
            std::copy(in, in + n, counts16.begin());
        } else {
            counts32.assign(size_t(kChannels), 0);
            std::copy(in, in + n, counts32.begin());
        }
    }

    // The kChannels counts into `out`.
    void unpack(int *out) const
    {
        // At most one vector is filled, always kChannels long, so out must hold kChannels ints.
        if (!counts8.empty())
            std::copy(counts8.begin(), counts8.end(), out);
        else if (!counts16.empty())
            std::copy(counts16.begin(), counts16.end(), out);
        else if (!counts32.empty())
            std::copy(counts32.begin(), counts32.end(), out);
        else
            std::fill(out, out + kChannels, 0);
    }
};

// The distance becomes a float and is the neighbour range in metres.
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
    // Only sets the flag; a file or point already in progress finishes before any check sees it.
    m_stop = true;
}

bool AssayWorker::stopRequested() const
{
    return m_stop;
}

void AssayWorker::run()
{
    // Short-circuit chain: each step runs only if the previous one succeeded and no stop was
    // asked.
    const bool finished = !stopRequested() && initAssay() && !stopRequested() && convertFiles() &&
                          !stopRequested() && assayAnalysis();
    // A finished run returns here, and so does one that failed without a stop; failures have
    // already logged their reason.
    if (finished || !stopRequested())
        return;
    // A stopped run's log says so, and is kept like a finished one's.
    emit log(stoppedText());
    emit saveLogToFile(m_destinationDir + "/log.txt");
}

QString AssayWorker::stoppedText() const
{
    if (m_step == NotBegun)
        return "\nAssay stopped by the user before it began.\n";
    const QString where = m_groupUnderWay.isEmpty() ? QString() : QString(" of '%1'").arg(m_groupUnderWay);
    const QString after = m_groupDone.isEmpty() ? QString("before any group was done")
                                                : QString("after '%1'").arg(m_groupDone);
    const QString outcome =
        m_step == Summing
            ? QString("no point was analysed")
            : QString("results.csv holds the %1 point(s) analysed until then").arg(m_rowsWritten);
    // For example, a stop while summing group2 after group1 reads "in the summing of 'group2',
    // after 'group1': no point was analysed."
    return QString("\nAssay stopped by the user in the %1%2, %3: %4.\n")
        .arg(m_step == Summing ? "summing" : "analysis", where, after, outcome);
}

bool AssayWorker::initAssay()
{
    // The calculation is created once and reused, while the method is reloaded at each call,
    // including the second call from assayAnalysis.
    if (!m_calculation) {
        m_calculation.reset(new CalculateAssay());
        connect(m_calculation.get(), &CalculateAssay::error, this, &AssayWorker::error);
    }
    m_calculation->setPath(m_methodDir);
    // A zero from loadCalibration counts as loaded.
    const bool loaded = m_calculation->loadCalibration() == 0;
    // Lines of the method that read as 0 are said once, not at every load.
    const QString unreadable = m_calculation->unreadableLinesText();
    // m_unreadableTold keeps the last text, so the reload in assayAnalysis does not repeat it, and
    // assayAnalysis uses it to explain an empty table.
    if (!unreadable.isEmpty() && unreadable != m_unreadableTold)
        emit log(unreadable);
    m_unreadableTold = unreadable;
    return loaded;
}

// A failed read returns -1 with no messages. Missing parts only add messages, and the function
// still returns 0.
int AssayWorker::readFile(const QString &path, SpectrumFileContent *content, QStringList *messages)
{
    if (readSpectrumFile(path, kChannels, content) != 0)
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
    // Messages are collected rather than emitted, so parallel readers can hand them to the caller
    // in file order.
    for (const auto &p : parts)
        if (!content->has(p.part))
            *messages << QString("file '%1' is not complete(%2)").arg(path, p.what);
    return 0;
}

int AssayWorker::readSpectrum(QString path, AssaySpectrum *spectrum)
{
    SpectrumFileContent c;
    QStringList messages;
    if (readFile(path, &c, &messages) != 0)
        return -1;
    for (const QString &m : messages)
        emit log(m);
    spectrum->setLiveTime(uint(c.liveTime));
    spectrum->setClockTime(uint(c.clockTime));
    spectrum->setData(c.counts);
    // The channel count is set to kChannels whatever the read counts hold.
    spectrum->setChannels(kChannels);
    spectrum->setFwhmCs137(c.fwhm);
    spectrum->setLat(c.latitude);
    spectrum->setLon(c.longitude);
    spectrum->setAlt(c.altitude);
    spectrum->setIndex(c.index);
    return 0;
}

int AssayWorker::saveSpectrum(QString path, AssaySpectrum *spectrum, bool useDoubles)
{
    const SummedSpectrum sum{spectrum->liveTime(), spectrum->clockTime(), spectrum->fwhmCs137(),
                             spectrum->lat(),      spectrum->lon(),       spectrum->alt(),
                             spectrum->index()};
    if (useDoubles) {
        QVector<double> values = spectrum->dataD();
        // Resized to kChannels so writeSummed reads exactly that many values; shorter data is
        // padded with zeros.
        values.resize(kChannels);
        return writeSummed(path, sum, nullptr, values.constData());
    }
    QVector<int> counts = spectrum->data();
    counts.resize(kChannels);
    return writeSummed(path, sum, counts.constData(), nullptr);
}

// Only one of counts and values is written: values rounded when given, otherwise the integer
// counts.
int AssayWorker::writeSummed(const QString &path, const SummedSpectrum &sum, const int *counts,
                             const double *values)
{
    SpectrumFileWriter w;
    w.addInteger(sum.live);
    w.addInteger(sum.clock);
    if (values)
        w.addRoundedCounts(values, kChannels);
    else
        w.addCounts(counts, kChannels);
    w.addFwhm(sum.fwhm, spc::kFwhmAssay);
    w.addPosition(sum.lat, sum.lon, sum.alt, sum.index, "0:0:0", spc::kPositionAssay);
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

// Haversine great-circle distance in metres, and identical points give exactly 0.
double AssayWorker::distance(double lat1, double lon1, double lat2, double lon2)
{
    if (lat1 == lat2 && lon1 == lon2)
        return 0.0;
    const double p1 = degToRad(lat1), p2 = degToRad(lat2);
    const double sdp = std::sin((p2 - p1) / 2.0);
    const double sdl = std::sin(degToRad(lon2 - lon1) / 2.0);
    // Clamping a to 0..1 keeps both square roots defined when rounding pushes it just outside.
    const double a = std::max(0.0, std::min(1.0, sdp * sdp + std::cos(p1) * std::cos(p2) * sdl * sdl));
    return 2.0 * std::atan2(std::sqrt(a), std::sqrt(1.0 - a)) * kEarthRadius;
}

// Initial bearing in whole degrees from 0 to 359, truncated toward zero before wrapping: -0.7°
// gives 0, -1.2° gives 359, and 90.9° gives 90.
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

// Accepts a bearing strictly inside reference ±2°, clipped to 0..360. Reference 1 gives an open
// range from 0 to 3, so only 1 and 2 pass; reference 359 gives 357 to 360.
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

// h*h/s times an exponential in the path length beyond h. For h 100 and d 0 the factor is 1; for h
// 0 and any d above 0 it is 0; for h 30 and d 40 it is 0.36 × e^(-20 × kAttenuation), about 0.038.
double AssayWorker::attenuationFactor(double h, double d)
{
    const double s = h * h + d * d;
    if (s == 0.0)
        return 1.0; // a neighbour at the point itself on the ground: nothing between them
    return h * h / s * std::exp(-(std::sqrt(s) - h) * kAttenuation);
}

// Scales every channel by the same factor, keeping the exact values in dataD and their rounding in
// data; it always returns 0.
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

QString AssayWorker::whereSpectraAreRead(const QString &source)
{
    return QString("\nNo measurement groups of the download form were found in '%1'. The assay reads "
                   "the two detector spectra of every point from '%1/group*/spectra/det1' and "
                   "'%1/group*/spectra/det2' (spect_<number>.spc, the same names in both), as the "
                   "log download writes them; live logs (group*/spect1_*.spc) hold summed spectra "
                   "only.\n")
        .arg(source);
}

// Clears the dose-rate state and the progress marks first. The first group that fails or is
// stopped ends the pass, and later groups are not read.
bool AssayWorker::convertFiles()
{
    const QStringList groups = groupFolders(m_sourceDir);
    if (groups.isEmpty()) {
        emit log("Source directory doesn't have groups of measurements");
        emit log(whereSpectraAreRead(m_sourceDir));
        return false;
    }
    m_doseRates.clear();
    m_doseRateUnits.clear();
    m_step = Summing;
    m_groupDone.clear();
    int total = 0;
    int failed = 0;
    for (const QString &group : groups) {
        m_groupUnderWay = group;
        if (!convertGroup(group, &total, &failed))
            return false;
        m_groupDone = group;
    }
    m_groupUnderWay.clear();
    if (total == 0) {
        // Nothing to analyse: an empty results table would pass for a result.
        emit log(whereSpectraAreRead(m_sourceDir));
        return false;
    }
    if (total != 0) {
        if (failed)
            emit log(QString("There were %1 file(s) which could not been created.").arg(failed));
        else
            emit log("\nAll files are prepared for assay analysis.\n");
    }
    const QString units = doseRateUnitsText();
    if (!units.isEmpty())
        emit log(units);
    return true;
}

// Empty when no group gave any point a dose rate. One sentence when all those groups name the same
// unit, or all name none; otherwise one line per group.
QString AssayWorker::doseRateUnitsText() const
{
    if (m_doseRateUnits.isEmpty())
        return QString();
    const QString first = m_doseRateUnits.first().second;
    const bool same = std::all_of(m_doseRateUnits.begin(), m_doseRateUnits.end(),
                                  [&](const QPair<QString, QString> &g) { return g.second == first; });
    if (same)
        return first.isEmpty() ? QString("\nThe \"Dose rate\" column of results.csv is in the unit of the "
                                         "groups' logs, which their headers do not name.\n")
                               : QString("\nThe \"Dose rate\" column of results.csv is in %1, as the groups "
                                         "were logged.\n")
                                     .arg(first);
    QString text("\nThe groups were logged in different dose-rate units: the \"Dose rate\" column of "
                 "results.csv is in the unit of each row's group.\n");
    for (const QPair<QString, QString> &g : m_doseRateUnits)
        text += QString("'%1': %2\n").arg(g.first, g.second.isEmpty() ? QString("not named in its log") : g.second);
    return text;
}

bool AssayWorker::convertGroup(const QString &group, int *total, int *failed)
{
    QDir destination(m_destinationDir);
    // Results are not checked: if the folders cannot be made, each point's write fails and is
    // counted in failed.
    destination.mkdir(group);
    destination.mkdir(group + "/summ");
    const QString source = m_sourceDir + "/" + group + "/" + LogFolder::kSpectraFolder + "/";
    const QStringList det1 = spectrumFiles(source + LogFolder::detectorFolder(0));
    const QStringList det2 = spectrumFiles(source + LogFolder::detectorFolder(1));
    // Only det1's names are opened, in both detector folders; det2's list serves only for this
    // count check, and a mismatch ends the whole pass.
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
    std::vector<StoredSpectrum> one(static_cast<size_t>(det1.size())), two(static_cast<size_t>(det1.size()));
    if (!readGroup(source, det1, &one, &two))
        return false;
    // Each point's dose rate from the group's log, by the record id its file is named by.
    QString unit;
    // unit receives the unit the group's log names, possibly empty.
    const QHash<quint32, double> logged =
        LogFolder::readDoseRates(m_sourceDir + "/" + group + "/" + LogFolder::kLogFile, &unit);
    // NaN marks a point whose name gives no record id, or whose id the log lacks; such points do
    // not count toward a mean.
    std::vector<double> doseRates(static_cast<size_t>(det1.size()), qQNaN());
    for (int i = 0; i < det1.size(); ++i) {
        quint32 id = 0;
        if (LogFolder::recordIdOf(det1[i], &id))
            doseRates[size_t(i)] = logged.value(id, qQNaN());
    }
    // A group's unit is listed only if writeGroupSums added at least one dose rate for it.
    const int rated = m_doseRates.size();
    const bool written = writeGroupSums(group, det1, one, two, doseRates, failed);
    if (m_doseRates.size() > rated)
        m_doseRateUnits.append({group, unit});
    return written;
}

bool AssayWorker::readGroup(const QString &source, const QStringList &names, std::vector<StoredSpectrum> *one,
                            std::vector<StoredSpectrum> *two)
{
    const int n = names.size();
    std::vector<QStringList> messages(static_cast<size_t>(n));
    // Each point writes only its own slots of one, two and messages, so parallel reads share no
    // output.
    auto readPoint = [&](int i) {
        if (stopRequested())
            return;
        SpectrumFileContent c;
        if (readFile(source + LogFolder::detectorFolder(0) + "/" + names[i], &c, &messages[size_t(i)]) == 0)
            (*one)[size_t(i)].store(c);
        if (readFile(source + LogFolder::detectorFolder(1) + "/" + names[i], &c, &messages[size_t(i)]) == 0)
            (*two)[size_t(i)].store(c);
    };
    // Runs on the calling thread in file order: it logs the point's messages and ends delivery
    // once a stop is asked.
    auto deliverRead = [&](int i) {
        if (stopRequested())
            return false;
        for (const QString &m : messages[size_t(i)])
            emit log(m);
        messages[size_t(i)].clear();
        return true;
    };
    // The first point decides whether the group has positions at all.
    int toRead = n;
    if (n > 0) {
        readPoint(0);
        if (!deliverRead(0))
            return false;
        const StoredSpectrum &first = (*one)[0];
        // When the first det1 has zero lat, lon and alt in a non-single mode, the mode becomes
        // single point for the rest of the run, and no further point of this group is read; later
        // groups are then read in full.
        if (first.lat == 0.0 && first.lon == 0.0 && first.alt == 0.0 && m_mode != SinglePoint) {
            emit log("Source spectra does not include GPS coordinates. Analysis will use "
                     "'SINGLE POINT' correction.");
            m_mode = SinglePoint;
            toRead = 1;
        }
    }
    // Points 1 to toRead-1 become inOrder items 0 onward, hence the +1.
    inOrder(
        toRead - 1, workThreads(), [&](int i) { readPoint(i + 1); }, [&](int i) { return deliverRead(i + 1); });
    // A stop ends the pass, while unreadable files do not.
    return !stopRequested();
}

bool AssayWorker::writeGroupSums(const QString &group, const QStringList &names,
                                 const std::vector<StoredSpectrum> &one, const std::vector<StoredSpectrum> &two,
                                 const std::vector<double> &doseRates, int *failed)
{
    const QString summ = m_destinationDir + "/" + group + "/summ/";
    const int n = names.size();
    std::vector<PointGrid::Point> points(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        points[size_t(i)] = {one[size_t(i)].lat, one[size_t(i)].lon};
    const double range = m_distance;
    // Indexed by det1 positions; in single-point mode sumPoint never searches for neighbours, so
    // the range given is 0.
    const PointGrid grid(points, m_mode == SinglePoint ? 0.0 : range);

    // A point's outcome is written by the thread that converts it and read by deliverSum only
    // after inOrder reports it done.
    enum Outcome : quint8 { Skipped, Written, Failed, Stopped };
    std::vector<quint8> outcomes(static_cast<size_t>(n), Skipped);
    std::vector<double> meanDoseRates(static_cast<size_t>(n), qQNaN());
    auto convertPoint = [&](int s) {
        if (stopRequested()) {
            outcomes[size_t(s)] = Stopped;
            return;
        }
        const StoredSpectrum &own = one[size_t(s)];
        // det1's position decides: a point without one stays Skipped, with no file, no dot and no
        // failure.
        if (own.lat == 0.0 && own.lon == 0.0)
            return; // no position: never written
        SummedSpectrum sum;
        std::vector<int> counts(static_cast<size_t>(kChannels));
        std::vector<double> values;
        std::vector<int> members;
        // Example: with a minimum of 3 and two accepted neighbours, sumPoint returns 2 and nothing
        // is written. In single-point mode it returns 0, so any minimum above 0 skips every point.
        if (sumPoint(s, one, two, grid, &sum, counts.data(), m_attenuation ? &values : nullptr, &members) <
            m_minPoints)
            return;
        // The entries the log gives a dose rate for; none: not known.
        double total = 0;
        int known = 0;
        for (int m : members) {
            const double rate = doseRates[size_t(m)];
            if (!std::isnan(rate)) {
                total += rate;
                ++known;
            }
        }
        if (known)
            meanDoseRates[size_t(s)] = total / known;
        // With attenuation the scaled values are written, rounded; without it, the integer sums.
        outcomes[size_t(s)] = writeSummed(summ + names[s], sum, counts.data(),
                                          m_attenuation ? values.data() : nullptr) == 0
                                  ? Written
                                  : Failed;
    };
    // Shared state changes only here, on the calling thread and in file order: m_doseRates, the
    // log and the failure count.
    auto deliverSum = [&](int s) {
        if (stopRequested())
            return false;
        switch (outcomes[size_t(s)]) {
        // A point dropped because of a stop ends delivery.
        case Stopped:
            return false;
        case Written:
            if (!std::isnan(meanDoseRates[size_t(s)]))
                m_doseRates.insert(group + "/" + names[s], meanDoseRates[size_t(s)]);
            emit log(".");
            break;
        case Failed:
            emit log(QString("Could not create/write file %1").arg(summ + names[s]));
            ++*failed;
            break;
        default:
            break;
        }
        return true;
    };
    bool stopped = false;
    inOrder(n, workThreads(), convertPoint, [&](int s) {
        stopped = !deliverSum(s);
        return !stopped;
    });
    return !stopped;
}

int AssayWorker::sumPoint(int self, const std::vector<StoredSpectrum> &one,
                          const std::vector<StoredSpectrum> &two, const PointGrid &grid,
                          SummedSpectrum *sum, int *counts, std::vector<double> *values,
                          std::vector<int> *members) const
{
    // Added in the order the spectra would be added one by one: the point's
    // own two detectors, then det1 and det2 of every accepted neighbour, each
    // scaled afresh from its read counts. Counts add as 32-bit words, as a
    // spectrum's channels do.
    const StoredSpectrum &own = one[size_t(self)];
    const StoredSpectrum &ownTwo = two[size_t(self)];
    *sum = {own.live + ownTwo.live, own.clock + ownTwo.clock, own.fwhm, own.lat, own.lon, own.alt,
            own.index};
    std::vector<int> part(static_cast<size_t>(kChannels));
    own.unpack(counts);
    ownTwo.unpack(part.data());
    for (int c = 0; c < kChannels; ++c)
        counts[c] = int(quint32(counts[c]) + quint32(part[size_t(c)]));
    // values starts as the point's own unscaled counts; only neighbours are scaled.
    if (values)
        values->assign(counts, counts + kChannels);
    if (members)
        members->assign(1, self);
    // In single point the sum is the own two detectors, with no neighbours.
    if (m_mode == SinglePoint)
        return 0;

    // Times always add. Counts go into the integer sum when there is no values vector; otherwise
    // they go into values scaled by factor, and counts keeps only the point's own.
    auto add = [&](const StoredSpectrum &neighbour, double factor) {
        sum->live += neighbour.live;
        sum->clock += neighbour.clock;
        int *__restrict in = part.data();
        neighbour.unpack(in);
        if (!values) {
            for (int c = 0; c < kChannels; ++c)
                counts[c] = int(quint32(counts[c]) + quint32(in[c]));
            return;
        }
        double *__restrict out = values->data();
        for (int c = 0; c < kChannels; ++c)
            out[c] += double(in[c]) * factor;
    };

    // Visiting only the points in range, in list order, gives what visiting
    // every point would: the others change nothing.
    std::vector<int> candidates;
    grid.candidates(own.lat, own.lon, &candidates);
    const double range = m_distance;
    qint64 previousIndex = 0;
    double previousBearing = 0.0;
    int added = 0;
    // previousIndex follows every candidate in range, accepted or not, while previousBearing
    // changes only when a candidate is rejected.
    for (int m : candidates) {
        if (m == self)
            continue;
        const StoredSpectrum &p = one[size_t(m)];
        const double d = distance(own.lat, own.lon, p.lat, p.lon);
        // The range is exclusive, and a NaN distance is rejected too.
        if (!(d < range))
            continue;
        const double b = bearing(own.lat, own.lon, p.lat, p.lon);
        // In Linear mode, the index must follow the previous in-range candidate's by one, and the
        // bearing must lie within 2° of the last rejected bearing. The first candidate is
        // therefore accepted only with index 1 and bearing 1°.
        const bool accepted =
            m_mode == Circular || (p.index == previousIndex + 1 && checkBearing(previousBearing, b));
        if (accepted) {
            // Uses the neighbour's altitude and its ground distance to the point.
            const double factor = values ? attenuationFactor(p.alt, d) : 1.0;
            add(one[size_t(m)], factor);
            add(two[size_t(m)], factor);
            if (members)
                members->push_back(m);
            ++added;
        } else {
            previousBearing = b;
        }
        previousIndex = p.index;
    }
    return added;
}

// Truncates results.csv and writes the 13-column header; rows end with ";" as the header does.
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
                             QString fileName, double doseRate)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text))
        return -1;
    auto fixed = [](double v, int decimals) { return QString::number(v, 'f', decimals); };
    QStringList fields;
    fields << fileName;
    for (int i = 0; i < 3; ++i)
        fields << fixed(sample.contents[i], 2) << fixed(sample.deviations[i], 2);
    // The gain column stays empty, and a NaN dose rate leaves the last column empty.
    fields << QString::number(double(sample.quality), 'g', 6) << QString()
           << fixed(spectrum->lat(), 8) << fixed(spectrum->lon(), 8) << fixed(spectrum->alt(), 1)
           << (std::isnan(doseRate) ? QString() : QString::number(doseRate, 'g', 6));
    QTextStream out(&file);
    out << fields.join(';') << ";\n";
    out.flush();
    return out.status() == QTextStream::Ok ? 0 : -1;
}

bool AssayWorker::assayAnalysis()
{
    // Groups are listed from the destination, so every matching folder there is analysed,
    // including any that existed before this run.
    const QStringList groups = groupFolders(m_destinationDir);
    if (groups.isEmpty()) {
        emit log("\nSource directory doesn't have groups of measurements\n");
        return false;
    }
    // Reloads the method; initAssay suppresses a repeat of the unreadable-lines text.
    if (!initAssay()) {
        emit log("Could not load assay calibration");
        return false;
    }
    const QString results = m_destinationDir + "/results.csv";
    if (createResultsHeader(results) != 0) {
        emit error(QString("Could not create results file '%1'").arg(results));
        return false;
    }
    m_step = Analysing;
    m_groupDone.clear();
    m_rowsWritten = 0;
    int fitted = 0; // spectra given to the fit
    for (const QString &group : groups) {
        m_groupUnderWay = group;
        const QString summ = m_destinationDir + "/" + group + "/summ";
        emit log(QString("\nEntering to %1 for assay analyzing\n").arg(summ));
        for (const QString &name : spectrumFiles(summ)) {
            if (stopRequested())
                return false;
            const QString path = summ + "/" + name;
            AssaySpectrum spectrum(1024);
            spectrum.clear();
            // Unreadable files and spectra at 0,0 are skipped and are not counted in fitted.
            if (readSpectrum(path, &spectrum) != 0 || !hasPosition(spectrum))
                continue;
            ++fitted;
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
            // Looked up by group/name, the key that writeGroupSums used.
            if (saveResults(results, result, &spectrum, path,
                            m_doseRates.value(group + "/" + name, qQNaN())) != 0) {
                emit error(QString("Could not write results file '%1'").arg(results));
                // A write failure ends the analysis, and the rows already written stay.
                return false;
            }
            ++m_rowsWritten;
            emit log(".");
        }
        m_groupDone = group;
    }
    m_groupUnderWay.clear();
    // fitted counts the spectra given to the fit, so this note appears only when every fit failed.
    if (fitted > 0 && m_rowsWritten == 0)
        emit log(m_unreadableTold.isEmpty()
                     ? QString("\nNo point was fitted: results.csv holds no results.\n")
                     : QString("\nNo point was fitted: results.csv holds no results. The method file has "
                               "lines that could not be read (above).\n"));
    emit log("\nAssay analysis is done.");
    // The dialog's slot rewrites log.txt from its view.
    emit saveLogToFile(m_destinationDir + "/log.txt");
    return true;
}
