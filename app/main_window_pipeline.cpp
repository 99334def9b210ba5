// The live measurement pipeline of the main window: every unit record and
// radio-modem frame either goes into a background acquisition or updates the
// spectrum plot, the sound, the histories, the waterfall, the map track, the
// measurement log and the status table.
#include "app/main_window.h"

#include "app/graphs_widget.h"
#include "app/map_view.h"
#include "ui/prompts.h"
#include "base/safe_trunc.h"
#include "app/soundgenerator.h"
#include "app/waterfall_graph.h"
#include "app/first_response_link.h"
#include "mxx/m17_protocol.h"
#include "mxx/m40_protocol.h"
#include "mxx/m41_protocol.h"
#include "mxx/mxx_comm.h"
#include "mxx/mxx_device.h"
#include "ui_main_window.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QProgressDialog>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <type_traits>

namespace {

constexpr int kChannels = 1024;
constexpr int kBackgroundRecords = 10;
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

void setRow(QTableWidget *table, int row, const QString &text)
{
    table->setItem(row, 0, new QTableWidgetItem(text));
}

// Rows the unit record and the modem frame fill alike (all but the GPS
// status, the radio rows and the DJI count).
template <typename Record>
void fillCommonRows(QTableWidget *t, const Record &r, int doseRateUnit)
{
    const bool fix = r.gps_status == 3;
    setRow(t, 0, QString("%1:%2:%3")
                     .arg(int(r.hour), 2, 10, QChar('0'))
                     .arg(int(r.minute), 2, 10, QChar('0'))
                     .arg(int(r.second), 2, 10, QChar('0')));
    setRow(t, 1, QString::number(r.stabilized));
    setRow(t, 2, QString("%1 %2").arg(fixed(r.dose_rate.get(), 1),
                                      doseRateUnit ? "nSv/hr" : "nGy/hr"));
    setRow(t, 4, yesNo(r.logging));
    setRow(t, 5, QString("%1 s").arg(r.logging_time_s.get()));
    setRow(t, 6, QString::number(r.record_id.get()));
    setRow(t, 7, QString::number(r.group_id.get()));
    setRow(t, 15, fix ? fixed(r.latitude.get(), 6) : QString("-"));
    setRow(t, 16, fix ? fixed(r.longitude.get(), 6) : QString("-"));
    setRow(t, 17, fix ? QString("%1 m").arg(fixed(r.altitude.get(), 1)) : QString("-"));
    setRow(t, 18, QString("%1 m").arg(fixed(r.bar_altitude.get(), 1)));
    setRow(t, 19, QString("%1 V").arg(fixed(r.battery_voltage_mv.get() / 1000.0, 2)));
    setRow(t, 20, QString("%1 %").arg(fixed(r.battery_capacity.get(), 1)));
    setRow(t, 21, yesNo(r.charging));
    setRow(t, 22, yesNo(r.dc_input));
    setRow(t, 23, yesNo(r.usb_connected));
    setRow(t, 24, QString("%1V / %2V").arg(fixed(r.hv[0].get(), 1), fixed(r.hv[1].get(), 1)));
    setRow(t, 25, QString("%1 oC").arg(fixed(r.temperature.get(), 1)));
    setRow(t, 26, fixed(r.pressure.get(), 1));
    setRow(t, 27, QString("%1% / %2%").arg(fixed(r.fwhm[0].get(), 2), fixed(r.fwhm[1].get(), 2)));
}

void centreAll(QTableWidget *t)
{
    for (int row = 0; row < t->rowCount(); ++row)
        for (int col = 0; col < t->columnCount(); ++col)
            if (QTableWidgetItem *item = t->item(row, col))
                item->setTextAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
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

void MainWindow::showModemLink(bool online)
{
    ui->lblModem->setText(online ? "Online" : "Offline");
    ui->lblModem->setStyleSheet(online ? "color:rgb(96,192,247)" : "color:rgb(255,0,0)");
}

// The modal progress dialog runs the event loop when its value changes, and
// the records queued meanwhile arrive inside that call: each step completes
// its own state before it tells the dialog.
void MainWindow::backgroundStep(const QVector<double> &counts, qint64 total)
{
    if (backgroundProgress && backgroundProgress->wasCanceled()) {
        backgroundAcquiring = false;
        backgroundProgress->hide();
        delete backgroundProgress;
        backgroundProgress = nullptr;
        return;
    }
    if (backgroundCount == kBackgroundRecords) {
        backgroundAcquiring = false;
        for (double &v : background) {
            v /= double(backgroundCount);
            if (v > 30.0)
                v = std::sqrt(v);
        }
        ui->graphs->addWaterfallBg(background);
        bg_valid = true;
        backgroundTotal = int(std::lround(float(backgroundTotal) / float(backgroundCount)));
        soundGenerator->setThreshold(backgroundTotal);
        if (backgroundProgress)
            backgroundProgress->setValue(kBackgroundRecords);
        return;
    }
    const int done = backgroundCount++;
    if (background.size() != kChannels)
        background = QVector<double>(kChannels, 0.0);
    for (int c = 0; c < kChannels; ++c)
        background[c] += counts[c];
    backgroundTotal = clampToInt(qint64(backgroundTotal) + total);
    if (backgroundProgress)
        backgroundProgress->setValue(done);
}

void MainWindow::gapFill(quint32 id, float doseRate, int barometer, int gps)
{
    if (lastRecordId == -1)
        return;
    // Ids are 32-bit and may wrap: the difference is taken modulo 2^32.
    const qint32 d = qint32(id - quint32(lastRecordId));
    if (d < 2)
        return;
    const int fillers = std::min(d - 1, kMaxFillers);
    for (int i = 0; i < fillers; ++i) {
        ui->graphs->addDR(doseRate);
        ui->graphs->addAltitude(barometer, gps);
    }
}

template <typename Record>
void MainWindow::showRecord(const std::shared_ptr<Record> &record, const QVector<double> &counts,
                            qint64 total)
{
    constexpr bool unit = std::is_same<Record, M40_spect16d>::value;
    const Record &r = *record;

    loggingOn = r.logging;
    ui->btnLogging->setText(loggingOn ? "Stop logging" : "Start logging");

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
    ui->graphs->addSpect(spectrumChannels, spectrumCounts);

    if (m_sweep && bg_valid) {
        const int value = clampToInt(total);
        soundGenerator->setValue(value);
        m_last_sweep = true;
        if (unit)
            qDebug() << "soundGenerator setValue:" << value;
    }
    if (unit)
        qDebug().nospace() << "m_sweep:" << m_sweep << "  m_last_sweep:" << m_last_sweep
                           << " bg_valid:" << bg_valid;
    if (!m_sweep && m_last_sweep) {
        soundGenerator->setZero();
        m_last_sweep = false;
    }

    doseRateUnit = r.dose_rate_unit.get();
    ui->graphs->setGraphDRYLabel(doseRateUnit ? "dose rate[nSv/hr]" : "dose rate[nGy/hr]", true);

    if (!unit)
        remember(m40History, m41History, r, graphHistory);

    const bool fix = r.gps_status == 3;
    const float doseRate = r.dose_rate.get();
    if (r.logging) {
        const int barometer = truncToInt(r.bar_altitude.get());
        const int gps = fix ? truncToInt(r.altitude.get()) : 0;
        gapFill(r.record_id.get(), doseRate, barometer, gps);
        lastRecordId = qint32(r.record_id.get());
        ui->graphs->addDR(doseRate);
        ui->graphs->addAltitude(barometer, gps);
        ui->graphs->addWaterfall(spectrumCounts, true, shownRecord(r));
        saveDataLogging(record);
    } else {
        endLogRun();
    }

    ui->MapView->gpsSetCoords(fix ? 1 : 0, r.latitude.get(), r.longitude.get());
    if (fix && loggingOn) {
        ui->MapView->addTrackPoint(r.latitude.get(), r.longitude.get(), r.altitude.get(), doseRate);
        ui->MapView->createScene();
    }
    fillCommonRows(ui->tableStatus, r, doseRateUnit);
}

void MainWindow::OnSpectrumData(std::shared_ptr<M40_spect16d> spects)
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
    showRecord(spects, counts, total);

    showModemLink(r.radio_online != 0);
    QTableWidget *t = ui->tableStatus;
    setRow(t, 3, r.gps_status == 3 ? "Fix" : "No fix");
    setRow(t, 8, QString("%1 / %2").arg(yesNo(r.radio_online), yesNo(modemStatus[0])));
    setRow(t, 9, QString("%1 dBm").arg(int(r.radio_rssi)));
    setRow(t, 10, QString::number(r.radio_lqi));
    setRow(t, 11, QString::number(modemStatus[3]));
    setRow(t, 12, QString::number(modemStatus[4]));
    setRow(t, 13, QString::number(modemStatus[5]));
    centreAll(t);
}

void MainWindow::OnAirCommPacket(std::shared_ptr<M41_frame> airPacket)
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
    showRecord(airPacket, counts, total);

