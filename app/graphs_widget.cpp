#include "app/graphs_widget.h"

#include "base/safe_trunc.h"
#include "app/elided_label.h"
#include "app/plot_axes.h"
#include "app/spectrum_graph.h"
#include "app/waterfall_graph.h"
#include "ui_graphs_widget.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr int kStatusLines = 2;

// Upper end of a y range that starts at 0. A plot with nothing positive to
// show gets 0 … 1, so the range never depends on data that is not plotted.
double upperOrOne(double upper)
{
    return upper > 0 && std::isfinite(upper) ? upper : 1.0;
}

double largest(const QVector<double> &v)
{
    if (v.isEmpty())
        return 0.0;
    return *std::max_element(v.constBegin(), v.constEnd());
}

// The channel axis has a tick at every 100 channels; its labels are thinned
// to every 200th, 500th or 1000th channel when the axis is too narrow for all
// of them to stand apart.
void useChannelTicker(QCustomPlot *plot)
{
    plot->xAxis->setTicker(QSharedPointer<SteppedTicker>::create(100, QVector<int>{1, 2, 5, 10}));
}

} // namespace

GraphsWidget::GraphsWidget(QWidget *parent) : QWidget(parent), ui(new Ui_GraphsWidget)
{
    ui->setupUi(this);
    // The upload's longest status (why nothing reaches the server, with the
    // records waiting) takes two lines of the panel at its narrowest; both
    // are kept while the line is shown, so that the plots stay put whatever
    // it says.
    ui->labelStatus->setMaximumLines(kStatusLines);
    prepareGraphs();

    const int quarter = height() / 4;
    ui->splitter->setSizes({quarter, quarter, quarter, quarter});

    clearData();
    connect(ui->graphWaterfall, &WaterfallGraph::doIdentify, this, &GraphsWidget::identify);
    m_history = 300;
}

GraphsWidget::~GraphsWidget()
{
    delete ui;
}

WaterfallGraph *GraphsWidget::waterfall() const
{
    return ui->graphWaterfall;
}

void GraphsWidget::prepareGraphs()
{
    const QList<QCustomPlot *> plots = {ui->graphDR, ui->graphSpect, ui->graphWaterfall,
                                       ui->graphAltitude};
    const QPen white(Qt::white, 1);
    QPen grid(QColor(140, 140, 140), 1, Qt::DotLine);
    QPen subGrid(QColor(80, 80, 80), 1, Qt::DotLine);
    QLinearGradient axisRectGradient(0, 0, 0, 350);
    axisRectGradient.setColorAt(0, QColor(80, 80, 80));
    axisRectGradient.setColorAt(1, QColor(30, 30, 30));

    for (QCustomPlot *plot : plots) {
        for (QCPAxis *axis : {plot->xAxis, plot->yAxis}) {
            axis->setBasePen(white);
            axis->setTickPen(white);
            axis->setSubTickPen(white);
            axis->setTickLabelColor(Qt::white);
            axis->setLabelColor(Qt::white);
            axis->setUpperEnding(QCPLineEnding(QCPLineEnding::esSpikeArrow, 8, 10));
            axis->grid()->setPen(grid);
            axis->grid()->setSubGridPen(subGrid);
            axis->grid()->setSubGridVisible(true);
            axis->grid()->setZeroLinePen(Qt::NoPen);
        }
        plot->setBackground(QBrush(QColor(80, 80, 80)));
        plot->axisRect()->setBackground(QBrush(axisRectGradient));
        keepAxesReadable(plot);
    }

    // The histories are jagged (Poisson dose rates) and an hour of them is
    // several points per pixel: drawn by pixel columns like the spectrum.
    QCPGraph *dr = new SpectrumGraph(ui->graphDR->xAxis, ui->graphDR->yAxis);
    dr->setPen(QPen(QColor(60, 90, 250), 2));
    dr->setBrush(QBrush(QColor(90, 90, 250, 10)));
    ui->graphDR->yAxis->setLabel("dose rate [nGy/hr]");
    ui->graphDR->xAxis->setLabel("time [s]");

    QCPGraph *spect = new SpectrumGraph(ui->graphSpect->xAxis, ui->graphSpect->yAxis);
    spect->setPen(QPen(QColor(60, 200, 90), 2));
    spect->setBrush(QBrush(QColor(60, 200, 90, 60)));
    ui->graphSpect->yAxis->setLabel("counts");
    ui->graphSpect->xAxis->setLabel("channel");
    useChannelTicker(ui->graphSpect);

    ui->graphWaterfall->yAxis->setLabel("time [s]");
    ui->graphWaterfall->xAxis->setLabel("channel");
    useChannelTicker(ui->graphWaterfall);

    QCPGraph *bar = new SpectrumGraph(ui->graphAltitude->xAxis, ui->graphAltitude->yAxis);
    bar->setName("Bar.");
    bar->setPen(QPen(QColor(250, 90, 250), 2));
    QCPGraph *gps = new SpectrumGraph(ui->graphAltitude->xAxis, ui->graphAltitude->yAxis);
    gps->setName("GPS");
    gps->setPen(QPen(QColor(60, 250, 250), 2));
    ui->graphAltitude->yAxis->setLabel("altitude [m]");
    ui->graphAltitude->xAxis->setLabel("time [s]");
    ui->graphAltitude->legend->setVisible(true);
    ui->graphAltitude->legend->setBrush(QBrush(QColor(90, 90, 250, 10)));
    ui->graphAltitude->legend->setTextColor(Qt::white);
    ui->graphAltitude->legend->setBorderPen(Qt::NoPen);
}

