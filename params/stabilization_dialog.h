#pragma once
// Viewer and exporter of the spectrometer unit's two stabilisation logs
// (A and B): reads a log into its table, plots the spectrum of a chosen
// entry and exports both logs below the export path ("stab1", "stab2").
#include "mxx/m40_records.h"

#include <QDialog>
#include <QString>
#include <QStringList>

#include <memory>
#include <utility>
#include <vector>

class M40Protocol;
class QCustomPlot;
class QModelIndex;
class QTableWidget;
class QWheelEvent;
class Ui_StabilizationDialog;

class StabilizationDialog : public QDialog
{
    Q_OBJECT

public:
    // Entries a stabilisation log can hold; a larger count from the unit is
    // not believed.
    static constexpr int kLogCapacity = 65535;
    static constexpr int kChannels = 1500;

    StabilizationDialog(std::shared_ptr<M40Protocol> protocol, QString exportPath,
                        QWidget *parent = nullptr);
    ~StabilizationDialog() override;

    // Reads one log (0 = A, 1 = B) into the table; with exportToFile also
    // exports it, as exportLogs does. Entries that could not be read are
    // told to the user afterwards.
    void downloadStabToTable(int log, QTableWidget *table, bool exportToFile);
    // Reads one entry and plots its spectrum.
    void downloadStabSpect(int log, int index, QCustomPlot *plot);
    // Zoom step of the count axis; direction 1 zooms in.
    void zoomGraph(int direction, QCustomPlot *plot);

    static void stabResults(int result, int pattern, QString &resultText, QString &patternText);
    // One stabilisation spectrum file; false when it could not be written.
    static bool saveSpect(QString file, unsigned int *counts, int firstTime, int secondTime,
                          float fwhm);
    // The number of entries of a log, as far as the log can hold them.
    static int entryCount(const M40_log_info &info, int log);
    // The nine texts of an entry's table row and export line.
    static QStringList rowTexts(const M40_log_stab_entry &entry);

    Ui_StabilizationDialog *form() const { return ui; }
    double plotMaximum() const { return m_plotMax; }
    double plotTop() const { return m_plotTop; }

public slots:
    void on_btn_read_a_clicked();
    void on_btn_read_b_clicked();
    void on_bnt_download_stab_clicked();
    void on_table_a_clicked(const QModelIndex &index);
    void on_table_b_clicked(const QModelIndex &index);
    void zoomA(QWheelEvent *event);
    void zoomB(QWheelEvent *event);
    void on_btn_exit_clicked();

private:
    static void stylePlot(QCustomPlot *plot);
    // The log summary; false, with the user told, while the logs are not
    // initialised.
    bool readLogInfo(M40_log_info &info);
    // Reads each log into its table and exports it into a folder of its own
    // below the export path ("stab1", "stab2"; beside an earlier export,
    // "stab1_2", "stab2_2" and so on), then says in one box how many
    // entries went where and what failed. Each entry is saved whole (its
    // line and its spectrum file) or not at all, and into a spectrum file
    // of its own, also when entries share an id; a folder left empty is
    // removed and not named.
    void exportLogs(const std::vector<std::pair<int, QTableWidget *>> &logs);

    Ui_StabilizationDialog *ui;
    std::shared_ptr<M40Protocol> m_protocol;
    QString m_exportPath;
    double m_plotMax = 0;
    double m_plotTop = 0;
};
