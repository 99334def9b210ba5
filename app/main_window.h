#pragma once
// The application's only top-level window: the button column with the status
// tables, the plots panel and the map. It owns every long-lived object of the
// application, keeps the settings, follows the connection and hands records
// to the views.
#include "mxx/m40_records.h"
#include "mxx/m41_records.h"

#include <QColor>
#include <QList>
#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <QVector>

#include <memory>
#include <vector>

class BandIdentification;
class ConnectDialog;
class ElidedLabel;
class FirstResponseLink;
class LiveSession;
class M17Protocol;
class M40Protocol;
class M41Protocol;
class MXXDevice;
class MXXSeeker;
class QCloseEvent;
class QFile;
class QProgressDialog;
class QTextStream;
class QThread;
class QTimer;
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
    // The display scale in percent stored in that file (main applies it at
    // start-up, the window hands it to the settings dialog).
    static int storedScaleFactor();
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
    MXXDevice *deviceObject() const { return device; }
    FirstResponseLink *firstResponseLink() const { return frLink; }
    bool radioModemValue() const { return radioModem; }
    int doseRateUnitValue() const { return doseRateUnit; }
    // Sets the connection string as the connect dialog would.
    void setConnectionString(const QString &text) { connectionString = text; }
    // The live session: histories, background and logging run of the records.
    LiveSession *liveSession() const { return live; }
    M40Protocol *unitProtocol() const { return m40Protocol.get(); }
    BandIdentification *bandIdentification() const { return identification; }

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
    // Ends the program as a close of the window does, with nobody there to
    // answer (a service stop, a logout): dialogs under way end as their
    // Cancel would (a download after its current entry), then the window
    // closes and the application quits.
    void closeUnattended();
    void OnBtnParamsClicked();
    void OnBtnAcquireBgClicked();
    void OnDevConnected();
    void OnDevConnectionError();
    void OnDevDisconnected();
    void OnSpectrumData(std::shared_ptr<M40_spect16d> spects);
    void OnAirCommStatus(std::shared_ptr<M41_status> airStatus);
    void OnAirCommPacket(std::shared_ptr<M41_frame> airPacket);
    void clearData();
    void startMeasure(int time);
    void stabilization();
    void OnPointSelect(double latitude, double longitude, double altitude, double dose_rate,
                       int found);
    void setWaterfallGradient();
    void timeout();
    void identify(double start, double stop);
    void on_btnAssay_clicked();

private:
    void ConnectSignals();
    void fillDefaultColorTables();
    // The live session's views (main_window_pipeline.cpp).
    void connectLiveSession();
    void showModemLink(bool online);
    void showBackgroundProgress(int records);
    void showStatus(const QStringList &rows);
    // The device checks of the unit actions: connected, and a unit (or, with
    // modemAllowed, a radio modem); false after telling the user why.
    bool deviceReady(bool modemAllowed);
    // The first of those checks alone: the link is up; false after saying
    // "Device not connected!".
    bool deviceConnected();
    // Ends the link on purpose (the user's Disconnect, an incompatible
    // device); the link's end then reads "Disconnected", not an error.
    void closeLink();
    void showConnectButton();
    void showLinkClosed();
    // Reads the unit's log summary into *info, zeroed first; false when the
    // read failed.
    bool readUnitLogInfo(M40_log_info *info);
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
    LiveSession *live = nullptr;
    FirstResponseLink *frLink = nullptr;
    QString connectionString;
    int connectionState = 0;
    // The window ended the link itself; reset by the next connect request.
    bool closeAsked = false;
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
    // The background acquisition's progress; made on first use, reused.
    QProgressDialog *backgroundProgress = nullptr;
    // Calls of its setValue() under way, and dropped dialogs deleted once
    // none is.
    int progressDepth = 0;
    std::vector<QProgressDialog *> droppedProgress;
    int doseRateUnit = 0;
    bool radioModem = false;
    // Band identification jobs and the nuclide library they use.
    BandIdentification *identification = nullptr;
    // Download, replay and deletion of the unit's log.
    UnitLog *m_unitLog = nullptr;
    // First-response cache counts, under lblModem. Its setText is not
    // QLabel's (that one is not virtual): texts go through this type.
    ElidedLabel *lblCache = nullptr;
    // closeUnattended() was called: the window closes without a question.
    bool closingUnattended = false;
};
