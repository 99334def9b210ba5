#pragma once
// The measurement log folder of a measurement group under the export path E:
//
//   E/group<group, 5 digits>/meas_log.csv           one line per logged record
//   E/group<group, 5 digits>/meas_bg.txt            background, 1024 lines
//   E/group<group, 5 digits>/spect1_<id, 6>.spc     unit record, detectors summed
//   E/group<group, 5 digits>/spect_<id, 6>.spc      radio-modem frame
//
// A group whose folder already holds some of the record ids a run brings (a
// unit that restarted and counts again, yesterday's run of the group), a log
// headed with another dose-rate unit, or data of another kind (a download)
// is logged to a folder beside it, named
// by LogFolder::groupFolderName: group<5 digits>_live, then _live2, _live3 ...
//
// The formatting functions are pure; MeasurementLog holds the open log of a
// logging run. A log that exists is appended to (the header is written only
// into a new, empty file), every line goes to the disk whole or not at all,
// and no file of an earlier record is ever written again.
#include "mxx/m40_records.h"
#include "mxx/m41_records.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVector>

#include <memory>

class QFile;
namespace LogFolder {
class FolderClaim;
}

class MeasurementLog
{
public:
    MeasurementLog();
    ~MeasurementLog();
    MeasurementLog(const MeasurementLog &) = delete;
    MeasurementLog &operator=(const MeasurementLog &) = delete;

    // Paths inside the export path (of a group's first folder).
    static QString groupFolder(const QString &exportPath, quint32 group);
    static QString logPath(const QString &exportPath, quint32 group);
    static QString backgroundPath(const QString &exportPath, quint32 group);
    static QString unitSpectrumPath(const QString &exportPath, quint32 group, quint32 id);
    static QString modemSpectrumPath(const QString &exportPath, quint32 group, quint32 id);
    // Spectrum file names inside a group folder.
    static QString unitSpectrumName(quint32 id);
    static QString modemSpectrumName(quint32 id);

    // The header line (with its line end) for the dose-rate unit field of
    // the record that opens the log: 0 nGy/hr, anything else nSv/hr.
    static QString header(int doseRateUnit);
    // The name of a dose-rate unit as the header gives it.
    static QString unitName(int doseRateUnit);
    // One record's line, with its line end.
    static QString unitLine(const M40_spect16d &record);
    static QString modemLine(const M41_frame &frame);
    // Text of a spectrum file: live time, clock time, `count` counts (at most
    // counts.size()), then "<fwhm> 0 3 0" with 2 decimals, where an FWHM of
    // 100 or more is divided by 100 first.
    static QByteArray spectrumText(const QVector<int> &counts, int count, qint64 liveTime,
                                   qint64 clockTime, float fwhm);
    static QByteArray unitSpectrumText(const M40_spect16d &record);
    static QByteArray modemSpectrumText(const M41_frame &frame);
    // The background file: one value per line in the text stream's default
    // real form.
    static QByteArray backgroundText(const QVector<double> &bg);

    // The download of the unit's whole log ("downloadAll" or a folder beside
    // it under the export path): its own log format, and three spectrum files per entry (both
    // detectors summed, then each alone) with a whole-number FWHM line.
    static QString downloadHeader();
    static QString downloadLine(const M40_spect16d &record);
    // detector -1: the sum of both.
    static QByteArray downloadSpectrumText(const M40_spect16d &record, int detector);

    // Writers; 0 on success, -1 when the file cannot be written. writeFile
    // replaces the file as a whole: one that could not be written keeps
    // what it held before. writeNewFile never replaces a file, and leaves
    // none when it fails.
    static int writeFile(const QString &path, const QByteArray &bytes);
    static int writeNewFile(const QString &path, const QByteArray &bytes);
    static int saveSpect(const QString &path, const QVector<int> &counts, int count,
                         qint64 liveTime, qint64 clockTime, float fwhm);
    static int createBgFile(const QString &path, const QVector<double> &bg);

    // Readers of a logged folder. loadSpect appends the counts of a spectrum
    // file to `counts`; when the file cannot be opened or holds fewer than
    // 1024 counts, `counts` becomes 1024 zeros. loadBgFile fills `bg` (1024
    // zeros first when it is empty) and returns whether the file could be
    // opened.
    static void loadSpect(const QString &path, QList<int> &counts);

    // One record line of meas_log.csv as the replay takes it: the fields of
    // either writer (the modem's altitude ends with "m"); a field that is
    // not a finite number reads as 0, absent fields as 0.
    struct ReplayLine {
        quint32 id = 0; // written signed, named unsigned by the spectrum file
        quint32 group = 0;
        double latitude = 0, longitude = 0, gpsAltitude = 0, doseRate = 0, barAltitude = 0;
        int fields = 0;
    };
    // False for a line of fewer than 8 fields, which the replay skips.
    static bool readLine(const QByteArray &line, ReplayLine *out);
    static bool loadBgFile(const QString &path, QVector<double> &bg);

