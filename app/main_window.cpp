#include "app/main_window.h"

#include "app/band_identification.h"
#include "app/distance_dialog.h"
#include "app/elided_label.h"
#include "app/first_response_link.h"
#include "app/graphs_widget.h"
#include "app/live_session.h"
#include "app/map_view.h"
#include "ui/prompts.h"
#include "app/unit_log.h"
#include "app/waterfall_graph.h"
#include "comm/comm.h"
#include "data/first_response.h"
#include "mxx/connect_dialog.h"
#include "mxx/m17_protocol.h"
#include "mxx/m40_protocol.h"
#include "mxx/m41_protocol.h"
#include "mxx/mxx_device.h"
#include "protocols/mdd_comm.h"
#include "mxx/mxx_seeker.h"
#include "params/setting_ranges.h"
#include "params/settings_dialog.h"
#include "ui_main_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QGeoCoordinate>
#include <QIcon>
#include <QProgressDialog>
#include <QSettings>
#include <QTextStream>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstring>

const char *const MainWindow::kVersion = "0.33.0";

namespace {

// Bound on the stored colour table lengths: a damaged settings file must not
// make start-up loop for ages.
constexpr int kMaxColorEntries = 10000;
// The cache line's lines at most: its state and what it holds fit at the
// status column's width, and the live status table above keeps its rows.
constexpr int kCacheLines = 2;

// Makes the settings file readable by its owner only; it holds the database
// password. Created empty first so that it never exists with wider rights.
void restrictToOwner(const QString &path)
{
    const QFileDevice::Permissions owner = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    if (!QFile::exists(path)) {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        if (file.open(QIODevice::WriteOnly))
            file.close();
    }
    QFile::setPermissions(path, owner);
}

void readColorTable(QSettings &settings, const QString &countKey, const QString &arrayKey,
                    QList<double> *thresholds, QList<QColor> *colors)
{
    const int count = std::min(settings.value(countKey, 0).toInt(), kMaxColorEntries);
    if (count <= 0)
        return; // the tables the window started with stay
    thresholds->clear();
    colors->clear();
    settings.beginReadArray(arrayKey);
    for (int i = 0; i < count; ++i) {
        settings.setArrayIndex(i);
        thresholds->append(settings.value("Threshold", 0.0).toDouble());
        colors->append(settings.value("Color").value<QColor>());
    }
    settings.endArray();
}

void writeColorTable(QSettings &settings, const QString &countKey, const QString &arrayKey,
                     const QList<double> &thresholds, const QList<QColor> &colors)
{
    const int count = colors.size();
    settings.setValue(countKey, count);
    settings.beginWriteArray(arrayKey, count);
    for (int i = 0; i < count; ++i) {
        settings.setArrayIndex(i);
        settings.setValue("Threshold", i < thresholds.size() ? thresholds[i] : 0.0);
        settings.setValue("Color", colors[i]);
    }
    settings.endArray();
}

void setCell(QTableWidget *table, int row, const QString &text)
{
    table->setItem(row, 0, new QTableWidgetItem(text));
}

} // namespace

QString MainWindow::scaleFilePath()
{
    return QDir::currentPath() + "/scale_factor.ini";
}

int MainWindow::storedScaleFactor()
{
    QSettings file(scaleFilePath(), QSettings::IniFormat);
    return settingInRange(file.value("ScaleFactor"), SettingRanges::kScaleFactor);
}

QByteArray MainWindow::scaleFactorText(int percent)
{
    return QString("%1").arg(percent / 100.0, 0, 'f', 1).toUtf8();
}

void MainWindow::setApplicationIdentity()
{
    QCoreApplication::setOrganizationName("Kestrova");
    QCoreApplication::setOrganizationDomain("kestrova.com");
    QCoreApplication::setApplicationName("Velox Monitor");
    QCoreApplication::setApplicationVersion(kVersion);
}

