/*
 * Shows the application settings for editing and keeps the edited values in its members. The
 * constructor copies each passed value into a member, sets widget ranges from SettingRanges
 * without signals, and then fills the widgets. Scale, history, sound and user-library members
 * follow their widgets live through the slots below. The other members are copied from their
 * widgets only when OK passes the port check. Each of the two colour tables pairs a value list
 * with a colour list, which addRow, removeRow and editCell change together.
 */
#include "params/settings_dialog.h"

#include "params/setting_ranges.h"
#include "ui/prompts.h"
#include "base/safe_trunc.h"
#include "ui_settings_dialog.h"

#include <QDebug>
#include <QFileDialog>
#include <QIcon>
#include <QLabel>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QTableWidget>

namespace {
// Upper limits of the last row's value.
constexpr int kWaterfallMax = 5000;
constexpr int kGpsMax = 50000;

// Unseen by the live-value slots, which would take the value the new range
// moves the box to.
void setRangeQuietly(QSpinBox *box, int min, int max)
{
    // Blocking lasts until the end of the scope; setRange can clamp the box's current value, which
    // would otherwise emit valueChanged.
    const QSignalBlocker quiet(box);
    box->setRange(min, max);
}
} // namespace

// viaModem is used only to enable the start-measure button and is not kept in a member.
SettingsDialog::SettingsDialog(QString exportDir, QString mapDir, int scaleFactor,
                               double trackRadius, QList<double> gpsValues,
                               QList<QColor> gpsColors, QList<double> waterfallValues,
                               QList<QColor> waterfallColors, int graphHistory, bool viaModem,
                               int sweep, int userLib, QString userLibPath,
                               bool firstResponseMode, QString dbHostName, int dbPort,
                               QString dbUserName, QString dbPassword, QString dbDatabaseName,
                               int firstResponseInterval, QWidget *parent)
    : QDialog(parent),
      ui(new Ui_SettingsDialog),
      m_gpsColors(gpsColors),
      m_gpsValues(gpsValues),
      m_waterfallColors(waterfallColors),
      m_waterfallValues(waterfallValues),
      m_trackRadius(trackRadius),
      m_exportDir(exportDir),
      m_mapDir(mapDir),
      m_scaleFactor(scaleFactor),
      m_graphHistory(graphHistory),
      m_sweep(sweep),
      m_userLib(userLib),
      m_userLibPath(userLibPath),
      m_firstResponseMode(firstResponseMode),
      m_dbHostName(dbHostName),
      m_dbPort(dbPort),
      m_dbUserName(dbUserName),
      m_dbPassword(dbPassword),
      m_dbDatabaseName(dbDatabaseName),
      m_firstResponseInterval(firstResponseInterval)
{
    // The widgets exist only after setupUi. Their ranges are set before any value, so the setValue
    // calls below clamp to the shared ranges.
    ui->setupUi(this);
    // The ranges the readers of the stored settings bound them to.
    using namespace SettingRanges;
    // The radius box is an integer spin box, so the radius is edited in whole metres.
    setRangeQuietly(ui->spinbox_radius, truncToInt(kTrackRadius.min), truncToInt(kTrackRadius.max));
    setRangeQuietly(ui->spinbox_scale, kScaleFactor.min, kScaleFactor.max);
    setRangeQuietly(ui->spinbox_history, kGraphHistory.min, kGraphHistory.max);
    // The interval box counts seconds, 5 to 300, while the member holds milliseconds.
    setRangeQuietly(ui->spinBox_interval, kUploadIntervalMinSeconds, kUploadIntervalMaxSeconds);
    for (QPushButton *b : {ui->btn_export, ui->btn_map}) {
        b->setIcon(QIcon(":/icons/folder.png"));
        b->setStyleSheet("padding: 5px;Text-align:left;");
    }

    fillTable(ui->tableWaterfall, m_waterfallValues, m_waterfallColors);
    fillTable(ui->tableSpots, m_gpsValues, m_gpsColors);

    // Filling the live widgets copies their value into the member when it
    // changes; a value outside a widget's range is shown clamped and kept.
    ui->edit_export->setText(m_exportDir);
    ui->edit_map->setText(m_mapDir);
    // No slot follows the radius box; m_trackRadius changes only in on_btn_ok_clicked.
    ui->spinbox_radius->setValue(truncToInt(m_trackRadius));
    ui->spinbox_scale->setValue(m_scaleFactor);
    ui->spinbox_history->setValue(m_graphHistory);
    // With viaModem the button keeps the state it has after setupUi.
    if (!viaModem)
        ui->btnStartMeasure->setEnabled(true);
    // Any nonzero sweep selects index 1. If the index changes here, the slot stores the index, so
    // a sweep of 3 can become 1.
    ui->comboBox_sound->setCurrentIndex(m_sweep != 0 ? 1 : 0);
    ui->checkBox->setChecked(m_userLib != 0);
    ui->edit_userLib->setText(m_userLibPath);
    ui->comboBox_firstResponse->setCurrentIndex(m_firstResponseMode ? 1 : 0);
    ui->lineEdit_hostName->setText(m_dbHostName);
    ui->lineEdit_userName->setText(m_dbUserName);
    ui->lineEdit_password->setText(m_dbPassword);
    ui->lineEdit_databaseName->setText(m_dbDatabaseName);
    ui->lineEdit_port->setText(QString::number(m_dbPort));
    // Integer division followed by the box's range. For example, 7500 ms shows 7 and 1000 ms shows
    // 5; the member keeps 1000 until OK stores 5000.
    ui->spinBox_interval->setValue(m_firstResponseInterval / 1000);
    qDebug() << "interval:" << ui->spinBox_interval->value();
}

