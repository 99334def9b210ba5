// Stored data of the main window: replay of a measurement log folder into
// the plots, the waterfall and the map track; download of the unit's whole
// log; deleting the unit's log.
#include "app/main_window.h"

#include "analysis/spectrum_file.h"
#include "app/graphs_widget.h"
#include "app/map_view.h"
#include "app/measurement_log.h"
#include "app/prompts.h"
#include "app/safe_trunc.h"
#include "app/soundgenerator.h"
#include "app/waterfall_graph.h"
#include "data/download_dialog.h"
#include "mxx/m40_protocol.h"
#include "mxx/mxx_device.h"
#include "ui_main_window.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProgressDialog>
#include <QTextStream>
#include <QFileInfo>
#include <QList>

#include <climits>
#include <cmath>
#include <cstring>
#include <memory>

namespace {

constexpr int kChannels = 1024;
// A log line is about a hundred characters; anything much longer is split.
constexpr qint64 kMaxLineBytes = 64 * 1024;

// A number of a log field as the C locale reads it; not a number gives 0.
double number(const QByteArray &field)
{
    bool ok = false;
    const double v = field.trimmed().toDouble(&ok);
    return ok && std::isfinite(v) ? v : 0.0;
}

// The altitude field: the modem writer appends "m" to it ("310.5m").
double altitudeNumber(QByteArray field)
{
    field = field.trimmed();
    if (field.endsWith('m'))
        field.chop(1);
    return number(field);
}

// The spectrum of a log line's record: "spect_" from the modem and the log
// download, "spect1_" from the unit's own records.
QString spectrumOf(const QString &folder, quint32 id)
{
    const QString modem = QString("%1/spect_%2.spc").arg(folder).arg(id, 6, 10, QChar('0'));
    const QString unit = QString("%1/spect1_%2.spc").arg(folder).arg(id, 6, 10, QChar('0'));
    return QFileInfo::exists(modem) || !QFileInfo::exists(unit) ? modem : unit;
}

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

    bool loaded = false;
    bool header = true;
    while (!log.atEnd()) {
        const QByteArray line = log.readLine(kMaxLineBytes);
        if (header) {
            header = false;
            continue;
        }
        const QList<QByteArray> fields = line.split(';');
        const int n = fields.size();
        if (n < 8)
            continue;
        const double gpsAltitude = altitudeNumber(fields[7]);
        const double doseRate = n > 8 ? number(fields[8]) : 0.0;
        if (n != 8) {
            ui->graphs->addDR(float(doseRate));
            ui->graphs->addAltitude(n == 10 ? truncToInt(number(fields[9])) : 0,
                                    truncToInt(gpsAltitude));
        }

        // The log writes the id signed; the spectrum file names it unsigned.
        const quint32 id = quint32(qint32(fields[0].trimmed().toInt()));
        SpectrumFileContent spectrum;
        WaterfallRecord shown;
        // A file that is missing or holds too few counts shows a zero row
        // that stands for no measured spectrum.
        shown.valid = readSpectrumFile(spectrumOf(folder, id), kChannels, &spectrum) == 0 &&
                      spectrum.countLines >= kChannels;
        spectrumCounts.resize(kChannels);
        for (int c = 0; c < kChannels; ++c)
            spectrumCounts[c] = shown.valid ? spectrum.counts[c] : 0;
        if (shown.valid) {
            shown.group = quint32(qint32(fields[1].trimmed().toInt()));
            shown.id = id;
            shown.liveTime = spectrum.liveTime;
            shown.clockTime = spectrum.clockTime;
            shown.fwhm = spectrum.fwhm;
        }
        ui->graphs->addWaterfall(spectrumCounts, false, shown);

        // A line without a dose rate adds no track point: nothing to colour it by.
        const double latitude = number(fields[5]);
        const double longitude = number(fields[6]);
        if (n > 8 && latitude != 0 && longitude != 0 && gpsAltitude != 0)
            ui->MapView->addTrackPoint(latitude, longitude, gpsAltitude, doseRate);
        loaded = true;
    }

    if (loaded)
        ui->graphs->recreateWaterfall();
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
