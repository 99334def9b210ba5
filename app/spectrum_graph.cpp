/*
 * Draws a graph whose data are joined by plain lines on a horizontal key axis, in one of two ways.
 * Every other style and axis orientation, an empty graph and a graph with scatter symbols go to
 * QCPGraph::draw. For a plain line it first finds, for each pixel column of the clip, the vertical
 * span that the line passes through. When the line moves up and down little it still uses
 * QCPGraph::draw. Otherwise it paints the fill and then the line as one rectangle per column.
 */
#include "app/spectrum_graph.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

// Vertical pixels the line may travel per pixel column before it is drawn
// column by column: an antialiased wide line costs by its length.
constexpr double kSmoothTravel = 3.0;

} // namespace

void SpectrumGraph::draw(QCPPainter *painter)
{
    m_drewColumns = false;
    QCPAxis *keyAxis = mKeyAxis.data();
    QCPAxis *valueAxis = mValueAxis.data();
    const QRect rect = clipRect();
    if (!keyAxis || !valueAxis || mDataContainer->isEmpty() || lineStyle() != lsLine ||
        keyAxis->orientation() != Qt::Horizontal || rect.width() <= 0 || !scatterStyle().isNone()) {
        QCPGraph::draw(painter);
        return;
    }

    // The line's extent in each pixel column, from every segment through it.
    const int left = rect.left(), width = rect.width();
    // A column that no segment reaches keeps top above bottom, and both loops below skip it.
    std::vector<double> top(size_t(width), HUGE_VAL), bottom(size_t(width), -HUGE_VAL);
    auto cover = [&](double x0, double y0, double x1, double y1) {
        if (x1 < x0)
            std::swap(x0, x1), std::swap(y0, y1);
        const int c0 = std::max(0, int(std::floor(x0)) - left);
        const int c1 = std::min(width - 1, int(std::floor(x1)) - left);
        const double slope = x1 > x0 ? (y1 - y0) / (x1 - x0) : 0.0;
        for (int c = c0; c <= c1; ++c) {
            // The segment is cut to this column's edges, so steep segments that cross many columns
            // give each column only its own part.
            const double xa = std::max(x0, double(left + c)), xb = std::min(x1, double(left + c + 1));
            const double ya = y0 + (xa - x0) * slope, yb = y0 + (xb - x0) * slope;
            top[size_t(c)] = std::min({top[size_t(c)], ya, yb});
            bottom[size_t(c)] = std::max({bottom[size_t(c)], ya, yb});
        }
    };
    double travel = 0;
    bool have = false;
    double px = 0, py = 0;
    for (auto it = mDataContainer->constBegin(); it != mDataContainer->constEnd(); ++it) {
        const double x = keyAxis->coordToPixel(it->key), y = valueAxis->coordToPixel(it->value);
        if (!std::isfinite(x) || !std::isfinite(y)) {
            have = false;  // a gap, as the plot draws it
            continue;
        }
        if (have) {
            if (std::max(px, x) >= left && std::min(px, x) < left + width) {
                cover(px, py, x, y);
                travel += std::abs(y - py);
            }
        } else if (x >= left && x < left + width) {
            cover(x, y, x, y);
        }
        have = true;
        px = x, py = y;
    }
    // With a width of 500 the columns are drawn only once the vertical travel exceeds 1500 pixels.
    if (travel <= kSmoothTravel * width) {
        QCPGraph::draw(painter);
        return;
    }
    m_drewColumns = true;

    // Fill between the line and the value 0 (or the nearer end of the axis),
    // then the line over it, as wide as the pen.
    const double lower = std::min(valueAxis->range().lower, valueAxis->range().upper);
    const double upper = std::max(valueAxis->range().lower, valueAxis->range().upper);
    // The value 0 is clamped to the axis range: for a range of 5 to 100 the fill reaches down to
    // 5.
    const double base = valueAxis->coordToPixel(std::max(lower, std::min(upper, 0.0)));
    const double w = std::max(1.0, pen().widthF());
    const QColor lineColour = pen().color();
    const bool fill = brush().style() != Qt::NoBrush;
    painter->setRenderHint(QPainter::Antialiasing, false);
    for (int c = 0; c < width; ++c) {
        if (!(top[size_t(c)] <= bottom[size_t(c)]))
            continue;
        const double t = top[size_t(c)], b = bottom[size_t(c)];
        if (fill) {
            // When the base lies inside the column's span there is no gap between it and the line,
            // so nothing is filled.
            if (base > b)
                painter->fillRect(QRectF(left + c, b, 1, base - b), brush());
            else if (base < t)
                painter->fillRect(QRectF(left + c, base, 1, t - base), brush());
        }
    }
    if (pen().style() != Qt::NoPen) {
        for (int c = 0; c < width; ++c) {
            if (!(top[size_t(c)] <= bottom[size_t(c)]))
                continue;
            const double t = top[size_t(c)], b = bottom[size_t(c)];
            // The rectangle is centred on the column and reaches w/2 past the span at the top and
            // the bottom, the way a pen of width w would.
            painter->fillRect(QRectF(left + c + 0.5 - w / 2, t - w / 2, w, b - t + w), lineColour);
        }
    }
}
