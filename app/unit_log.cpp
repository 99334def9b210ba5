#include "app/unit_log.h"

#include "app/measurement_log.h"
#include "app/replay_reader.h"
#include "base/cores.h"
#include "base/safe_trunc.h"
#include "data/download_dialog.h"
#include "mxx/m40_protocol.h"
#include "ui/prompts.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProgressDialog>
#include <QTextStream>

#include <algorithm>
#include <climits>
#include <cmath>
#include <memory>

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

// The record lines of a log, the header skipped; false when it cannot be opened.
bool readLogLines(const QString &path, std::vector<ReplayLine> *lines)
{
    QFile log(path);
    if (!log.open(QIODevice::ReadOnly | QIODevice::Text))
        return false;
    bool header = true;
    while (!log.atEnd()) {
        const QByteArray line = log.readLine(kMaxLineBytes);
        ReplayLine parsed;
        if (!header && MeasurementLog::readLine(line, &parsed))
            lines->push_back(parsed);
        header = false;
    }
    return true;
}

// Adds a replayed record to what the replay shows next.
void addRecord(const ReplayLine &l, const ReplaySpectrum &s, const std::vector<int> &zeros,
               ReplayStep *step)
{
    if (l.fields != 8) {
        step->doseRates << double(float(l.doseRate));
        step->barAltitudes << (l.fields == 10 ? truncToInt(l.barAltitude) : 0);
        step->gpsAltitudes << truncToInt(l.gpsAltitude);
    }
    WaterfallRecord record;
    if (s.valid) {
        record.valid = true;
        record.group = l.group;
        record.id = l.id;
        record.liveTime = s.liveTime;
        record.clockTime = s.clockTime;
        record.fwhm = s.fwhm;
    }
    // The row straight from the counts, without a row of doubles per record.
    step->rows.emplace_back(s.valid ? s.counts.constData() : zeros.data(), kChannels);
    step->records.push_back(record);
    // A line without a dose rate adds no track point: nothing to colour it by.
    if (l.fields > 8 && l.latitude != 0 && l.longitude != 0 && l.gpsAltitude != 0)
        step->track.push_back({l.latitude, l.longitude, l.gpsAltitude, l.doseRate});
}

} // namespace

UnitLog::UnitLog(std::shared_ptr<M40Protocol> protocol, Host host, QWidget *window)
    : QObject(nullptr), m_protocol(std::move(protocol)), m_host(std::move(host)), m_window(window)
{
}

void UnitLog::stopAndQuit()
{
    if (!m_downloadProgress)
        return;
    m_quitAfterDownload = true;
    m_downloadProgress->cancel();
}

void UnitLog::loadDataFromFile()
{
    const QString folder = Prompts::current().existingDirectory(
        nullptr, "Select directory with data", "Directory", QFileDialog::ShowDirsOnly);
    if (folder.isEmpty())
        return;

    emit replayBackground(folder + "/meas_bg.txt");

    const QString logPath = QString("%1/%2").arg(folder, "meas_log.csv");
    if (!QFile::exists(logPath)) {
        Prompts::current().critical(nullptr, "Error", "Folder does not include correct data!");
        return;
    }
    std::vector<ReplayLine> lines;
    if (!readLogLines(logPath, &lines))
        return;

    // In steps, each shown when done: the window keeps painting and the
    // user sees how far it got (and may stop it there). The spectrum files
    // are read ahead on other threads.
    const int total = int(std::min<size_t>(lines.size(), INT_MAX));
    std::unique_ptr<ProgressPrompt> progress;
    if (total > 0)
        progress = Prompts::current().progress(m_window, "Loading data...", "Cancel", total);
    std::vector<quint32> ids(static_cast<size_t>(total));
    for (size_t i = 0; i < ids.size(); ++i)
        ids[i] = lines[i].id;
    ReplayReader reader(folder, std::move(ids), kReplayStep, kReplayAhead,
                        std::min(usableCores(), kReplayThreads));
    const std::vector<int> zeros(kChannels, 0);
    ReplayStep step;
    QElapsedTimer shown;
    shown.start();
    int done = 0;
    while (done < total && !progress->wasCanceled()) {
        const std::vector<ReplaySpectrum> spectra = reader.take();
        const int count = int(std::min<size_t>(spectra.size(), size_t(total - done)));
        if (count == 0)
            break;
        for (int k = 0; k < count; ++k)
            addRecord(lines[size_t(done + k)], spectra[size_t(k)], zeros, &step);
        done += count;
        // What was added is shown after the first step, then a few times a
        // second and at the end.
        if (done > count && done < total && !shown.hasExpired(kReplayShowMs))
            continue;
        emit replayShown(&step);
        step = ReplayStep();
        progress->setValue(done);
        progress->setLabelText(QString("Loading data %1/%2").arg(done).arg(total));
        QCoreApplication::processEvents();
        shown.restart();
    }
    progress.reset();

    emit replayEnded(done);
    if (done == 0)
        Prompts::current().warning(m_window, "Loaded Data", "No valid data loaded from the file!");
}

