/*
 * Tests the graphs panel by finding its child plots and controls by object name and feeding dose
 * rate, altitude, spectrum and waterfall data through the widget's own methods. The checks cover
 * kept histories, plotted points, axis ranges, labels and relayed signals. Panel builds a fresh
 * widget for each test, and keys and values read a plot line's points back. Tests that read pixels
 * or send mouse events size and show the widget first, so the axes have pixel extents to map
 * coordinates through.
 */
#include "app/graphs_widget.h"
#include "app/spectrum_graph.h"
#include "app/waterfall_graph.h"
#include "app_test_util.h"

#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QSplitter>
#include <gtest/gtest.h>

namespace {

// Each pointer is looked up right after the widget is built and is null when no child has that
// name; the first test asserts that every one was found.
struct Panel {
    GraphsWidget g;
    QCustomPlot *dr = g.findChild<QCustomPlot *>("graphDR");
    QCustomPlot *spect = g.findChild<QCustomPlot *>("graphSpect");
    QCustomPlot *alt = g.findChild<QCustomPlot *>("graphAltitude");
    WaterfallGraph *wf = g.findChild<WaterfallGraph *>("graphWaterfall");
    QListWidget *list = g.findChild<QListWidget *>("list_ident");
    QPushButton *btn = g.findChild<QPushButton *>("btn_ident");
    QLabel *status = g.findChild<QLabel *>("labelStatus");
};

// Copies the keys in the data container's iteration order, which QCustomPlot keeps sorted by key.
QVector<double> keys(QCPGraph *graph)
{
    QVector<double> v;
    for (auto it = graph->data()->constBegin(); it != graph->data()->constEnd(); ++it)
        v << it->key;
    return v;
}

// Same order as keys, so values()[k] belongs to keys()[k]. The newest sample sits at key 0, which
// makes values().first() the newest.
QVector<double> values(QCPGraph *graph)
{
    QVector<double> v;
    for (auto it = graph->data()->constBegin(); it != graph->data()->constEnd(); ++it)
        v << it->value;
    return v;
}

} // namespace

TEST(GraphsPanel, FormHasTheNamedWidgets)
{
    Panel p;
    ASSERT_TRUE(p.dr && p.spect && p.alt && p.wf && p.list && p.btn && p.status);
    EXPECT_TRUE(p.g.findChild<QSplitter *>("splitter"));
    EXPECT_EQ(p.btn->text(), "Clear Ident");
    EXPECT_FALSE(p.btn->isEnabled());
    EXPECT_EQ(p.alt->graph(0)->name(), "Bar.");
    EXPECT_EQ(p.alt->graph(1)->name(), "GPS");
    EXPECT_EQ(p.dr->yAxis->label(), "dose rate [nGy/hr]");
    EXPECT_EQ(p.wf->yAxis->label(), "time [s]");
    // The default history and the waterfall's row count start equal.
    EXPECT_EQ(p.g.maxHistory(), 300);
    EXPECT_EQ(p.wf->rowCount(), 300);
}

