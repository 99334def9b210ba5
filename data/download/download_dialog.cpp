#include "data/download/download_dialog.h"

#include "data/download/unit_cache_record.h"
#include "analysis/export.h"
#include "analysis/log_folder.h"
#include "ui/prompts.h"
#include "mxx/m40_protocol.h"
#include "ui_download_dialog.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QProgressDialog>
#include <QStringList>
#include <QTextStream>
#include <QTimer>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>

namespace {

constexpr int kChannels = DownloadDialog::kChannels;
// Longest gap between turns of the event loop while entries are fetched.
constexpr qint64 kTurnMs = 25;

QString twoDigits(int v)
{
    return QString("%1").arg(v, 2, 10, QChar('0'));
}

QString logHeader(int doseRateUnit)
{
    return QStringList({"ID", "GroupID", "Date", "Time", "Stabilized", "Latitude", "Longitude",
                        "Altitude",
                        QString("DoseRate[%1]").arg(doseRateUnit == 0 ? "nGy/hr" : "nSv/hr"),
                        "Bar. Altitude"})
               .join(LogFolder::kDelimiter) +
           "\n";
}

QString logLine(const M40_spect16d &r)
{
    QString line;
    QTextStream out(&line);
    const char d = LogFolder::kDelimiter;
    out << r.record_id.get() << d << r.group_id.get() << d << twoDigits(r.day) << '/'
        << twoDigits(r.month) << '/' << QString("%1").arg(r.year.get(), 4, 10, QChar('0')) << d
        << twoDigits(r.hour) << ':' << twoDigits(r.minute) << ':' << twoDigits(r.second) << d
        << int(r.stabilized) << d << QString::number(r.latitude.get(), 'f', 10) << d
        << QString::number(r.longitude.get(), 'f', 10) << d
        << QString::number(double(r.altitude.get()), 'f', 1) << d << r.dose_rate.get() << d
        << r.bar_altitude.get() << '\n';
    out.flush();
    return line;
}

// A group's three accumulated spectra: detector 1, detector 2 and their sum.
struct Accumulator {
    std::array<uint, kChannels> counts[3] = {};
    qint64 live[3] = {};
    qint64 clock[3] = {};
    float fwhm[2] = {}; // of the group's last stored record

    void add(const M40_spect16d &r, const uint *sums)
    {
        for (int d = 0; d < 2; ++d) {
            const M40_detector_block &b = r.det[d];
            for (int c = 0; c < kChannels; ++c)
                counts[d][c] += b.counts[c].get();
            live[d] += b.live_time_ms.get();
            clock[d] += b.real_time_ms.get();
            fwhm[d] = r.fwhm[d].get();
        }
        for (int c = 0; c < kChannels; ++c)
            counts[2][c] += sums[c];
        live[2] += qint64(r.det[0].live_time_ms.get()) + r.det[1].live_time_ms.get();
        clock[2] += qint64(r.det[0].real_time_ms.get()) + r.det[1].real_time_ms.get();
    }

