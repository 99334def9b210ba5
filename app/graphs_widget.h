#pragma once
// The plots panel: dose-rate history, summed spectrum, spectrum waterfall with
// the identification list, altitude history, and a status line (on up to
// two lines, whole in its tooltip).
#include <qcustomplot.h>

#include <QStringList>
#include <QVector>
#include <QWidget>

class Ui_GraphsWidget;
class WaterfallGraph;
struct WaterfallRecord;

class GraphsWidget : public QWidget
{
    Q_OBJECT

public:
    explicit GraphsWidget(QWidget *parent = nullptr);
    ~GraphsWidget() override;

    int maxHistory() const { return m_history; }
    // Samples each history keeps: the newest, as many as the most rows the
    // waterfall shows (the same history setting sizes both); older ones
    // could never be shown again.
    static int keptSamples();
    // The samples kept, oldest first.
    const QVector<double> &doseRateHistory() const { return m_doseRate; }
    const QVector<double> &barAltitudeHistory() const { return m_barAltitude; }
    const QVector<double> &gpsAltitudeHistory() const { return m_gpsAltitude; }
    WaterfallGraph *waterfall() const;

signals:
    void doIdentify(double start, double stop);

public slots:
    void clearData();
    void addSpect(QVector<double> x, QVector<double> spectData);
    void addDR(float dr);
    void addAltitude(int barometer, int gps);
    // Many samples at once (a replay), drawn once.
    void addDRs(const QVector<double> &dr);
    void addAltitudes(const QVector<double> &barometer, const QVector<double> &gps);
    void addWaterfall(QVector<double> data, bool update = true);
    // A row that shows a measured record (band identification sums it).
    void addWaterfall(QVector<double> data, bool update, const WaterfallRecord &record);
    void addWaterfallBg(QVector<double> bg);
    void setWaterfallGradient(QCPColorGradient gradient);
    void setWaterfallMaximum(double max);
    void recreateWaterfall();
    void setMaxHistory(int history);
    // A label of another unit starts the dose-rate history again.
    void setGraphDRYLabel(QString label, bool refresh = false);
    void setNuclidesList(QStringList labels);
    void setStatus(bool status);
    void setStatusText(QString text);

private slots:
    void on_btn_ident_clicked();
    void identify(double start, double stop);

private:
    void prepareGraphs();
    // Drops the oldest samples beyond keptSamples().
    static void trim(QVector<double> *history);
    void redrawDR();
    void redrawAltitude();
    // Shows the newest min(history length, size) samples, newest at x = 0;
    // returns the largest shown (0 for none).
    double showNewest(QCPGraph *graph, const QVector<double> &history) const;

    Ui_GraphsWidget *ui;
    QVector<double> m_doseRate;
    QVector<double> m_barAltitude;
    QVector<double> m_gpsAltitude;
    int m_history = 300;
};