    QTableWidget *t = ui->tableStatus;
    const char *gpsText = "GPS disabled";
    switch (f.gps_status) {
    case 1:
        gpsText = "No Comm";
        break;
    case 2:
        gpsText = "No Fix";
        break;
    case 3:
        gpsText = "Fixed";
        break;
    default:
        break;
    }
    setRow(t, 3, gpsText);
    setRow(t, 8, yesNo(f.radio_online));
    setRow(t, 9, QString("%1 dBm").arg(int(qint8(modemStatus[1]))));
    setRow(t, 10, QString::number(modemStatus[2]));
    setRow(t, 11, QString::number(modemStatus[3]));
    setRow(t, 12, QString::number(modemStatus[4]));
    setRow(t, 13, QString::number(modemStatus[5]));
    setRow(t, 14, QString::number(f.time_value[2].get()));
    centreAll(t);
}

void MainWindow::OnAirCommStatus(std::shared_ptr<M41_status> airStatus)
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
    showModemLink(s.online != 0);
}

void MainWindow::startBackgroundAcquisition()
{
    soundGenerator->setZero();
    m_last_sweep = false;
    backgroundTotal = 0;
    bg_valid = false;
    background = QVector<double>(kChannels, 0.0);

    if (!backgroundProgress)
        backgroundProgress = new QProgressDialog(this);
    backgroundProgress->setWindowModality(Qt::WindowModal);
    backgroundProgress->setRange(0, kBackgroundRecords);
    backgroundProgress->setValue(0);
    backgroundProgress->setLabelText("Acquaring background spectra. Please wait...");
    backgroundProgress->show();

    backgroundAcquiring = true;
    backgroundCount = 0;
}

