#pragma once
// The "Assay module" window: method, source and destination folders, how
// spectra are summed, and a batch run on an AssayWorker thread whose
// messages fill the log view. Choices are kept in the settings group "Assay".
#include "analysis/assay_worker.h"

#include <QDialog>
#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>

class Ui_AssayDialog;

class AssayDialog : public QDialog
{
    Q_OBJECT

public:
    explicit AssayDialog(QWidget *parent = nullptr);
    ~AssayDialog() override;

    // 0 when the folders are usable, -1 after a warning.
    int preCheck();

    // The run in progress, if any.
    AssayWorker *currentWorker() const { return m_worker; }

public slots:
    // Closing ends a run first: the worker finishes its file, stops and is freed.
    void reject() override;

private slots:
    void on_btn_close_clicked();
    void on_btn_methodDir_clicked();
    void on_btn_sourceDir_clicked();
    void on_btn_targetDir_clicked();
    void on_btn_start_clicked();
    void on_btn_stop_clicked();
    void on_btn_save_log_clicked();
    void log(QString text);
    void saveLogToFile(QString fileName);
    void appendLogToFile(QString text);
    void error(QString text);
    void workerFinished();

private:
    void browse(const char *key, const QString &caption, class QLineEdit *edit);
    void showIdle(bool idle);
    // Asks the run to stop, waits for it and delivers its last messages.
    void stopWorker();
    // Puts the messages held back by `log` into the view.
    void flushLog();

    Ui_AssayDialog *ui;
    QPointer<AssayWorker> m_worker;
    // Worker messages not yet in the view: the progress dots of a run arrive
    // by the ten thousand, and each insertion lays out their whole line
    // again, so they go in at most a few times a second.
    QString m_pendingLog;
    QTimer m_logTimer;
};