void GraphsWidget::clearData()
{
    m_doseRate.clear();
    m_barAltitude.clear();
    m_gpsAltitude.clear();
    ui->graphWaterfall->clearData();
    ui->graphSpect->graph(0)->data()->clear();
    ui->graphDR->graph(0)->data()->clear();
    ui->graphAltitude->graph(0)->data()->clear();
    ui->graphAltitude->graph(1)->data()->clear();
    ui->graphSpect->replot(QCustomPlot::rpQueuedReplot);
    ui->graphDR->replot(QCustomPlot::rpQueuedReplot);
    ui->graphWaterfall->replot(QCustomPlot::rpQueuedReplot);
    ui->graphAltitude->replot(QCustomPlot::rpQueuedReplot);
}

void GraphsWidget::addSpect(QVector<double> x, QVector<double> spectData)
{
    ui->graphSpect->graph(0)->setData(x, spectData);
    ui->graphSpect->yAxis->setRange(0, upperOrOne(1.05 * largest(spectData)));
    ui->graphSpect->xAxis->setRange(0, 1024);
    ui->graphSpect->replot(QCustomPlot::rpQueuedReplot);
}

double GraphsWidget::showNewest(QCPGraph *graph, const QVector<double> &history) const
{
    // Point i is the i-th newest sample at x = i. Only the values move when a
    // sample arrives, so a plot already holding as many points takes the new
    // values in place instead of being built again.
    const int n = history.size();
    const int k = std::max(0, std::min(m_history, n));
    QSharedPointer<QCPGraphDataContainer> data = graph->data();
    if (data->size() != k) {
        QVector<QCPGraphData> points(k);
        for (int i = 0; i < k; ++i)
            points[i].key = i;
        data->set(points, true);
    }
    double top = 0;
    int i = 0;
    for (auto it = data->begin(); it != data->end(); ++it, ++i) {
        it->value = history[n - 1 - i];
        top = i == 0 ? it->value : std::max(top, it->value);
    }
    return top;
}

int GraphsWidget::keptSamples()
{
    return WaterfallGraph::kMaxRowCount;
}

void GraphsWidget::trim(QVector<double> *history)
{
    const int excess = history->size() - keptSamples();
    if (excess > 0)
        history->remove(0, excess);
}

void GraphsWidget::addDR(float dr)
{
    m_doseRate.append(double(dr));
    trim(&m_doseRate);
    redrawDR();
}

