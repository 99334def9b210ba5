// Unit actions of the main window that are not part of the live view: the
// log download dialog, starting a measurement, clearing the plots, and the
// first-response link around the download.
#include "app/main_window.h"

#include "app/first_response_link.h"
#include "app/graphs_widget.h"
#include "app/live_session.h"
#include "app/map_view.h"
#include "ui/prompts.h"
#include "data/download/download_dialog.h"
#include "mxx/m17_protocol.h"
#include "mxx/m40_protocol.h"
#include "mxx/mxx_comm.h"
#include "mxx/mxx_device.h"
#include "ui_main_window.h"

void MainWindow::OnBtnDownloadClicked()
{
    // The modem passes the device check here so that it is told why it
    // cannot download instead of being disconnected as incompatible.
    if (!deviceReady(true))
        return;
    if (exportPath.isEmpty()) {
        Prompts::current().critical(this, "Error", "No export path defined!");
        return;
    }
    if (radioModem || MXX_is_modem_type(device->type())) {
        Prompts::current().critical(this, "Error", "Cannot download data via modem!");
        return;
    }
    M40_log_info info;
    if (!unitLogReady(&info))
        return;

    const QString serial = m17Protocol->getSerial();
    frLink->downloadStarting(serial);
    {
        DownloadDialog dialog(this, m40Protocol, exportPath, frLink->mode(), serial);
        connect(&dialog, &DownloadDialog::trackPoint, ui->MapView, &TMapView::addTrackPoint);
        dialog.setUnitLogging(live->loggingOnValue() != 0);
        // Each record is stored before the next entry is fetched.
        dialog.setFirstResponseCache(frLink->cache());
        if (dialog.exec() == QDialog::Accepted)
            ui->MapView->createScene();
    }
    frLink->downloadEnded();
}

void MainWindow::startMeasure(int time)
{
    if (radioModem)
        return;
    // A link that is gone is said as such, not as logs that are not ready.
    if (!deviceConnected())
        return;
    M40_log_info info;
    if (!readUnitLogInfo(&info)) {
        if (deviceConnected())
            Prompts::current().critical(this, "Error",
                                        "Cannot read the unit's log state!\nThe measurement was not started.");
        return;
    }
    if (info.state.get() == 0) {
        Prompts::current().critical(this, "Error", "Logs are not initalized.\nPlease wait!");
        return;
    }
    int status = -1;
    const int result = m40Protocol->startMeasureResult(time, status);
    if (result == MXX_OK || !deviceConnected())
        return;
    QString text = "The unit did not answer the start of the measurement.";
    // No reply, but a status: the unit answered busy to the last try that
    // it answered at all.
    if (result == MXX_NO_REPLY && status >= 0)
        text = "The unit is busy.\nThe measurement was not started.";
    else if (result == MXX_REFUSED && status >= 0)
        text = QString("The unit refused to start the measurement (status %1).").arg(status);
    else if (result == MXX_REFUSED)
        text = "The unit refused to start the measurement.";
    Prompts::current().critical(this, "Error", text);
}

void MainWindow::clearData()
{
    ui->graphs->clearData();
    ui->MapView->clearTrack();
}
