#pragma once
// The measurement-log folder format that the live log, the log downloads,
// the replay and the assay share. Under the export path E:
//
//   E/group<group, 5 digits>[_<kind>[n]]/       a group's folder and the ones beside it
//   .../meas_log.csv                            one line per record, fields split by ";"
//   .../meas_bg.txt                             background of a live log
//   .../spect_<id, 6 digits>.spc                radio-modem frame, or download record
//   .../spect1_<id, 6 digits>.spc               unit record of a live log
//   .../spectra/spect_acc.spc                   a download's group sum
//   .../spectra/det1|det2/...                   a download's per-detector files
//   E/downloadAll[_<n>]/                        the unit's whole log: its meas_log.csv,
//   E/downloadAll[_<n>]/group<...>/[det1|det2/]...  and its group folders, named as above;
//                                               a later download goes beside, to _2, _3, ...
//   .../.group_in_use                           while a running program writes the
//                                               group folder (FolderClaim)
//
// Besides the data a group folder may hold leftovers of the program, which
// are no data: the marker above left by a program that ended without
// removing it, and "<file>.part<tag>" of a whole-file write that was cut
// off (see writeWholeFile).
//
// Names only; what the writers put into the files stays with them.
#include <QByteArray>
#include <QString>
#include <QStringList>

#include <QHash>

#include <functional>

class QFile;

namespace LogFolder {

// Field separator of meas_log.csv.
constexpr char kDelimiter = ';';
// A log line is about a hundred characters; one much longer is damage.
constexpr qint64 kMaxLineBytes = 64 * 1024;
inline constexpr const char *kLogFile = "meas_log.csv";
inline constexpr const char *kBackgroundFile = "meas_bg.txt";
// The folder the whole log of the unit is downloaded to.
inline constexpr const char *kDownloadAllFolder = "downloadAll";
// Pattern matching every group folder, first or beside.
inline constexpr const char *kGroupPattern = "group*";
// Prefixes and suffix of the record spectrum files.
inline constexpr const char *kRecordPrefix = "spect_";
inline constexpr const char *kUnitRecordPrefix = "spect1_";
inline constexpr const char *kSpectrumSuffix = ".spc";
// Pattern matching the record files of kRecordPrefix.
inline constexpr const char *kRecordPattern = "spect_[0-9]*.spc";
// A download's subfolder of spectra and its group sum file.
inline constexpr const char *kSpectraFolder = "spectra";
inline constexpr const char *kSumFile = "spect_acc.spc";
// Per-detector subfolder, detector from 0.
QString detectorFolder(int detector);

// The kinds of folder a live log and a log download put beside a group's.
inline constexpr const char *kLiveKind = "live";
inline constexpr const char *kDownloadKind = "download";
// Name of the n-th folder of a group (n from 1): "group<5 digits>" first;
// beside it, for data that may not mix with what the earlier ones hold,
// "group<5 digits>_<kind>" (n = 2), "..._<kind>2" (n = 3) and so on.
QString groupFolderName(quint32 group, const QString &kind = QString(), int n = 1);
// Folders of a group tried before giving up.
constexpr int kMaxGroupFolders = 100;

// The marker of a group folder that a running program writes.
inline constexpr const char *kClaimFile = ".group_in_use";
// Whether a file of a group folder is a leftover of the program (above).
bool isLeftover(const QString &name);
// Whether `path` is a folder that holds nothing but leftovers.
bool holdsNothing(const QString &path);

// A group folder held for writing by this object: while it is held no
// other claim, of this process or another, takes the folder. Held through
// a lock on the folder's marker file, which the system drops when the
// process ends, so a program that crashed holds nothing; the marker is
// removed on release.
class FolderClaim
{
public:
    FolderClaim() = default;
    ~FolderClaim();
    FolderClaim(FolderClaim &&other) noexcept;
    FolderClaim &operator=(FolderClaim &&other) noexcept;
    FolderClaim(const FolderClaim &) = delete;
    FolderClaim &operator=(const FolderClaim &) = delete;