MainWindow::MainWindow(QWidget *parent) : QMainWindow(parent), ui(new Ui_MainWindow)
{
    Q_INIT_RESOURCE(resources);

    seeker = std::make_shared<MXXSeeker>(); // starts the communication library
    device = new MXXDevice(MDD_probe, MDD_test_probe);
    connectDialog = new ConnectDialog(seeker, this);
    identification = new BandIdentification(this);
    frLink = new FirstResponseLink;
    frLink->setSerialSource([this] { return m17Protocol->getSerial(); });

    ui->setupUi(this);
    live = new LiveSession(this, this);
    ui->menuBar->hide();
    setWindowTitle(QString("MapView veloxV2") + " v" + kVersion);
    // The cache line can be longer than the status column is wide: on up
    // to two lines, in a brief form when the whole does not fit, whole in
    // the tooltip.
    lblCache = new ElidedLabel(ui->widget);
    lblCache->setObjectName("lblCache");
    lblCache->setMaximumLines(kCacheLines);
    QFont cacheFont = lblCache->font();
    cacheFont.setPointSize(ui->tableStatus->font().pointSize()); // as the status table's
    lblCache->setFont(cacheFont);
    lblCache->setAlignment(Qt::AlignCenter);
    lblCache->hide();
    ui->verticalLayout->insertWidget(ui->verticalLayout->indexOf(ui->lblModem) + 1, lblCache);
    connect(frLink, &FirstResponseLink::statusText, ui->graphs, &GraphsWidget::setStatusText);
    connect(frLink, &FirstResponseLink::cacheText, lblCache,
            qOverload<const QString &, const QStringList &>(&ElidedLabel::setText));
    lblCache->setText(frLink->cacheLine(), frLink->cacheLineBriefs());
    // Queued, and shown without an event loop of its own: neither the
    // cache's work nor whatever turns the event loop meanwhile (a download,
    // the upload, live records) waits for the user's click, and the window
    // still closes while the box stands.
    // An error with the error's title and icon; what was done, or is worth
    // a look, under a title of its own.
    qRegisterMetaType<FirstResponse::MessageKind>("FirstResponse::MessageKind");
    connect(
        frLink->cache(), &FirstResponse::message, this,
        [this](const QString &text, FirstResponse::MessageKind kind) {
            using K = FirstResponse::MessageKind;
            const Prompts::Icon icon = kind == K::Information ? Prompts::Icon::Information
                                       : kind == K::Warning   ? Prompts::Icon::Warning
                                                              : Prompts::Icon::Critical;
            Prompts::current().notice(this, icon, FirstResponse::messageTitle(kind), text);
        },
        Qt::QueuedConnection);

    QFile sheet(":/stylesheets/stylesheet_dark.qss");
    if (sheet.open(QIODevice::ReadOnly)) {
        const QByteArray bytes = sheet.readAll();
        const int end = bytes.indexOf('\0');
        qApp->setStyleSheet(QString::fromLatin1(end < 0 ? bytes : bytes.left(end)));
        sheet.close();
    }

    fillDefaultColorTables();

    m17Protocol = std::make_shared<M17Protocol>();
    m40Protocol = std::make_shared<M40Protocol>();
    m41Protocol = std::make_shared<M41Protocol>();

    ConnectSignals();
    RestoreState();

    const struct {
        QPushButton *button;
        const char *icon;
        const char *style;
    } buttons[] = {
        {ui->btnDevice, ":/icons/device.png", "padding: 1px;Text-align:left;"},
        {ui->btnConnect, ":/icons/connect.png", "padding: 1px;Text-align:left"},
        {ui->btnDisconnect, ":/icons/disconnect.png", "padding: 1px;Text-align:left"},
        {ui->btnLogging, ":/icons/logging.png", "padding: 1px;Text-align:left"},
        {ui->btnDownload, ":/icons/download.png", "padding: 1px;Text-align:left"},
        {ui->btnAssay, ":/icons/analysis.png", "padding: 8px;Text-align:left"},
        {ui->btnAcqBg, ":/icons/acq_bg.png", "padding: 8px;Text-align:left"},
        {ui->btnDistance, ":/icons/distance.png", "padding: 1px;Text-align:left"},
        {ui->btnParams, ":/icons/params.png", "padding: 8px;Text-align:left"},
        {ui->btnSettings, ":/icons/settings.png", "padding: 4px;Text-align:left"},
        {ui->btnQuit, ":/icons/quit.png", "padding: 8px;Text-align:left"},
    };
    for (const auto &b : buttons) {
        b.button->setIcon(QIcon(b.icon));
        b.button->setStyleSheet(b.style);
    }
    ui->btnAcqBg->show();

    pointSelectMode = 0;
    UpdateStatus();

    // Told once the window is up: a message box before it would stand alone.
    mapMessage = ui->MapView->loadAllQuietly(mapPath);
    ui->MapView->clearTrack();
    ui->MapView->setTrackR(trackRadius);
    ui->MapView->setColor(trackThresholds, trackColors);
    ui->MapView->createScene();

    // The "Selected" page leaves the tab widget; its table stays for the
    // distance tool and the selected point.
    ui->tabInfo->removeTab(1);

    setWaterfallGradient();

    device->disconnect();
    ui->btnConnect->setEnabled(true);
    ui->btnDisconnect->hide();
    ui->btnDistance->hide();

    connect(ui->graphs, &GraphsWidget::doIdentify, this, &MainWindow::identify);
    connect(identification, &BandIdentification::nuclidesFound, ui->graphs,
            &GraphsWidget::setNuclidesList);

    live->sound().init();
}

