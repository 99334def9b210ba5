/*
 * Reads a 148-line method file and three standard spectra from one folder, turns them into the
 * sample template and fit parameters of the least-squares library, and then fits measured spectra
 * against them. loadCalibration must run before analyze: it reads assay.txt through
 * updateCalibFromFile, which spreads each line into one of seven records, then builds m_sample,
 * m_params and an empty background from records 0 to 3 and the standards. analyze reuses that
 * sample, replacing only its times and counts, so results() returns the last fit. Failures are
 * told through the error signal and a return of -1.
 */
#include "analysis/calc_assay.h"

#include "analysis/spectrum_file.h"

#include <QFile>
#include <QStringList>
#include <QTextStream>

#include <algorithm>
#include <cstring>

namespace {

// The method file has 148 lines; later ones are ignored.
constexpr int kMethodLines = 148;
// Before these lines the file must not have ended.
constexpr int kCheckedLines[] = {2, 14, 20, 26, 128, 134, 140};

// A number of the method file; text that is no number reads as 0 and clears
// *read (an empty line holds nothing to misread).
float readFloat(const QString &line, bool *read)
{
    // Surrounding spaces are ignored, so " 1.5" reads 1.5; an empty line gives 0 with *read true,
    // while "abc" gives 0 with *read false.
    bool ok = false;
    const float v = line.trimmed().toFloat(&ok);
    *read = ok || line.trimmed().isEmpty();
    return ok ? v : 0.0f;
}

// Same rule as readFloat, in base 10, for the three integer lines: "12" gives 12, while "1.5"
// gives 0 and clears *read.
int readInt(const QString &line, bool *read)
{
    bool ok = false;
    const int v = line.trimmed().toInt(&ok, 10);
    *read = ok || line.trimmed().isEmpty();
    return ok ? v : 0;
}

// Stores line `number` (2 to 148) of the method file into its record; false
// when a number line holds no number.
bool storeLine(calibration_method *records, int number, const QString &line)
{
    // Stays true on the label lines, which take any text.
    bool read = true;
    if (number <= 13) {
        calibration_method &r = records[(number - 2) / 2];
        ((number - 2) % 2 == 0 ? r.firstLabel : r.secondLabel) = line;
    } else if (number <= 49) {
        records[1 + (number - 14) / 6].contents[(number - 14) % 6] = readFloat(line, &read);
    } else if (number <= 55) {
        records[0].contents[number - 50] = readFloat(line, &read);
    } else if (number <= 127) {
        const int offset = (number - 56) % 12;
        calibration_method &r = records[1 + (number - 56) / 12];
        (offset % 2 == 0 ? r.windowStarts : r.windowEnds)[offset / 2] = readFloat(line, &read);
    } else if (number <= 133) {
        records[1 + number - 128].divisor = readFloat(line, &read);
    } else if (number <= 139) {
        records[1 + number - 134].detectionLimit = readFloat(line, &read);
    } else if (number <= 145) {
        records[1 + number - 140].partialLimit = readFloat(line, &read);
    } else {
        records[0].integers[number - 146] = readInt(line, &read);
    }
    return read;
}

// Copies a label into an 8-byte field; 8 bytes or more fill it without a
// terminating zero.
void copyLabel(char *field, const QString &text)
{
    const QByteArray utf8 = text.toUtf8();
    std::memset(field, 0, 8);
    // A 5-byte label leaves three zeros; a 10-byte one keeps only its first 8 bytes, which can
    // split a multi-byte UTF-8 character.
    std::memcpy(field, utf8.constData(), size_t(std::min(8, int(utf8.size()))));
}

// 3 keV per channel; bounds far past the spectrum stay far past it.
int kevToChannel(float kev)
{
    // 1460 keV gives 486.67 and truncates to channel 486; the clamp keeps a huge float bound from
    // overflowing the int conversion.
    const double channel = kev / 3.0;
    return channel >= 2147483647.0 ? 2147483647 : int(channel);
}

void fillRecord(lsq_spectrum_t *record, const AssaySpectrum &spectrum)
{
    record->live_time = spectrum.liveTime() / 1000;
    record->clock_time = spectrum.clockTime() / 1000;
    const QVector<int> &data = spectrum.data();
    const int n = std::min(int(data.size()), int(LSQ_MAX_CHANNELS));
    // Zeroing first leaves the channels past a short spectrum at 0; a spectrum longer than
    // LSQ_MAX_CHANNELS is cut at that length.
    std::memset(record->counts, 0, sizeof record->counts);
    std::copy(data.constBegin(), data.constBegin() + n, record->counts);
}

} // namespace