    // The three files; false when one of them could not be written.
    bool write(const QString &folder) const
    {
        const QString spectra = folder + "/" + LogFolder::kSpectraFolder + "/";
        const QString paths[3] = {spectra + LogFolder::detectorFolder(0) + "/" + LogFolder::kSumFile,
                                  spectra + LogFolder::detectorFolder(1) + "/" + LogFolder::kSumFile,
                                  spectra + LogFolder::kSumFile};
        const float fwhms[3] = {fwhm[0], fwhm[1], (fwhm[0] + fwhm[1]) / 2};
        bool ok = true;
        for (int k = 0; k < 3; ++k)
            if (Export::saveSpect(paths[k], counts[k].data(), kChannels, live[k], clock[k],
                                  fwhms[k]) != 0)
                ok = false;
        return ok;
    }
};

// The record's three spectrum files; false when one could not be written.
bool writeRecordSpectra(const QString &folder, const M40_spect16d &r, const uint *sums)
{
    const QString name = LogFolder::recordFileName(LogFolder::kRecordPrefix, r.record_id.get());
    bool ok = Export::saveSpect(folder + "/" + name, sums, kChannels,
                                qint64(r.det[0].live_time_ms.get()) + r.det[1].live_time_ms.get(),
                                qint64(r.det[0].real_time_ms.get()) + r.det[1].real_time_ms.get(),
                                (r.fwhm[0].get() + r.fwhm[1].get()) / 2) == 0;

    const QString text = QString("%1:%2:%3")
                             .arg(r.time_value[0].get())
                             .arg(r.time_value[1].get())
                             .arg(r.time_value[2].get());
    for (int d = 0; d < 2; ++d) {
        const M40_detector_block &b = r.det[d];
        ushort counts[kChannels];
        for (int c = 0; c < kChannels; ++c)
            counts[c] = b.counts[c].get();
        const QString path = QString("%1/%2/%3/%4")
                                 .arg(folder, LogFolder::kSpectraFolder, LogFolder::detectorFolder(d), name);
        if (Export::saveSpect(path, counts, kChannels, b.live_time_ms.get(), b.real_time_ms.get(),
                              r.fwhm[d].get(), r.latitude.get(), r.longitude.get(),
                              double(r.altitude.get()), int(r.logging_time_s.get()), text) != 0)
            ok = false;
    }
    return ok;
}

// Channel sums of both detectors in 32 bits: two full 16-bit channels do
// not wrap.
void channelSums(const M40_spect16d &r, uint *sums)
{
    for (int c = 0; c < kChannels; ++c)
        sums[c] = uint(r.det[0].counts[c].get()) + r.det[1].counts[c].get();
}

} // namespace

// What a folder download keeps of one folder of a group: a group whose
// entries come back after another group's goes on in the same folder, log
// and sums, unless its record ids went back.
struct DownloadDialog::GroupOutput {
    quint32 group = 0;
    quint32 lastId = 0; // of the folder's latest entry
    int doseRateUnit = 0; // of the log's header
    QString folder; // empty: no folder could be made for it
    LogFolder::FolderClaim claim; // held while the download writes it
    bool logOpen = false;
    Accumulator sums;
    bool sumsWritten = true;
    qint64 written = 0; // entries whose line and spectra were written
};

DownloadDialog::DownloadDialog(QWidget *parent, std::shared_ptr<M40Protocol> protocol,
                               QString exportPath, bool firstResponseMode, QString serial)
    : QDialog(parent), ui(new Ui_DownloadDialog), protocol(std::move(protocol)),
      exportPath(std::move(exportPath)), firstResponseMode(firstResponseMode),
      serial(serial.mid(4, 4))
{
    qRegisterMetaType<CacheRecord>("CacheRecord");
    std::memset(static_cast<void *>(&groupRecord), 0, sizeof groupRecord);
    ui->setupUi(this);
    ui->tableWidget->setColumnWidth(0, 20);
    ui->tableWidget->setColumnWidth(1, 2200);
    ui->progressBar->setValue(0);
    ui->progressBar->setMaximum(1);
    if (!firstResponseMode)
        ui->btn_first_response->hide();
    // Nothing to download until the groups are listed.
    ui->btn_start->setEnabled(false);
    ui->btn_first_response->setEnabled(false);
    QTimer::singleShot(50, this, &DownloadDialog::groupInfo);
}

DownloadDialog::~DownloadDialog()
{
    delete progressDialog;
    delete ui;
}

void DownloadDialog::setFirstResponseCache(FirstResponse *firstResponse)
{
    if (cache)
        disconnect(this, &DownloadDialog::firstResponseData, cache, &FirstResponse::addData);
    cache = firstResponse;
    if (cache)
        connect(this, &DownloadDialog::firstResponseData, cache, &FirstResponse::addData,
                Qt::DirectConnection);
}