    enum Result {
        Held,   // the folder is held by this object
        Taken,  // another claim holds it
        NoLock, // no marker can be made or locked there (a read-only folder,
                // a file system without locks): nothing is held
    };
    // Releases what this object held, then tries to hold `folder`.
    Result take(const QString &folder);
    bool held() const { return m_fd >= 0; }
    void release();

private:
    int m_fd = -1;
    QByteArray m_marker;
};

// The first folder of `group` under `exportPath`, in the order of
// groupFolderName with `kind`, that is made new here or that exists and
// `takes` accepts (given its path); empty when the export path is not a
// folder or none of the first kMaxGroupFolders will do. *n gets the
// folder's number. Only one level is made: a missing export path is a
// setting to fix, not a folder tree to make.
// With `claim`, the folder is held in it, and a folder that another claim
// holds is passed over: two running programs never get the same folder.
// `takes` is then asked while the folder is held, and a folder made here
// must still hold nothing once held. Without, nothing is held (a folder
// only made or looked at).
QString claimGroupFolder(const QString &exportPath, quint32 group, const QString &kind,
                         const std::function<bool(const QString &)> &takes, int *n,
                         FolderClaim *claim = nullptr);
// Spectrum file name of record `id` with one of the record prefixes.
QString recordFileName(const char *prefix, quint32 id);
// The record id in a name of recordFileName with kRecordPrefix; false when
// the name is none.
bool recordIdOf(const QString &name, quint32 *id);

// Header of the dose-rate column of meas_log.csv, followed by its unit in
// brackets ("DoseRate[nGy/hr]").
inline constexpr const char *kDoseRateColumn = "DoseRate";
// The dose rates of the lines of a group's meas_log.csv, by record id (the
// first field), in the unit its header names. Only whole lines are read: a
// last line without its line end (cut off while written) gives none. A
// line whose id or dose rate is no number gives none, nor does an id found
// on more than one line (it cannot tell which entry it belongs to). Empty
// when the log cannot be opened or has no dose-rate column. *unit gets the
// unit the header names in brackets ("nGy/hr"), empty when it names none.
QHash<quint32, double> readDoseRates(const QString &logPath, QString *unit = nullptr);

// Appends whole lines to a file opened unbuffered for appending: true when
// all of `bytes` went in; otherwise the file is cut back to its size
// before, so no part of them is left for the next write to be glued to
// (*cutBack false when even that failed). *why gets the system's reason
// for a failure.
bool appendWhole(QFile &file, const QByteArray &bytes, bool *cutBack = nullptr, QString *why = nullptr);
// The same on the text file at `path`, opened for this append alone.
bool appendWhole(const QString &path, const QByteArray &bytes, QString *why = nullptr);

// Why no new folder can be made in `parent` (with `parentsMade`, in the
// first of its ancestors that exists, as a making of the missing parents
// would): the system's words for what stands in the way (no such folder,
// not a folder, no right to write there, a read-only or full disk); empty
// when none of these is seen.
QString whyNoFolderIn(const QString &parent, bool parentsMade);
// The box of a log or folder that could not be made: what failed, then the
// path, then why (`reason`, the system's words).
QString cannotCreateText(const QString &path, const QString &reason);

// Name of the n-th of the folders named after `base` (n from 1): `base`,
// then "<base>_2", "<base>_3" and so on.
QString numberedFolderName(const QString &base, int n);
// Numbers tried before giving up.
constexpr int kMaxNumberedFolders = 1000;
// Makes under `root` (which must exist) a new folder for each of `bases`,
// all of one number: the first n for which no name numberedFolderName
// gives exists yet. A folder that exists is never written into, and since
// the folders are made here (a mkdir fails when the name exists), two
// callers, even of two running programs, never share one; folders made for
// a number that then did not do are removed again. Empty when none could
// be made; *n gets the number.
QStringList claimNumberedFolders(const QString &root, const QStringList &bases, int *n = nullptr);

// Name of the n-th download of the unit's whole log (n from 1): "downloadAll",
// then "downloadAll_2", "downloadAll_3" and so on.
QString downloadAllFolderName(int n);
// Makes the folder for a new download of the unit's whole log under
// `exportPath` (made with its missing parents): the first name of
// downloadAllFolderName that does not exist yet, claimed as
// claimNumberedFolders does. Empty when none could be made; *n gets its
// number.
QString claimDownloadAllFolder(const QString &exportPath, int *n = nullptr);

} // namespace LogFolder
