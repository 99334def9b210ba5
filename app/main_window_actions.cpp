// Unit actions of the main window that are not part of the live view: the
// log download dialog, starting a measurement, clearing the plots, and the
// first-response cycle (upload timer, upload latch, result texts, clearing
// the cache).
#include "app/main_window.h"

#include "app/graphs_widget.h"
#include "app/map_view.h"
#include "ui/prompts.h"
#include "data/download_dialog.h"
#include "data/first_response.h"
#include "mxx/m17_protocol.h"
#include "mxx/m40_protocol.h"
#include "mxx/mxx_device.h"
#include "ui_main_window.h"

#include <QDebug>
#include <QTimer>

FirstResponse *MainWindow::firstResponseObject() const
{
    return firstResponse.data();
}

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
    const int type = device->type();
    if (radioModem || type == 18 || type == 15) {
        Prompts::current().critical(this, "Error", "Cannot download data via modem!");
        return;
    }
    M40_log_info info;
    if (!unitLogReady(&info))
        return;

    // No upload reads the cache while the download fills it.
    if (firstResponseMode)
        uploadTimer->stop();
    const QString serial = m17Protocol->getSerial();
    if (firstResponseMode)
        adoptUnitSerial(serial);
    {
        DownloadDialog dialog(this, m40Protocol, ui->MapView, exportPath, firstResponseMode,
                              serial);
        // Direct: each record is stored before the next entry is fetched.
        connect(&dialog, &DownloadDialog::firstResponseData, firstResponse.data(),
                &FirstResponse::addData, Qt::DirectConnection);
        if (dialog.exec() == QDialog::Accepted)
            ui->MapView->createScene();
    }
    // The download's last records are committed before anything goes on.
    firstResponse->commitStored();
    if (firstResponseMode)
        uploadTimer->start();
}

void MainWindow::startMeasure(int time)
{
    if (radioModem)
        return;
    M40_log_info info;
    if (!unitLogReady(&info))
        return;
    m40Protocol->startMeasure(time);
}

void MainWindow::clearData()
{
    ui->graphs->clearData();
    ui->MapView->clearTrack();
}

void MainWindow::clearCacheFR()
{
    if (Prompts::current().question(this, "Clear cache", "Do you want to delete all data?"))
        firstResponse->clearCache();
}

void MainWindow::firstResponseTimeout()
{
    // One upload at a time: the latch is released by the run's final code.
    if (uploadBusy)
        return;
    uploadBusy = true;
    firstResponse->doUpload();
}

void MainWindow::uploadResults(int result)
{
    qDebug() << "MainWindow Upload Results:" << result;
    struct Text {
        int code;
        const char *text;
    };
    static const Text texts[] = {
        {0, "Uploaded succesfully."},
        {1, ""},
        {2, "GPS upload error!"},
        {3, "Dose rate upload error!"},
        {4, "Relation data upload error!"},
        {5, "Relation count upload error!"},
        {6, "Cannot update local db!"},
        {7, "Spectrum upload error!"},
        {-1, "Invalid serial number for device."},
        {-2, "Upload to server in progress..."},
        {-3, "Error connecting to cloud!"},
        {-4, "Error data cache!"},
    };
    for (const Text &t : texts) {
        if (t.code == result) {
            ui->graphs->setStatusText(tr(t.text));
            break;
        }
    }
    // -2 opens a run; every other code ends one (or says none could start).
    if (result != -2)
        uploadBusy = false;
}

void MainWindow::cacheCounts(qint64 pending, qint64 setAside)
{
    lblCache->setText(tr("Cache: %1 pending, %2 set aside").arg(pending).arg(setAside));
}
