#pragma once
// The application's only top-level window: the button column with the status
// tables, the plots panel and the map. It owns every long-lived object of the
// application, keeps the settings, follows the connection and hands records
// to the views.
#include "analysis/identify_module.h"
#include "app/identify_jobs.h"
#include "app/measurement_log.h"
#include "mxx/m40_records.h"
#include "mxx/m41_records.h"

#include <QColor>
#include <QList>
#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <QVector>

#include <deque>
#include <memory>
#include <vector>

class ConnectDialog;
class FirstResponse;
class M17Protocol;
class M40Protocol;
class M41Protocol;
class MXXDevice;
class MXXSeeker;
class QCloseEvent;
class QFile;
class QLabel;
class QProgressDialog;
class QTextStream;
class QThread;
class QTimer;
class SoundGenerator;
class UnitLog;
class Ui_MainWindow;

class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    // Shown in the title; also the application version that main sets.
    static const char *const kVersion;
    // The display-scale file, in the working directory.
    static QString scaleFilePath();
    // QT_SCALE_FACTOR for a display scale in percent: one decimal, "1.5".
    static QByteArray scaleFactorText(int percent);
    // The maker's organisation name and internet domain, the application name
    // and version: they select the settings store.
    static void setApplicationIdentity();

    // Throws std::runtime_error when the communication library cannot start.
    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

    // Read-only views for tests.
    Ui_MainWindow *form() const { return ui; }
    UnitLog *unitLog() const { return m_unitLog; }
    int connectionStateValue() const { return connectionState; }
    int pointSelectModeValue() const { return pointSelectMode; }
    QString connectionStringValue() const { return connectionString; }
    const QList<double> &trackThresholdsValue() const { return trackThresholds; }
    const QList<QColor> &trackColorsValue() const { return trackColors; }
    const QList<double> &waterfallThresholdsValue() const { return waterfallThresholds; }
    const QList<QColor> &waterfallColorsValue() const { return waterfallColors; }
    QTimer *uploadTimerObject() const { return uploadTimer; }
    bool uploadBusyValue() const { return uploadBusy; }
    FirstResponse *firstResponseObject() const;
    MXXDevice *deviceObject() const { return device; }
    bool radioModemValue() const { return radioModem; }
    int doseRateUnitValue() const { return doseRateUnit; }
    QString deviceSerialValue() const { return deviceSerial; }
    // How often the modem's serial is asked for at connection.
    static constexpr int kSerialAttempts = 3;
    // Sets the connection string as the connect dialog would.
    void setConnectionString(const QString &text) { connectionString = text; }
    const std::deque<M40_spect16d> &m40HistoryValue() const { return m40History; }
    const std::deque<M41_frame> &m41HistoryValue() const { return m41History; }
    const QVector<double> &spectrumCountsValue() const { return spectrumCounts; }
    const QVector<double> &backgroundValue() const { return background; }
    bool bgValid() const { return bg_valid; }
    bool backgroundAcquiringValue() const { return backgroundAcquiring; }
    int backgroundTotalValue() const { return backgroundTotal; }
    QProgressDialog *backgroundProgressDialog() const { return backgroundProgress; }
    int loggingOnValue() const { return loggingOn; }
    int lastRecordIdValue() const { return lastRecordId; }
    const MeasurementLog &measurementLogValue() const { return measurementLog; }
    QString identifyFolderValue() const { return identifyFolder; }
    int identifyJobsPending() const { return identifyJobs.size(); }

    // Starts summing the next ten records into the background, without the
    // device checks of the "Acquire BG" button.
    void startBackgroundAcquisition();

    void RestoreState();
    void SaveState();
    void UpdateStatus();
    void showDistDlg();