// Each history keeps the newest samples it could show, no more: a replay of
// a long log or a day of records keeps what an hour does, added one at a
// time (live) or many at once (a replay), and the plots still show the
// newest samples.
TEST(GraphsPanel, HistoriesKeepNoMoreSamplesThanCanBeShown)
{
    Panel p;
    // With n = kept + 500 samples, the oldest 500 are dropped, so the first one kept is n - kept.
    const int kept = GraphsWidget::keptSamples();
    ASSERT_EQ(kept, WaterfallGraph::kMaxRowCount);
    const int n = kept + 500;
    for (int i = 0; i < n; ++i) {
        p.g.addDR(float(i));
        p.g.addAltitude(i, -i);
    }
    EXPECT_EQ(p.g.doseRateHistory().size(), kept);
    EXPECT_EQ(p.g.doseRateHistory().first(), double(n - kept));
    EXPECT_EQ(p.g.doseRateHistory().last(), double(n - 1));
    EXPECT_EQ(p.g.barAltitudeHistory().size(), kept);
    EXPECT_EQ(p.g.gpsAltitudeHistory().size(), kept);
    // GPS samples are -i, so the oldest kept GPS value is the negated oldest index.
    EXPECT_EQ(p.g.gpsAltitudeHistory().first(), -double(n - kept));

    // Many at once, the GPS values short of the barometric ones by 10 (the
    // missing ones are 0).
    QVector<double> dr, bar, gps;
    // Only the newest kept of 2 * kept values survive, so the dose rate history starts at 1e6 +
    // kept. The GPS list is 10 short and is padded with zeros at the end, so index kept - 11 is
    // the last real value and the final 10 are 0.
    for (int i = 0; i < 2 * kept; ++i) {
        dr << 1e6 + i;
        bar << 2e6 + i;
        if (i < 2 * kept - 10)
            gps << 3e6 + i;
    }
    p.g.addDRs(dr);
    p.g.addAltitudes(bar, gps);
    ASSERT_EQ(p.g.doseRateHistory().size(), kept);
    EXPECT_EQ(p.g.doseRateHistory().first(), 1e6 + kept);
    EXPECT_EQ(p.g.doseRateHistory().last(), 1e6 + 2 * kept - 1);
    ASSERT_EQ(p.g.barAltitudeHistory().size(), kept);
    ASSERT_EQ(p.g.gpsAltitudeHistory().size(), kept);
    EXPECT_EQ(p.g.barAltitudeHistory().first(), 2e6 + kept);
    EXPECT_EQ(p.g.gpsAltitudeHistory().first(), 3e6 + kept);
    EXPECT_EQ(p.g.gpsAltitudeHistory()[kept - 11], 3e6 + 2 * kept - 11);
    EXPECT_EQ(p.g.gpsAltitudeHistory().last(), 0.0);

    // The longest history shows every sample kept, newest first.
    p.g.setMaxHistory(kept);
    // At the longest history, adding 7 drops the oldest kept sample (1e6 + kept). The plot then
    // runs from 7 down to 1e6 + kept + 1.
    p.g.addDR(7.0f);
    const QVector<double> shown = values(p.dr->graph(0));
    ASSERT_EQ(shown.size(), kept);
    EXPECT_EQ(shown.first(), 7.0);
    EXPECT_EQ(shown.last(), 1e6 + kept + 1);
}

TEST(GraphsPanel, DoseRateShowsNewestHistoryLengthSamples)
{
    Panel p;
    for (int i = 0; i < 1000; ++i)
        p.g.addDR(float(i));
    // 1000 samples and a history of 300: x = 0 shows 999, and x = 299 shows 700.
    QVector<double> x = keys(p.dr->graph(0)), y = values(p.dr->graph(0));
    ASSERT_EQ(x.size(), 300);
    EXPECT_EQ(x.first(), 0);
    EXPECT_EQ(y.first(), 999);  // newest at x = 0
    EXPECT_EQ(y.last(), 700);
    EXPECT_EQ(p.dr->xAxis->range(), QCPRange(0, 300));
    // The y axis tops out at 1.1 times the largest sample shown.
    EXPECT_DOUBLE_EQ(p.dr->yAxis->range().upper, 1.1 * 999);

    // A longer history shows older samples that were kept all along.
    p.g.setMaxHistory(600);
    EXPECT_EQ(p.wf->rowCount(), 600);
    // 5 is followed by the 599 newest older samples, 999 down to 401, so 600 points in all.
    p.g.addDR(5);
    y = values(p.dr->graph(0));
    ASSERT_EQ(y.size(), 600);
    EXPECT_EQ(y.first(), 5);
    EXPECT_EQ(y.last(), 401);
    EXPECT_EQ(p.dr->xAxis->range(), QCPRange(0, 600));

    // Fewer samples than the history: the x range still spans the history.
    p.g.clearData();
    p.g.addDR(3);
    EXPECT_EQ(keys(p.dr->graph(0)).size(), 1);
    EXPECT_EQ(p.dr->xAxis->range(), QCPRange(0, 600));
    EXPECT_DOUBLE_EQ(p.dr->yAxis->range().upper, 1.1 * 3);
}