MainWindow::~MainWindow()
{
    delete backgroundProgress;
    delete ui;
    // Objects without a parent that live as long as the application; the
    // device ends its connection before the seeker stops the library.
    delete frLink;
    delete device;
}

void MainWindow::fillDefaultColorTables()
{
    trackThresholds = {200, 300, 500, 10000, 100000};
    trackColors = {QColor(255, 255, 255), QColor(255, 0, 0), QColor(128, 128, 128),
                   QColor(230, 230, 0), QColor(0, 255, 255)};
    waterfallThresholds = {0, 20, 50, 100, 500};
    waterfallColors = {QColor(0, 0, 0), QColor(128, 128, 128), QColor(150, 20, 150),
                       QColor(250, 120, 150), QColor(255, 0, 0)};
}

void MainWindow::ConnectSignals()
{
    connectUnitLog();
    connect(ui->btnDevice, &QPushButton::clicked, this, &MainWindow::OnBtnDeviceClicked);
    connect(ui->btnConnect, &QPushButton::clicked, this, &MainWindow::OnBtnConnectClicked);
    connect(ui->btnDisconnect, &QPushButton::clicked, this, &MainWindow::OnBtnDisconnectClicked);
    connect(ui->btnDownload, &QPushButton::clicked, this, &MainWindow::OnBtnDownloadClicked);
    connect(ui->btnDistance, &QPushButton::clicked, this, &MainWindow::OnBtnDistanceClicked);
    connect(ui->btnSettings, &QPushButton::clicked, this, &MainWindow::OnBtnSettingsClicked);
    connect(ui->btnQuit, &QPushButton::clicked, this, &MainWindow::OnBtnQuitClicked);
    connect(ui->btnLogging, &QPushButton::clicked, this, &MainWindow::OnBtnLoggingClicked);
    connect(ui->btnParams, &QPushButton::clicked, this, &MainWindow::OnBtnParamsClicked);
    connect(ui->btnAcqBg, &QPushButton::clicked, this, &MainWindow::OnBtnAcquireBgClicked);
    connect(ui->MapView, &TMapView::pointSelect, this, &MainWindow::OnPointSelect);
    // Emitted on the connection's reader thread.
    connect(device, &MXXDevice::connected, this, &MainWindow::OnDevConnected, Qt::QueuedConnection);
    connect(device, &MXXDevice::disconnected, this, &MainWindow::OnDevDisconnected,
            Qt::QueuedConnection);
    connect(device, &MXXDevice::connectionError, this, &MainWindow::OnDevConnectionError,
            Qt::QueuedConnection);
    connect(m40Protocol.get(), &M40Protocol::spectrumData, this, &MainWindow::OnSpectrumData,
            Qt::QueuedConnection);
    connect(m41Protocol.get(), &M41Protocol::statusData, this, &MainWindow::OnAirCommStatus,
            Qt::QueuedConnection);
    connect(m41Protocol.get(), &M41Protocol::frameData, this, &MainWindow::OnAirCommPacket,
            Qt::QueuedConnection);
    connectLiveSession();
}

