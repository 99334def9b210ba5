// The Assay button: the batch assay needs no device.
#include "app/main_window.h"

#include "analysis/assay_dialog.h"

void MainWindow::on_btnAssay_clicked()
{
    AssayDialog *dialog = new AssayDialog(nullptr);
    dialog->setModal(true);
    dialog->exec();
    delete dialog;
}