TEST(GraphsPanel, AltitudeGraphsFollowBothHistories)
{
    Panel p;
    p.g.addAltitude(80, 95);
    // A GPS value of 0 is still plotted. The y range runs from 0 to the largest value of either
    // line, here 120.
    p.g.addAltitude(120, 0);  // no GPS fix
    EXPECT_EQ(values(p.alt->graph(0)), (QVector<double>{120, 80}));
    EXPECT_EQ(values(p.alt->graph(1)), (QVector<double>{0, 95}));
    EXPECT_EQ(p.alt->yAxis->range(), QCPRange(0, 120));
    // With a history of 1, only the newest pair is shown, so the range follows 50 and ignores the
    // older 120.
    p.g.setMaxHistory(1);
    p.g.addAltitude(50, 40);
    EXPECT_EQ(values(p.alt->graph(0)), (QVector<double>{50}));
    EXPECT_EQ(p.alt->yAxis->range(), QCPRange(0, 50));  // older maxima are off screen
}

// An hour of jagged samples is several points per pixel column: the history
// plots draw them column by column (the line's extent in each column), a
// smooth history with the plot's own line.
TEST(GraphsPanel, LongJaggedHistoriesAreDrawnByColumns)
{
    Panel p;
    // At 800 pixels wide, 3600 samples give several points per pixel column.
    p.g.resize(800, 900);
    p.g.show();
    p.g.setMaxHistory(3600);
    QVector<double> dr, bar, gps;
    for (int i = 0; i < 3600; ++i) {
        // Dose rate and barometric samples alternate between two values. GPS stays at 250, so its
        // line is smooth.
        dr << (i % 2 ? 100 : 10);
        bar << (i % 2 ? 300 : 200);
        gps << 250;
    }
    p.g.addDRs(dr);
    p.g.addAltitudes(bar, gps);
    // Rendering is what sets drewColumns, which is why the altitude plot is also rendered before
    // its graphs are asked.
    const QImage screen = p.dr->toPixmap(p.dr->width(), p.dr->height()).toImage();
    auto columns = [](QCPGraph *g) {
        // Any graph that is not a SpectrumGraph counts as not drawn by columns.
        auto *s = dynamic_cast<SpectrumGraph *>(g);
        return s ? s->drewColumns() : false;
    };
    EXPECT_TRUE(columns(p.dr->graph(0)));
    p.alt->toPixmap(p.alt->width(), p.alt->height());
    EXPECT_TRUE(columns(p.alt->graph(0)));
    EXPECT_FALSE(columns(p.alt->graph(1)));  // a flat line
    // Every column of the dose-rate line covers 10 … 100 in the line's colour.
    for (double key : {100.0, 1800.0, 3500.0}) {
        const int x = qRound(p.dr->xAxis->coordToPixel(key));
        for (double value : {20.0, 55.0, 90.0})
            EXPECT_EQ(QColor(screen.pixel(x, qRound(p.dr->yAxis->coordToPixel(value)))),
                      QColor(60, 90, 250))
                << key << " " << value;
    }
}

TEST(GraphsPanel, RangesWithNothingToShowStayValid)
{
    Panel p;
    p.g.addDR(500);
    p.g.addDR(0);
    // A history of 0 leaves the graph empty, and the y range falls back to 0 … 1 rather than
    // collapsing.
    p.g.setMaxHistory(0);
    p.g.addDR(0);
    EXPECT_TRUE(p.dr->graph(0)->data()->isEmpty());
    EXPECT_EQ(p.dr->yAxis->range(), QCPRange(0, 1));
    // A spectrum of all zeros also keeps the y range at 0 … 1.
    p.g.addSpect(QVector<double>(1024, 1), QVector<double>(1024, 0));
    EXPECT_EQ(p.spect->yAxis->range(), QCPRange(0, 1));
}

TEST(GraphsPanel, SpectrumRange)
{
    Panel p;
    QVector<double> x(10), y(10, 20);
    for (int i = 0; i < 10; ++i)
        x[i] = i;
    y[4] = 200;
    p.g.addSpect(x, y);
    // With a largest count of 200, the upper bound is 210.
    EXPECT_DOUBLE_EQ(p.spect->yAxis->range().upper, 210);
    EXPECT_EQ(p.spect->yAxis->range().lower, 0);
    // The x range spans 0 … 1024 no matter how many points are given.
    EXPECT_EQ(p.spect->xAxis->range(), QCPRange(0, 1024));
    EXPECT_EQ(p.spect->graph(0)->data()->size(), 10);
}

