/*
 * Sets up the distance tool's chooser: each button gets its icon and the same left-aligned padded
 * style. Each choice button stores its code in result and accepts. The exit button only rejects,
 * leaving result as it stands.
 */
#include "app/distance_dialog.h"

#include "ui_distance_dialog.h"

DistanceDialog::DistanceDialog(QWidget *parent) : QDialog(parent), ui(new Ui_DistanceDialog)
{
    ui->setupUi(this);
    const struct {
        QPushButton *button;
        const char *icon;
    } buttons[] = {{ui->btn_clear, ":/icons/clear.png"},
                   {ui->btn_point1, ":/icons/point.png"},
                   {ui->btn_point2, ":/icons/point.png"},
                   {ui->btn_exit, ":/icons/quit.png"}};
    for (const auto &b : buttons) {
        b.button->setIcon(QIcon(b.icon));
        b.button->setStyleSheet("padding: 10px;Text-align:left;");
    }
}

DistanceDialog::~DistanceDialog()
{
    delete ui;
}

void DistanceDialog::on_btn_clear_clicked()
{
    result = 1;
    accept();
}

void DistanceDialog::on_btn_point1_clicked()
{
    result = 2;
    accept();
}

void DistanceDialog::on_btn_point2_clicked()
{
    result = 3;
    accept();
}

void DistanceDialog::on_btn_exit_clicked()
{
    // The dialog is rejected without touching result, so getResult() returns whatever it held
    // before, 0 if no choice was ever made.
    reject();
}
