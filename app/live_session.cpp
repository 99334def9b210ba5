#include "app/live_session.h"

#include "analysis/log_folder.h"
#include "app/waterfall_graph.h"
#include "base/safe_trunc.h"
#include "ui/prompts.h"

#include <QDebug>
#include <QDir>
#include <QFile>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <type_traits>

namespace {

// Dose-rate and altitude points added for the record ids a jump skipped.
constexpr int kMaxFillers = 299;

const char *yesNo(unsigned v)
{
    return v ? "Yes" : "No";
}

QString fixed(double v, int decimals)
{
    return QString::number(v, 'f', decimals);
}

int clampToInt(qint64 v)
{
    return int(std::max<qint64>(INT_MIN, std::min<qint64>(INT_MAX, v)));
}

// Rows the unit record and the modem frame fill alike (all but the GPS
// status, the radio rows and the DJI count).
template <typename Record>
QStringList commonRows(const Record &r, int doseRateUnit)
{
    QStringList t;
    for (int row = 0; row < LiveSession::kStatusRows; ++row)
        t << QString();
    const bool fix = r.gps_status == 3;
    t[0] = QString("%1:%2:%3")
               .arg(int(r.hour), 2, 10, QChar('0'))
               .arg(int(r.minute), 2, 10, QChar('0'))
               .arg(int(r.second), 2, 10, QChar('0'));
    t[1] = QString::number(r.stabilized);
    t[2] = QString("%1 %2").arg(fixed(r.dose_rate.get(), 1), doseRateUnit ? "nSv/hr" : "nGy/hr");
    t[4] = yesNo(r.logging);
    t[5] = QString("%1 s").arg(r.logging_time_s.get());
    t[6] = QString::number(r.record_id.get());
    t[7] = QString::number(r.group_id.get());
    t[15] = fix ? fixed(r.latitude.get(), 6) : QString("-");
    t[16] = fix ? fixed(r.longitude.get(), 6) : QString("-");
    t[17] = fix ? QString("%1 m").arg(fixed(r.altitude.get(), 1)) : QString("-");
    t[18] = QString("%1 m").arg(fixed(r.bar_altitude.get(), 1));
    t[19] = QString("%1 V").arg(fixed(r.battery_voltage_mv.get() / 1000.0, 2));
    t[20] = QString("%1 %").arg(fixed(r.battery_capacity.get(), 1));
    t[21] = yesNo(r.charging);
    t[22] = yesNo(r.dc_input);
    t[23] = yesNo(r.usb_connected);
    t[24] = QString("%1V / %2V").arg(fixed(r.hv[0].get(), 1), fixed(r.hv[1].get(), 1));
    t[25] = QString("%1 oC").arg(fixed(r.temperature.get(), 1));
    t[26] = fixed(r.pressure.get(), 1);
    t[27] = QString("%1% / %2%").arg(fixed(r.fwhm[0].get(), 2), fixed(r.fwhm[1].get(), 2));
    return t;
}

// What a waterfall row of a record shows, for the band identification.
WaterfallRecord shownRecord(const M40_spect16d &r)
{
    WaterfallRecord w;
    w.valid = true;
    w.group = r.group_id.get();
    w.id = r.record_id.get();
    for (const M40_detector_block &d : r.det) {
        w.liveTime += d.live_time_ms.get();
        w.clockTime += d.real_time_ms.get();
    }
    w.fwhm = std::max(r.fwhm[0].get(), r.fwhm[1].get());
    return w;
}

WaterfallRecord shownRecord(const M41_frame &f)
{
    WaterfallRecord w;
    w.valid = true;
    w.group = f.group_id.get();
    w.id = f.record_id.get();
    w.liveTime = f.live_time_ms.get();
    w.clockTime = f.real_time_ms.get();
    w.fwhm = std::max(f.fwhm[0].get(), f.fwhm[1].get());
    return w;
}

template <typename Record>
void pushHistory(std::deque<Record> &history, const Record &r, int limit)
{
    history.push_front(r);
    if (int(std::min<size_t>(history.size(), INT_MAX)) > limit)
        history.pop_back(); // one per call: a lowered limit takes effect slowly
    // Never more than the waterfall can show, whatever the setting says:
    // the records are large and arrive all day.
    while (history.size() > size_t(WaterfallGraph::kMaxRowCount))
        history.pop_back();
}

void remember(std::deque<M40_spect16d> &units, std::deque<M41_frame> &, const M40_spect16d &r,
              int limit)
{
    pushHistory(units, r, limit);
}

void remember(std::deque<M40_spect16d> &, std::deque<M41_frame> &frames, const M41_frame &r,
              int limit)
{
    pushHistory(frames, r, limit);
}

} // namespace

