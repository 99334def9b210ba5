// Stored data of the main window: replay of a measurement log folder into
// the plots, the waterfall and the map track; download of the unit's whole
// log; deleting the unit's log.
#include "app/main_window.h"

#include "app/graphs_widget.h"
#include "app/map_view.h"
#include "app/measurement_log.h"
#include "app/replay_reader.h"
#include "ui/prompts.h"
#include "base/safe_trunc.h"
#include "app/soundgenerator.h"
#include "app/waterfall_graph.h"
#include "data/download_dialog.h"
#include "mxx/m40_protocol.h"
#include "mxx/mxx_device.h"
#include "ui_main_window.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProgressDialog>
#include <QTextStream>
#include <QList>
#include <QThread>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr int kChannels = ReplayReader::kChannels;
// A log line is about a hundred characters; anything much longer is split.
constexpr qint64 kMaxLineBytes = 64 * 1024;
// Records a replay adds between two turns of the event loop; the steps its
// readers hold ahead of the window, and the threads that read them.
constexpr int kReplayStep = 256;
constexpr int kReplayAhead = 4;
constexpr int kReplayThreads = 4;
// How often a replay shows what it added, in ms.
constexpr qint64 kReplayShowMs = 100;

using ReplayLine = MeasurementLog::ReplayLine;

} // namespace

void MainWindow::loadDataFromFile()
{
    const QString folder = Prompts::current().existingDirectory(
        nullptr, "Select directory with data", "Directory", QFileDialog::ShowDirsOnly);
    if (folder.isEmpty())
        return;

    // A loaded background carries no count-rate threshold; with the
    // threshold still 0 the sound would beep at its top level for every
    // record, so it counts as valid only once an acquisition has set one.
    if (MeasurementLog::loadBgFile(folder + "/meas_bg.txt", background) &&
        soundGenerator->thresholdValue() > 0)
        bg_valid = true;

    const QString logPath = QString("%1/%2").arg(folder, "meas_log.csv");
    if (!QFile::exists(logPath)) {
        Prompts::current().critical(nullptr, "Error", "Folder does not include correct data!");
        return;
    }
    QFile log(logPath);
    if (!log.open(QIODevice::ReadOnly | QIODevice::Text))
        return;

    std::vector<ReplayLine> lines;
    bool header = true;
    while (!log.atEnd()) {
        const QByteArray line = log.readLine(kMaxLineBytes);
        ReplayLine parsed;
        if (!header && MeasurementLog::readLine(line, &parsed))
            lines.push_back(parsed);
        header = false;
    }
    log.close();

    // In steps, each shown when done: the window keeps painting and the
    // user sees how far it got (and may stop it there).
    const int total = int(std::min<size_t>(lines.size(), INT_MAX));
    std::unique_ptr<ProgressPrompt> progress;
    if (total > 0)
        progress = Prompts::current().progress(this, "Loading data...", "Cancel", total);
    std::vector<quint32> ids(static_cast<size_t>(total));
    for (size_t i = 0; i < ids.size(); ++i)
        ids[i] = lines[i].id;
    ReplayReader reader(folder, std::move(ids), kReplayStep, kReplayAhead,
                        std::clamp(QThread::idealThreadCount(), 1, kReplayThreads));
    const std::vector<int> zeros(kChannels, 0);
    QVector<double> dr, bar, gps;
    QElapsedTimer shown;
    shown.start();
    int done = 0;
    while (done < total && !progress->wasCanceled()) {
        std::vector<ReplaySpectrum> spectra = reader.take();
        const int count = int(std::min<size_t>(spectra.size(), size_t(total - done)));
        if (count == 0)
            break;
        for (int k = 0; k < count; ++k) {
            const ReplayLine &l = lines[size_t(done + k)];
            if (l.fields != 8) {
                dr << double(float(l.doseRate));
                bar << (l.fields == 10 ? truncToInt(l.barAltitude) : 0);
                gps << truncToInt(l.gpsAltitude);
            }
            ReplaySpectrum &s = spectra[size_t(k)];
            WaterfallRecord record;
            if (s.valid) {
                record.valid = true;
                record.group = l.group;
                record.id = l.id;
                record.liveTime = s.liveTime;
                record.clockTime = s.clockTime;
                record.fwhm = s.fwhm;
            }
            // The row straight from the counts, without a row of doubles
            // per record; the spectrum as it stands after each record.
            CompactRow row(s.valid ? s.counts.constData() : zeros.data(), kChannels);
            if (k == count - 1)
                spectrumCounts = row.values();
            ui->graphs->waterfall()->addRow(std::move(row), record);

            // A line without a dose rate adds no track point: nothing to colour it by.
            if (l.fields > 8 && l.latitude != 0 && l.longitude != 0 && l.gpsAltitude != 0)
                ui->MapView->addTrackPoint(l.latitude, l.longitude, l.gpsAltitude, l.doseRate);
        }
        done += count;
        // What was added is shown after the first step, then a few times a
        // second and at the end.
        if (done > count && done < total && !shown.hasExpired(kReplayShowMs))
            continue;
        ui->graphs->addDRs(dr);
        ui->graphs->addAltitudes(bar, gps);
        dr.clear();
        bar.clear();
        gps.clear();
        ui->graphs->recreateWaterfall();
        progress->setValue(done);
        progress->setLabelText(QString("Loading data %1/%2").arg(done).arg(total));
        QCoreApplication::processEvents();
        shown.restart();
    }
    progress.reset();

    if (done > 0)
        ui->MapView->createScene(); // the replayed track, drawn now
    else
        Prompts::current().warning(this, "Loaded Data", "No valid data loaded from the file!");
}

