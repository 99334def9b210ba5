/*
 * Keeps the waterfall's spectrum history and draws it as a colour map. Rows arrive as CompactRows,
 * each stored at the narrowest of 16-bit, 32-bit or double width its values allow, into a capped
 * deque. recreateGraph then colours only the new rows' lines in a doubled ring image, or recolours
 * everything through paintAll after a setting changed. WaterfallImage draws one contiguous block
 * of that image and first calls back into the graph, so invalidated cells are repainted at draw
 * time. Press, drag and release draw a band over rows and report its span through doIdentify, and
 * later redraws move the band down.
 */
#include "app/waterfall_graph.h"

#include "app/plot_axes.h"
#include "base/safe_trunc.h"
#include "ui_waterfall_graph.h"

#include <QMouseEvent>
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <type_traits>

namespace {

// True when every value is non-negative, at most T's maximum and, for floating input, whole; NaN
// fails the first test and an empty row fits any width. Example: {3, 70000.0} fails quint16 (above
// 65535) and fits quint32.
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

// Packs the values as T into n * sizeof(T) raw bytes; memcpy places each one without the bytes
// needing T's alignment. For the integer widths fits has already shown the conversion loses
// nothing.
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

// Reverse of store: n values of T from the bytes, widened to double; n must not pass the stored
// count, which CompactRow::read clamps.
template <typename T> void load(const std::vector<unsigned char> &data, double *out, int n)
{
    for (int i = 0; i < n; ++i) {
        T v;
        std::memcpy(&v, data.data() + size_t(i) * sizeof(T), sizeof(T));
        out[i] = double(v);
    }
}

} // namespace

// Draws the waterfall's cell image: row i of the shown block lies over
// [i, i + 1) on the value axis and channel j over [j, j + 1) on the key axis.
// The pixels are the cells' colours already, so a repaint only scales the
// image and never colours a cell.
class WaterfallImage : public QCPAbstractPlottable
{
public:
    // prepare brings the image up to date before it is drawn.
    WaterfallImage(QCPAxis *keyAxis, QCPAxis *valueAxis, const QImage *cells,
                   std::function<void()> prepare)
        : QCPAbstractPlottable(keyAxis, valueAxis), m_cells(cells), m_prepare(std::move(prepare))
    {
    }

    // Set after each redraw so the next draw takes `rows` lines from line `top`; top + rows never
    // passes the doubled image.
    void show(int top, int rows, int channels)
    {
        m_top = top;
        m_rows = rows;
        m_channels = channels;
    }

    // -1 tells QCustomPlot a selection test never hits the image.
    double selectTest(const QPointF &, bool, QVariant * = nullptr) const override { return -1; }

    // Channels 0 … m_channels, so rescaleAxes fits the x axis to the channel count.
    QCPRange getKeyRange(bool &foundRange, QCP::SignDomain inSignDomain) const override
    {
        return range(m_channels, foundRange, inSignDomain);
    }

    QCPRange getValueRange(bool &foundRange, QCP::SignDomain inSignDomain,
                           const QCPRange &) const override
    {
        return range(m_rows, foundRange, inSignDomain);
    }

protected:
    // The painter is scaled so one image pixel covers one cell, e.g. 1024 channels over 512 pixels
    // gives 0.5. Smoothing is off so cells stay sharp blocks. The source rectangle starts at
    // m_top, and the twin lines make newest to oldest one contiguous block.
    void draw(QCPPainter *painter) override
    {
        // Runs first so settings changed since the last redraw are coloured before the image is
        // read.
        m_prepare();
        if (m_cells->isNull() || m_rows <= 0 || m_channels <= 0 || !keyAxis() || !valueAxis())
            return;
        applyDefaultAntialiasingHint(painter);
        const double x0 = keyAxis()->coordToPixel(0);
        const double x1 = keyAxis()->coordToPixel(m_channels);
        const double y0 = valueAxis()->coordToPixel(0);
        const double y1 = valueAxis()->coordToPixel(m_rows);
        painter->save();
        painter->setRenderHint(QPainter::SmoothPixmapTransform, false);
        painter->translate(x0, y0);
        painter->scale((x1 - x0) / m_channels, (y1 - y0) / m_rows);
        painter->drawImage(QRectF(0, 0, m_channels, m_rows), *m_cells,
                           QRectF(0, m_top, m_channels, m_rows));
        painter->restore();
    }

    void drawLegendIcon(QCPPainter *painter, const QRectF &rect) const override
    {
        if (!m_cells->isNull() && m_rows > 0)
            painter->drawImage(rect, *m_cells, QRectF(0, m_top, m_cells->width(), m_rows));
    }

private:
    // A range is reported only for a positive size and not for a negative-only domain, since every
    // coordinate lies at or above 0.
    static QCPRange range(int size, bool &found, QCP::SignDomain domain)
    {
        found = size > 0 && domain != QCP::sdNegative;
        return QCPRange(0, std::max(size, 0));
    }