protected:
    void showEvent(QShowEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

public slots:
    void OnBtnDeviceClicked();
    void OnBtnDownloadClicked();
    void OnBtnConnectClicked();
    void OnBtnDisconnectClicked();
    void OnBtnLoggingClicked();
    void OnBtnSettingsClicked();
    void OnBtnDistanceClicked();
    void OnBtnQuitClicked();
    void OnBtnParamsClicked();
    void OnBtnAcquireBgClicked();
    void OnDevConnected();
    void OnDevConnectionError();
    void OnDevDisconnected();
    void OnSpectrumData(std::shared_ptr<M40_spect16d> spects);
    void OnAirCommStatus(std::shared_ptr<M41_status> airStatus);
    void OnAirCommPacket(std::shared_ptr<M41_frame> airPacket);
    void saveDataLogging(std::shared_ptr<M40_spect16d> spects);
    void saveDataLogging(std::shared_ptr<M41_frame> airPacket);
    void clearData();
    void startMeasure(int time);
    void stabilization();
    void clearCacheFR();
    void OnPointSelect(double latitude, double longitude, double altitude, double dose_rate,
                       int found);
    void setWaterfallGradient();
    void timeout();
    void firstResponseTimeout();
    void identify(double start, double stop);
    void finishedIdent();
    void identResults(identify_results_t results);
    void on_btnAssay_clicked();
    void uploadResults(int result);
    // Shows what the first-response cache holds.
    void cacheCounts(qint64 pending, qint64 setAside);

private:
    void ConnectSignals();
    void fillDefaultColorTables();
    // The modem's serial: characters five to eight of the service set's
    // serial, fetched a bounded number of times.
    void fetchModemSerial();
    void adoptUnitSerial(const QString &fullSerial);
    // Live pipeline helpers (main_window_pipeline.cpp).
    // What a unit record and a modem frame do alike on the display path.
    template <typename Record>
    void showRecord(const std::shared_ptr<Record> &record, const QVector<double> &counts,
                    qint64 total);
    void backgroundStep(const QVector<double> &counts, qint64 total);
    void gapFill(quint32 id, float doseRate, int barometer, int gps);
    void showModemLink(bool online);
    bool openLogFor(quint32 group, int doseRateUnit);
    // Writes a record's log line and spectrum file, counts it and reports
    // the first failure of the run.
    void logRecord(quint32 group, int doseRateUnit, const QString &line,
                   const QString &spectrumPath, const QByteArray &spectrum);
    // Ends the logging run, telling the user how many records were not saved.
    void endLogRun();
    void handOffFirstResponse(const M41_frame &frame);
    // The device checks of the unit actions: connected, and a unit (or, with
    // modemAllowed, a radio modem); false after telling the user why.
    bool deviceReady(bool modemAllowed);
    // Reads the unit's log summary; false after telling the user when the
    // unit's logs are not ready.
    bool unitLogReady(M40_log_info *info);
    void connectUnitLog();

    Ui_MainWindow *ui;
    std::shared_ptr<MXXSeeker> seeker;
    std::shared_ptr<M17Protocol> m17Protocol;
    std::shared_ptr<M40Protocol> m40Protocol;
    std::shared_ptr<M41Protocol> m41Protocol;
    MXXDevice *device = nullptr;
    ConnectDialog *connectDialog = nullptr;
    SoundGenerator *soundGenerator = nullptr;
    // Newest first; a deque so that adding and trimming stay cheap however
    // long the history is.
    std::deque<M40_spect16d> m40History;
    std::deque<M41_frame> m41History;
    QPointer<FirstResponse> firstResponse;
    QString connectionString;
    int connectionState = 0;
    QString exportPath;
    QString mapPath;
    // What the map could not load at start-up, told when the window shows.
    QString mapMessage;
    int scaleFactor = 100;
    double trackRadius = 2.0;
    QList<double> trackThresholds;
    QList<QColor> trackColors;
    QList<double> waterfallThresholds;
    QList<QColor> waterfallColors;
    int pointSelectMode = 0;
    int loggingOn = 0;
    QVector<double> spectrumChannels;
    QVector<double> spectrumCounts;
    int lastRecordId = -1;
    // The open measurement log (its logFile and logStream) of a logging run.
    MeasurementLog measurementLog;
    bool backgroundAcquiring = false;
    QVector<double> background;
    int backgroundCount = 0;
    QProgressDialog *backgroundProgress = nullptr;
    bool bg_valid = false;
    int graphHistory = 300;
    int doseRateUnit = 0;
    unsigned char modemStatus[6] = {0, 0, 0, 0, 0, 0};
    bool radioModem = false;
    int backgroundTotal = 0;
    int testFrameCounter = 0;
    int m_sweep = 0;
    bool m_last_sweep = false;
    QThread *identifyThread = nullptr;
    int userLib = 0;
    QString userLibPath;
    int identifyGroupId = 0;
    int identifyFromId = 0;
    int identifyToId = 0;
    QString identifyFolder;
    IdentifyModule *identifyModule = nullptr;
    // Jobs started and not yet released, with the folder each reports to.
    IdentifyJobs identifyJobs;
    bool firstResponseMode = false;
    QString dbHostName;
    int dbPort = 5432;
    QString dbUserName;
    QString dbPassword;
    QString dbDatabaseName;
    QTimer *uploadTimer = nullptr;
    // Download, replay and deletion of the unit's log.
    UnitLog *m_unitLog = nullptr;
    QString deviceSerial;
    bool uploadBusy = false;
    QLabel *lblCache = nullptr; // first-response cache counts, under lblModem
    int firstResponseInterval = 5000;
};