LiveSession::LiveSession(QWidget *promptParent, QObject *parent)
    : QObject(parent), promptParent(promptParent), background(kChannels, 0.0)
{
}

LiveSession::~LiveSession() = default;

void LiveSession::clearHistories()
{
    m40History.clear();
    m41History.clear();
}

void LiveSession::silence()
{
    soundGenerator.setZero();
    m_last_sweep = false;
}

void LiveSession::linkClosed()
{
    std::fill(std::begin(modemStatus), std::end(modemStatus), 0);
    silence();
    // Whatever the unit logs after the link is back (a restarted unit, a
    // new group) is a run of its own.
    endLogRun();
}

// A dialog that is shown runs the event loop when its value changes, and
// the records queued meanwhile arrive inside that call: each step completes
// its own state before it tells the dialog.
void LiveSession::backgroundStep(const QVector<double> &counts, qint64 total)
{
    if (backgroundCancelled) {
        backgroundAcquiring = false;
        backgroundCancelled = false;
        emit backgroundDropped();
        return;
    }
    if (backgroundCount == kBackgroundRecords) {
        backgroundAcquiring = false;
        for (double &v : background) {
            v /= double(backgroundCount);
            if (v > 30.0)
                v = std::sqrt(v);
        }
        bg_valid = true;
        backgroundTotal = int(std::lround(float(backgroundTotal) / float(backgroundCount)));
        emit backgroundAcquired(background);
        soundGenerator.setThreshold(backgroundTotal);
        emit backgroundProgress(kBackgroundRecords);
        return;
    }
    const int done = backgroundCount++;
    if (background.size() != kChannels)
        background = QVector<double>(kChannels, 0.0);
    for (int c = 0; c < kChannels; ++c)
        background[c] += counts[c];
    backgroundTotal = clampToInt(qint64(backgroundTotal) + total);
    emit backgroundProgress(done);
}

void LiveSession::startBackgroundAcquisition()
{
    silence();
    backgroundTotal = 0;
    bg_valid = false;
    background = QVector<double>(kChannels, 0.0);
    // A Cancel that no record saw belongs to the acquisition before.
    backgroundCancelled = false;
    emit backgroundStarted(kBackgroundRecords);
    backgroundAcquiring = true;
    backgroundCount = 0;
}

bool LiveSession::loadBackground(const QString &path)
{
    // A loaded background carries no count-rate threshold; with the
    // threshold still 0 the sound would beep at its top level for every
    // record, so it counts as valid only once an acquisition has set one.
    const bool loaded = MeasurementLog::loadBgFile(path, background);
    if (loaded && soundGenerator.thresholdValue() > 0)
        bg_valid = true;
    return loaded;
}

void LiveSession::gapFill(quint32 id, float doseRate, int barometer, int gps)
{
    if (lastRecordId == -1)
        return;
    // Ids are 32-bit and may wrap: the difference is taken modulo 2^32.
    const qint32 d = qint32(id - quint32(lastRecordId));
    if (d < 2)
        return;
    const int fillers = std::min(d - 1, kMaxFillers);
    for (int i = 0; i < fillers; ++i)
        emit historyPoint(doseRate, barometer, gps);
}

void LiveSession::playSound(qint64 total, bool trace)
{
    if (m_sweep && bg_valid) {
        const int value = clampToInt(total);
        soundGenerator.setValue(value);
        m_last_sweep = true;
        if (trace)
            qDebug() << "soundGenerator setValue:" << value;
    }
    if (trace)
        qDebug().nospace() << "m_sweep:" << m_sweep << "  m_last_sweep:" << m_last_sweep
                           << " bg_valid:" << bg_valid;
    if (!m_sweep && m_last_sweep) {
        soundGenerator.setZero();
        m_last_sweep = false;
    }
}

template <typename Record>
void LiveSession::showRecord(const Record &r, const QVector<double> &counts, qint64 total)
{
    constexpr bool unit = std::is_same<Record, M40_spect16d>::value;

    loggingOn = r.logging;
    emit loggingShown(loggingOn != 0);

    // The unit's record joins its history before the plot, the modem's
    // frame after the dose-rate label.
    if (unit)
        remember(m40History, m41History, r, graphHistory);

    if (spectrumChannels.size() != kChannels) {
        spectrumChannels.resize(kChannels);
        for (int c = 0; c < kChannels; ++c)
            spectrumChannels[c] = c;
    }
    spectrumCounts = counts;
    emit spectrumShown(spectrumChannels, spectrumCounts);

    playSound(total, unit);

    const int doseRateUnit = r.dose_rate_unit.get();
    emit doseRateUnitShown(doseRateUnit);

    if (!unit)
        remember(m40History, m41History, r, graphHistory);

    const bool fix = r.gps_status == 3;
    const float doseRate = r.dose_rate.get();
    if (r.logging) {
        const int barometer = truncToInt(r.bar_altitude.get());
        const int gps = fix ? truncToInt(r.altitude.get()) : 0;
        gapFill(r.record_id.get(), doseRate, barometer, gps);
        lastRecordId = qint32(r.record_id.get());
        emit historyPoint(doseRate, barometer, gps);
        emit waterfallRow(spectrumCounts, shownRecord(r));
        saveDataLogging(r);
    } else {
        endLogRun();
    }

    emit positionShown(fix, r.latitude.get(), r.longitude.get());
    if (fix && loggingOn)
        emit trackPoint(r.latitude.get(), r.longitude.get(), r.altitude.get(), doseRate);
}