QString DownloadDialog::failureText(qint64 unread, qint64 unwritten, qint64 done,
                                    const QString &folder)
{
    QStringList lines;
    if (unread)
        lines << QString("%1 of %2 entries could not be read from the unit.").arg(unread).arg(done);
    if (unwritten)
        lines << QString("%1 of %2 entries could not be saved to %3.")
                     .arg(unwritten)
                     .arg(done)
                     .arg(folder);
    return lines.join("\n");
}

void DownloadDialog::setBusy(bool busy)
{
    ui->btn_start->setEnabled(!busy);
    ui->btn_first_response->setEnabled(!busy);
    ui->tableWidget->setEnabled(!busy);
}

void DownloadDialog::groupInfo()
{
    if (running)
        return; // a download or a listing is in progress
    ranges.clear();
    if (!progressDialog)
        progressDialog = new QProgressDialog;
    progressDialog->setWindowModality(Qt::WindowModal);
    progressDialog->setLabelText("Getting info about logs.\nPlease wait...");
    progressDialog->setCancelButtonText(QString());
    progressDialog->setRange(0, 1);
    progressDialog->show();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
    QCoreApplication::processEvents(QEventLoop::AllEvents, 100);

    setBusy(true);
    running = true;
    ui->progressBar->setValue(0);
    ui->progressBar->setMaximum(0);
    ui->tableWidget->clearContents();
    ui->tableWidget->setRowCount(0);
    ui->tableWidget->setColumnWidth(0, 20);
    QCoreApplication::processEvents(QEventLoop::AllEvents, 90);
    QCoreApplication::processEvents(QEventLoop::AllEvents, 90);

    // The log's entry count bounds every range: entry numbers come from the
    // unit and must not size the download beyond its log.
    bool error = false;
    M40_log_info info;
    std::memset(static_cast<void *>(&info), 0, sizeof info);
    if (!protocol->getLogInfo(info)) {
        std::puts("error get log info");
        error = true;
    }
    const qint64 logEntries = std::min<qint64>(info.spect_entries.get(), INT_MAX);

    // Group numbers A (first entry) and B (last entry) count the log's
    // entries from 1, so a group's 0-based indexes are [A - 1, B). The first
    // group of a page starts where the previous page's last group ended.
    int page = 0;
    qint64 runningStart = 0;
    while (!error && running) {
        std::memset(static_cast<void *>(&groupRecord), 0, sizeof groupRecord);
        QCoreApplication::processEvents(QEventLoop::AllEvents, 90);
        if (!running)
            break;
        if (!protocol->getGroupInfo(page, groupRecord)) {
            std::puts("error get group Info");
            std::fflush(stdout);
            error = true;
            std::memset(static_cast<void *>(&groupRecord), 0, sizeof groupRecord);
        }
        const int count = int(std::min<quint32>(groupRecord.count.get(), kGroupsPerPage));
        qDebug() << "numSkip:" << page << " GroupNum:" << count;
        if (count == 0)
            break;
        for (int i = 0; i < count; ++i) {
            const qint64 end = std::min<qint64>(groupRecord.last_entry[i].get(), logEntries);
            qint64 start = i == 0 ? runningStart
                                  : std::max<qint64>(groupRecord.first_entry[i].get(), 1) - 1;
            start = std::min(start, end); // a last entry before the first: no entries
            ranges.append(qMakePair(int(start), int(end)));

            const int row = page + i;
            ui->tableWidget->insertRow(row);
            auto *tick = new QCheckBox;
            tick->setChecked(true);
            ui->tableWidget->setCellWidget(row, 0, tick);
            const QString text = QString("%1/%2/%3 %4:%5:%6 - %7 record(s)")
                                     .arg(twoDigits(groupRecord.day[i]))
                                     .arg(twoDigits(groupRecord.month[i]))
                                     .arg(groupRecord.year[i].get())
                                     .arg(twoDigits(groupRecord.hour[i]))
                                     .arg(twoDigits(groupRecord.minute[i]))
                                     .arg(twoDigits(groupRecord.second[i]))
                                     .arg(end - start);
            ui->tableWidget->setCellWidget(row, 1, new QLabel(text));
        }
        page += count;
        runningStart = std::min<qint64>(groupRecord.last_entry[count - 1].get(), logEntries);
        // A group holds at least one entry: more groups than entries means
        // the unit keeps repeating itself.
        if (count != kGroupsPerPage || page > logEntries)
            break;
    }

    progressDialog->reset(); // also stops its timer of showing itself
    progressDialog->hide();
    const bool cancelled = !running;
    running = false;
    ui->progressBar->setMaximum(1);
    setBusy(false);
    if (error && !cancelled) {
        Prompts::current().information(this, "Error",
                                       "No data stored or problem with downloading data!");
        reject();
    }
}