void MainWindow::downloadAllData()
{
    if (downloadProgress)
        return; // one download at a time: a second would empty the files of the first
    // The modem is told apart before the unit check, which would drop its link.
    if (!deviceReady(true))
        return;
    const int type = device->type();
    if (type != 17 && type != 14) {
        Prompts::current().critical(this, "Error", "Cannot download data via modem!");
        return;
    }
    if (exportPath.isEmpty()) {
        Prompts::current().critical(this, "Error", "No export path defined!");
        return;
    }

    // Modal to the window: while entries are written nothing else there
    // runs, neither a second download nor a disconnect.
    QProgressDialog progress(this);
    progress.setLabelText(QString());
    progress.setCancelButtonText("Cancel");
    progress.setRange(0, 100);

    M40_log_info info;
    if (!unitLogReady(&info))
        return;
    const qint64 n = info.spect_entries.get();

    const QString folder = exportPath + "/downloadAll";
    QDir().mkpath(folder);
    QFile log(folder + "/meas_log.csv");
    if (!log.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text)) {
        Prompts::current().critical(this, "Error", "Cannot create file to save data!");
        return;
    }
    QTextStream out(&log);
    out << MeasurementLog::downloadHeader();

    progress.setLabelText("Preparing...");
    progress.setWindowModality(Qt::WindowModal);
    downloadProgress = &progress;
    progress.show();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 90);

    // Entries the unit did not give and entries whose line or files could
    // not be written: the user is told at the end instead of seeing success.
    qint64 unread = 0, unwritten = 0, done = 0;
    for (qint64 i = 0; i < n; ++i) {
        auto entry = std::make_unique<M40_log_spect_entry>();
        int error = 0;
        if (i <= INT_MAX && m40Protocol->spectEntry(int(i), *entry, error) && error == 0) {
            const M40_spect16d &r = entry->spect;
            out << MeasurementLog::downloadLine(r);
            out.flush();
            bool ok = out.status() == QTextStream::Ok;
            const QString group =
                QString("%1/group%2").arg(folder).arg(r.group_id.get(), 5, 10, QChar('0'));
            QDir().mkpath(group + "/det1");
            QDir().mkpath(group + "/det2");
            const QString name = QString("spect_%1.spc").arg(r.record_id.get(), 6, 10, QChar('0'));
            ok = MeasurementLog::writeFile(group + "/" + name,
                                           MeasurementLog::downloadSpectrumText(r, -1)) == 0 && ok;
            ok = MeasurementLog::writeFile(group + "/det1/" + name,
                                           MeasurementLog::downloadSpectrumText(r, 0)) == 0 && ok;
            ok = MeasurementLog::writeFile(group + "/det2/" + name,
                                           MeasurementLog::downloadSpectrumText(r, 1)) == 0 && ok;
            if (!ok)
                ++unwritten;
        } else {
            ++unread;
        }
        ++done;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 90);
        progress.setValue(int(std::lround(float(i + 1) / float(n) * 100.0f)));
        progress.setLabelText(QString("Saving meas log %1/%2").arg(i + 1).arg(n));
        QCoreApplication::processEvents(QEventLoop::AllEvents, 90);
        if (progress.wasCanceled())
            break;
    }
    log.close();
    progress.setValue(100);
    progress.hide();
    downloadProgress = nullptr;
    if (quitAfterDownload) {
        quitAfterDownload = false;
        close();
        return;
    }

    if (unread || unwritten)
        Prompts::current().critical(this, "Error",
                                    DownloadDialog::failureText(unread, unwritten, done, folder));
}

void MainWindow::deleteDataFromUnit()
{
    if (!Prompts::current().question(this, "Delete data", "Do you want to delelte all data?"))
        return;
    const bool spectra = m40Protocol->resetLog(1, 1);
    const bool stabilisation = m40Protocol->resetLog(2, 1);
    if (spectra && stabilisation)
        Prompts::current().information(this, "Data", "Data succesfully deleted\n");
    else
        Prompts::current().critical(this, "Error", "Cannot delete data from the unit!");
}