void LiveSession::OnSpectrumData(std::shared_ptr<M40_spect16d> spects)
{
    if (!spects)
        return;
    const M40_spect16d &r = *spects;

    QVector<double> counts(kChannels);
    for (int c = 0; c < kChannels; ++c)
        counts[c] = double(r.det[0].counts[c].get()) + r.det[1].counts[c].get();
    const qint64 total = qint64(r.det[0].total.get()) + r.det[1].total.get();

    if (backgroundAcquiring && backgroundCount <= kBackgroundRecords) {
        backgroundStep(counts, total);
        return;
    }
    showRecord(r, counts, total);
    emit modemLinkShown(r.radio_online != 0);
    emit statusShown(statusRows(r));
}

void LiveSession::OnAirCommPacket(std::shared_ptr<M41_frame> airPacket)
{
    if (!airPacket)
        return;
    M41_frame &f = *airPacket;
    // Channel 1022 carries no count on the air link; everything after this
    // sees 0 there.
    f.counts[1022] = 0;

    QVector<double> counts(kChannels);
    qint64 total = 0;
    for (int c = 0; c < kChannels; ++c) {
        counts[c] = f.counts[c].get();
        total += f.counts[c].get();
    }

    if (backgroundAcquiring && backgroundCount <= kBackgroundRecords) {
        backgroundStep(counts, total);
        return;
    }
    showRecord(f, counts, total);
    emit statusShown(statusRows(f));
}

void LiveSession::OnAirCommStatus(std::shared_ptr<M41_status> airStatus)
{
    if (!airStatus)
        return;
    const M41_status &s = *airStatus;
    modemStatus[0] = s.online;
    modemStatus[1] = static_cast<unsigned char>(s.rssi);
    modemStatus[2] = s.lqi;
    modemStatus[3] = s.main_channel;
    modemStatus[4] = s.backup_channel;
    modemStatus[5] = s.last_channel;
    emit modemLinkShown(s.online != 0);
}

QStringList LiveSession::statusRows(const M40_spect16d &r) const
{
    QStringList t = commonRows(r, r.dose_rate_unit.get());
    t[3] = r.gps_status == 3 ? "Fix" : "No fix";
    t[8] = QString("%1 / %2").arg(yesNo(r.radio_online), yesNo(modemStatus[0]));
    t[9] = QString("%1 dBm").arg(int(r.radio_rssi));
    t[10] = QString::number(r.radio_lqi);
    t[11] = QString::number(modemStatus[3]);
    t[12] = QString::number(modemStatus[4]);
    t[13] = QString::number(modemStatus[5]);
    return t;
}

QStringList LiveSession::statusRows(const M41_frame &f) const
{
    QStringList t = commonRows(f, f.dose_rate_unit.get());
    switch (f.gps_status) {
    case 1:
        t[3] = "No Comm";
        break;
    case 2:
        t[3] = "No Fix";
        break;
    case 3:
        t[3] = "Fixed";
        break;
    default:
        t[3] = "GPS disabled";
        break;
    }
    t[8] = yesNo(f.radio_online);
    t[9] = QString("%1 dBm").arg(int(qint8(modemStatus[1])));
    t[10] = QString::number(modemStatus[2]);
    t[11] = QString::number(modemStatus[3]);
    t[12] = QString::number(modemStatus[4]);
    t[13] = QString::number(modemStatus[5]);
    t[14] = QString::number(f.time_value[2].get());
    return t;
}

void LiveSession::beginLogRun()
{
    lastRecordId = -1;
    // Its first record opens the log, and a failure to open it is reported
    // again.
    endLogRun();
}

bool LiveSession::openLogFor(quint32 group, const QString &folder, int doseRateUnit)
{
    const MeasurementLog::OpenResult result = measurementLog.open(
        exportPath, group, folder, doseRateUnit, bg_valid ? &background : nullptr);
    if (result == MeasurementLog::FailedReport)
        Prompts::current().critical(
            promptParent, "Error",
            LogFolder::cannotCreateText(measurementLog.failedPath(), measurementLog.failedReason()));
    else if (result == MeasurementLog::NoExportPathReport)
        Prompts::current().critical(promptParent, "Export path", "No export path defined!");
    return result == MeasurementLog::Open;
}

