#pragma once
// A value tag for a plot's value axis: a framed text with an arrow pointing
// at a value, drawn just right of the axis rectangle and following the axis
// when it is offset. The items belong to the axis's plot; the tag removes
// those that still exist when it is destroyed.
#include <qcustomplot.h>

#include <QObject>
#include <QPointer>

class AxisTag : public QObject
{
    Q_OBJECT

public:
    explicit AxisTag(QCPAxis *parentAxis);
    ~AxisTag() override;

    void setPen(const QPen &pen);
    void setBrush(const QBrush &brush);
    void setText(const QString &text);
    // Moves the tag to value v; visible at the plot's next replot.
    void updatePosition(double value);

    QCPItemTracer *tracer() const { return mTracer; }
    QCPItemLine *arrow() const { return mArrow; }
    QCPItemText *label() const { return mLabel; }

private:
    QCPAxis *mAxis;
    QPointer<QCPItemTracer> mTracer;
    QPointer<QCPItemLine> mArrow;
    QPointer<QCPItemText> mLabel;
};