SettingsDialog::~SettingsDialog()
{
    delete ui;
}

void SettingsDialog::setLabelColor(QLabel *label, QColor color)
{
    // Only red, green and blue are written, so the colour's alpha is not shown.
    label->setStyleSheet(
        QString("background:rgb(%1,%2,%3)").arg(color.red()).arg(color.green()).arg(color.blue()));
}

void SettingsDialog::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
}

void SettingsDialog::on_btn_ok_clicked()
{
    // A port outside 1-65535 would only fail later, at every upload.
    bool ok = false;
    // Surrounding spaces are dropped and only base 10 is read: " 8080 " gives 8080, while "0x50"
    // or an empty field fails.
    const int port = ui->lineEdit_port->text().trimmed().toInt(&ok, 10);
    if (!ok || port < 1 || port > 65535) {
        Prompts::current().warning(this, tr("Settings"),
                                   tr("The port must be a number from 1 to 65535."));
        ui->lineEdit_port->setFocus();
        return;
    }
    // These members are set only here. After Cancel they keep their constructor values, but the
    // live-followed ones may already have changed.
    m_trackRadius = double(ui->spinbox_radius->value());
    m_exportDir = ui->edit_export->text();
    m_mapDir = ui->edit_map->text();
    m_userLibPath = ui->edit_userLib->text();
    m_firstResponseMode = ui->comboBox_firstResponse->currentIndex() != 0;
    m_dbHostName = ui->lineEdit_hostName->text();
    m_dbPort = port;
    m_dbUserName = ui->lineEdit_userName->text();
    m_dbPassword = ui->lineEdit_password->text();
    m_dbDatabaseName = ui->lineEdit_databaseName->text();
    // The box holds whole seconds, so the stored interval is always a multiple of 1000 ms.
    m_firstResponseInterval = ui->spinBox_interval->value() * 1000;
    accept();
}

void SettingsDialog::on_btn_cancel_clicked()
{
    reject();
}

void SettingsDialog::on_btn_export_clicked()
{
    const QString dir = Prompts::current().existingDirectory(
        this, tr("Open Directory"), m_exportDir,
        QFileDialog::ShowDirsOnly | QFileDialog::DontResolveSymlinks);
    if (!dir.isEmpty())
        ui->edit_export->setText(dir);
}

void SettingsDialog::on_btn_map_clicked()
{
    const QString file = Prompts::current().openFileName(
        this, tr("Open Directory"), m_mapDir, tr("Images (*.jpg *.png);;All files (*.*)"));
    if (!file.isEmpty())
        ui->edit_map->setText(file);
}

void SettingsDialog::on_btn_userLib_clicked()
{
    const QString file = Prompts::current().openFileName(this, tr("Choose user library"),
                                                         QString(), tr("Files (*.*)"));
    if (!file.isEmpty())
        ui->edit_userLib->setText(file);
}

void SettingsDialog::on_spinbox_scale_valueChanged(int value)
{
    m_scaleFactor = value;
}

void SettingsDialog::on_spinbox_history_valueChanged(int value)
{
    m_graphHistory = value;
}

void SettingsDialog::on_comboBox_sound_currentIndexChanged(int index)
{
    m_sweep = index;
}

void SettingsDialog::on_checkBox_toggled(bool checked)
{
    m_userLib = checked ? 1 : 0;
}

void SettingsDialog::on_btnClearData_clicked()
{
    emit clearData();
}

void SettingsDialog::on_btnDeleteData_clicked()
{
    emit deleteDataFromUnit();
}

void SettingsDialog::on_btnLoadData_clicked()
{
    emit loadDataFromFile();
}

void SettingsDialog::on_btnStartMeasure_clicked()
{
    emit startMeasure(9999);
}

// These three close the dialog first: the main window's action then runs
// without the dialog on screen, and exec() returns Accepted afterwards.
void SettingsDialog::on_bnt_stabilization_clicked()
{
    accept();
    emit stabilization();
}

