#include "app/plot_axes.h"

#include <QFontMetrics>
#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

namespace {

// Ticks a plain ticker aims at when there is room for them.
constexpr int kTickCount = 5;
// Horizontal room between two tick labels, in pixels.
constexpr int kLabelGap = 8;
// The smallest a label font is made.
constexpr double kSmallestPointSize = 6.0;
constexpr int kSmallestPixelSize = 8;

// The longest of the text's advance, its laid-out width and its ink.
int textLength(const QFont &font, const QString &text)
{
    const QFontMetrics metrics(font);
    return std::max({metrics.horizontalAdvance(text),
                     metrics.boundingRect(QRect(), Qt::TextDontClip, text).width(),
                     metrics.boundingRect(text).width()});
}

bool shrink(QFont *font)
{
    if (font->pointSizeF() > 0) {
        if (font->pointSizeF() <= kSmallestPointSize)
            return false;
        font->setPointSizeF(std::max(kSmallestPointSize, font->pointSizeF() - 0.5));
    } else {
        if (font->pixelSize() <= kSmallestPixelSize)
            return false;
        font->setPixelSize(font->pixelSize() - 1);
    }
    return true;
}

int axisLength(const QCPAxis *axis)
{
    const QRect rect = axis->axisRect()->rect();
    return axis->orientation() == Qt::Vertical ? rect.height() : rect.width();
}

// The label in the largest font up to `full` at which it fits the axis.
bool fitLabel(QCPAxis *axis, const QFont &full)
{
    QFont font = full;
    while (textLength(font, axis->label()) > axisLength(axis) && shrink(&font)) {
    }
    if (font == axis->labelFont())
        return false;
    axis->setLabelFont(font);
    return true;
}

// Whether the labels the axis's ticker makes for its range stand apart:
// on a vertical axis a line height, on a horizontal one half of each of two
// neighbours' widths and a gap. Ticks without a label do not count.
bool tickLabelsApart(const QCPAxis *axis)
{
    QVector<double> ticks;
    QVector<QString> labels;
    const QString format = axis->numberFormat();
    axis->ticker()->generate(axis->range(), axis->parentPlot()->locale(),
                             format.isEmpty() ? QChar('g') : format.at(0), axis->numberPrecision(),
                             ticks, nullptr, &labels);
    const QFontMetrics metrics(axis->tickLabelFont());
    const bool vertical = axis->orientation() == Qt::Vertical;
    double lastAt = 0;
    double lastHalf = -1;
    for (int i = 0; i < ticks.size() && i < labels.size(); ++i) {
        if (labels[i].isEmpty())
            continue;
        const double at = axis->coordToPixel(ticks[i]);
        const double half = vertical ? metrics.height() / 2.0
                                     : (metrics.horizontalAdvance(labels[i]) + kLabelGap) / 2.0;
        if (lastHalf >= 0 && std::abs(at - lastAt) < lastHalf + half)
            return false;
        lastAt = at;
        lastHalf = half;
    }
    return true;
}

// The densest labelling whose labels stand apart (the sparsest when none does).
bool thinTicks(QCPAxis *axis)
{
    QSharedPointer<QCPAxisTicker> ticker = axis->ticker();
    if (auto stepped = qSharedPointerDynamicCast<SteppedTicker>(ticker)) {
        const int before = stepped->labelEvery();
        for (int every : stepped->choices()) {
            stepped->setLabelEvery(every);
            if (tickLabelsApart(axis))
                break;
        }
        return stepped->labelEvery() != before;
    }
    const int before = ticker->tickCount();
    for (int count = kTickCount; count >= 1; --count) {
        ticker->setTickCount(count);
        if (tickLabelsApart(axis))
            break;
    }
    return ticker->tickCount() != before;
}

// What an axis was last fitted to: its label is fitted again only when the
// label or the axis's length changed, its ticks only when its range or
// length did (a replot for every record moves a history's range, seldom the
// rest).
struct AxisFit {
    QString label;
    int labelLength = -1;
    QCPRange range;
    int tickLength = -1;
};

bool fitAxis(QCPAxis *axis, const QFont &full, AxisFit *last)
{
    const int length = axisLength(axis);
    bool changed = false;
    if (axis->label() != last->label || length != last->labelLength) {
        changed = fitLabel(axis, full);
        last->label = axis->label();
        last->labelLength = length;
    }
    if (axis->range() != last->range || length != last->tickLength) {
        changed = thinTicks(axis) || changed;
        last->range = axis->range();
        last->tickLength = length;
    }
    return changed;
}

} // namespace

SteppedTicker::SteppedTicker(double step, QVector<int> every)
    : m_step(step > 0 ? step : 1), m_choices(std::move(every)), m_every(m_choices.isEmpty() ? 1 : m_choices.first())
{
    if (m_choices.isEmpty())
        m_choices = {1};
}

double SteppedTicker::getTickStep(const QCPRange &)
{
    return m_step;
}

int SteppedTicker::getSubTickCount(double)
{
    return 0;
}

QString SteppedTicker::getTickLabel(double tick, const QLocale &locale, QChar formatChar, int precision)
{
    if (std::llround(tick / m_step) % m_every != 0)
        return QString();
    return QCPAxisTicker::getTickLabel(tick, locale, formatChar, precision);
}

void keepAxesReadable(QCustomPlot *plot)
{
    const QFont xFull = plot->xAxis->labelFont();
    const QFont yFull = plot->yAxis->labelFont();
    auto x = std::make_shared<AxisFit>();
    auto y = std::make_shared<AxisFit>();
    QObject::connect(plot, &QCustomPlot::afterLayout, plot, [plot, xFull, yFull, x, y] {
        // A new label font or tick labels change the margins, and so the
        // other axis's length: laid out again until nothing changes (twice
        // at most in practice).
        for (int pass = 0; pass < 3; ++pass) {
            bool changed = fitAxis(plot->yAxis, yFull, y.get());
            changed = fitAxis(plot->xAxis, xFull, x.get()) || changed;
            if (!changed)
                break;
            QCPLayout *layout = plot->plotLayout();
            layout->update(QCPLayoutElement::upPreparation);
            layout->update(QCPLayoutElement::upMargins);
            layout->update(QCPLayoutElement::upLayout);
        }
    });
}
