#include "app/unit_log.h"

#include "analysis/log_folder.h"
#include "app/measurement_log.h"
#include "app/replay_reader.h"
#include "base/cores.h"
#include "base/safe_trunc.h"
#include "data/download/download_dialog.h"
#include "mxx/m40_protocol.h"
#include "ui/prompts.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProgressDialog>
#include <QStringList>
#include <QTextStream>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <memory>

namespace {

constexpr int kChannels = ReplayReader::kChannels;
// Records a replay adds between two turns of the event loop at most; the
// records its readers hold ahead of the window, and the threads that read
// their spectra.
constexpr int kReplayStep = 256;
constexpr int kReplayAhead = 4 * kReplayStep;
constexpr int kReplayThreads = 4;
// How often a replay shows what it added and how far it read, in ms, and
// the longest the window waits for the readers between two turns of the
// event loop.
constexpr qint64 kReplayShowMs = 100;
constexpr std::chrono::milliseconds kReplayWait(20);
// The progress shows the part of the log read, in tenths of a per cent.
constexpr int kReplayProgress = 1000;

using ReplayLine = MeasurementLog::ReplayLine;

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

int progressOf(const ReplayReader &reader)
{
    if (reader.size() <= 0)
        return 0;
    const double part = double(reader.bytesRead()) / double(reader.size());
    return int(std::lround(std::clamp(part, 0.0, 1.0) * kReplayProgress));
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

    emit replayBackground(folder + "/" + LogFolder::kBackgroundFile);

    const QString logPath = QString("%1/%2").arg(folder, LogFolder::kLogFile);
    if (!QFile::exists(logPath)) {
        Prompts::current().critical(nullptr, "Error", "Folder does not include correct data!");
        return;
    }
    // The log is read behind the progress, with the spectrum files of
    // its records, on other threads: a large or damaged log never holds
    // the window, and Cancel stops the reading at once. What was read
    // until then stays shown.
    ReplayReader reader(folder, logPath, kReplayAhead, std::min(usableCores(), kReplayThreads));
    if (!reader.opened())
        return;
    std::unique_ptr<ProgressPrompt> progress =
        Prompts::current().progress(m_window, "Loading data...", "Cancel", kReplayProgress);
    const std::vector<int> zeros(kChannels, 0);
    ReplayStep step;
    QElapsedTimer shown;
    shown.start();
    int done = 0;
    bool first = true;
    for (;;) {
        const std::vector<ReplayRecord> records = reader.take(kReplayWait, kReplayStep);
        for (const ReplayRecord &r : records)
            addRecord(r.line, r.spectrum, zeros, &step);
        done = int(std::min<qint64>(qint64(done) + qint64(records.size()), INT_MAX));
        // What was added is shown at once the first time, then a few times
        // a second and at the end.
        const bool end = reader.atEnd();
        if (!end && !(first && !records.empty()) && !shown.hasExpired(kReplayShowMs))
            continue;
        if (!step.rows.empty()) {
            first = false;
            emit replayShown(&step);
            step = ReplayStep();
        }
        progress->setValue(progressOf(reader));
        progress->setLabelText(QString("Loading data... %1 records").arg(done));
        QCoreApplication::processEvents();
        shown.restart();
        if (end || progress->wasCanceled())
            break;
    }
    reader.stop();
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

void UnitLog::saveEntry(qint64 i, const QString &folder, std::map<quint32, GroupFolder> &groups,
                        QFile &log, qint64 *unread, qint64 *unwritten)
{
    auto entry = std::make_unique<M40_log_spect_entry>();
    int error = 0;
    if (i > INT_MAX || !m_protocol->spectEntry(int(i), *entry, error) || error != 0) {
        ++*unread;
        return;
    }
    const M40_spect16d &r = entry->spect;
    bool ok = LogFolder::appendWhole(log, MeasurementLog::downloadLine(r).toUtf8());
    const quint32 id = r.record_id.get();
    GroupFolder &group = groups[quint32(r.group_id.get())];
    if (group.n == 0 || id <= group.lastId) {
        ++group.n;
        group.path = folder + "/" +
                     LogFolder::groupFolderName(r.group_id.get(), LogFolder::kDownloadKind, group.n);
        for (int d = 0; d < 2; ++d)
            QDir().mkpath(group.path + "/" + LogFolder::detectorFolder(d));
    }
    group.lastId = id;
    const QString name = "/" + MeasurementLog::modemSpectrumName(id);
    for (int d = -1; d < 2; ++d) {
        const QString sub = d < 0 ? QString() : "/" + LogFolder::detectorFolder(d);
        ok = MeasurementLog::writeFile(group.path + sub + name,
                                       MeasurementLog::downloadSpectrumText(r, d)) == 0 && ok;
    }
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

    // A folder of its own: an earlier download beside it is never written into.
    int claimed = 0;
    const QString folder = LogFolder::claimDownloadAllFolder(m_host.exportPath(), &claimed);
    QFile log(folder + "/" + LogFolder::kLogFile);
    // Unbuffered, line by line: a line the disk had no room for is cut back
    // at once instead of being glued to the next.
    QString why;
    const bool made = !folder.isEmpty() &&
                      log.open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Text |
                               QIODevice::Unbuffered) &&
                      LogFolder::appendWhole(log, MeasurementLog::downloadHeader().toUtf8(), nullptr, &why);
    if (!made) {
        if (folder.isEmpty())
            why = LogFolder::whyNoFolderIn(m_host.exportPath(), true);
        else if (!log.isOpen())
            why = log.errorString();
        // Nothing is left behind that holds nothing.
        if (log.isOpen())
            log.remove();
        if (!folder.isEmpty())
            QDir().rmdir(folder);
        Prompts::current().critical(
            m_window, "Error",
            LogFolder::cannotCreateText(folder.isEmpty() ? m_host.exportPath() : log.fileName(), why));
        return;
    }

    progress.setLabelText("Preparing...");
    progress.setWindowModality(Qt::WindowModal);
    m_downloadProgress = &progress;
    progress.show();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 90);