TEST(GraphsPanel, WaterfallPassThrough)
{
    Panel p;
    // The maximum is truncated to an int: 499.9 gives 499.
    p.g.setWaterfallMaximum(499.9);
    EXPECT_EQ(p.wf->maxChannelCounts(), 499);
    p.g.setWaterfallMaximum(1e300);  // absurd settings value: clamped, no undefined cast
    EXPECT_EQ(p.wf->maxChannelCounts(), INT_MAX);
    p.g.setWaterfallMaximum(500);
    // A count of 250 against a maximum of 500 gives a cell of 0.5.
    p.g.addWaterfall(QVector<double>(1024, 250));
    EXPECT_DOUBLE_EQ(p.wf->cell(3, 0), 0.5);
    // Passing false stores the row without drawing it, so the cell still shows the previous row
    // until recreateWaterfall. After that the newest row (1.0) is row 0 and the older row (0.5) is
    // row 1.
    p.g.addWaterfall(QVector<double>(1024, 500), false);
    EXPECT_DOUBLE_EQ(p.wf->cell(3, 0), 0.5);
    p.g.recreateWaterfall();
    EXPECT_DOUBLE_EQ(p.wf->cell(3, 0), 1.0);
    EXPECT_DOUBLE_EQ(p.wf->cell(3, 1), 0.5);
    p.g.addWaterfallBg(QVector<double>(1024, 0.0));
    EXPECT_EQ(p.wf->background()[7], 1.0);
    // clearData also empties the waterfall.
    p.g.clearData();
    EXPECT_EQ(p.wf->cell(3, 0), 0.0);
}

// The dose-rate axis names the unit of every point it shows: a record in
// another unit starts the history again; the same unit, however the label
// spells it, keeps it.
TEST(GraphsPanel, ADoseRateUnitChangeStartsTheHistoryAgain)
{
    Panel p;
    p.g.addDR(80); // under the first label, "dose rate [nGy/hr]"
    // Same unit with different spacing: the history is kept, so both samples remain.
    p.g.setGraphDRYLabel("dose rate[nGy/hr]", true);
    p.g.addDR(81);
    p.g.setGraphDRYLabel("dose rate[nGy/hr]", true);
    EXPECT_EQ(p.g.doseRateHistory(), QVector<double>({80, 81}));

    // A new unit empties both the history and the plotted line.
    p.g.setGraphDRYLabel("dose rate[nSv/hr]", true);
    EXPECT_TRUE(p.g.doseRateHistory().isEmpty());
    EXPECT_TRUE(values(p.dr->graph(0)).isEmpty());
    p.g.addDR(95);
    EXPECT_EQ(values(p.dr->graph(0)), QVector<double>({95}));
    EXPECT_DOUBLE_EQ(p.dr->yAxis->range().upper, 1.1 * 95);
    EXPECT_EQ(p.dr->yAxis->label(), "dose rate[nSv/hr]");
    // The altitudes do not depend on the unit.
    p.g.addAltitude(300, 310);
    // Switching back clears the dose rate history again, holding 95 this time, while the altitude
    // history keeps 300.
    p.g.setGraphDRYLabel("dose rate[nGy/hr]", true);
    EXPECT_EQ(p.g.barAltitudeHistory(), QVector<double>({300}));
    EXPECT_TRUE(p.g.doseRateHistory().isEmpty());
}