    enum OpenResult {
        Open,               // the log was open already or has just been opened
        Failed,             // not opened; a failure of this run was reported already
        FailedReport,       // could not be opened; the first failure of this run
        NoExportPathReport, // no export path; the first failure of this run
    };
    // The folder that record `id` of `group`, in dose-rate unit
    // `doseRateUnit`, goes to: the folder of the unit's run it belongs to.
    // The run goes on while the group's ids go up in one dose-rate unit,
    // also across a closed log; ids that go back, or another unit, start a
    // new run. A run's first record takes the group's folder, or when that
    // holds the id or a later one already, a log headed with another unit,
    // or data that is not a live log, the first folder beside it that is new
    // or whose live log of that unit ends below the id; never a folder that
    // an earlier run of this program has had (the export path itself must
    // exist). After the log closed, a run's folder is looked at again before
    // its next record, and the export path then in force is the one used; so
    // is a folder that is gone, or whose open log is gone (a stick pulled,
    // perhaps put back): made again where it was when it can be, and the run
    // goes on there. *beside is true when the record is the first a run puts
    // in a folder other than the group's first: not again when the run goes
    // on there after a pause. *unitBefore (when given) gets the dose-rate
    // unit of the group's run before (0 nGy/hr, 1 nSv/hr) when this record
    // starts a new run because the unit changed, else -1.
    // Empty when there is none (*beside false); the open() that follows then
    // names the folder the record was going to.
    QString recordFolder(const QString &exportPath, quint32 group, quint32 id, int doseRateUnit,
                         bool *beside, int *unitBefore = nullptr);
    // Opens the log of `group` in `folder` (from recordFolder) unless it is
    // open there: appends to an existing meas_log.csv or starts a new one
    // with the header, and writes the background file when `background` is
    // given. A log open in another folder (of another group, another run)
    // is closed first: every log holds the lines of its own run only.
    OpenResult open(const QString &exportPath, quint32 group, const QString &folder,
                    int doseRateUnit, const QVector<double> *background);
    // Closes the log file but not the run: its next record opens the log
    // again in its folder, so that a stick pulled and put back is written
    // through a file of its own again, not the one the pull left dead.
    void suspend() { closeFile(); }
    // Whether the run is in a stretch of records that were not saved.
    bool failing() const { return failureReported; }
    bool isOpen() const;
    QString fileName() const;
    // After an open() that failed: the folder or log that could not be
    // made (the folder of the run the record belongs to), and the system's
    // reason (empty when not known).
    QString failedPath() const { return openFailedPath; }
    QString failedReason() const { return openFailedReason; }
    // Writes one line straight to the disk; false when that failed or no log
    // is open. A line that failed is cut back off the log (or, when even
    // that fails, ended before the next one), never written later. The
    // header and background file of the log go with the next line when
    // they could not be written at opening.
    bool write(const QString &line);
    // Cuts the line that write() has just put into the log back off it, for
    // a record whose other file could not be written; false when there is
    // no such line or it could not be cut back.
    bool unwrite();
    // Counts one record of the run as saved or not; true when it is the
    // first failure of a stretch (the run's first, or the first after a
    // saved record), which the caller reports.
    bool countRecord(bool saved);
    // Records of the run so far, and those of them not (fully) saved.
    int recordCount() const { return records; }
    int unsavedCount() const { return unsaved; }
    // Closes the log and ends the logging run: the counts start again from
    // 0 and a failure is reported again. The folders of the unit's runs are
    // kept (see recordFolder).
    void close();
    // Starts a new logging run without an open log.
    void newRun();

private:
    // The first failure of a stretch: true when it is to be reported now.
    bool firstFailure();
    // Appends bytes to the log whole or not at all.
    bool append(const QByteArray &bytes);
    void writeBackground();
    void closeFile();

    // A group's folder of the unit's current run, with the last record id
    // given it, and every folder the group's runs have had under the export
    // path `root`. `checked` is cleared when the log closes.
    struct GroupFolder {
        QString root;
        QString path;
        quint32 lastId = 0;
        int unit = 0; // dose-rate unit of the run's log header: 0 nGy/hr, 1 nSv/hr
        int number = 0; // of `path` among the group's folders, from 1
        bool checked = false;
        QStringList taken;
        // Holds the folder against other running programs while the log is open.
        std::shared_ptr<LogFolder::FolderClaim> claim;
    };
    QHash<quint32, GroupFolder> folders;

    std::unique_ptr<QFile> logFile;
    quint32 logGroup = 0;
    QString logFolder;
    // The folder the last recordFolder() could not give.
    QString missingFolder;
    QString openFailedPath;
    QString openFailedReason;
    // What goes before the next line: the header that could not be written,
    // or a line end that ends a line that could not be cut back.
    QByteArray pending;
    // Where the line last written starts, -1 when there is none to cut back.
    qint64 lineStart = -1;
    // The background file of the log while it could not be written.
    QString backgroundPending;
    QByteArray backgroundBytes;
    bool failureReported = false;
    int records = 0;
    int unsaved = 0;
};
