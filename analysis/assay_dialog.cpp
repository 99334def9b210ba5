/*
 * Runs the batch assay from a dialog. The constructor fills the fields from the settings group.
 * Start saves the run options, checks the folders with preCheck, clears the log and log.txt, then
 * starts an AssayWorker thread. The worker's log, error, saveLogToFile and finished signals come
 * back to this object's slots. Worker text collects in m_pendingLog, and flushLog puts it into the
 * view on a single-shot timer whose interval follows how long the last insertion took. Stop, Close
 * and the destructor all end a run through stopWorker, and either stopWorker or workerFinished
 * schedules the worker's deletion.
 */
#include "analysis/assay_dialog.h"

#include "analysis/assay_worker.h"
#include "ui/prompts.h"
#include "ui_assay_dialog.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTextStream>

namespace {

// Settings group shared by the constructor, browse and Start; browse builds "group/key" paths
// itself because it does not call beginGroup.
const char *const kGroup = "Assay";

} // namespace

AssayDialog::AssayDialog(QWidget *parent) : QDialog(parent), ui(new Ui::AssayDialog)
{
    ui->setupUi(this);
    // No title bar buttons: the dialog is left through Close.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint);

    QSettings settings;
    settings.beginGroup(kGroup);
    // The method folder defaults to a calib folder under the working directory, while source and
    // destination default to empty, which preCheck rejects.
    ui->lineEdit_method->setText(
        settings.value("MethodDir", QDir::currentPath() + "/calib").toString());
    ui->lineEdit_source->setText(settings.value("SourceDir").toString());
    ui->lineEdit_destination->setText(settings.value("DestinationDir").toString());
    ui->radioButton_single->setChecked(settings.value("radio_single", true).toBool());
    ui->radioButton_linear->setChecked(settings.value("radio_linear", false).toBool());
    ui->radioButton_circular->setChecked(settings.value("radio_circular", false).toBool());
    ui->spinBox_linear->setValue(settings.value("spin_linear", 500).toFloat());
    ui->spinBox_circular->setValue(settings.value("spin_circle", 15).toFloat());
    ui->checkBox_att_factor->setChecked(settings.value("atten_factor", false).toBool());
    ui->checkBox_msp->setChecked(settings.value("checkbox_min_spect_point", false).toBool());
    ui->spinBox_msp->setValue(settings.value("min_spect_point", 1).toInt());
    // Start is visible and Stop hidden until a run begins.
    showIdle(true);

    // Single-shot, and log() starts it only when it is not already running, so text that arrives
    // during a pending interval joins the same insertion.
    m_logTimer.setSingleShot(true);
    connect(&m_logTimer, &QTimer::timeout, this, &AssayDialog::flushLog);
}

AssayDialog::~AssayDialog()
{
    // Ends a running worker and waits for it before the ui it reports into is deleted.
    stopWorker();
    delete ui;
}

void AssayDialog::showIdle(bool idle)
{
    // Exactly one of Start and Stop is shown at any time.
    ui->btn_stop->setVisible(!idle);
    ui->btn_start->setVisible(idle);
}

// QDialog also calls this on Escape, so every way of leaving stops the run before the dialog
// hides.
void AssayDialog::reject()
{
    stopWorker();
    QDialog::reject();
}

void AssayDialog::on_btn_close_clicked()
{
    showIdle(true);
    reject();
}

// Opens the prompt at the field's current text. A cancelled prompt returns empty and leaves both
// the field and the stored setting unchanged. A chosen folder is stored at once, unlike the run
// options, which only Start stores.
void AssayDialog::browse(const char *key, const QString &caption, QLineEdit *edit)
{
    const QString dir = Prompts::current().existingDirectory(this, caption, edit->text(),
                                                             QFileDialog::ShowDirsOnly);
    if (dir.isEmpty())
        return;
    QSettings settings;
    settings.setValue(QString("%1/%2").arg(kGroup, key), dir);
    edit->setText(dir);
}

void AssayDialog::on_btn_methodDir_clicked()
{
    browse("MethodDir", tr("Assay method directory"), ui->lineEdit_method);
}

