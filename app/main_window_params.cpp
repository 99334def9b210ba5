// The unit's parameter page and the stabilisation log viewer, opened from
// the main window for a unit connected over USB.
#include "app/main_window.h"

#include "params/device_params.h"
#include "params/stabilization_dialog.h"

void MainWindow::OnBtnParamsClicked()
{
    if (!deviceReady(false))
        return;
    auto *page = new DeviceParams(m17Protocol, m40Protocol);
    page->show("Velox");
    delete page;
}

void MainWindow::stabilization()
{
    if (!deviceReady(false))
        return;
    StabilizationDialog dialog(m40Protocol, exportPath, nullptr);
    dialog.setModal(true);
    dialog.exec();
}
