#include "app/waterfall_graph.h"

#include "base/safe_trunc.h"
#include "ui_waterfall_graph.h"

#include <QMouseEvent>
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

namespace {

// QCPColorMapData keeps its cells in one protected array, row by row (value
// index major). Moving that block down by whole rows is much cheaper than
// rewriting every cell, so reach it through a member pointer formed in a
// derived scope; no object of this type is ever made.
struct CellAccess : QCPColorMapData {
    static double *QCPColorMapData::*cells() { return &CellAccess::mData; }
};

template <typename T, typename V> bool fits(const V *values, int n)
{
    for (int i = 0; i < n; ++i) {
        const V v = values[i];
        if (!(v >= 0 && double(v) <= double(std::numeric_limits<T>::max())))
            return false;
        if constexpr (!std::is_integral<V>::value) {
            if (v != std::floor(v))
                return false;
        }
    }
    return true;
}

template <typename T, typename V>
void store(const V *values, int n, std::vector<unsigned char> *data)
{
    data->resize(size_t(n) * sizeof(T));
    unsigned char *to = data->data();
    for (int i = 0; i < n; ++i) {
        const T v = T(values[i]);
        std::memcpy(to + size_t(i) * sizeof(T), &v, sizeof(T));
    }
}

template <typename T> void load(const std::vector<unsigned char> &data, double *out, int n)
{
    for (int i = 0; i < n; ++i) {
        T v;
        std::memcpy(&v, data.data() + size_t(i) * sizeof(T), sizeof(T));
        out[i] = double(v);
    }
}

} // namespace

template <typename V> void CompactRow::assign(const V *values, int n)
{
    m_size = n;
    if (fits<quint16>(values, n)) {
        m_width = 2;
        store<quint16>(values, n, &m_data);
    } else if (fits<quint32>(values, n)) {
        m_width = 4;
        store<quint32>(values, n, &m_data);
    } else {
        m_width = 8;
        store<double>(values, n, &m_data);
    }
}

CompactRow::CompactRow(const QVector<double> &values)
{
    assign(values.constData(), values.size());
}

CompactRow::CompactRow(const int *values, int n)
{
    assign(values, std::max(n, 0));
}

void CompactRow::read(double *out, int n) const
{
    n = std::max(0, std::min(n, m_size));
    if (m_width == 2)
        load<quint16>(m_data, out, n);
    else if (m_width == 4)
        load<quint32>(m_data, out, n);
    else
        load<double>(m_data, out, n);
}

QVector<double> CompactRow::values() const
{
    QVector<double> v(m_size);
    read(v.data(), m_size);
    return v;
}

WaterfallGraph::WaterfallGraph(QWidget *parent)
    : QCustomPlot(parent), ui(new Ui_WaterfallGraph)
{
    ui->setupUi(this);

    m_colorMap = new QCPColorMap(xAxis, yAxis);
    m_colorMap->data()->setSize(m_channelCount, m_rowCount);
    m_colorMap->setGradient(QCPColorGradient(QCPColorGradient::gpSpectrum));

    xAxis->setRange(0, 1024);
    yAxis->setRange(0, 300);
    yAxis->setRangeReversed(true);
    QSharedPointer<QCPAxisTickerText> ticker(new QCPAxisTickerText);
    for (int t = 0; t <= 600; t += 30)
        ticker->addTick(t, QString::number(t));
    yAxis->setTicker(ticker);

    m_background = QVector<double>(1024, 1.0);

    m_band = new QCPBars(xAxis, yAxis);
    m_band->setWidthType(QCPBars::wtPlotCoords);
}

WaterfallGraph::~WaterfallGraph()
{
    delete ui;
}

void WaterfallGraph::addData(QVector<double> data, bool update)
{
    addData(std::move(data), update, WaterfallRecord());
}

void WaterfallGraph::addData(QVector<double> data, bool update, const WaterfallRecord &record)
{
    addRow(CompactRow(data), record);
    if (update)
        recreateGraph();
}

void WaterfallGraph::addRow(CompactRow row, const WaterfallRecord &record)
{
    m_rows.push_back(std::move(row));
    m_records.push_back(record);
    if (m_pendingRows < INT_MAX)
        ++m_pendingRows;
}

void WaterfallGraph::addBg(QVector<double> bg)
{
    const int n = std::min(int(bg.size()), int(m_background.size()));
    for (int i = 0; i < n; ++i)
        m_background[i] = bg[i] < 1.0 ? 1.0 : bg[i];
}

void WaterfallGraph::clearData()
{
    m_rows.clear();
    m_records.clear();
    m_rows.reserve(size_t(std::max(m_rowCount, 0)));
    for (int i = 0; i < m_rowCount; ++i)
        m_rows.emplace_back(QVector<double>(1024, 0.0));
    m_records.resize(m_rows.size());
    invalidateCells();
    recreateGraph();
}

int WaterfallGraph::shownRows() const
{
    return int(std::min<size_t>(m_rows.size(), size_t(std::max(m_rowCount, 0))));
}