    const QImage *m_cells;
    std::function<void()> m_prepare;
    int m_top = 0;
    int m_rows = 0;
    int m_channels = 0;
};

// Example: {0, 70000} fails 16 bits and takes 4 bytes a value, 8 in all; {1.5} is not whole and
// stays as doubles.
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
    // A negative count gives an empty row.
    assign(values, std::max(n, 0));
}

void CompactRow::read(double *out, int n) const
{
    // Asking for more than size() values fills only size() of them; the rest of out is left
    // untouched.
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

    // A changed gradient, maximum or size shows at the next repaint even
    // before new rows arrive.
    m_plot = new WaterfallImage(xAxis, yAxis, &m_cells, [this] {
        // Setters only mark the cells invalid; the full recolour waits for the draw, so several
        // changes in a row cost one paintAll.
        if (!m_cellsValid)
            paintAll();
    });
    m_gradient = QCPColorGradient(QCPColorGradient::gpSpectrum);

    xAxis->setRange(0, 1024);
    yAxis->setRange(0, 300);
    // Reversed so row 0, the newest, is at the top.
    yAxis->setRangeReversed(true);
    // A tick every 30 s; labels every 30 s, 1, 2.5, 5 or 10 min, as many as
    // the height has room for (see keepAxesReadable).
    yAxis->setTicker(QSharedPointer<SteppedTicker>::create(30, QVector<int>{1, 2, 5, 10, 20}));

    m_background = QVector<double>(1024, 1.0);

    // The band drawn over dragged rows; its width is in channel units.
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

// The oldest row and its record are dropped together past kMaxRowCount, keeping the two deques in
// step. m_pendingRows counts rows not yet coloured and saturates instead of overflowing.
void WaterfallGraph::addRow(CompactRow row, const WaterfallRecord &record)
{
    m_rows.push_back(std::move(row));
    m_records.push_back(record);
    if (m_rows.size() > size_t(kMaxRowCount)) {
        m_rows.pop_front();
        m_records.pop_front();
    }
    if (m_pendingRows < INT_MAX)
        ++m_pendingRows;
}

// Only as many values as both vectors hold are copied, so a shorter bg leaves the remaining
// entries as they were; values below 1 are raised to 1.
void WaterfallGraph::addBg(QVector<double> bg)
{
    const int n = std::min(int(bg.size()), int(m_background.size()));
    for (int i = 0; i < n; ++i)
        m_background[i] = bg[i] < 1.0 ? 1.0 : bg[i];
}

// The history becomes m_rowCount rows of 1024 zero counts with invalid records, so blank cells are
// shown, then everything is recoloured.
void WaterfallGraph::clearData()
{
    m_rows.clear();
    m_records.clear();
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

// Example with max 500: 250 gives 0.5 and 800 gives 1. A max of 0 or less gives 0 for counts below
// it.
double WaterfallGraph::scaled(double count, double max)
{
    if (count >= max)
        return 1.0;
    return max > 0 ? count / max : 0.0;
}

// CompactRow::read only gives a prefix, so channel + 1 values are read and the last one used,
// scaled by the maximum the cells were drawn with.
double WaterfallGraph::cell(int channel, int row) const
{
    if (channel < 0 || channel >= cellChannels() || row < 0 || row >= m_drawnRows)
        return 0.0;
    // Shown row i is held row i + pending until the next redraw.
    const qint64 held = qint64(row) + m_pendingRows;
    if (held >= heldCount())
        return 0.0;
    const CompactRow &r = this->row(int(held));
    if (channel >= r.size())
        return 0.0;
    std::vector<double> values(size_t(channel) + 1);
    r.read(values.data(), channel + 1);
    return scaled(values.back(), m_drawnMax);
}

QRgb WaterfallGraph::cellColor(int channel, int row) const
{
    if (channel < 0 || channel >= cellChannels() || row < 0 || row >= m_drawnRows)
        return 0;
    // m_top + row stays below twice the ring size, so the twin lines make this a single lookup
    // with no wrap.
    return m_cells.pixel(channel, m_top + row);
}

// Colours image line `line` (and its twin) from held row heldIndex, or as
// zero counts past the held rows.
void WaterfallGraph::colourLine(int line, int heldIndex)
{
    const int channels = m_cells.width();
    std::vector<double> values(size_t(channels), 0.0);
    // Rows past the held history, or channels past a short row, colour as zero counts.
    if (heldIndex >= 0 && heldIndex < heldCount()) {
        const CompactRow &r = row(heldIndex);
        r.read(values.data(), std::min(channels, r.size()));
    }
    const double max = m_drawnMax;
    for (double &v : values)
        v = scaled(v, max);
    QRgb *pixels = reinterpret_cast<QRgb *>(m_cells.scanLine(line));
    m_gradient.colorize(values.data(), dataRange(), pixels, channels);
    const int twin = line < m_drawnRows ? line + m_drawnRows : line - m_drawnRows;
    std::memcpy(m_cells.scanLine(twin), pixels, size_t(channels) * sizeof(QRgb));
}

void WaterfallGraph::paintAll()
{
    const int rows = std::max(m_rowCount, 0);
    const int channels = std::max(m_channelCount, 0);
    // The image is remade only when the channel or row count changed. A row count above INT_MAX /
    // 2 would overflow 2 * rows, and it, like a zero size, leaves an empty image with m_drawnRows
    // 0, so nothing draws.
    if (m_cells.width() != channels || m_drawnRows != rows) {
        m_cells = QImage();  // the old image goes before the new one is made
        if (rows > 0 && channels > 0 && rows <= INT_MAX / 2)
            m_cells = QImage(channels, 2 * rows, QImage::Format_ARGB32_Premultiplied);
        m_drawnRows = m_cells.isNull() ? 0 : rows;
    }
    // The maximum is fixed here; a later change invalidates the cells, so one image never mixes
    // maxima.
    m_drawnMax = m_countMax;
    m_top = 0;
    for (int i = 0; i < m_drawnRows; ++i)
        colourLine(i, int(std::min<qint64>(qint64(i) + m_pendingRows, INT_MAX)));
    m_plot->show(m_top, m_drawnRows, m_cells.width());
    m_cellsValid = true;
}

void WaterfallGraph::recreateGraph()
{
    const int added = m_pendingRows;
    if (m_cellsValid && added < m_drawnRows && m_drawnRows == m_rowCount &&
        m_cells.width() == m_channelCount) {
        // Each new row takes the place of the oldest one shown: one line
        // coloured per row, oldest new row first.
        m_pendingRows = 0;
        for (int k = added - 1; k >= 0; --k) {
            m_top = m_top == 0 ? m_drawnRows - 1 : m_top - 1;
            colourLine(m_top, k);
        }
        m_plot->show(m_top, m_drawnRows, m_cells.width());
    } else {
        // Zeroed first so paintAll colours shown row i from the newest held rows rather than the
        // old offset.
        m_pendingRows = 0;
        paintAll();
    }

    // After a release each redraw moves the band down one row as its records age, and clears it
    // once height plus start row passes the row count; the height is the first bar's value, 0 if
    // there is none.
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

    // Fits the axes to the image's channels by rows; a queued replot lets several calls before the
    // event loop draw once.
    rescaleAxes();
    replot(QCustomPlot::rpQueuedReplot);
}

void WaterfallGraph::updateLineGraph()
{
    recreateGraph();
}

void WaterfallGraph::setGradient(QCPColorGradient gradient)
{
    // An unchanged gradient skips invalidating, which would recolour every line.
    if (gradient == m_gradient)
        return;
    m_gradient = gradient;
    invalidateCells();
}

void WaterfallGraph::setMaxChannelCounts(int max)
{
    if (max != m_countMax)
        invalidateCells();
    m_countMax = max;
}

void WaterfallGraph::setMaxRows(int n)
{
    // Sets the channel count and x range; the image is resized at the next paintAll.
    m_channelCount = n;
    xAxis->setRange(0, n);
    invalidateCells();
}

void WaterfallGraph::setMaxColumns(int n)
{
    // The count comes from the settings file: bound it before it sizes anything.
    n = std::clamp(n, 0, kMaxRowCount);
    // Clamped to 0 … kMaxRowCount, e.g. 5000 becomes 3600; both y axes span the rows.
    m_rowCount = n;
    yAxis->setRange(0, n);
    yAxis2->setRange(0, n);
    invalidateCells();
}

void WaterfallGraph::clearIdent()
{
    // State 0 stops recreateGraph moving the band, which is left as one zero-size bar at 0.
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
    // Example: thresholds {100, 250, 500} give stops at 0.2, 0.5 and 1. Unpaired thresholds or
    // colours are ignored; !(m > 0) also rejects NaN, isfinite rejects infinity, and *gradient is
    // written only on success.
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
    // Any press starts a drag (state 1) from its pixel position.
    m_bandState = 1;
    m_pressX = qRound(event->localPos().x());
    m_pressY = qRound(event->localPos().y());
}

void WaterfallGraph::mouseMoveEvent(QMouseEvent *event)
{
    // Only while dragging: the bar is centred between press and current x, with their difference
    // in channels as width, and runs from the press row by the row difference, negative for a
    // leftward or upward drag.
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
    // State 2 hands the band to recreateGraph; doIdentify gets start and stop rows in axis
    // coordinates, and the start row is kept to move the band from.
    m_bandState = 2;
    const double start = yAxis->pixelToCoord(m_pressY);
    const double stop = yAxis->pixelToCoord(qRound(event->localPos().y()));
    emit doIdentify(start, stop);
    m_startRow = truncToInt(start);
}