CalculateAssay::CalculateAssay()
    : m_sample(new sample_t()), m_params(new lsq_params_t()), m_background(new lsq_spectrum_t())
{
    // Each standard starts as a 1024-channel spectrum that loadSpetrumFromFile fills through the
    // shared pointer.
    for (auto &standard : m_standards)
        standard = std::make_shared<AssaySpectrum>(1024);
}

CalculateAssay::~CalculateAssay() = default;

void CalculateAssay::setPath(QString path)
{
    m_path = path;
}

int CalculateAssay::updateCalibFromFile(QString fileName)
{
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        emit error(tr("Could not load method file - '%1'").arg(fileName));
        return -1;
    }
    QTextStream in(&file);
    QStringList lines;
    // At most 148 lines are kept; text after them is not read.
    while (lines.size() < kMethodLines && !in.atEnd())
        lines << in.readLine();
    file.close();

    // The name and the unreadable list are reset before any check, so unreadableLinesText speaks
    // of the last file opened.
    m_methodFile = fileName;
    m_unreadable.clear();
    m_firstUnreadable.clear();
    for (int number = 2; number <= kMethodLines; ++number) {
        if (number > lines.size() &&
            std::find(std::begin(kCheckedLines), std::end(kCheckedLines), number) !=
                std::end(kCheckedLines)) {
            emit error(tr("Corrupted method file - '%1'").arg(fileName));
            return -1;
        }
        const QString line = number <= lines.size() ? lines.at(number - 1) : QString();
        // Only the first unreadable line's text is kept for the message, but every such line
        // number is listed.
        if (!storeLine(m_records, number, line)) {
            if (m_unreadable.isEmpty())
                m_firstUnreadable = line.trimmed();
            m_unreadable << number;
        }
    }
    return 0;
}

QString CalculateAssay::unreadableLinesText() const
{
    if (m_unreadable.isEmpty())
        return QString();
    QStringList numbers;
    for (int n : m_unreadable)
        numbers << QString::number(n);
    if (m_unreadable.size() == 1)
        return tr("\nCould not read line %1 of method file '%2' (\"%3\" is not a number); it reads as 0.\n")
            .arg(numbers.first(), m_methodFile, m_firstUnreadable);
    return tr("\nCould not read lines %1 of method file '%2' (\"%3\" on line %4 is not a number); they "
              "read as 0.\n")
        .arg(numbers.join(", "), m_methodFile, m_firstUnreadable, numbers.first());
}

int CalculateAssay::loadSpetrumFromFile(QString fileName, std::shared_ptr<AssaySpectrum> spectrum)
{
    SpectrumFileContent content;
    if (readSpectrumFile(fileName, 1024, &content) != 0) {
        emit error(tr("Could not load spectrum file '%1'").arg(fileName));
        return -1;
    }
    float fwhm = content.fwhm;
    // An FWHM of 750 becomes 7.5; 99 or less is taken as it is.
    if (fwhm > 99.0f)
        fwhm /= 100.0f;
    spectrum->setLiveTime(uint(content.liveTime));
    spectrum->setClockTime(uint(content.clockTime));
    spectrum->setData(content.counts);
    spectrum->setFwhmCs137(fwhm);
    return 0;
}