void DownloadDialog::collectEntries(bool tickedOnly)
{
    entries.clear();
    entryCount = 0;
    for (int row = 0; row < ranges.size(); ++row) {
        if (tickedOnly) {
            auto *tick = qobject_cast<QCheckBox *>(ui->tableWidget->cellWidget(row, 0));
            if (!tick || !tick->isChecked())
                continue;
        }
        entries.append(ranges[row]);
        entryCount += ranges[row].second - ranges[row].first;
    }
}

void DownloadDialog::startDownload()
{
    summary = Summary();
    cached = FirstResponse::StoreCounts();
    movedGroups.clear();
    loggingSwitchedOff = false;
    summary.entries = entryCount;
    ui->progressBar->setValue(0);
    ui->progressBar->setMinimum(0);
    ui->progressBar->setMaximum(int(std::min<qint64>(entryCount, INT_MAX)));
    setBusy(true);
    loggingSwitchedOff = protocol->setLogging(0) && unitLogging;
    running = true;
}

void DownloadDialog::fetchEntries(const std::function<bool(const M40_spect16d &)> &store)
{
    auto entry = std::make_unique<M40_log_spect_entry>();
    qint64 k = 0;
    // Each entry is a round trip: turning the event loop after every one
    // would stretch the gaps between requests. A few dozen turns a second
    // keep the window painted and Cancel at hand.
    QElapsedTimer turned;
    turned.start();
    for (const QPair<int, int> &range : entries) {
        for (int index = range.first; index < range.second && running; ++index) {
            ui->progressBar->setValue(int(std::min<qint64>(++k, INT_MAX)));
            int status = -1;
            if (!protocol->spectEntry(index, *entry, status) || status != 0) {
                ++summary.unread;
            } else {
                ++summary.stored;
                if (!store(entry->spect))
                    ++summary.unwritten;
            }
            // Also after an entry the unit did not give: Cancel must be able
            // to stop a run of failing entries.
            if (turned.hasExpired(kTurnMs)) {
                QCoreApplication::processEvents();
                turned.restart();
            }
        }
    }
    QCoreApplication::processEvents();
}