bool MainWindow::openLogFor(quint32 group, int doseRateUnit)
{
    const MeasurementLog::OpenResult result =
        measurementLog.open(exportPath, group, doseRateUnit, bg_valid ? &background : nullptr);
    if (result == MeasurementLog::FailedReport)
        Prompts::current().critical(this, "Error", "Cannot create file to save data!");
    else if (result == MeasurementLog::NoExportPathReport)
        Prompts::current().critical(this, "Export path", "No export path defined!");
    return result == MeasurementLog::Open;
}

void MainWindow::logRecord(quint32 group, int doseRateUnit, const QString &line,
                           const QString &spectrumPath, const QByteArray &spectrum)
{
    if (!openLogFor(group, doseRateUnit)) {
        measurementLog.countRecord(false); // the failure to open is reported
        return;
    }
    QString failed;
    if (!measurementLog.write(line))
        failed = measurementLog.fileName();
    // The log stays in the group that opened it; a record of another group
    // still gets its spectrum into its own folder.
    MeasurementLog::makeGroupFolder(exportPath, group);
    if (MeasurementLog::writeFile(spectrumPath, spectrum) != 0 && failed.isEmpty())
        failed = spectrumPath;
    // A full disk or a removed stick: said once, then counted to the run's end.
    if (measurementLog.countRecord(failed.isEmpty()))
        Prompts::current().critical(this, "Error",
                                    "Cannot write data to file!\n" + QDir::toNativeSeparators(failed));
}

