#include "app/axis_tag.h"

AxisTag::AxisTag(QCPAxis *parentAxis) : QObject(parentAxis), mAxis(parentAxis)
{
    QCustomPlot *plot = mAxis->parentPlot();

    // Invisible anchor at the right edge of the axis rectangle, at the value.
    mTracer = new QCPItemTracer(plot);
    mTracer->setVisible(false);
    mTracer->position->setTypeX(QCPItemPosition::ptAxisRectRatio);
    mTracer->position->setTypeY(QCPItemPosition::ptPlotCoords);
    mTracer->position->setAxisRect(mAxis->axisRect());
    mTracer->position->setAxes(nullptr, mAxis);
    mTracer->position->setCoords(1, 0);

    // Arrow pointing left at the axis, 15 pixels long.
    mArrow = new QCPItemLine(plot);
    mArrow->setLayer("overlay");
    mArrow->setClipToAxisRect(false);
    mArrow->setHead(QCPLineEnding(QCPLineEnding::esSpikeArrow, 8, 10));
    mArrow->end->setParentAnchor(mTracer->position);
    mArrow->start->setParentAnchor(mArrow->end);
    mArrow->start->setCoords(15, 0);

    // Text box at the arrow's tail.
    mLabel = new QCPItemText(plot);
    mLabel->setLayer("overlay");
    mLabel->setClipToAxisRect(false);
    mLabel->setPadding(QMargins(3, 0, 3, 0));
    mLabel->setBrush(QBrush(Qt::white));
    mLabel->setPen(QPen(Qt::blue));
    mLabel->setPositionAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    mLabel->position->setParentAnchor(mArrow->start);
}

AxisTag::~AxisTag()
{
    // The plot may have deleted its items already (cleared or destroyed).
    if (mTracer)
        mTracer->parentPlot()->removeItem(mTracer);
    if (mArrow)
        mArrow->parentPlot()->removeItem(mArrow);
    if (mLabel)
        mLabel->parentPlot()->removeItem(mLabel);
}

void AxisTag::setPen(const QPen &pen)
{
    if (mArrow)
        mArrow->setPen(pen);
    if (mLabel)
        mLabel->setPen(pen);
}

void AxisTag::setBrush(const QBrush &brush)
{
    if (mLabel)
        mLabel->setBrush(brush);
}

void AxisTag::setText(const QString &text)
{
    if (mLabel)
        mLabel->setText(text);
}

void AxisTag::updatePosition(double value)
{
    // The arrow end sits on the axis line even when the axis is offset.
    if (mTracer)
        mTracer->position->setCoords(1, value);
    if (mArrow)
        mArrow->end->setCoords(mAxis->offset(), 0);
}