QString DownloadDialog::doneText(const QString &target) const
{
    QStringList lines;
    const qint64 of = summary.entries;
    const QString failures = failureText(summary.unread, summary.unwritten - cached.inUse, of, target);
    if (!failures.isEmpty())
        lines << failures;
    // What the cache did not store, by reason.
    const struct {
        qint64 count;
        const char *text;
    } notCached[] = {
        {cached.inUse, "%1 of %2 entries could not be saved to the first-response cache: it is in use "
                       "by another running instance of the program."},
        {cached.noPosition, "%1 of %2 entries were skipped: they have no position."},
        {cached.duplicate, "%1 of %2 entries were skipped: they are already in the first-response cache."},
        {cached.badTime, "%1 of %2 entries were skipped: their date and time are not valid."},
        {cached.badSerial, "%1 of %2 entries were skipped: the unit's serial number contains "
                           "control characters."},
    };
    for (const auto &n : notCached)
        if (n.count)
            lines << QString(n.text).arg(n.count).arg(of);
    const qint64 done = summary.unread + summary.stored;
    const qint64 written = summary.stored - summary.unwritten - summary.skipped - cached.held;
    QString outcome = QString("Download %1: ").arg(done < summary.entries ? "cancelled" : "finished");
    if (cached.held == 0) {
        lines << outcome + QString("%1 of %2 entries written to %3.").arg(written).arg(of).arg(target);
    } else {
        // Entries kept while the cache is checked or repaired are not lost:
        // said first, as what became of them.
        if (written > 0)
            outcome += QString("%1 of %2 entries written to %3; %4 more are kept and go into it")
                           .arg(written)
                           .arg(of)
                           .arg(target)
                           .arg(cached.held);
        else
            outcome += QString("%1 of %2 entries are kept and go into %3").arg(cached.held).arg(of).arg(target);
        lines.prepend(outcome + " when its check or repair ends (any already in it are skipped then).");
    }
    // Each group once, with every folder it was written to beside its own.
    QList<quint32> moved;
    for (const auto &m : movedGroups)
        if (!moved.contains(m.first))
            moved << m.first;
    for (quint32 group : moved) {
        QStringList folders;
        for (const auto &m : movedGroups)
            if (m.first == group)
                folders << m.second;
        lines << QString("Group %1 already had a folder with data; the download was written "
                         "beside it, to %2.")
                     .arg(group)
                     .arg(folders.join(", "));
    }
    if (loggingSwitchedOff)
        lines << "The unit's logging was switched off for the download.";
    return lines.join("\n");
}

void DownloadDialog::finishDownload(const QString &target)
{
    running = false;
    const QString text = doneText(target);
    // Over the window, as the dialog closes: it waits for a box that stands
    // already (one of the cache's) instead of covering it.
    if (summary.unread || summary.unwritten)
        Prompts::current().notice(parentWidget(), Prompts::Icon::Critical, "Error", text);
    else
        Prompts::current().notice(parentWidget(), Prompts::Icon::Information, "Download data", text);
    accept();
}

QString DownloadDialog::claimGroupFolder(const QString &exportPath, quint32 group,
                                        LogFolder::FolderClaim *claim, int *n)
{
    // A folder that holds anything is someone's data (live logging, an
    // earlier download): it is never written into, the group goes beside it.
    return LogFolder::claimGroupFolder(exportPath, group, LogFolder::kDownloadKind,
                                       LogFolder::holdsNothing, n, claim);
}

std::unique_ptr<DownloadDialog::GroupOutput> DownloadDialog::openGroup(quint32 group,
                                                                      int doseRateUnit)
{
    auto out = std::make_unique<GroupOutput>();
    out->group = group;
    out->doseRateUnit = doseRateUnit;
    int n = 0;
    out->folder = claimGroupFolder(exportPath, group, &out->claim, &n);
    if (n > 1)
        movedGroups.append(qMakePair(group, out->folder));
    // Without a folder no path is made from it: it would name the working
    // folder.
    QString failed = exportPath + "/" + LogFolder::groupFolderName(group, LogFolder::kDownloadKind, 1);
    QString why;
    if (!out->folder.isEmpty()) {
        const QString spectra = out->folder + "/" + LogFolder::kSpectraFolder;
        QDir(out->folder).mkdir(LogFolder::kSpectraFolder);
        QDir(spectra).mkdir(LogFolder::detectorFolder(0));
        QDir(spectra).mkdir(LogFolder::detectorFolder(1));
        // A new folder: its log starts here. A header the disk could not
        // take leaves no log behind.
        failed = out->folder + "/" + LogFolder::kLogFile;
        out->logOpen = LogFolder::appendWhole(failed, logHeader(doseRateUnit).toUtf8(), &why);
        if (!out->logOpen && QFileInfo(failed).size() == 0)
            QFile::remove(failed);
    } else {
        why = LogFolder::whyNoFolderIn(exportPath, false);
    }
    if (!out->logOpen)
        Prompts::current().critical(this, "Error", LogFolder::cannotCreateText(failed, why));
    return out;
}