void MainWindow::RestoreState()
{
    QSettings settings;
    restoreGeometry(settings.value("MainWindowGeometry").toByteArray());
    restoreState(settings.value("MainWindowState").toByteArray(), 0);
    connectionString = settings.value("ConnectionString", QString()).toString();
    // Values a hand-edited file may hold beyond what the settings dialog
    // allows are taken at its nearest bound.
    trackRadius = settingInRange(settings.value("TrackR"), SettingRanges::kTrackRadius);
    exportPath = settings.value("ExportPath", QString()).toString();
    live->setExportPath(exportPath);
    mapPath = settings.value("MapPath", QString()).toString();
    live->setGraphHistory(settingInRange(settings.value("GraphHistory"), SettingRanges::kGraphHistory));
    live->setSoundSweep(settings.value("SoundSweep", 0).toInt());
    identification->setUserLibrary(settings.value("UserLib", 0).toInt(),
                                   settings.value("UserLibPath", QString()).toString());
    frLink->restore(settings);
    ui->graphs->setStatus(frLink->mode());
    lblCache->setVisible(frLink->mode());

    ui->tabInfo->setCurrentIndex(settings.value("InfoTabSheet", 0).toInt());
    ui->graphs->setMaxHistory(live->graphHistoryValue());

    readColorTable(settings, "TrackCount", "TrackColorInfo", &trackThresholds, &trackColors);
    readColorTable(settings, "WaterfallCount", "WaterfallColorInfo", &waterfallThresholds,
                   &waterfallColors);

    scaleFactor = storedScaleFactor();

    frLink->apply();
}

void MainWindow::SaveState()
{
    QSettings settings;
    restrictToOwner(settings.fileName());
    settings.setValue("MainWindowGeometry", saveGeometry());
    settings.setValue("MainWindowState", saveState(0));
    // A Bluetooth PIN is not kept in the settings file; the stored string
    // connects with the default PIN.
    char stored[COMM_CONN_STRING_SIZE];
    comm_conn_string_without_pin(connectionString.toUtf8().left(COMM_CONN_STRING_SIZE - 1).constData(), stored);
    settings.setValue("ConnectionString", QString::fromUtf8(stored));
    settings.setValue("InfoTabSheet", ui->tabInfo->currentIndex());
    settings.setValue("TrackR", trackRadius);
    settings.setValue("ExportPath", exportPath);
    settings.setValue("MapPath", mapPath);
    settings.setValue("GraphHistory", live->graphHistoryValue());
    settings.setValue("SoundSweep", live->soundSweepValue());
    settings.setValue("UserLib", identification->userLib());
    settings.setValue("UserLibPath", identification->userLibPath());
    frLink->save(settings);
    writeColorTable(settings, "TrackCount", "TrackColorInfo", trackThresholds, trackColors);
    writeColorTable(settings, "WaterfallCount", "WaterfallColorInfo", waterfallThresholds,
                    waterfallColors);
    settings.sync();
    restrictToOwner(settings.fileName());

    QSettings scale(scaleFilePath(), QSettings::IniFormat);
    scale.setValue("ScaleFactor", scaleFactor);
}