void SettingsDialog::on_btn_download_all_clicked()
{
    accept();
    emit downloadAll();
}

void SettingsDialog::on_btn_clear_cache_clicked()
{
    accept();
    emit clearCache();
}

void SettingsDialog::on_btn_spots_add_clicked()
{
    addRow(ui->tableSpots, &m_gpsValues, &m_gpsColors);
}

void SettingsDialog::on_btn_spots_delete_clicked()
{
    removeRow(ui->tableSpots, &m_gpsValues, &m_gpsColors);
}

void SettingsDialog::on_btn_add_waterfall_row_clicked()
{
    addRow(ui->tableWaterfall, &m_waterfallValues, &m_waterfallColors);
}

void SettingsDialog::on_btn_remove_waterfall_row_clicked()
{
    removeRow(ui->tableWaterfall, &m_waterfallValues, &m_waterfallColors);
}

void SettingsDialog::on_tableSpots_cellActivated(int row, int column)
{
    editCell(ui->tableSpots, &m_gpsValues, &m_gpsColors, row, column, 0, kGpsMax);
}

void SettingsDialog::on_tableWaterfall_cellActivated(int row, int column)
{
    if (row == 0) // the waterfall scale always starts where it starts
        return;
    editCell(ui->tableWaterfall, &m_waterfallValues, &m_waterfallColors, row, column, 0,
             kWaterfallMax);
}

// The row count comes from the colours. A colour without a value shows 0, and values beyond the
// colours are not shown. 'g' with 6 digits shows 1234567 as 1.23457e+06.
void SettingsDialog::fillTable(QTableWidget *table, const QList<double> &values,
                               const QList<QColor> &colors)
{
    table->setRowCount(colors.size());
    for (int i = 0; i < colors.size(); ++i) {
        const double v = i < values.size() ? values[i] : 0.0;
        setValueCell(table, i, QString::number(v, 'g', 6));
        setColorCell(table, i, colors[i]);
    }
}

void SettingsDialog::setValueCell(QTableWidget *table, int row, const QString &text)
{
    auto *item = new QTableWidgetItem(text);
    item->setTextAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
    table->setItem(row, 0, item);
}

void SettingsDialog::setColorCell(QTableWidget *table, int row, const QColor &color)
{
    auto *item = new QTableWidgetItem();
    item->setBackground(QBrush(color));
    table->setItem(row, 1, item);
}

void SettingsDialog::addRow(QTableWidget *table, QList<double> *values, QList<QColor> *colors)
{
    // The new row gets one more than the last value (300 gives 301), or 0 when the list is empty,
    // with a black colour. It is not checked against the table's upper limit.
    const int value = values->isEmpty() ? 0 : truncToInt(values->last() + 1);
    const int row = table->rowCount();
    table->insertRow(row);
    values->append(value);
    colors->append(QColor(Qt::black));
    setValueCell(table, row, QString::number(value));
    setColorCell(table, row, QColor(Qt::black));
}

void SettingsDialog::removeRow(QTableWidget *table, QList<double> *values, QList<QColor> *colors)
{
    // Two rows are always kept. The last table row and the last entry of each list go together, so
    // the lists stay aligned with the table.
    if (table->rowCount() <= 2)
        return;
    table->removeRow(table->rowCount() - 1);
    if (!values->isEmpty())
        values->removeLast();
    if (!colors->isEmpty())
        colors->removeLast();
}

// A value is bounded by its neighbours so the list stays ascending. With 0, 100 and 200, row 1
// accepts 1 to 199. The first row starts at firstMin and the last row ends at lastMax.
void SettingsDialog::editCell(QTableWidget *table, QList<double> *values, QList<QColor> *colors,
                              int row, int column, int firstMin, int lastMax)
{
    // A row that either list lacks is ignored, since fillTable can show more rows than there are
    // values.
    if (row < 0 || row >= values->size() || row >= colors->size())
        return;
    if (column == 0) {
        const int lower = row == 0 ? firstMin : truncToInt(values->at(row - 1) + 1);
        const int upper =
            row == values->size() - 1 ? lastMax : truncToInt(values->at(row + 1) - 1);
        bool ok = false;
        const int v = Prompts::current().integer(this, tr("Enter value"), tr("Count value:"),
                                                 truncToInt(values->at(row)), lower, upper, 1,
                                                 &ok);
        // A cancelled input leaves both the cell and the list unchanged.
        if (!ok)
            return;
        setValueCell(table, row, QString::number(v));
        (*values)[row] = v;
    } else if (column == 1) {
        const QColor c = Prompts::current().color(colors->at(row), this, tr("Choose a color"));
        // An invalid colour leaves the cell and the list as they were.
        if (!c.isValid())
            return;
        setColorCell(table, row, c);
        (*colors)[row] = c;
    }
}
