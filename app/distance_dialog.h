#pragma once
// The distance tool's chooser: clear the scale points, pick point 1 or 2, or
// leave. getResult() tells what was chosen (0 exit, 1 clear, 2 point 1,
// 3 point 2).
#include <QDialog>

class Ui_DistanceDialog;

class DistanceDialog : public QDialog
{
    Q_OBJECT

public:
    explicit DistanceDialog(QWidget *parent = nullptr);
    ~DistanceDialog() override;

    int getResult() const { return result; }

private slots:
    void on_btn_clear_clicked();
    void on_btn_point1_clicked();
    void on_btn_point2_clicked();
    void on_btn_exit_clicked();

private:
    Ui_DistanceDialog *ui;
    int result = 0;
};