bool UnitLog::downloadAllowed()
{
    // The modem is told apart before the unit check, which would drop its link.
    if (!m_host.deviceReady())
        return false;
    if (!MXX_is_unit_type(m_host.deviceType())) {
        Prompts::current().critical(m_window, "Error", "Cannot download data via modem!");
        return false;
    }
    if (m_host.exportPath().isEmpty()) {
        Prompts::current().critical(m_window, "Error", "No export path defined!");
        return false;
    }
    return true;
}

void UnitLog::saveEntry(qint64 i, const QString &folder, QTextStream &out, qint64 *unread,
                        qint64 *unwritten)
{
    auto entry = std::make_unique<M40_log_spect_entry>();
    int error = 0;
    if (i > INT_MAX || !m_protocol->spectEntry(int(i), *entry, error) || error != 0) {
        ++*unread;
        return;
    }
    const M40_spect16d &r = entry->spect;
    out << MeasurementLog::downloadLine(r);
    out.flush();
    bool ok = out.status() == QTextStream::Ok;
    const QString group = MeasurementLog::groupFolder(folder, quint32(r.group_id.get()));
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
        ++*unwritten;
}

void UnitLog::downloadAllData()
{
    if (m_downloadProgress)
        return; // one download at a time: a second would empty the files of the first
    if (!downloadAllowed())
        return;

    // Modal to the window: while entries are written nothing else there
    // runs, neither a second download nor a disconnect.
    QProgressDialog progress(m_window);
    progress.setLabelText(QString());
    progress.setCancelButtonText("Cancel");
    progress.setRange(0, 100);

    M40_log_info info;
    if (!m_host.logReady(&info))
        return;
    const qint64 n = info.spect_entries.get();

    const QString folder = m_host.exportPath() + "/downloadAll";
    QDir().mkpath(folder);
    QFile log(folder + "/meas_log.csv");
    if (!log.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text)) {
        Prompts::current().critical(m_window, "Error", "Cannot create file to save data!");
        return;
    }
    QTextStream out(&log);
    out << MeasurementLog::downloadHeader();

    progress.setLabelText("Preparing...");
    progress.setWindowModality(Qt::WindowModal);
    m_downloadProgress = &progress;
    progress.show();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 90);

    // Entries the unit did not give and entries whose line or files could
    // not be written: the user is told at the end instead of seeing success.
    qint64 unread = 0, unwritten = 0, done = 0;
    for (qint64 i = 0; i < n; ++i) {
        saveEntry(i, folder, out, &unread, &unwritten);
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
    m_downloadProgress = nullptr;
    if (m_quitAfterDownload) {
        m_quitAfterDownload = false;
        emit quitRequested();
        return;
    }

    if (unread || unwritten)
        Prompts::current().critical(m_window, "Error",
                                    DownloadDialog::failureText(unread, unwritten, done, folder));
}

void UnitLog::deleteDataFromUnit()
{
    if (!Prompts::current().question(m_window, "Delete data", "Do you want to delelte all data?"))
        return;
    const bool spectra = m_protocol->resetLog(1, 1);
    const bool stabilisation = m_protocol->resetLog(2, 1);
    if (spectra && stabilisation)
        Prompts::current().information(m_window, "Data", "Data succesfully deleted\n");
    else
        Prompts::current().critical(m_window, "Error", "Cannot delete data from the unit!");
}
