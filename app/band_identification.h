#pragma once
// Band identification: the records shown in the rows of a band drawn on the
// waterfall are summed, written as a spectrum file into a new folder and
// identified by an IdentifyModule on a thread of its own; the nuclides found
// go out through nuclidesFound and to a report beside the spectrum. Each job
// keeps its own folder and band IDs, so that every report lands in its own
// folder however many bands are started in a row.
#include "analysis/identify_module.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <map>
#include <vector>

class CompactRow;
class QThread;
struct WaterfallRecord;

// The sum of a band's rows, the newest row first.
struct BandSum {
    static constexpr int kChannels = 1024;

    // Adds a row that shows a record; a row without one (cleared, or
    // without its spectrum file) is skipped.
    void addRow(const WaterfallRecord &record, const CompactRow &counts);

    // 64-bit sums: a long history of full channels must not wrap.
    std::vector<qint64> counts = std::vector<qint64>(kChannels, 0);
    quint64 liveTime = 0;
    quint64 clockTime = 0;
    float fwhm = 0; // of the last row
    int rows = 0;
    int groupId = 0; // of the first row
    int fromId = 0;  // the last row's record
    int toId = 0;    // the first row's record
};

class BandIdentification : public QObject
{
    Q_OBJECT

public:
    explicit BandIdentification(QObject *parent = nullptr);
    // Stops the threads of jobs still running and deletes them with their jobs.
    ~BandIdentification() override;

    // The nuclide library the jobs use: the user's file when useUserLib is
    // set, else the built-in one.
    void setUserLibrary(int useUserLib, const QString &path);
    int userLib() const { return m_userLib; }
    QString userLibPath() const { return m_userLibPath; }

    // Starts identifying a band: its spectrum goes to a new folder
    // "<exportPath>/identify/<start time>" (nothing is written without an
    // export path). A folder or file that cannot be made is said in a
    // message box, and the band is identified all the same. A spectrum that
    // cannot be written leaves no folder and no report behind: its failure
    // is the one said. False, with nothing written or started, for a band
    // without rows.
    bool start(const BandSum &band, const QString &exportPath);

    // The folder of the last band started (empty: no files for it).
    QString folder() const { return m_last.folder; }
    // Jobs started and not yet released.
    int pending() const { return int(m_jobs.size()); }

signals:
    // The nuclides of a result as "name(type)".
    void nuclidesFound(const QStringList &nuclides);

public slots:
    // A job's result with the library it used (and why the user library
    // asked for was not, if so): the list goes out and the report, which
    // names the library, to the job's folder; called directly, to the last
    // band's. A user library not used is told in a box once, until the
    // choice of library changes or the library is used again.
    void deliver(identify_results_t results, QString library, QString notUsed);

private:
    struct Job {
        QThread *thread = nullptr;
        QString folder; // empty: no files for this job
        int groupId = 0;
        int fromId = 0;
        int toId = 0;
    };

    // Releases a job whose result was handled: the job object is deleted on
    // its thread as the thread ends, then the thread itself.
    void release(IdentifyModule *module);
    // Says that what was found is not saved: what failed, then the path.
    void sayNotSaved(const QString &what, const QString &path);

    int m_userLib = 0;
    QString m_userLibPath;
    // Why the user library was not used, as last told.
    QString m_toldNotUsed;
    // The last band started, where a result handed in directly reports.
    Job m_last;
    std::map<IdentifyModule *, Job> m_jobs;
};