void LiveSession::logRecord(quint32 group, quint32 id, int doseRateUnit, const QString &line,
                            const QString &spectrumName, const QByteArray &spectrum)
{
    bool beside = false;
    int unitBefore = -1;
    const QString folder =
        measurementLog.recordFolder(exportPath, group, id, doseRateUnit, &beside, &unitBefore);
    const bool wasFailing = measurementLog.failing();
    if (!openLogFor(group, folder, doseRateUnit)) {
        measurementLog.countRecord(false); // the failure to open is reported
        return;
    }
    QString failed;
    if (!measurementLog.write(line))
        failed = measurementLog.fileName();
    const QString spectrumPath = folder + "/" + spectrumName;
    // A record is saved whole or not at all: no spectrum file without its
    // line, and no line whose spectrum file is missing.
    if (failed.isEmpty() && MeasurementLog::writeNewFile(spectrumPath, spectrum) != 0) {
        failed = spectrumPath;
        measurementLog.unwrite();
    }
    // The log of a stick pulled and put back is opened again by the next
    // record; the file it was opened through is dead.
    if (!failed.isEmpty())
        measurementLog.suspend();
    // A full disk or a removed stick: said when it begins, then counted to
    // the run's end; once records are saved again, the user is told so, and
    // the next failure is said again. Prompts that turn the event loop while
    // they show the box would bring records meanwhile: a disk that hovers
    // at full would then stack one box on the other.
    if (measurementLog.countRecord(failed.isEmpty()) && !writeFailureShowing) {
        writeFailureShowing = true;
        Prompts::current().critical(promptParent, "Error",
                                    "Cannot write data to file!\n" + QDir::toNativeSeparators(failed));
        writeFailureShowing = false;
    }
    // A path stands alone on the last line of a box, so that it copies whole.
    if (failed.isEmpty() && wasFailing)
        Prompts::current().information(promptParent, "Logging",
                                       "Logging has resumed: records are saved again in:\n" +
                                           QDir::toNativeSeparators(folder));
    if (beside) {
        qDebug() << "measurement log: record" << id << "of group" << group << "goes to" << folder;
        // A log holds the dose rates of one unit only: a changed unit is
        // the reason, not data of another run.
        const QString why =
            unitBefore >= 0
                ? QString("The dose-rate unit of group %1 changed from %2 to %3; logging goes on "
                          "beside the group's folder, in:")
                      .arg(group)
                      .arg(MeasurementLog::unitName(unitBefore), MeasurementLog::unitName(doseRateUnit))
                : QString("Group %1 already had a folder with data; logging goes on beside it, in:").arg(group);
        Prompts::current().information(promptParent, "Logging", why + "\n" + QDir::toNativeSeparators(folder));
    }
}

void LiveSession::endLogRun()
{
    const int records = measurementLog.recordCount();
    const int unsaved = measurementLog.unsavedCount();
    measurementLog.close();
    if (unsaved > 0)
        Prompts::current().critical(
            promptParent, "Error",
            QString("%1 of %2 logged records could not be saved.").arg(unsaved).arg(records));
}

void LiveSession::saveDataLogging(const M40_spect16d &r)
{
    logRecord(r.group_id.get(), r.record_id.get(), r.dose_rate_unit.get(),
              MeasurementLog::unitLine(r), MeasurementLog::unitSpectrumName(r.record_id.get()),
              MeasurementLog::unitSpectrumText(r));
}

void LiveSession::saveDataLogging(const M41_frame &f)
{
    logRecord(f.group_id.get(), f.record_id.get(), f.dose_rate_unit.get(),
              MeasurementLog::modemLine(f), MeasurementLog::modemSpectrumName(f.record_id.get()),
              MeasurementLog::modemSpectrumText(f));
    // The cache lives beside the program, not on the export disk: it keeps
    // the frame whatever became of the log.
    emit modemFrameLogged(f);
}

std::shared_ptr<M41_frame> LiveSession::testFrame()
{
    auto frame = std::make_shared<M41_frame>();
    std::memset(static_cast<void *>(frame.get()), 0, sizeof(M41_frame));
    QFile file(QDir::currentPath() + "/test_frame.spc");
    if (file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        for (int c = 0; c < kChannels && !file.atEnd(); ++c)
            frame->counts[c] = quint16(file.readLine(256).trimmed().toInt());
    }
    frame->group_id = 6;
    frame->logging = 1;
    frame->live_time_ms = 1;
    frame->real_time_ms = 2;
    frame->fwhm[0] = 8.21f;
    frame->fwhm[1] = 8.21f;
    frame->record_id = quint32(++testFrameCounter);
    return frame;
}
