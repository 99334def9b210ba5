#pragma once
// The curve of the spectrum and history plots: a line with a fill down to
// zero. A jagged curve (Poisson counts, every other channel empty; an hour of
// dose rates) is drawn column by column, its line as the vertical extent it
// covers in each pixel column and its fill below that, so a replot costs the
// same for any number of points; a smooth one keeps the plot's own
// antialiased drawing, which is cheap then.
#include <qcustomplot.h>

class SpectrumGraph : public QCPGraph
{
public:
    SpectrumGraph(QCPAxis *keyAxis, QCPAxis *valueAxis) : QCPGraph(keyAxis, valueAxis) {}

    // Whether the last draw went column by column (for tests).
    bool drewColumns() const { return m_drewColumns; }

protected:
    void draw(QCPPainter *painter) override;

private:
    bool m_drewColumns = false;
};