void AssayDialog::on_btn_sourceDir_clicked()
{
    browse("SourceDir", tr("Source directory"), ui->lineEdit_source);
}

void AssayDialog::on_btn_targetDir_clicked()
{
    browse("DestinationDir", tr("Destination directory"), ui->lineEdit_destination);
}

// Checks in a fixed order and warns only about the first problem: method, source, source equal to
// destination, then empty destination. Folders are compared as plain strings.
int AssayDialog::preCheck()
{
    const QString source = ui->lineEdit_source->text();
    const QString destination = ui->lineEdit_destination->text();
    QString text;
    if (ui->lineEdit_method->text().isEmpty())
        text = tr("Assay method directory is not set!");
    else if (source.isEmpty())
        text = tr("Source directory is not set!");
    else if (destination == source)
        text = tr("Source directory is same as destination directory!");
    else if (destination.isEmpty())
        text = tr("Destination directory is not set!");
    if (text.isEmpty())
        return 0;
    Prompts::current().warning(this, tr("Error"), text);
    return -1;
}

void AssayDialog::on_btn_start_clicked()
{
    {
        // Options are saved before the check, so they are kept even when the run does not start.
        QSettings settings;
        settings.beginGroup(kGroup);
        settings.setValue("radio_single", ui->radioButton_single->isChecked());
        settings.setValue("radio_linear", ui->radioButton_linear->isChecked());
        settings.setValue("radio_circular", ui->radioButton_circular->isChecked());
        settings.setValue("spin_linear", ui->spinBox_linear->value());
        settings.setValue("spin_circle", ui->spinBox_circular->value());
        settings.setValue("atten_factor", ui->checkBox_att_factor->isChecked());
        settings.setValue("checkbox_min_spect_point", ui->checkBox_msp->isChecked());
        settings.setValue("min_spect_point", ui->spinBox_msp->value());
    }
    // A warning leaves the dialog idle: nothing runs, so Start stays.
    if (preCheck() != 0)
        return;
    showIdle(false);
    // 0 means no minimum: sumPoint never returns a negative count, so with 0 no located point is
    // skipped for lack of neighbours.
    const int minPoints = ui->checkBox_msp->isChecked() ? ui->spinBox_msp->value() : 0;
    // Single point unless a radio says otherwise. The distance comes from the chosen button's spin
    // box and is passed as an int, so a fractional value such as 12.7 becomes 12.
    int mode = AssayWorker::SinglePoint;
    double distance = 0.0;
    if (ui->radioButton_linear->isChecked()) {
        mode = AssayWorker::Linear;
        distance = ui->spinBox_linear->value();
    } else if (ui->radioButton_circular->isChecked()) {
        mode = AssayWorker::Circular;
        distance = ui->spinBox_circular->value();
    }
    // Drops text from an earlier run that was never shown, so it cannot appear in the new log.
    m_logTimer.stop();
    m_pendingLog.clear();
    ui->edit_log->clear();
    const QString destination = ui->lineEdit_destination->text();
    // Opening with Truncate empties log.txt before the run; if it cannot be opened, nothing is
    // reported.
    QFile logFile(destination + "/log.txt");
    if (logFile.open(QIODevice::WriteOnly | QIODevice::Truncate))
        logFile.close();

    // Any worker still present is stopped before a new one is made, so at most one runs.
    stopWorker();
    m_worker = new AssayWorker(ui->lineEdit_method->text(), ui->lineEdit_source->text(),
                               destination, mode, int(distance), ui->checkBox_att_factor->isChecked(),
                               minPoints);
    // The worker emits from its own thread, so these connections are queued and the slots run on
    // the dialog's thread; stopWorker relies on this when it delivers posted events.
    connect(m_worker, &AssayWorker::error, this, &AssayDialog::error);
    connect(m_worker, &AssayWorker::log, this, &AssayDialog::log);
    connect(m_worker, &AssayWorker::saveLogToFile, this, &AssayDialog::saveLogToFile);
    connect(m_worker, &QThread::finished, this, &AssayDialog::workerFinished);
    m_worker->start();
}

