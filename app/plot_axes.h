#pragma once
// Plot axes that stay readable at any plot size: axis labels that fit along
// their axis and tick labels that stand apart.
#include <qcustomplot.h>

#include <QVector>

// A tick at every multiple of a step, labelled only at every n-th of them
// (n = labelEvery()); the others keep their tick and grid line. Sub ticks
// none.
class SteppedTicker : public QCPAxisTicker
{
public:
    // `every`: the label spacings to choose from, densest first.
    SteppedTicker(double step, QVector<int> every);

    const QVector<int> &choices() const { return m_choices; }
    int labelEvery() const { return m_every; }
    void setLabelEvery(int n) { m_every = n > 0 ? n : 1; }

protected:
    double getTickStep(const QCPRange &range) override;
    int getSubTickCount(double tickStep) override;
    QString getTickLabel(double tick, const QLocale &locale, QChar formatChar, int precision) override;

private:
    double m_step;
    QVector<int> m_choices;
    int m_every;
};

// Fits the plot's axes to the room they get, each time the plot is laid out
// (so a resized plot follows at once): an axis label longer than its axis is
// set in a smaller font than the plot's, just small enough to fit; tick
// labels are thinned until adjacent ones do not overlap (a SteppedTicker
// labels fewer of its ticks, any other ticker takes fewer ticks).
void keepAxesReadable(QCustomPlot *plot);