    // Entries the unit did not give and entries whose line or files could
    // not be written: the user is told at the end instead of seeing success.
    qint64 unread = 0, unwritten = 0, done = 0;
    std::map<quint32, GroupFolder> groups;
    for (qint64 i = 0; i < n; ++i) {
        saveEntry(i, folder, groups, log, &unread, &unwritten);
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

    // One box at the end: what failed, how many entries went where, and
    // what went beside the folders it met.
    QStringList lines;
    const QString failures = DownloadDialog::failureText(unread, unwritten, done, folder);
    if (!failures.isEmpty())
        lines << failures;
    lines << QString("Download %1: %2 of %3 entries written to %4.")
                 .arg(done < n ? "cancelled" : "finished")
                 .arg(done - unread - unwritten)
                 .arg(n)
                 .arg(folder);
    if (claimed > 1)
        lines << QString("%1 already holds an earlier download; it was kept, and this download "
                         "was written beside it.")
                     .arg(QDir(m_host.exportPath()).filePath(LogFolder::downloadAllFolderName(1)));
    for (const auto &g : groups) {
        QStringList beside;
        for (int k = 2; k <= g.second.n; ++k)
            beside << folder + "/" + LogFolder::groupFolderName(g.first, LogFolder::kDownloadKind, k);
        if (!beside.isEmpty())
            lines << QString("Entries of group %1 whose record ids start again were written "
                             "beside its folder, to %2.")
                         .arg(g.first)
                         .arg(beside.join(", "));
    }
    // Beside the window, after a box that stands already.
    if (unread || unwritten)
        Prompts::current().notice(m_window, Prompts::Icon::Critical, "Error", lines.join("\n"));
    else
        Prompts::current().notice(m_window, Prompts::Icon::Information, "Download data", lines.join("\n"));
}

void UnitLog::deleteDataFromUnit()
{
    // Enter must not delete everything the unit logged.
    if (!Prompts::current().question(m_window, "Delete data", "Do you want to delelte all data?",
                                     Prompts::DefaultButton::No))
        return;
    const bool spectra = m_protocol->resetLog(1, 1);
    const bool stabilisation = m_protocol->resetLog(2, 1);
    if (spectra && stabilisation)
        Prompts::current().information(m_window, "Data", "Data succesfully deleted\n");
    else
        Prompts::current().critical(m_window, "Error", "Cannot delete data from the unit!");
}
