// The main window's side of the live session: it hands the protocols'
// records to the session and shows what the session reports on the plots,
// the map, the status table, the logging button and the background's
// progress dialog; the unit actions' device checks live here too.
#include "app/main_window.h"

#include "app/graphs_widget.h"
#include "app/live_session.h"
#include "app/map_view.h"
#include "ui/prompts.h"
#include "app/waterfall_graph.h"
#include "app/first_response_link.h"
#include "mxx/m17_protocol.h"
#include "mxx/m40_protocol.h"
#include "mxx/m41_protocol.h"
#include "mxx/mxx_comm.h"
#include "mxx/mxx_device.h"
#include "ui_main_window.h"

#include <QProgressDialog>

#include <cstring>

// The window's side of the live session: the protocol slots pass spectra, air frames and modem
// status straight to LiveSession, and connectLiveSession turns the session's signals into changes
// on the plots, the map, the status table, the logging button and a background progress dialog.
// The unit actions first go through deviceConnected and deviceReady, which tell the user why they
// refuse. The progress dialog is made once and reused, while progressDepth and droppedProgress
// keep a dropped dialog alive until every setValue() call on it has returned. connectLiveSession
// dereferences ui and connects live and frLink, so all three must exist before it runs.
void MainWindow::connectLiveSession()
{
    GraphsWidget *graphs = ui->graphs;
    TMapView *map = ui->MapView;
    connect(live, &LiveSession::loggingShown, this, [this](bool on) {
        ui->btnLogging->setText(on ? "Stop logging" : "Start logging");
    });
    connect(live, &LiveSession::spectrumShown, graphs, &GraphsWidget::addSpect);
    connect(live, &LiveSession::doseRateUnitShown, this, [this](int unit) {
        doseRateUnit = unit;
        ui->graphs->setGraphDRYLabel(unit ? "dose rate[nSv/hr]" : "dose rate[nGy/hr]", true);
    });
    connect(live, &LiveSession::historyPoint, graphs, [graphs](float doseRate, int barometer, int gps) {
        graphs->addDR(doseRate);
        graphs->addAltitude(barometer, gps);
    });
    connect(live, &LiveSession::waterfallRow, graphs,
            [graphs](const QVector<double> &counts, const WaterfallRecord &record) {
                graphs->addWaterfall(counts, true, record);
            });
    connect(live, &LiveSession::positionShown, map,
            [map](bool fix, double latitude, double longitude) {
                map->gpsSetCoords(fix ? 1 : 0, latitude, longitude);
            });
    connect(live, &LiveSession::trackPoint, map,
            [map](double latitude, double longitude, double altitude, double doseRate) {
                map->addTrackPoint(latitude, longitude, altitude, doseRate);
                // The scene is rebuilt for every track point, so the map follows each record as it
                // comes.
                map->createScene();
            });
    connect(live, &LiveSession::statusShown, this, &MainWindow::showStatus);
    connect(live, &LiveSession::modemLinkShown, this, &MainWindow::showModemLink);
    connect(live, &LiveSession::modemFrameLogged, frLink, &FirstResponseLink::handOff);
    connect(live, &LiveSession::backgroundStarted, this, &MainWindow::showBackgroundProgress);
    connect(live, &LiveSession::backgroundProgress, this, [this](int done) {
        // Without a dialog (dropped, or never shown) the progress is simply not shown.
        if (!backgroundProgress)
            return;
        // A modal dialog runs the event loop in setValue(), where a Cancel
        // and the record it drops may arrive.
        ++progressDepth;
        backgroundProgress->setValue(done);
        --progressDepth;
        // Only the outermost call frees dropped dialogs: with depth 2 from a nested setValue(),
        // the inner return leaves depth 1 and the deletion waits.
        if (progressDepth == 0) {
            qDeleteAll(droppedProgress);
            droppedProgress.clear();
        }
    });
    connect(live, &LiveSession::backgroundDropped, this, [this] {
        if (!backgroundProgress)
            return;
        backgroundProgress->hide();
        // The next acquisition makes a new one. A dialog whose setValue()
        // is still running goes once that call has returned.
        if (progressDepth > 0) {
            // Without a parent the dialog is held only by droppedProgress, and the outermost
            // progress handler deletes it.
            backgroundProgress->setParent(nullptr);
            droppedProgress.push_back(backgroundProgress);
        } else {
            delete backgroundProgress;
        }
        // Cleared in both branches, so the next backgroundStarted builds a new dialog.
        backgroundProgress = nullptr;
    });
    connect(live, &LiveSession::backgroundAcquired, graphs, &GraphsWidget::addWaterfallBg);
}

void MainWindow::showModemLink(bool online)
{
    ui->lblModem->setText(online ? "Online" : "Offline");
    ui->lblModem->setStyleSheet(online ? "color:rgb(96,192,247)" : "color:rgb(255,0,0)");
}