void MainWindow::showEvent(QShowEvent *event)
{
    QMainWindow::showEvent(event);
    if (mapMessage.isEmpty())
        return;
    const QString message = mapMessage;
    mapMessage.clear();
    // After the show has been processed, so the window is on the screen.
    QTimer::singleShot(0, this, [message] { Prompts::current().errorMessage(message); });
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    // A download writes on between its entries; it is stopped after the
    // current one and the window closes when its files are closed.
    if (m_unitLog->downloading()) {
        event->ignore();
        // What was downloaded stays: Yes loses nothing, so it stays the
        // default, and the quit takes it without asking where the question
        // would wait behind other boxes.
        if (closingUnattended || Prompts::boxesStandOrWait() ||
            Prompts::current().question(this, "Download", "A download is in progress.\nStop it and quit?",
                                        Prompts::DefaultButton::Yes)) {
            Prompts::quit(this);
            m_unitLog->stopAndQuit();
        }
        return;
    }
    SaveState();
    event->accept();
    // No box waits for the user any more, and none holds the quit.
    Prompts::quit(this);
    // Nobody is there to close what might still stand: every loop lets go,
    // and boxes asked for on the way out return at once.
    if (closingUnattended)
        QCoreApplication::quit();
}

void MainWindow::setWaterfallGradient()
{
    QCPColorGradient gradient;
    if (!WaterfallGraph::gradientFromTable(waterfallThresholds, waterfallColors, &gradient))
        return; // an empty table or a last threshold of 0 keeps the gradient shown
    ui->graphs->setWaterfallGradient(gradient);
    ui->graphs->setWaterfallMaximum(waterfallThresholds.last());
}

void MainWindow::OnBtnSettingsClicked()
{
    const int userLib = identification->userLib();
    const QString userLibPath = identification->userLibPath();
    const FirstResponseLink::Settings &fr = frLink->settings();
    SettingsDialog dialog(exportPath, mapPath, scaleFactor, trackRadius, trackThresholds,
                          trackColors, waterfallThresholds, waterfallColors,
                          live->graphHistoryValue(), radioModem, live->soundSweepValue(), userLib,
                          userLibPath, fr.mode, fr.hostName, fr.port, fr.userName, fr.password,
                          fr.databaseName, fr.interval, this);
    connect(&dialog, &SettingsDialog::clearData, this, &MainWindow::clearData);
    connect(&dialog, &SettingsDialog::deleteDataFromUnit, m_unitLog, &UnitLog::deleteDataFromUnit);
    connect(&dialog, &SettingsDialog::loadDataFromFile, m_unitLog, &UnitLog::loadDataFromFile);
    connect(&dialog, &SettingsDialog::startMeasure, this, &MainWindow::startMeasure);
    connect(&dialog, &SettingsDialog::stabilization, this, &MainWindow::stabilization);
    connect(&dialog, &SettingsDialog::downloadAll, m_unitLog, &UnitLog::downloadAllData);
    connect(&dialog, &SettingsDialog::clearCache, this, [this] { frLink->clearCache(this); });

    if (dialog.exec() != QDialog::Accepted)
        return;

    if (dialog.getMapDir() != mapPath) {
        mapPath = dialog.getMapDir();
        ui->MapView->clearTrack();
        ui->MapView->loadAll(mapPath);
    }
    FirstResponseLink::Settings changed;
    changed.mode = dialog.getFirstResponseMode();
    exportPath = dialog.getExportDir();
    live->setExportPath(exportPath);
    scaleFactor = dialog.getScaleFactor();
    trackRadius = dialog.getTrackRadius();
    trackThresholds = dialog.getGpsValues();
    trackColors = dialog.getGpsColors();
    waterfallThresholds = dialog.getWaterfallValues();
    waterfallColors = dialog.getWaterfallColors();
    live->setGraphHistory(dialog.getGraphHistory());
    live->setSoundSweep(dialog.getSweep());
    identification->setUserLibrary(dialog.getUserLib(), dialog.getUserlibPath());
    changed.hostName = dialog.getDbHostName();
    changed.port = dialog.getDbPort();
    changed.userName = dialog.getDbUserName();
    changed.password = dialog.getDbPassword();
    changed.databaseName = dialog.getDbDatabaseName();
    changed.interval = dialog.getFirstResponseInterval();
    frLink->setSettings(changed);

    ui->graphs->setStatus(frLink->mode());
    lblCache->setVisible(frLink->mode());
    ui->MapView->setTrackR(trackRadius);
    ui->MapView->setColor(trackThresholds, trackColors);
    ui->MapView->createScene();
    setWaterfallGradient();
    ui->graphs->setMaxHistory(live->graphHistoryValue());

    SaveState();

    frLink->apply();
}

