/*
 * Declares a dialog whose constructor takes every setting and whose const getters return the
 * matching members by value. The GPS and waterfall scales are each stored as a list of values and
 * a list of colours that go together by index. Each pair is shown as one row of a two-column
 * table. The static table helpers act only on the table and lists passed to them, so both scales
 * share the same code; editCell alone needs the dialog itself.
 */
#pragma once
// The application settings dialog. It stores nothing: the main window hands
// it the current values, runs it modally and reads them back through the
// getters after Accepted. The action buttons reach the main window as
// signals.
#include <QColor>
#include <QDialog>
#include <QList>
#include <QString>

class QLabel;
class QTableWidget;
class Ui_SettingsDialog;

class SettingsDialog : public QDialog
{
    Q_OBJECT

public:
    SettingsDialog(QString exportDir, QString mapDir, int scaleFactor, double trackRadius,
                   QList<double> gpsValues, QList<QColor> gpsColors,
                   QList<double> waterfallValues, QList<QColor> waterfallColors,
                   int graphHistory, bool viaModem, int sweep, int userLib, QString userLibPath,
                   bool firstResponseMode, QString dbHostName, int dbPort, QString dbUserName,
                   QString dbPassword, QString dbDatabaseName, int firstResponseInterval,
                   QWidget *parent = nullptr);
    ~SettingsDialog() override;

    QString getExportDir() const { return m_exportDir; }
    QString getMapDir() const { return m_mapDir; }
    int getScaleFactor() const { return m_scaleFactor; }
    double getTrackRadius() const { return m_trackRadius; }
    // Returns a copy of the list; Qt's implicit sharing makes that cheap until one side is
    // changed.
    QList<double> getGpsValues() const { return m_gpsValues; }
    QList<QColor> getGpsColors() const { return m_gpsColors; }
    QList<double> getWaterfallValues() const { return m_waterfallValues; }
    QList<QColor> getWaterfallColors() const { return m_waterfallColors; }
    int getGraphHistory() const { return m_graphHistory; }
    int getSweep() const { return m_sweep; }
    int getUserLib() const { return m_userLib; }
    QString getUserlibPath() const { return m_userLibPath; }
    bool getFirstResponseMode() const { return m_firstResponseMode; }
    QString getDbHostName() const { return m_dbHostName; }
    int getDbPort() const { return m_dbPort; }
    QString getDbUserName() const { return m_dbUserName; }
    QString getDbPassword() const { return m_dbPassword; }
    QString getDbDatabaseName() const { return m_dbDatabaseName; }
    // Milliseconds.
    int getFirstResponseInterval() const { return m_firstResponseInterval; }

    void setLabelColor(QLabel *label, QColor color);

signals:
    void clearData();
    void deleteDataFromUnit();
    void loadDataFromFile();
    void startMeasure(int time);
    void stabilization();
    void downloadAll();
    void clearCache();

protected:
    void showEvent(QShowEvent *event) override;

private slots:
    // Slots named on_<object>_<signal> are connected by name when the generated form is set up, so
    // a widget renamed in the form leaves its slot unconnected.
    void on_btn_ok_clicked();
    void on_btn_cancel_clicked();
    void on_btn_export_clicked();
    void on_btn_map_clicked();
    void on_btn_userLib_clicked();
    void on_spinbox_scale_valueChanged(int value);
    void on_spinbox_history_valueChanged(int value);
    void on_comboBox_sound_currentIndexChanged(int index);
    void on_checkBox_toggled(bool checked);
    void on_btnClearData_clicked();
    void on_btnDeleteData_clicked();
    void on_btnLoadData_clicked();
    void on_btnStartMeasure_clicked();
    // Keeps the form's spelling bnt, because a slot whose name differs from the widget's object
    // name is not connected.
    void on_bnt_stabilization_clicked();
    void on_btn_download_all_clicked();
    void on_btn_clear_cache_clicked();
    void on_btn_spots_add_clicked();
    void on_btn_spots_delete_clicked();
    void on_btn_add_waterfall_row_clicked();
    void on_btn_remove_waterfall_row_clicked();
    // cellActivated fires on the platform's activation gesture, usually a double-click or Enter,
    // not on a single click.
    void on_tableSpots_cellActivated(int row, int column);
    void on_tableWaterfall_cellActivated(int row, int column);

private:
    // These helpers are static, so one helper serves both the spots table and the waterfall table.
    static void fillTable(QTableWidget *table, const QList<double> &values,
                          const QList<QColor> &colors);
    static void setValueCell(QTableWidget *table, int row, const QString &text);
    static void setColorCell(QTableWidget *table, int row, const QColor &color);
    // These take the lists by pointer, so they can change the lists along with the table.
    static void addRow(QTableWidget *table, QList<double> *values, QList<QColor> *colors);
    static void removeRow(QTableWidget *table, QList<double> *values, QList<QColor> *colors);
    // Edits the value (column 0) or colour (column 1) of a row. firstMin is
    // the lower limit of row 0, lastMax the upper limit of the last row.
    void editCell(QTableWidget *table, QList<double> *values, QList<QColor> *colors, int row,
                  int column, int firstMin, int lastMax);

    // A raw pointer to the forward-declared generated form, so including this header does not pull
    // in the generated ui header.
    Ui_SettingsDialog *ui;
    // The colour at index i goes with the value at index i of m_gpsValues, as a pair in one table
    // row.
    QList<QColor> m_gpsColors;
    QList<double> m_gpsValues;
    // This list is paired with m_waterfallValues in the same way that the GPS lists are paired.
    QList<QColor> m_waterfallColors;
    QList<double> m_waterfallValues;
    double m_trackRadius;
    QString m_exportDir;
    QString m_mapDir;
    int m_scaleFactor;
    int m_graphHistory;
    int m_sweep;
    int m_userLib;
    QString m_userLibPath;
    bool m_firstResponseMode;
    QString m_dbHostName;
    int m_dbPort;
    QString m_dbUserName;
    QString m_dbPassword;
    QString m_dbDatabaseName;
    int m_firstResponseInterval;
};