int CalculateAssay::loadCalibration()
{
    const QString methodFile = QString("%1/assay.txt").arg(m_path);
    if (updateCalibFromFile(methodFile) != 0)
        return -1;
    // The contents of a standard are divided by its divisor: 0 makes no method.
    for (int r = 1; r <= kComponents; ++r) {
        // Only records 1 to 3, the ones divided below, are checked.
        if (m_records[r].divisor == 0.0f) {
            emit error(tr("Divisor of 0 in method file - '%1'").arg(methodFile));
            return -1;
        }
    }
    // Standard k loads into m_standards[k] and pairs with record k + 1: k.spc with the potassium
    // record 1, u.spc with 2, th.spc with 3.
    const char *const names[kComponents] = {"k", "u", "th"};
    for (int k = 0; k < kComponents; ++k) {
        if (loadSpetrumFromFile(QString("%1/%2.spc").arg(m_path, names[k]), m_standards[k]) != 0)
            return -1;
    }

    sample_t &s = *m_sample;
    // Zeroing the whole sample clears the labels, limits and counts of an earlier method;
    // method_kind then gets its 7 bytes in the zeroed field.
    std::memset(&s, 0, sizeof s);
    std::memset(m_params.get(), 0, sizeof(lsq_params_t));
    s.scale = 1.0f;
    std::memcpy(s.method_kind, "VeloxV2", 7);
    s.method_flag = 1;
    for (int k = 0; k < kComponents; ++k) {
        const calibration_method &rec = m_records[k + 1];
        copyLabel(s.first_labels[k], rec.firstLabel);
        copyLabel(s.second_labels[k], rec.secondLabel);
        s.detection_limits[k] = rec.detectionLimit;
        // Ends at 3, one per component.
        ++s.component_count;
    }

    lsq_params_t &p = *m_params;
    p.count = kComponents;
    for (int k = 0; k < kComponents; ++k) {
        const calibration_method &rec = m_records[k + 1];
        lsq_component_t &comp = p.components[k];
        p.detection_limits[k] = rec.detectionLimit;
        p.partial_limits[k] = rec.partialLimit;
        comp.scale = 1.0f;
        for (int j = 0; j < kComponents; ++j)
            comp.contents[j] = rec.contents[j] / rec.divisor - m_records[0].contents[j];
        fillRecord(&comp.standard, *m_standards[k]);
        comp.standard_background.live_time = 0;
        comp.standard_background.clock_time = 1;
        comp.summary = 0;
        // A pair with a bound of 0 is no window; the valid pairs are used in order.
        comp.window_count = 0;
        for (int i = 0; i < 6; ++i) {
            if (rec.windowStarts[i] > 0.0f && rec.windowEnds[i] > 0.0f) {
                lsq_window_t &w = comp.windows[comp.window_count++];
                // E.g. the pair 1370 and 1570 keV becomes channels 456 to 523.
                w.first = kevToChannel(rec.windowStarts[i]);
                w.last = kevToChannel(rec.windowEnds[i]);
            }
        }
    }
    // The background has zero counts, with live and clock time 1.
    std::memset(m_background.get(), 0, sizeof(lsq_spectrum_t));
    m_background->live_time = 1;
    m_background->clock_time = 1;
    return 0;
}

int CalculateAssay::analyze(AssaySpectrum *spectrum)
{
    sample_t &s = *m_sample;
    lsq_spectrum_t record;
    // The temporary record gives the sample the same time division and channel limit as the
    // standards.
    fillRecord(&record, *spectrum);
    s.live_time = record.live_time;
    s.clock_time = record.clock_time;
    std::memcpy(s.counts, record.counts, sizeof s.counts);
    // The fit gets m_sample, which keeps what the fit leaves there until the next analyze, for
    // results().
    return lsq_calc_activity(&s, m_params.get(), m_background.get(), nullptr, 1024, 0, 0, 0,
                             LSQ_REDUCE_IVA);
}

sample_t CalculateAssay::results() const
{
    return *m_sample;
}