void MainWindow::showConnectButton()
{
    // Hidden before the other is shown: the two never stand together,
    // which would make the window taller for good.
    ui->btnDisconnect->hide();
    ui->btnConnect->show();
    ui->btnConnect->setEnabled(true);
}

// What a closed link shows besides the status text.
void MainWindow::showLinkClosed()
{
    ui->lblModem->setText("Offline");
    ui->lblModem->setStyleSheet("color:rgb(255,0,0)");
    showConnectButton();
    ui->btnLogging->setEnabled(false);
    ui->btnAcqBg->setEnabled(false);
    ui->btnDownload->setEnabled(false);
    ui->btnParams->setEnabled(false);
    ui->btnAssay->setEnabled(false);
    ui->MapView->gpsSetCoords(0, 0.0, 0.0);
}

void MainWindow::UpdateStatus()
{
    QLabel *status = ui->lblStatus;
    switch (connectionState) {
    case 0:
        status->setText("Disconnected");
        status->setStyleSheet("color:red");
        showLinkClosed();
        break;
    case 1:
        status->setText("Connected");
        status->setStyleSheet("color:rgb(96,192,247)");
        ui->btnConnect->hide();
        ui->btnDisconnect->show();
        ui->btnLogging->setEnabled(true);
        ui->btnAcqBg->setEnabled(true);
        ui->btnDownload->setEnabled(!radioModem);
        ui->btnParams->setEnabled(!radioModem);
        if (!radioModem)
            ui->btnAssay->setEnabled(true);
        break;
    case 2:
        status->setText("Connection error!");
        status->setStyleSheet("color:red");
        showConnectButton();
        ui->btnAcqBg->setEnabled(false);
        ui->btnParams->setEnabled(false);
        ui->btnAssay->setEnabled(false);
        break;
    case 3:
        status->setText("Connecting...");
        status->setStyleSheet("color:yellow");
        // One connection attempt at a time: the button waits for the outcome.
        ui->btnConnect->setEnabled(false);
        break;
    default:
        break;
    }
}

void MainWindow::OnBtnDeviceClicked()
{
    // The choice is stored with the other settings at the next save.
    if (connectDialog->execute())
        connectionString = connectDialog->connectionString();
}

void MainWindow::OnBtnConnectClicked()
{
    if (connectionState == 3)
        return; // a connection is being made; its outcome decides what follows
    closeAsked = false;
    if (!device->connect(connectionString)) {
        Prompts::current().critical(this, "Error", "Device connection create error!");
        connectionState = 2;
    } else {
        connectionState = 3;
    }
    UpdateStatus();
}

void MainWindow::OnBtnDisconnectClicked()
{
    closeLink();
    radioModem = false;
}

void MainWindow::closeLink()
{
    closeAsked = true;
    device->disconnect();
}

void MainWindow::OnDevConnected()
{
    connectionState = 1;
    device->registerProtocol(m17Protocol);
    live->clearHistories();
    const int type = device->type();
    if (MXX_is_unit_type(type)) {
        device->registerProtocol(m40Protocol);
        radioModem = false;
        // A failed read leaves the zeroed block: unit 0, nGy/h. The command
        // is bounded by its time-out and tries.
        M40_params params;
        std::memset(&params, 0, sizeof params);
        m40Protocol->getParams(params);
        const int unit = params.dr_dose_units;
        ui->graphs->setGraphDRYLabel(unit == 0 ? "dose rate[nGy/hr]" : "dose rate[nSv/hr]", true);
        doseRateUnit = unit;
        printf("Connected via USB\n");
        fflush(stdout);
        // Its records go under its serial, and the upload asks for them.
        frLink->fetchDeviceSerial();
    }
    if (MXX_is_modem_type(type)) {
        device->registerProtocol(m41Protocol);
        radioModem = true;
        printf("Connected via Modem\n");
        fflush(stdout);
        frLink->fetchDeviceSerial();
    }
    UpdateStatus();
}

