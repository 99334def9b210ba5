#pragma once
// One batch potassium/uranium/thorium assay on its own thread: loads the
// method, sums the two detector spectra of every logged point of every
// measurement group of the source (optionally with the spectra of
// neighbouring points along the flight line or within a radius, optionally
// scaled for air attenuation) into "<destination>/<group>/summ", analyses
// every summed spectrum into "<destination>/results.csv", with the mean
// dose rate of the entries summed into each point as the group's log
// (meas_log.csv) gives them (the log names their unit group by group where
// the groups differ), and asks for the log to be saved as
// "<destination>/log.txt". Progress and failures travel only as texts
// through the signals.
#include "analysis/lsq.h"

#include <QHash>
#include <QPair>
#include <QString>
#include <QThread>
#include <QVector>

#include <atomic>
#include <memory>
#include <vector>

class AssaySpectrum;
class CalculateAssay;
class PointGrid;
class QStringList;
struct SpectrumFileContent;

class AssayWorker : public QThread
{
    Q_OBJECT

public:
    enum Mode { SinglePoint = 0, Linear = 1, Circular = 2 };

    // Method folder, source folder, destination folder, mode, distance in
    // whole metres (length of a linear run or radius of a circle),
    // attenuation, least number of neighbour points of a written spectrum.
    AssayWorker(QString methodDir, QString sourceDir, QString destinationDir, int mode,
                int distance, bool attenuation, int minPoints);
    ~AssayWorker() override;

    // Ends the run cooperatively: the file being written is finished, then
    // nothing more is read or written; the run then says in the log where
    // it was stopped and asks for the log to be saved. Any thread.
    void requestStop();
    bool stopRequested() const;

    bool initAssay();
    bool convertFiles();
    bool assayAnalysis();

    // Spectrum file reader: 0 when the file was opened, -1 when not (the
    // spectrum then stays as it was). Parts missing at the end are logged.
    int readSpectrum(QString path, AssaySpectrum *spectrum);
    // Writes 1024 channels: the integer counts, or the double values rounded
    // when `useDoubles`. 0, or -1 when the file cannot be written.
    int saveSpectrum(QString path, AssaySpectrum *spectrum, bool useDoubles);

    // Great-circle distance in metres between two positions in degrees.
    static double distance(double lat1, double lon1, double lat2, double lon2);
    // Whole degrees, 0 to 359, from point 1 towards point 2.
    static double bearing(double lat1, double lon1, double lat2, double lon2);
    // Whether `bearing` lies strictly within 2 degrees of `reference` (the
    // window does not wrap across north).
    static bool checkBearing(double reference, double bearing);
    static double degToRad(double degrees);
    static double radToDeg(double radians);
    // Scales the spectrum's channels by the air attenuation of a neighbour at
    // height h and distance d (metres): the double values become the scaled
    // counts, the integer counts those rounded. Returns 0.
    static int calculateAttenuationFactor(double h, double d, AssaySpectrum *spectrum);
    // The factor itself.
    static double attenuationFactor(double h, double d);

    // Writes the header line; 0, or -1 when the file cannot be created.
    int createResultsHeader(QString path);
    // Appends one row, with `doseRate` in its last column (empty when not a
    // number); 0, or -1 when the file cannot be opened.
    int saveResults(QString path, sample_t &sample, AssaySpectrum *spectrum, QString fileName,
                    double doseRate);

    int mode() const { return m_mode; }
    float range() const { return m_distance; }
    bool attenuation() const { return m_attenuation; }
    int minPoints() const { return m_minPoints; }

signals:
    void log(QString text);
    void error(QString text);
    void saveLogToFile(QString fileName);

protected:
    void run() override;

private:
    struct StoredSpectrum;
    // What a summed spectrum file holds beside its channels.
    struct SummedSpectrum
    {
        quint32 live;
        quint32 clock;
        float fwhm;
        double lat;
        double lon;
        double alt;
        int index;
    };

    // Sums the points of one group folder into its "summ" folder, adding
    // its files to *total and the sums not written to *failed. false when
    // the group cannot be converted or the work was stopped.
    bool convertGroup(const QString &group, int *total, int *failed);
    // Reads det1 and det2 of every point of a group (named by the det1
    // list) below source into one and two, on every core, telling the
    // files' messages in list order. A first point without position makes
    // the mode single point, and only that point is read. false when stopped.
    bool readGroup(const QString &source, const QStringList &names, std::vector<StoredSpectrum> *one,
                   std::vector<StoredSpectrum> *two);
    // Sums every point that has a position with its neighbours and writes
    // the sums with enough neighbours into the group's summ folder, on
    // every core, telling each in list order, and keeps the mean of the
    // `doseRates` (by point, not a number where unknown) of the points in
    // each sum; *failed counts the sums not written. false when stopped.
    bool writeGroupSums(const QString &group, const QStringList &names, const std::vector<StoredSpectrum> &one,
                        const std::vector<StoredSpectrum> &two, const std::vector<double> &doseRates,
                        int *failed);
    // What a run stopped by the user did: the step and group it was in, the
    // last group it finished, and what results.csv holds.
    QString stoppedText() const;
    // Names the unit of the dose rates this run's sums carry: once when their
    // groups share it, else group by group. Empty when no sum carries one.
    QString doseRateUnitsText() const;
    // Says that `source` holds no detector spectra and where they are looked for.
    static QString whereSpectraAreRead(const QString &source);
    // Reads a spectrum file, adding its "not complete" messages to
    // `messages`; 0, or -1 when it cannot be opened. Any thread.
    static int readFile(const QString &path, SpectrumFileContent *content, QStringList *messages);
    // Writes a summed spectrum: the rounded `values` when given, else the
    // `counts`; 1024 of either. 0, or -1. Any thread.
    static int writeSummed(const QString &path, const SummedSpectrum &sum, const int *counts,
                           const double *values);
    // The sum of point `self` of a group with its neighbours: header, 1024
    // counts, and with `values` (attenuation) the unrounded values; the
    // number of neighbours added. `members` (may be null) gets the points
    // summed, self first. Any thread.
    int sumPoint(int self, const std::vector<StoredSpectrum> &one,
                 const std::vector<StoredSpectrum> &two, const PointGrid &grid, SummedSpectrum *sum,
                 int *counts, std::vector<double> *values, std::vector<int> *members) const;

    std::unique_ptr<CalculateAssay> m_calculation;
    QString m_methodDir;
    QString m_sourceDir;
    QString m_destinationDir;
    int m_mode;
    float m_distance;
    bool m_attenuation;
    int m_minPoints;
    std::atomic<bool> m_stop{false};
    // Where the run is, for what a stop says: the step, the group under way
    // (empty between groups), the last group the step finished, and the
    // rows written to results.csv. Worker thread only.
    enum Step { NotBegun, Summing, Analysing };
    Step m_step = NotBegun;
    QString m_groupUnderWay;
    QString m_groupDone;
    int m_rowsWritten = 0;
    // The method's unreadable lines as last said in the log.
    QString m_unreadableTold;
    // Mean dose rate of each sum written by this run, by "<group>/<file>".
    QHash<QString, double> m_doseRates;
    // The groups that gave m_doseRates any, in run order, with the unit
    // their log's header names (empty where it names none).
    QVector<QPair<QString, QString>> m_doseRateUnits;
};