void WaterfallGraph::fillCells(int firstRow, int endRow)
{
    QCPColorMapData *d = m_colorMap->data();
    const int channels = std::min(m_channelCount, d->keySize());
    const double max = m_countMax;
    std::vector<double> r(size_t(std::max(channels, 0)));
    for (int i = firstRow; i < endRow; ++i) {
        const int n = std::min(channels, row(i).size());
        row(i).read(r.data(), n);
        for (int j = 0; j < channels; ++j) {
            const double v = j < n ? r[size_t(j)] : 0.0;
            double cell;
            if (v >= max)
                cell = 1.0;
            else
                cell = max > 0 ? v / max : 0.0;
            d->setCell(j, i, cell);
        }
    }
}

void WaterfallGraph::recreateGraph()
{
    QCPColorMapData *d = m_colorMap->data();
    d->setRange(QCPRange(0, m_channelCount), QCPRange(0, m_rowCount));

    const int shown = std::max(0, std::min({int(std::min<size_t>(m_rows.size(), INT_MAX)),
                                            m_rowCount, d->valueSize()}));
    const int added = m_pendingRows;
    if (m_cellsValid && added < shown) {
        if (added > 0) {
            // Rows already drawn move down by the number of new rows; only the
            // new rows are computed.
            double *cells = d->*CellAccess::cells();
            const size_t rowCells = size_t(d->keySize());
            std::memmove(cells + size_t(added) * rowCells, cells,
                         size_t(shown - added) * rowCells * sizeof(double));
            fillCells(0, added);
        }
    } else {
        fillCells(0, shown);
    }
    m_cellsValid = true;
    m_pendingRows = 0;

    m_colorMap->setDataRange(QCPRange(0, 1.7));

    if (m_bandState == 2) {
        const double h = m_band->data()->isEmpty() ? 0.0 : m_band->data()->constBegin()->value;
        if (h + m_startRow > m_rowCount) {
            clearIdent();
        } else {
            m_band->setBaseValue(m_startRow);
            if (m_startRow < INT_MAX)
                ++m_startRow;
        }
    }

    rescaleAxes();
    replot(QCustomPlot::rpQueuedReplot);
}

void WaterfallGraph::updateLineGraph()
{
    recreateGraph();
}

void WaterfallGraph::setGradient(QCPColorGradient gradient)
{
    m_colorMap->setGradient(gradient);
    m_colorMap->setInterpolate(false);
}

void WaterfallGraph::setMaxChannelCounts(int max)
{
    if (max != m_countMax)
        invalidateCells();
    m_countMax = max;
}

void WaterfallGraph::setMaxRows(int n)
{
    m_channelCount = n;
    xAxis->setRange(0, n);
    invalidateCells();
}

void WaterfallGraph::setMaxColumns(int n)
{
    m_rowCount = n;
    yAxis->setRange(0, n);
    yAxis2->setRange(0, n);
    m_colorMap->data()->setSize(m_channelCount, n);
    invalidateCells();
}

void WaterfallGraph::clearIdent()
{
    m_bandState = 0;
    m_band->setWidth(0);
    m_band->data()->clear();
    m_band->addData(0, 0);
    m_band->setBaseValue(0);
    replot(QCustomPlot::rpQueuedReplot);
}

bool WaterfallGraph::gradientFromTable(const QList<double> &thresholds, const QList<QColor> &colors,
                                       QCPColorGradient *gradient)
{
    if (!gradient || thresholds.isEmpty())
        return false;
    const double m = thresholds.last();
    if (!(m > 0) || !std::isfinite(m))
        return false;
    QCPColorGradient g;
    const int n = std::min(thresholds.size(), colors.size());
    for (int i = 0; i < n; ++i)
        g.setColorStopAt(thresholds[i] / m, colors[i]);
    g.setColorInterpolation(QCPColorGradient::ciHSV);
    *gradient = g;
    return true;
}

void WaterfallGraph::mousePressEvent(QMouseEvent *event)
{
    m_bandState = 1;
    m_pressX = qRound(event->localPos().x());
    m_pressY = qRound(event->localPos().y());
}

void WaterfallGraph::mouseMoveEvent(QMouseEvent *event)
{
    if (m_bandState != 1)
        return;
    const double xNow = xAxis->pixelToCoord(qRound(event->localPos().x()));
    const double xPress = xAxis->pixelToCoord(m_pressX);
    const double yPress = yAxis->pixelToCoord(m_pressY);
    const double yNow = yAxis->pixelToCoord(qRound(event->localPos().y()));
    m_band->setWidth(xNow - xPress);
    m_band->data()->clear();
    m_band->addData(xPress + (xNow - xPress) * 0.5, yNow - yPress);
    m_band->setBaseValue(yPress);
    replot(QCustomPlot::rpQueuedReplot);
}

void WaterfallGraph::mouseReleaseEvent(QMouseEvent *event)
{
    m_bandState = 2;
    const double start = yAxis->pixelToCoord(m_pressY);
    const double stop = yAxis->pixelToCoord(qRound(event->localPos().y()));
    emit doIdentify(start, stop);
    m_startRow = truncToInt(start);
}