void MainWindow::OnDevConnectionError()
{
    connectionState = 2;
    live->silence();
    UpdateStatus();
}

void MainWindow::OnDevDisconnected()
{
    live->linkClosed();
    const bool asked = closeAsked;
    closeAsked = false;
    if (connectionState == 3) {
        // Ended while still connecting: no instrument answered at that
        // address (identification gave up), a failed attempt rather than a
        // closed link.
        connectionState = 2;
    } else if (connectionState == 1 && !asked) {
        // Nobody asked for it: the device is gone or its peer closed the
        // link. Shown as a closed link, but as an error.
        qDebug() << "Link lost: the device or its peer closed the connection";
        showLinkClosed();
        connectionState = 2;
    } else {
        connectionState = 0;
    }
    UpdateStatus();
}

void MainWindow::OnBtnQuitClicked()
{
    close();
}

void MainWindow::closeUnattended()
{
    closingUnattended = true;
    // A download of the unit's whole log stops after its current entry and
    // closes the window itself once its files are closed.
    m_unitLog->stopAndQuit();
    // Modal dialogs hold their caller in a loop of their own: ended here,
    // their callers go on to the end of their work as after a Cancel.
    // Non-modal ones (the cache's boxes) hold nothing.
    QList<QPointer<QWidget>> windows;
    for (QWidget *w : QApplication::topLevelWidgets())
        if (w != this && w->isVisible() && w->isModal())
            windows << w;
    for (const QPointer<QWidget> &w : windows) {
        if (auto *progress = qobject_cast<QProgressDialog *>(w.data()))
            progress->cancel();
        else if (auto *dialog = qobject_cast<QDialog *>(w.data()))
            dialog->reject();
    }
    if (!m_unitLog->downloading())
        close();
}

void MainWindow::OnBtnDistanceClicked()
{
    showDistDlg();
}

void MainWindow::showDistDlg()
{
    DistanceDialog dialog;
    setCell(ui->tableSelected, 4,
            QString("%1m").arg(ui->MapView->scaleGetDistance(), 0, 'f', 1));
    setCell(ui->tableSelected, 5,
            QString("%1deg").arg(ui->MapView->scaleGetAzimuth(), 0, 'f', 1));

    bool pick = false;
    if (dialog.exec() == QDialog::Accepted) {
        switch (dialog.getResult()) {
        case 1:
            ui->MapView->scaleClear();
            setCell(ui->tableSelected, 4, "-");
            setCell(ui->tableSelected, 5, "-");
            break;
        case 2:
            pick = true;
            pointSelectMode = 2;
            break;
        case 3:
            pick = true;
            pointSelectMode = 3;
            break;
        default:
            break;
        }
    }
    // While a scale point is awaited the next click gives its position
    // instead of panning or selecting a track point.
    ui->MapView->setDragEnable(!pick);
    ui->MapView->setSelNearest(!pick);
}

void MainWindow::OnPointSelect(double latitude, double longitude, double altitude,
                               double dose_rate, int found)
{
    // An invalid coordinate formats as an empty text: no parts.
    const QString text = QGeoCoordinate(latitude, longitude, altitude)
                             .toString(QGeoCoordinate::DegreesMinutesSecondsWithHemisphere);
    const QStringList parts = text.isEmpty() ? QStringList() : text.split(",");
    if (found) {
        // Rows without a part are left as they are.
        for (int row = 0; row < 3 && row < parts.size(); ++row)
            setCell(ui->tableSelected, row, parts[row].trimmed());
        setCell(ui->tableSelected, 3, QString("%1").arg(dose_rate, 0, 'f', 1));
    }
    if (pointSelectMode == 2) {
        pointSelectMode = 0;
        ui->MapView->scaleSetPoint1(latitude, longitude);
        showDistDlg();
    } else if (pointSelectMode == 3) {
        pointSelectMode = 0;
        ui->MapView->scaleSetPoint2(latitude, longitude);
        showDistDlg();
    }
}

// Slots of the live pipeline, the measurement log, stored data, band
// identification and the unit actions; their behaviour arrives with those
// features.