void GraphsWidget::addDRs(const QVector<double> &dr)
{
    m_doseRate += dr.mid(std::max(0, dr.size() - keptSamples()));
    trim(&m_doseRate);
    redrawDR();
}

void GraphsWidget::redrawDR()
{
    const double top = showNewest(ui->graphDR->graph(0), m_doseRate);
    ui->graphDR->yAxis->setRange(0, upperOrOne(1.1 * top));
    ui->graphDR->xAxis->setRange(0, m_history);
    ui->graphDR->replot(QCustomPlot::rpQueuedReplot);
}

void GraphsWidget::addAltitude(int barometer, int gps)
{
    m_barAltitude.append(barometer);
    m_gpsAltitude.append(gps);
    trim(&m_barAltitude);
    trim(&m_gpsAltitude);
    redrawAltitude();
}

void GraphsWidget::addAltitudes(const QVector<double> &barometer, const QVector<double> &gps)
{
    // The two histories stay in step: a missing GPS value is 0.
    const int from = std::max(0, barometer.size() - keptSamples());
    m_barAltitude += barometer.mid(from);
    m_gpsAltitude += gps.mid(from, barometer.size() - from);
    m_gpsAltitude.resize(m_barAltitude.size());
    trim(&m_barAltitude);
    trim(&m_gpsAltitude);
    redrawAltitude();
}

void GraphsWidget::redrawAltitude()
{
    const double bar = showNewest(ui->graphAltitude->graph(0), m_barAltitude);
    const double gps = showNewest(ui->graphAltitude->graph(1), m_gpsAltitude);
    ui->graphAltitude->yAxis->setRange(0, upperOrOne(std::max(bar, gps)));
    ui->graphAltitude->xAxis->setRange(0, m_history);
    ui->graphAltitude->replot(QCustomPlot::rpQueuedReplot);
}

void GraphsWidget::addWaterfall(QVector<double> data, bool update)
{
    ui->graphWaterfall->addData(std::move(data), update);
}

void GraphsWidget::addWaterfall(QVector<double> data, bool update, const WaterfallRecord &record)
{
    ui->graphWaterfall->addData(std::move(data), update, record);
}

void GraphsWidget::addWaterfallBg(QVector<double> bg)
{
    ui->graphWaterfall->addBg(std::move(bg));
}

void GraphsWidget::setWaterfallGradient(QCPColorGradient gradient)
{
    ui->graphWaterfall->setGradient(gradient);
}

void GraphsWidget::setWaterfallMaximum(double max)
{
    ui->graphWaterfall->setMaxChannelCounts(truncToInt(max));
}

void GraphsWidget::recreateWaterfall()
{
    ui->graphWaterfall->recreateGraph();
}

void GraphsWidget::setMaxHistory(int history)
{
    m_history = history;
    ui->graphWaterfall->setMaxColumns(history);
}

void GraphsWidget::setGraphDRYLabel(QString label, bool refresh)
{
    // The points drawn so far are in the unit the axis named: under another
    // unit the history starts again. (The first label spells its unit with a
    // space the later ones lack.)
    const QString before = ui->graphDR->yAxis->label();
    if (QString(before).remove(' ') != QString(label).remove(' ') && !m_doseRate.isEmpty()) {
        m_doseRate.clear();
        redrawDR();
    }
    ui->graphDR->yAxis->setLabel(label);
    if (refresh)
        ui->graphDR->replot(QCustomPlot::rpQueuedReplot);
}

void GraphsWidget::setNuclidesList(QStringList labels)
{
    ui->list_ident->clear();
    ui->list_ident->addItems(labels);
}

void GraphsWidget::setStatus(bool status)
{
    ui->labelStatus->setVisible(status);
}

void GraphsWidget::setStatusText(QString text)
{
    ui->labelStatus->setText(text);
}

void GraphsWidget::on_btn_ident_clicked()
{
    ui->list_ident->clear();
    ui->graphWaterfall->clearIdent();
    ui->btn_ident->setEnabled(false);
}

void GraphsWidget::identify(double start, double stop)
{
    emit doIdentify(start, stop);
    ui->btn_ident->setEnabled(true);
}
