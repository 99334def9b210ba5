#pragma once
// The unit's internal log, group by group: lists the measurement groups
// stored in the unit, then downloads the ticked ones into measurement
// folders under the export path, or every listed entry into the
// first-response cache (through firstResponseData). Every device command
// blocks the GUI thread; the dialog processes pending events between them
// so that Cancel can stop a download.
//
// Folders written per group G (5 digits) and record R (6 digits):
//   E/groupG/meas_log.csv                   one line per record
//   E/groupG/spect_R.spc                    both detectors summed
//   E/groupG/spectra/det1/spect_R.spc       detector 1, with position block
//   E/groupG/spectra/det2/spect_R.spc       detector 2, with position block
//   E/groupG/spectra/spect_acc.spc          the group's records summed
//   E/groupG/spectra/det1/spect_acc.spc     detector 1 summed over the group
//   E/groupG/spectra/det2/spect_acc.spc     detector 2 summed over the group
// A group folder that already holds files (live logging, an earlier
// download) is left alone: the group goes to E/groupG_download (then
// _download2, ...), and the closing message says so. A group whose entries
// come back after another group's goes on in the same folder and log, and
// its accumulated spectra hold all of its entries; entries whose record ids
// do not go up (a unit that restarted), or whose dose-rate unit is not the
// one its log's header names, go beside it, as if it held data. An
// entry counts as written only when its line and its spectra were written
// whole, and the accumulated spectra of its folder too.
#include "data/first_response.h"
#include "mxx/m40_records.h"

#include <QDialog>
#include <QList>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QVector>

#include <functional>
#include <memory>

class M40Protocol;
class QProgressDialog;
class Ui_DownloadDialog;
namespace LogFolder {
class FolderClaim;
}

class DownloadDialog : public QDialog
{
    Q_OBJECT

public:
    // Group pages of the unit hold at most this many groups.
    static constexpr int kGroupsPerPage = 20;
    static constexpr int kChannels = 1024;

    // serial: the unit's full serial; its characters from index 4 tag the
    // first-response records.
    DownloadDialog(QWidget *parent, std::shared_ptr<M40Protocol> protocol, QString exportPath,
                   bool firstResponseMode, QString serial);
    ~DownloadDialog() override;

    // What a finished download did, for the closing message and for tests.
    struct Summary {
        qint64 entries = 0;   // entries asked for
        qint64 stored = 0;    // written to the folders or handed to the cache
        qint64 unread = 0;    // the unit did not give them
        qint64 unwritten = 0; // fetched, but a line or file could not be written,
                              // or the cache could not store them
        qint64 skipped = 0;   // fetched, but the cache left them out by its rules
    };

    // The cache of the first-response download: firstResponseData goes
    // directly to its addData, so that each record is stored before the
    // next entry is fetched, and the closing message tells what the cache
    // did with this download's entries: stored (committed), held while it
    // is repaired, or left out, and why.
    void setFirstResponseCache(FirstResponse *cache);
    // Whether the unit is logging (the logging flag of its latest record):
    // a download switches its logging off, and then says so.
    void setUnitLogging(bool logging) { unitLogging = logging; }

    Ui_DownloadDialog *form() const { return ui; }
    // One half-open range of 0-based entry indexes per table row.
    const QList<QPair<int, int>> &rangesValue() const { return ranges; }
    const Summary &summaryValue() const { return summary; }
    bool runningValue() const { return running; }

    // The closing message of a download with failures; empty when nothing
    // failed. Shared with the download of the unit's whole log.
    static QString failureText(qint64 unread, qint64 unwritten, qint64 done, const QString &folder);

    // Makes the folder of a group for a download, beside the group's folder
    // when that holds anything (live logging, an earlier download) or is
    // being written by another running program, and holds it in `claim`;
    // its path, empty when none could be made. *n gets its number (1: the
    // group's own folder).
    static QString claimGroupFolder(const QString &exportPath, quint32 group,
                                    LogFolder::FolderClaim *claim, int *n);

public slots:
    void groupInfo();
    void on_btn_start_clicked();
    void on_btn_first_response_clicked();
    void on_btn_cancel_clicked();
    // Escape and the window's close button stop a download as Cancel does.
    void reject() override;

signals:
    // An entry for the first-response cache; its tally is the download's.
    void firstResponseData(const CacheRecord &record);
    // A record of the folder download with a GPS fix, for the window's map.
    void trackPoint(double latitude, double longitude, double altitude, double doseRate);

private:
    // Indexes of the rows' ranges: ticked rows only, or every row.
    void collectEntries(bool tickedOnly);
    // Progress bar, buttons and table for a download (or listing) that
    // runs, so that nothing starts a second one or rebuilds the list.
    void setBusy(bool busy);
    void startDownload();
    // Fetches the collected entries in turn and hands each one the unit
    // gives to store (false: it could not be written); stops after Cancel.
    void fetchEntries(const std::function<bool(const M40_spect16d &)> &store);
    // Ends a download: the closing message (entries written to `target`,
    // failures, records the cache left out, folders written beside
    // others), a notice over the window that waits for a box standing
    // already, then Accepted.
    void finishDownload(const QString &target);
    QString doneText(const QString &target) const;
    struct GroupOutput;
    // A new folder of a group in a folder download: the folder, the folders
    // below it and its log with the header (the failure to make the log is
    // said).
    std::unique_ptr<GroupOutput> openGroup(quint32 group, int doseRateUnit);

    Ui_DownloadDialog *ui;
    std::shared_ptr<M40Protocol> protocol;
    bool running = false;
    QString exportPath;
    QProgressDialog *progressDialog = nullptr;
    M40_log_group_info groupRecord;
    // The ranges to fetch, rebuilt at each download, and their entry count;
    // entries are fetched range by range, never listed one by one.
    QList<QPair<int, int>> entries;
    qint64 entryCount = 0;
    QList<QPair<int, int>> ranges;
    bool firstResponseMode;
    QString serial;
    Summary summary;
    QPointer<FirstResponse> cache;
    // What the cache did with this download's entries: counted by the
    // cache into the tally its records carry, also for those it stores
    // after the download has ended.
    QSharedPointer<FirstResponse::StoreCounts> tally;
    FirstResponse::StoreCounts cached; // the tally as the download ended
    // Folders this download wrote beside a group's own, in the order made,
    // with their group.
    QList<QPair<quint32, QString>> movedGroups;
    // Whether the unit was logging when the download began, as the caller
    // saw it, and whether the download then switched its logging off.
    bool unitLogging = false;
    bool loggingSwitchedOff = false;
};