TEST(GraphsPanel, LabelsListAndStatus)
{
    Panel p;
    // Without the second argument, only the axis label changes.
    p.g.setGraphDRYLabel("dose rate[nSv/hr]");
    EXPECT_EQ(p.dr->yAxis->label(), "dose rate[nSv/hr]");
    p.g.setNuclidesList({"Cs137(IND)", "K40(NAT)"});
    ASSERT_EQ(p.list->count(), 2);
    EXPECT_EQ(p.list->item(1)->text(), "K40(NAT)");
    p.g.setNuclidesList({});
    EXPECT_EQ(p.list->count(), 0);
    EXPECT_FALSE(p.btn->isEnabled());

    // A child of a hidden widget never reports isVisible true, so the panel is shown first.
    p.g.show();
    p.g.setStatusText("Upload OK");
    EXPECT_EQ(p.status->text(), "Upload OK");
    p.g.setStatus(false);
    EXPECT_FALSE(p.status->isVisible());
    p.g.setStatus(true);
    EXPECT_TRUE(p.status->isVisible());
}

TEST(GraphsPanel, BandOnWaterfallIsRelayedAndCleared)
{
    Panel p;
    p.g.resize(600, 900);
    p.g.show();
    // Processing events and replotting give the waterfall axes their final pixel mapping before
    // coordinates are converted.
    QApplication::processEvents();
    p.wf->replot();
    QSignalSpy spy(&p.g, &GraphsWidget::doIdentify);
    const int x = qRound(p.wf->xAxis->coordToPixel(200));
    const int y1 = qRound(p.wf->yAxis->coordToPixel(40));
    const int y2 = qRound(p.wf->yAxis->coordToPixel(90));
    // A drag from 40 to 90 sends doIdentify once, with the y coordinates of the press and release
    // points, and enables the button.
    app_test::press(p.wf, {x, y1});
    app_test::move(p.wf, {x + 50, y2});
    app_test::release(p.wf, {x + 50, y2});
    ASSERT_EQ(spy.count(), 1);
    EXPECT_DOUBLE_EQ(spy[0][0].toDouble(), p.wf->yAxis->pixelToCoord(y1));
    EXPECT_DOUBLE_EQ(spy[0][1].toDouble(), p.wf->yAxis->pixelToCoord(y2));
    EXPECT_TRUE(p.btn->isEnabled());

    p.g.setNuclidesList({"Cs137(IND)"});
    // Clicking the button empties the list, disables the button and resets the band state to 0.
    p.btn->click();
    EXPECT_EQ(p.list->count(), 0);
    EXPECT_FALSE(p.btn->isEnabled());
    EXPECT_EQ(p.wf->bandState(), 0);
}

TEST(GraphsPanel, ScreenshotWithData)
{
    Panel p;
    p.g.resize(600, 900);
    p.g.show();
    QCPColorGradient g;
    WaterfallGraph::gradientFromTable(
        {0, 20, 50, 100, 500},
        {QColor(0, 0, 0), QColor(128, 128, 128), QColor(150, 20, 150), QColor(250, 120, 150),
         QColor(255, 0, 0)},
        &g);
    p.g.setWaterfallGradient(g);
    p.g.setWaterfallMaximum(500);
    QVector<double> x(1024), spectrum(1024);
    for (int r = 0; r < 400; ++r) {
        for (int j = 0; j < 1024; ++j) {
            x[j] = j;
            // Rows 201 … 259 carry an extra Gaussian peak centred on channel 330.
            const double peak = r > 200 && r < 260 ? 350 * std::exp(-(j - 330) * (j - 330) / 50.0) : 0;
            spectrum[j] = 150 * std::exp(-j / 200.0) + 40 * std::exp(-(j - 700) * (j - 700) / 400.0) + peak;
        }
        // Rows are stored without drawing and are drawn once by recreateWaterfall after the loop.
        p.g.addWaterfall(spectrum, false);
        p.g.addDR(float(90 + 20 * std::sin(r / 20.0) + (r > 200 && r < 260 ? 120 : 0)));
        // Every 50th row has a GPS altitude of 0.
        p.g.addAltitude(100 + r / 10, r % 50 == 0 ? 0 : 104 + r / 10);
    }
    p.g.recreateWaterfall();
    p.g.addSpect(x, spectrum);
    p.g.setNuclidesList({"Cs137(IND)", "K40(NAT)"});
    p.g.setStatusText("Data uploaded");
    // The image saved at the returned path must load.
    const QString path = app_test::saveScreenshot(&p.g, "graphs_panel");
    EXPECT_FALSE(QImage(path).isNull());
}