void AssayDialog::stopWorker()
{
    // Held in a local because delivering the events below can run workerFinished, which clears
    // m_worker.
    AssayWorker *worker = m_worker;
    if (!worker)
        return;
    // requestStop only sets a flag that the worker checks between files and points; wait blocks
    // until run() returns.
    worker->requestStop();
    worker->wait();
    // Deliver what it said before it stopped, and its end, now: workerFinished
    // then schedules its deletion.
    QCoreApplication::sendPostedEvents(worker, QEvent::MetaCall);
    // The queued slot calls are posted with this dialog as receiver, so this delivers the last log
    // text and the finished signal before the worker is freed.
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
    // If workerFinished has already run, it cleared m_worker and scheduled the deletion itself;
    // otherwise the deletion is scheduled here, once.
    if (m_worker == worker) {
        m_worker = nullptr;
        worker->deleteLater();
    }
}

// stopWorker has already delivered the worker's own stop text into m_pendingLog; flushLog shows it
// before the cancel note.
void AssayDialog::on_btn_stop_clicked()
{
    stopWorker();
    showIdle(true);
    flushLog();
    ui->edit_log->appendPlainText(tr("Cancel by user."));
}

void AssayDialog::workerFinished()
{
    // Only a worker that is still current clears m_worker, so a finished signal from another
    // worker leaves the current run alone.
    AssayWorker *worker = qobject_cast<AssayWorker *>(sender());
    if (worker)
        worker->deleteLater();
    if (worker == m_worker)
        m_worker = nullptr;
    flushLog();
    showIdle(true);
}

void AssayDialog::error(QString text)
{
    flushLog();
    ui->edit_log->appendPlainText(text);
    if (m_worker) {
        m_worker->quit();
        m_worker->wait();
    }
    qDebug() << "error assay";
}

// Appended with no line break: the worker's texts carry their own newlines, and the progress dots
// of a run join one line.
void AssayDialog::log(QString text)
{
    m_pendingLog += text;
    if (!m_logTimer.isActive())
        m_logTimer.start();
}

// Called directly before any text the dialog adds itself, so worker messages stay ahead of it;
// stopping the timer here also cancels a scheduled flush that would find nothing.
void AssayDialog::flushLog()
{
    m_logTimer.stop();
    if (m_pendingLog.isEmpty())
        return;
    // Times the insertion for the interval set below. For example, 30 ms gives 300 ms, 5 ms gives
    // the floor of 100 ms, and 500 ms hits the cap of 2000 ms.
    QElapsedTimer took;
    took.start();
    // Inserting at the end, rather than appending a paragraph, keeps text without a newline on the
    // same line.
    ui->edit_log->moveCursor(QTextCursor::End);
    ui->edit_log->insertPlainText(m_pendingLog);
    ui->edit_log->moveCursor(QTextCursor::End);
    m_pendingLog.clear();
    // The next insertion waits ten times as long as this one took (at least
    // a tenth of a second), so the log never takes more than a small share
    // of the window's time however long its line grows.
    m_logTimer.setInterval(int(qBound<qint64>(100, 10 * took.elapsed(), 2000)));
}

// Flushes first so the saved text holds everything received. An empty log or a cancelled prompt
// writes nothing.
void AssayDialog::on_btn_save_log_clicked()
{
    flushLog();
    if (ui->edit_log->toPlainText().isEmpty())
        return;
    const QString path = Prompts::current().saveFileName(
        this, tr("Select file to save log file."), ui->lineEdit_destination->text(), "*.txt");
    if (!path.isEmpty())
        saveLogToFile(path);
}

// The worker's saveLogToFile signal also reaches this slot with the destination's log.txt, so at
// the end of a run that file holds the whole view. A file that cannot be opened is skipped
// silently.
void AssayDialog::saveLogToFile(QString fileName)
{
    flushLog();
    QFile file(fileName);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text))
        return;
    QTextStream out(&file);
    out << ui->edit_log->toPlainText();
}

// Adds one line ending in a newline to the destination's log.txt; a file that cannot be opened is
// skipped.
void AssayDialog::appendLogToFile(QString text)
{
    QFile file(ui->lineEdit_destination->text() + "/log.txt");
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text))
        return;
    QTextStream out(&file);
    out << text << "\n";
}