void DownloadDialog::on_btn_start_clicked()
{
    if (running)
        return;
    // An empty path would put the group folders at the root of the disk.
    if (exportPath.isEmpty()) {
        Prompts::current().critical(this, "Error", "No export path defined!");
        return;
    }
    collectEntries(true);
    startDownload();

    // Every folder of this run, and the one each group's entries go to: a
    // group met again after other groups goes on in its folder.
    std::vector<std::unique_ptr<GroupOutput>> outputs;
    std::map<quint32, GroupOutput *> groups;
    GroupOutput *current = nullptr;
    // A group's sums are rewritten whenever the download leaves its folder,
    // so its last write holds all of its entries.
    auto writeSums = [](GroupOutput &out) {
        if (!out.folder.isEmpty())
            out.sumsWritten = out.sums.write(out.folder);
    };
    uint sums[kChannels];
    fetchEntries([&](const M40_spect16d &r) {
        const quint32 group = r.group_id.get();
        const quint32 id = r.record_id.get();
        GroupOutput *&out = groups[group];
        // Ids that do not go up (a unit that restarted and counts again)
        // would overwrite the files of the group's earlier entries; entries
        // in another dose-rate unit would pass for the header's.
        if (out && (id <= out->lastId || (r.dose_rate_unit.get() != 0) != (out->doseRateUnit != 0)))
            out = nullptr;
        if (current && current != out) {
            writeSums(*current);
            // Its log tells it apart now, from a live log and from an empty
            // folder: no need to hold it (and a lock per group of a large
            // log would use up the files a process may open).
            current->claim.release();
            std::printf("oldGroup: %u\n", current->group);
            std::fflush(stdout);
        }
        if (!out) {
            outputs.push_back(openGroup(group, r.dose_rate_unit.get()));
            out = outputs.back().get();
        }
        current = out;
        current->lastId = id;
        if (r.gps_status == 3)
            emit trackPoint(r.latitude.get(), r.longitude.get(), double(r.altitude.get()),
                            double(r.dose_rate.get()));
        if (current->folder.isEmpty())
            return false;
        bool ok = current->logOpen &&
                  LogFolder::appendWhole(current->folder + "/" + LogFolder::kLogFile, logLine(r).toUtf8());
        channelSums(r, sums);
        current->sums.add(r, sums);
        ok = writeRecordSpectra(current->folder, r, sums) && ok;
        if (ok)
            ++current->written;
        return ok;
    });
    if (current)
        writeSums(*current);
    // Entries of a folder whose sums could not be written are not all saved.
    for (const auto &out : outputs) {
        if (!out->sumsWritten)
            summary.unwritten += out->written;
        // Written: free for others while the closing message waits.
        out->claim.release();
    }
    finishDownload(QDir::toNativeSeparators(exportPath));
}

void DownloadDialog::on_btn_first_response_clicked()
{
    if (running)
        return;
    // Records under a short serial would never be uploaded.
    if (serial.size() < 4) {
        Prompts::current().critical(this, "Error", "Cannot get device serial number! No data saved!");
        return;
    }
    collectEntries(false);
    startDownload();
    // A tally of this download's own: records handed over before it (held
    // while the cache is checked or repaired, or live ones) may be stored
    // during it.
    tally.reset(new FirstResponse::StoreCounts);

    fetchEntries([&](const M40_spect16d &r) {
        CacheRecord record = unitCacheRecord(r, serial);
        record.checkExist = true;
        record.tally = tally;
        emit firstResponseData(record);
        return true;
    });
    if (cache) {
        // The last records are committed before anything is said of them.
        cache->commitStored();
        cached = *tally;
        summary.unwritten += cached.failed + cached.inUse;
        summary.skipped += cached.noPosition + cached.duplicate + cached.badTime + cached.badSerial;
    }
    finishDownload("the first-response cache");
}

void DownloadDialog::on_btn_cancel_clicked()
{
    reject();
}

void DownloadDialog::reject()
{
    // A download in progress ends after its current entry and then accepts.
    running = false;
    QDialog::reject();
}