void MainWindow::showStatus(const QStringList &rows)
{
    QTableWidget *t = ui->tableStatus;
    // A null string leaves its cell as it was, so the session can send only the rows that changed;
    // an empty, non-null string still replaces the text.
    for (int row = 0; row < rows.size(); ++row)
        if (!rows[row].isNull())
            t->setItem(row, 0, new QTableWidgetItem(rows[row]));
    // Every cell is centred, not only the ones just set.
    for (int row = 0; row < t->rowCount(); ++row)
        for (int col = 0; col < t->columnCount(); ++col)
            if (QTableWidgetItem *item = t->item(row, col))
                item->setTextAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
}

void MainWindow::showBackgroundProgress(int records)
{
    if (!backgroundProgress) {
        backgroundProgress = new QProgressDialog(this);
        backgroundProgress->setObjectName("backgroundProgress");
        // Connected once, at creation: the dialog is reused, and connecting on every start would
        // call cancelBackground once per connection.
        connect(backgroundProgress, &QProgressDialog::canceled, live,
                &LiveSession::cancelBackground);
    }
    backgroundProgress->setWindowModality(Qt::WindowModal);
    // Each start resets the range, so a reused dialog counts from 0 up to this acquisition's
    // record count.
    backgroundProgress->setRange(0, records);
    backgroundProgress->setValue(0);
    backgroundProgress->setLabelText("Acquaring background spectra. Please wait...");
    backgroundProgress->show();
}

void MainWindow::OnSpectrumData(std::shared_ptr<M40_spect16d> spects)
{
    live->OnSpectrumData(std::move(spects));
}

void MainWindow::OnAirCommPacket(std::shared_ptr<M41_frame> airPacket)
{
    live->OnAirCommPacket(std::move(airPacket));
}

void MainWindow::OnAirCommStatus(std::shared_ptr<M41_status> airStatus)
{
    live->OnAirCommStatus(std::move(airStatus));
}

void MainWindow::timeout()
{
    // The test frame is fed as if it had come over the air, and the radioModem flag stops
    // startMeasure and keeps Download disabled after logging stops.
    radioModem = true;
    OnAirCommPacket(live->testFrame());
}

bool MainWindow::deviceConnected()
{
    // Only a connection state id of 2 counts as a link that is up; any other id gets the message.
    if (MXX_get_conn_state_id(device->connId()) == 2)
        return true;
    Prompts::current().critical(this, "Error", "Device not connected!");
    return false;
}

bool MainWindow::deviceReady(bool modemAllowed)
{
    if (!deviceConnected())
        return false;
    const int type = device->type();
    // A unit always passes and a modem passes only with modemAllowed. Any other type gets the
    // message and its link is closed on purpose.
    if (!MXX_is_unit_type(type) && !(modemAllowed && MXX_is_modem_type(type))) {
        Prompts::current().critical(this, "Error", "Incompatible device!");
        closeLink();
        return false;
    }
    return true;
}

bool MainWindow::readUnitLogInfo(M40_log_info *info)
{
    // A failed read therefore leaves state 0, which the callers take as logs not ready.
    std::memset(static_cast<void *>(info), 0, sizeof *info);
    return m40Protocol->getLogInfo(*info);
}

bool MainWindow::unitLogReady(M40_log_info *info)
{
    // A read that fails leaves the zeroed summary: not ready.
    readUnitLogInfo(info);
    if (info->state.get() != 0)
        return true;
    Prompts::current().critical(this, "Error", "Logs are not initalized.\nPlease wait!");
    return false;
}

void MainWindow::OnBtnAcquireBgClicked()
{
    if (!deviceReady(true))
        return;
    // Background acquisition and logging do not run together.
    if (live->loggingOnValue()) {
        Prompts::current().critical(this, "Error", "Cannot acquire background while logging!");
        return;
    }
    live->startBackgroundAcquisition();
}

void MainWindow::OnBtnLoggingClicked()
{
    if (!deviceReady(true))
        return;
    // Read once for both branches: a unit is switched by M40 logging, a modem that passed
    // deviceReady(true) by M41 air-frame transmission.
    const bool unit = MXX_is_unit_type(device->type());
    if (live->loggingOnValue()) {
        ui->btnLogging->setText("Start logging");
        ui->btnAcqBg->setEnabled(true);
        if (!radioModem)
            ui->btnDownload->setEnabled(true);
        if (unit)
            m40Protocol->setLogging(0);
        else
            m41Protocol->transmitAirframe(0);
        live->setLoggingOn(false);
        return;
    }
    if (exportPath.isEmpty()) {
        Prompts::current().critical(this, "Export path", "No export path defined!");
        return;
    }
    M40_log_info info;
    // Only a unit has its log summary checked; a modem starts logging without it.
    if (unit && !unitLogReady(&info))
        return;
    ui->btnAcqBg->setEnabled(false);
    ui->btnDownload->setEnabled(false);
    ui->btnLogging->setText("Stop logging");
    // The log run begins before the device is told to log, and the plots and track are cleared
    // last, so the run's view starts empty.
    live->beginLogRun();
    if (unit)
        m40Protocol->setLogging(1);
    else
        m41Protocol->transmitAirframe(1);
    live->setLoggingOn(true);
    ui->graphs->clearData();
    ui->MapView->clearTrack();
}