void MainWindow::endLogRun()
{
    const int records = measurementLog.recordCount();
    const int unsaved = measurementLog.unsavedCount();
    measurementLog.close();
    if (unsaved > 0)
        Prompts::current().critical(
            this, "Error",
            QString("%1 of %2 logged records could not be saved.").arg(unsaved).arg(records));
}

void MainWindow::saveDataLogging(std::shared_ptr<M40_spect16d> spects)
{
    if (!spects)
        return;
    const M40_spect16d &r = *spects;
    logRecord(r.group_id.get(), r.dose_rate_unit.get(), MeasurementLog::unitLine(r),
              MeasurementLog::unitSpectrumPath(exportPath, r.group_id.get(), r.record_id.get()),
              MeasurementLog::unitSpectrumText(r));
}

void MainWindow::saveDataLogging(std::shared_ptr<M41_frame> airPacket)
{
    if (!airPacket)
        return;
    const M41_frame &f = *airPacket;
    logRecord(f.group_id.get(), f.dose_rate_unit.get(), MeasurementLog::modemLine(f),
              MeasurementLog::modemSpectrumPath(exportPath, f.group_id.get(), f.record_id.get()),
              MeasurementLog::modemSpectrumText(f));
    // The cache lives beside the program, not on the export disk: it keeps
    // the frame whatever became of the log.
    handOffFirstResponse(f);
}

void MainWindow::timeout()
{
    radioModem = true;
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
    OnAirCommPacket(frame);
}

bool MainWindow::deviceReady(bool modemAllowed)
{
    if (MXX_get_conn_state_id(device->connId()) != 2) {
        Prompts::current().critical(this, "Error", "Device not connected!");
        return false;
    }
    const int type = device->type();
    const bool unit = type == 17 || type == 14;
    const bool modem = type == 18 || type == 15;
    if (!unit && !(modemAllowed && modem)) {
        Prompts::current().critical(this, "Error", "Incompatible device!");
        device->disconnect();
        return false;
    }
    return true;
}

bool MainWindow::unitLogReady(M40_log_info *info)
{
    // A read that fails leaves the zeroed summary: not ready.
    std::memset(static_cast<void *>(info), 0, sizeof *info);
    m40Protocol->getLogInfo(*info);
    if (info->state.get() != 0)
        return true;
    Prompts::current().critical(this, "Error", "Logs are not initalized.\nPlease wait!");
    return false;
}

void MainWindow::OnBtnAcquireBgClicked()
{
    if (!deviceReady(true))
        return;
    if (loggingOn) {
        Prompts::current().critical(this, "Error", "Cannot acquire background while logging!");
        return;
    }
    startBackgroundAcquisition();
}

void MainWindow::OnBtnLoggingClicked()
{
    if (!deviceReady(true))
        return;
    const int type = device->type();
    const bool unit = type == 17 || type == 14;
    if (loggingOn) {
        ui->btnLogging->setText("Start logging");
        ui->btnAcqBg->setEnabled(true);
        if (!radioModem)
            ui->btnDownload->setEnabled(true);
        if (unit)
            m40Protocol->setLogging(0);
        else
            m41Protocol->transmitAirframe(0);
        loggingOn = 0;
        return;
    }
    if (exportPath.isEmpty()) {
        Prompts::current().critical(this, "Export path", "No export path defined!");
        return;
    }
    M40_log_info info;
    if (unit && !unitLogReady(&info))
        return;
    ui->btnAcqBg->setEnabled(false);
    ui->btnDownload->setEnabled(false);
    ui->btnLogging->setText("Stop logging");
    lastRecordId = -1;
    // A new run: its first record opens the log, and a failure to open it
    // is reported again.
    endLogRun();
    if (unit)
        m40Protocol->setLogging(1);
    else
        m41Protocol->transmitAirframe(1);
    loggingOn = 1;
    ui->graphs->clearData();
    ui->MapView->clearTrack();
}

void MainWindow::handOffFirstResponse(const M41_frame &f)
{
    frLink->handOff(f);
}
