#pragma once
// The live measurement session: every unit record and radio-modem frame
// either goes into a background acquisition or is shown. The session keeps
// the record histories, the background, the count-rate sound and the
// measurement log of a logging run; what is to be shown leaves it as
// signals, which the main window connects to its plots, map, status table
// and progress dialog.
#include "app/measurement_log.h"
#include "app/soundgenerator.h"
#include "mxx/m40_records.h"
#include "mxx/m41_records.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVector>

#include <deque>
#include <memory>

class QWidget;
struct WaterfallRecord;

class LiveSession : public QObject
{
    Q_OBJECT

public:
    static constexpr int kChannels = 1024;
    // Records summed into a background; the one after them ends it.
    static constexpr int kBackgroundRecords = 10;
    // Rows of the status table.
    static constexpr int kStatusRows = 28;

    // Message boxes are modal to promptParent (none without a window).
    explicit LiveSession(QWidget *promptParent = nullptr, QObject *parent = nullptr);
    ~LiveSession() override;

    // Settings the window keeps: where logs go, how many records a history
    // holds ("GraphHistory"), and the count-rate sound on or off
    // ("SoundSweep").
    void setExportPath(const QString &path) { exportPath = path; }
    void setGraphHistory(int records) { graphHistory = records; }
    int graphHistoryValue() const { return graphHistory; }
    void setSoundSweep(int on) { m_sweep = on; }
    int soundSweepValue() const { return m_sweep; }

    SoundGenerator &sound() { return soundGenerator; }

    // A new logging run from the logging button: the next logged record
    // fills no gap and opens the log afresh. The run's earlier log is
    // ended first, telling what it lost.
    void beginLogRun();
    // The logging button's own change, before a record says so.
    void setLoggingOn(bool on) { loggingOn = on ? 1 : 0; }

    // Starts summing the next ten records into the background.
    void startBackgroundAcquisition();
    // Reads a replayed folder's background file; it counts as valid only
    // when an acquisition has set the sound threshold.
    bool loadBackground(const QString &path);
    // The spectrum a replay last put into the waterfall.
    void setSpectrumCounts(const QVector<double> &counts) { spectrumCounts = counts; }

    // The next frame of the modem path's test entry: the counts of
    // "test_frame.spc" in the working directory, group 6, logging.
    std::shared_ptr<M41_frame> testFrame();

    // The connection is gone or new: no modem status, no sound, and the
    // logging run ends (telling what it lost); or no history.
    void linkClosed();
    void silence();
    void clearHistories();

    // Read-only views for the window and tests.
    const std::deque<M40_spect16d> &m40HistoryValue() const { return m40History; }
    const std::deque<M41_frame> &m41HistoryValue() const { return m41History; }
    const QVector<double> &spectrumCountsValue() const { return spectrumCounts; }
    const QVector<double> &backgroundValue() const { return background; }
    bool bgValid() const { return bg_valid; }
    bool backgroundAcquiringValue() const { return backgroundAcquiring; }
    int backgroundTotalValue() const { return backgroundTotal; }
    int loggingOnValue() const { return loggingOn; }
    int lastRecordIdValue() const { return lastRecordId; }
    const MeasurementLog &measurementLogValue() const { return measurementLog; }

public slots:
    void OnSpectrumData(std::shared_ptr<M40_spect16d> spects);
    void OnAirCommPacket(std::shared_ptr<M41_frame> airPacket);
    void OnAirCommStatus(std::shared_ptr<M41_status> airStatus);
    // The progress dialog's Cancel: the next record ends the acquisition
    // and is dropped.
    void cancelBackground() { backgroundCancelled = true; }

signals:
    // The logging flag of the last record, or the button's change.
    void loggingShown(bool on);
    void spectrumShown(const QVector<double> &channels, const QVector<double> &counts);
    void doseRateUnitShown(int unit);
    // One point of the dose-rate and altitude histories.
    void historyPoint(float doseRate, int barometer, int gps);
    void waterfallRow(const QVector<double> &counts, const WaterfallRecord &record);
    void positionShown(bool fix, double latitude, double longitude);
    void trackPoint(double latitude, double longitude, double altitude, double doseRate);
    // The status table: kStatusRows texts, a null text for a row left as it is.
    void statusShown(const QStringList &rows);
    void modemLinkShown(bool online);
    // A frame written to the measurement log, for the first-response cache.
    void modemFrameLogged(const M41_frame &frame);
    // The background acquisition's progress: started with its number of
    // records, records summed so far, ended by a cancel, or done.
    void backgroundStarted(int records);
    void backgroundProgress(int done);
    void backgroundDropped();
    void backgroundAcquired(const QVector<double> &background);

private:
    // What a unit record and a modem frame do alike on the display path.
    template <typename Record>
    void showRecord(const Record &r, const QVector<double> &counts, qint64 total);
    void playSound(qint64 total, bool trace);
    void backgroundStep(const QVector<double> &counts, qint64 total);
    void gapFill(quint32 id, float doseRate, int barometer, int gps);
    void saveDataLogging(const M40_spect16d &r);
    void saveDataLogging(const M41_frame &f);
    bool openLogFor(quint32 group, const QString &folder, int doseRateUnit);
    // Writes a record's log line and spectrum file (both or neither) into
    // the folder of its run, counts it and reports the first failure of each
    // stretch and the first record saved after it, and tells where the
    // record went when its run began in a folder beside its group's.
    void logRecord(quint32 group, quint32 id, int doseRateUnit, const QString &line,
                   const QString &spectrumName, const QByteArray &spectrum);
    // Ends the logging run, telling the user how many records were not saved.
    void endLogRun();
    QStringList statusRows(const M40_spect16d &r) const;
    QStringList statusRows(const M41_frame &f) const;

    QPointer<QWidget> promptParent;
    SoundGenerator soundGenerator;
    QString exportPath;
    int graphHistory = 300;
    int m_sweep = 0;
    // Newest first; a deque so that adding and trimming stay cheap however
    // long the history is.
    std::deque<M40_spect16d> m40History;
    std::deque<M41_frame> m41History;
    QVector<double> spectrumChannels;
    QVector<double> spectrumCounts;
    int loggingOn = 0;
    int lastRecordId = -1;
    // The open measurement log (its logFile) and the group folders of a
    // logging run.
    MeasurementLog measurementLog;
    bool backgroundAcquiring = false;
    bool backgroundCancelled = false;
    bool writeFailureShowing = false; // a write failure's box is being shown
    QVector<double> background;
    int backgroundCount = 0;
    int backgroundTotal = 0;
    bool bg_valid = false;
    unsigned char modemStatus[6] = {0, 0, 0, 0, 0, 0};
    int testFrameCounter = 0;
    bool m_last_sweep = false;
};
