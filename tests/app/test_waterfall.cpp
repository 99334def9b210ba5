#include "app/waterfall_graph.h"
#include "app_test_util.h"

#include <QSignalSpy>
#include <climits>
#include <gtest/gtest.h>
#include <functional>
#include <random>
#include <vector>

namespace {

QVector<double> flatRow(double v)
{
    return QVector<double>(1024, v);
}

double cell(WaterfallGraph &w, int channel, int row)
{
    return w.cell(channel, row);
}

// A waterfall laid out on screen, so pixel and plot coordinates relate.
struct ShownWaterfall {
    WaterfallGraph w;
    ShownWaterfall()
    {
        w.resize(640, 420);
        w.clearData();
        w.replot();
    }
};

} // namespace

TEST(Waterfall, CellValuesScaleByCountMaximum)
{
    WaterfallGraph w;
    w.clearData();
    QVector<double> row(1024, 0.0);
    row[0] = 0;
    row[1] = 250;
    row[2] = 500;
    row[3] = 900;
    w.addData(row);
    EXPECT_DOUBLE_EQ(cell(w, 0, 0), 0.0);
    EXPECT_DOUBLE_EQ(cell(w, 1, 0), 0.5);
    EXPECT_DOUBLE_EQ(cell(w, 2, 0), 1.0);
    EXPECT_DOUBLE_EQ(cell(w, 3, 0), 1.0);
    // Full scale lands at 1/1.7 of the gradient.
    EXPECT_EQ(WaterfallGraph::dataRange(), QCPRange(0, 1.7));
    // The previous (zero) rows moved down by one.
    EXPECT_DOUBLE_EQ(cell(w, 1, 1), 0.0);
}

TEST(Waterfall, ClearDataShowsRowCountZeroRows)
{
    WaterfallGraph w;
    w.clearData();
    w.addData(flatRow(300));
    w.clearData();
    EXPECT_EQ(w.heldRows(), 300);
    for (int i = 0; i < 300; i += 37)
        for (int j = 0; j < 1024; j += 101)
            EXPECT_EQ(cell(w, j, i), 0.0);
}

// Adding rows one by one only shifts the cells and computes the new row; the
// result must equal a full recomputation from the held rows, also across
// batches added without redraw, a changed maximum and a changed row count.
TEST(Waterfall, IncrementalRowsMatchFullRecomputation)
{
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> counts(0, 800);
    auto randomRow = [&] {
        QVector<double> r(1024);
        for (double &v : r)
            v = counts(rng);
        return r;
    };

    WaterfallGraph live;
    live.setMaxColumns(40);
    live.clearData();
    std::vector<QVector<double>> all;
    auto expectMatchesFull = [&](const char *when) {
        WaterfallGraph full;
        full.setMaxColumns(live.rowCount());
        full.setMaxChannelCounts(live.maxChannelCounts());
        full.clearData();
        for (const auto &r : all)
            full.addData(r, false);
        full.recreateGraph();
        for (int i = 0; i < live.rowCount(); ++i)
            for (int j = 0; j < 1024; ++j) {
                ASSERT_EQ(cell(live, j, i), cell(full, j, i)) << when << " row " << i << " ch " << j;
                ASSERT_EQ(live.cellColor(j, i), full.cellColor(j, i))
                    << when << " row " << i << " ch " << j;
            }
    };

    for (int n = 0; n < 25; ++n) {
        all.push_back(randomRow());
        live.addData(all.back());
    }
    expectMatchesFull("one by one");

    for (int n = 0; n < 7; ++n) {
        all.push_back(randomRow());
        live.addData(all.back(), false);
    }
    live.recreateGraph();
    expectMatchesFull("batch");

    for (int n = 0; n < 45; ++n) {  // more than the rows shown without redraw
        all.push_back(randomRow());
        live.addData(all.back(), false);
    }
    live.recreateGraph();
    expectMatchesFull("batch larger than the window");

    live.setMaxChannelCounts(300);
    live.recreateGraph();
    all.push_back(randomRow());
    live.addData(all.back());
    expectMatchesFull("new maximum");

    live.setMaxColumns(60);
    live.recreateGraph();
    all.push_back(randomRow());
    live.addData(all.back());
    expectMatchesFull("more rows shown");
}

TEST(Waterfall, LargerRowCountLeavesMissingRowsAtZero)
{
    WaterfallGraph w;
    w.clearData();  // 300 zero rows
    for (int i = 0; i < 100; ++i)
        w.addData(flatRow(100), false);
    w.setMaxColumns(600);
    w.recreateGraph();
    EXPECT_EQ(w.cellRows(), 600);
    EXPECT_DOUBLE_EQ(cell(w, 5, 99), 0.2);
    EXPECT_DOUBLE_EQ(cell(w, 5, 100), 0.0);
    for (int i = 400; i < 600; i += 20)
        EXPECT_EQ(cell(w, 512, i), 0.0);
}

TEST(Waterfall, RowCountFromSettingsIsBoundedBeforeAllocating)
{
    // A damaged or hand-edited history length must neither exhaust memory
    // nor leave a negative row count.
    const struct { int asked, shown; } cases[] = {
        {INT_MAX, WaterfallGraph::kMaxRowCount},
        {WaterfallGraph::kMaxRowCount + 1, WaterfallGraph::kMaxRowCount},
        {-5, 0},
        {480, 480},
    };
    for (const auto &c : cases) {
        WaterfallGraph w;
        w.setMaxColumns(c.asked);
        w.clearData();
        EXPECT_EQ(w.rowCount(), c.shown) << c.asked;
        EXPECT_EQ(w.cellRows(), c.shown) << c.asked;
        EXPECT_EQ(w.shownRows(), c.shown) << c.asked;
    }
}

TEST(Waterfall, ShortRowsReadNothingOutside)
{
    WaterfallGraph w;
    w.clearData();
    w.addData(QVector<double>(10, 500.0));
    EXPECT_DOUBLE_EQ(cell(w, 9, 0), 1.0);
    EXPECT_DOUBLE_EQ(cell(w, 10, 0), 0.0);
    w.addBg(QVector<double>{0.2, 37});
    EXPECT_DOUBLE_EQ(w.background()[0], 1.0);
    EXPECT_DOUBLE_EQ(w.background()[1], 37.0);
    EXPECT_DOUBLE_EQ(w.background()[2], 1.0);
    w.addBg(QVector<double>(2000, 0.5));
    EXPECT_EQ(w.background().size(), 1024);
}

TEST(Waterfall, GradientFromColourTable)
{
    const QList<double> thresholds{0, 20, 50, 100, 500};
    const QList<QColor> colours{QColor(0, 0, 0), QColor(128, 128, 128), QColor(150, 20, 150),
                                QColor(250, 120, 150), QColor(255, 0, 0)};
    QCPColorGradient g;
    ASSERT_TRUE(WaterfallGraph::gradientFromTable(thresholds, colours, &g));
    const QList<double> stops = g.colorStops().keys();
    ASSERT_EQ(stops.size(), 5);
    const double expected[] = {0, 0.04, 0.1, 0.2, 1.0};
    for (int i = 0; i < 5; ++i)
        EXPECT_DOUBLE_EQ(stops[i], expected[i]);
    EXPECT_EQ(g.colorStops().value(1.0), QColor(255, 0, 0));
    EXPECT_EQ(g.colorInterpolation(), QCPColorGradient::ciHSV);

    // A table that cannot scale keeps the gradient the caller has.
    QCPColorGradient kept(QCPColorGradient::gpHot);
    EXPECT_FALSE(WaterfallGraph::gradientFromTable({0, 0}, colours.mid(0, 2), &kept));
    EXPECT_FALSE(WaterfallGraph::gradientFromTable({}, {}, &kept));
    EXPECT_FALSE(WaterfallGraph::gradientFromTable({10, -5}, colours.mid(0, 2), &kept));
    EXPECT_EQ(kept, QCPColorGradient(QCPColorGradient::gpHot));
}

TEST(Waterfall, BandReportsPressAndReleaseRows)
{
    struct Case {
        const char *name;
        double pressRow, releaseRow;
    } cases[] = {{"down", 50, 120}, {"up", 200, 80}, {"click", 150, 150}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ShownWaterfall s;
        WaterfallGraph &w = s.w;
        QSignalSpy spy(&w, &WaterfallGraph::doIdentify);
        const int x1 = qRound(w.xAxis->coordToPixel(100));
        const int x2 = qRound(w.xAxis->coordToPixel(400));
        const int y1 = qRound(w.yAxis->coordToPixel(c.pressRow));
        const int y2 = qRound(w.yAxis->coordToPixel(c.releaseRow));
        app_test::press(&w, {x1, y1});
        EXPECT_EQ(w.bandState(), 1);
        app_test::move(&w, {x2, y2});
        app_test::release(&w, {x2, y2});
        EXPECT_EQ(w.bandState(), 2);
        ASSERT_EQ(spy.count(), 1);
        const double start = spy[0][0].toDouble();
        const double stop = spy[0][1].toDouble();
        EXPECT_DOUBLE_EQ(start, w.yAxis->pixelToCoord(y1));
        EXPECT_DOUBLE_EQ(stop, w.yAxis->pixelToCoord(y2));
        EXPECT_NEAR(start, c.pressRow, 1.0);
        EXPECT_NEAR(stop, c.releaseRow, 1.0);
        if (c.pressRow > c.releaseRow) {
            EXPECT_GT(start, stop);
        }
        if (c.pressRow == c.releaseRow) {
            EXPECT_EQ(start, stop);
        }
        EXPECT_EQ(w.startRow(), int(start));
        // The band spans the dragged rectangle.
        ASSERT_FALSE(w.band()->data()->isEmpty());
        EXPECT_NEAR(w.band()->data()->constBegin()->value, stop - start, 1e-9);
        EXPECT_DOUBLE_EQ(w.band()->baseValue(), start);
    }
}

TEST(Waterfall, BandMovesDownWithNewRowsAndGoesAtTheBottom)
{
    ShownWaterfall s;
    WaterfallGraph &w = s.w;
    const int x = qRound(w.xAxis->coordToPixel(300));
    app_test::press(&w, {x, qRound(w.yAxis->coordToPixel(280.4))});
    app_test::move(&w, {x + 40, qRound(w.yAxis->coordToPixel(290.6))});
    app_test::release(&w, {x + 40, qRound(w.yAxis->coordToPixel(290.6))});
    const double h = w.band()->data()->constBegin()->value;
    ASSERT_GT(h, 9.0);
    ASSERT_LT(h, 11.5);

    int start = w.startRow();
    for (int redraw = 0; redraw < 40 && w.bandState() == 2; ++redraw) {
        const bool runsOff = h + start > w.rowCount();
        w.addData(flatRow(10));
        if (runsOff) {
            EXPECT_EQ(w.bandState(), 0);
            EXPECT_EQ(w.band()->width(), 0.0);
        } else {
            EXPECT_EQ(w.band()->baseValue(), start);
            EXPECT_EQ(w.startRow(), start + 1);
            start = w.startRow();
        }
    }
    EXPECT_EQ(w.bandState(), 0);
    EXPECT_GT(start + h, 300);
}

TEST(Waterfall, ScreenshotWithData)
{
    WaterfallGraph w;
    w.resize(700, 400);
    w.clearData();
    QCPColorGradient g;
    ASSERT_TRUE(WaterfallGraph::gradientFromTable(
        {0, 20, 50, 100, 500},
        {QColor(0, 0, 0), QColor(128, 128, 128), QColor(150, 20, 150), QColor(250, 120, 150),
         QColor(255, 0, 0)},
        &g));
    w.setGradient(g);
    // A continuum with a peak that drifts and a source passing by.
    for (int r = 0; r < 300; ++r) {
        QVector<double> row(1024);
        for (int j = 0; j < 1024; ++j) {
            double v = 120.0 * std::exp(-j / 250.0);
            const double c = 400 + r * 0.3;
            v += 400 * std::exp(-(j - c) * (j - c) / 60.0) * std::exp(-(r - 150) * (r - 150) / 800.0);
            row[j] = v;
        }
        w.addData(row);
    }
    const QString path = app_test::saveScreenshot(&w, "waterfall");
    EXPECT_FALSE(QImage(path).isNull());
}

// Rows are kept compactly and come back exactly: whole counts in 16 or 32
// bits, anything else as given.
TEST(Waterfall, CompactRowsKeepTheirValues)
{
    struct Case {
        const char *name;
        QVector<double> values;
        int bytes;
    } cases[] = {
        {"counts", {0, 1, 17, 65535}, 2},
        {"sum of two full detectors", {0, 65536, 131070}, 4},
        {"largest 32-bit", {4294967295.0, 3}, 4},
        {"fraction", {1, 2.5, 3}, 8},
        {"negative", {5, -1}, 8},
        {"beyond 32 bits", {4294967296.0}, 8},
        {"empty", {}, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const CompactRow row(c.values);
        EXPECT_EQ(row.bytesPerValue(), c.bytes);
        EXPECT_EQ(row.size(), c.values.size());
        EXPECT_EQ(row.values(), c.values);
    }
    const CompactRow nan(QVector<double>{1, qQNaN()});
    EXPECT_TRUE(std::isnan(nan.values()[1]));
}

// Every row stays: rows that scrolled off come back, in their place, when
// the number of rows shown grows.
TEST(Waterfall, OldRowsComeBackWhenMoreRowsAreShown)
{
    WaterfallGraph w;
    w.setMaxChannelCounts(1000);
    w.clearData();
    for (int r = 0; r < 450; ++r) {
        QVector<double> row(1024);
        for (int j = 0; j < 1024; ++j)
            row[j] = (r * 7 + j) % 1000;
        w.addData(row, r % 50 == 0);
    }
    w.recreateGraph();
    EXPECT_EQ(w.heldRows(), 300 + 450);
    w.setMaxColumns(600);
    w.recreateGraph();
    // Shown row i is added row 449 - i; rows past the 450 added are the
    // zero rows of clearData.
    for (int i : {0, 299, 300, 449, 450, 599})
        for (int j : {0, 511, 1023}) {
            const int added = 449 - i;
            const double expected = added >= 0 ? ((added * 7 + j) % 1000) / 1000.0 : 0.0;
            EXPECT_DOUBLE_EQ(cell(w, j, i), expected) << "row " << i << " channel " << j;
        }
    EXPECT_EQ(w.heldRow(0).values()[3], (449 * 7 + 3) % 1000);
    EXPECT_EQ(w.heldRow(0).bytesPerValue(), 2);
}

// Rows are held up to the most rows the waterfall can show, the oldest
// dropped beyond: a long replay or a day of records holds what an hour
// does, and the rows shown, with the records a band sums, stay the newest.
TEST(Waterfall, HoldsNoMoreRowsThanItCanShow)
{
    const int most = WaterfallGraph::kMaxRowCount;
    WaterfallGraph w;
    w.setMaxChannelCounts(100000);
    w.clearData();
    const int added = most + 700;
    std::vector<int> counts(1024);
    for (int r = 1; r <= added; ++r) {
        WaterfallRecord record;
        record.valid = true;
        record.id = quint32(r);
        std::fill(counts.begin(), counts.end(), r);
        w.addRow(CompactRow(counts.data(), int(counts.size())), record);
        if (r > added - 3)
            w.recreateGraph(); // the last rows one by one, as the live records
    }
    EXPECT_EQ(w.heldRows(), most);
    for (int i : {0, 1, w.rowCount() - 1, most - 1}) {
        SCOPED_TRACE(i);
        EXPECT_EQ(w.heldRecord(i).id, quint32(added - i));
        EXPECT_EQ(w.heldRow(i).values()[5], double(added - i));
        if (i < w.shownRows()) {
            EXPECT_DOUBLE_EQ(cell(w, 5, i), (added - i) / 100000.0);
        }
    }
}

namespace {

// Two flat colours: every gradient position up to 0.25 is `low`, every one
// from 0.26 on is `high`. With cells mapped over 0 … 1.7 and 350 levels, a
// cell value v falls on level int(v * 349 / 1.7): value 0.2 on level 41
// (position 0.117, low), 0.5 on 102 (0.292, high), 1 on 205 (0.587, high).
QCPColorGradient twoColours(QColor low, QColor high)
{
    QCPColorGradient g;
    g.setColorStopAt(0.25, low);
    g.setColorStopAt(0.26, high);
    return g;
}

const QRgb kBlue = qRgb(0, 0, 255);
const QRgb kRed = qRgb(255, 0, 0);
const QRgb kGreen = qRgb(0, 255, 0);
const QRgb kYellow = qRgb(255, 255, 0);

// Record k of the ring test: channels 0-511 count 150 for odd k and 20 for
// even k; channels 512-1023 count 100 when k is a multiple of 3, else 0.
QVector<double> ringRow(int k)
{
    QVector<double> row(1024);
    for (int j = 0; j < 1024; ++j)
        row[j] = j < 512 ? (k % 2 ? 150 : 20) : (k % 3 == 0 ? 100 : 0);
    return row;
}

// Checks both halves of every shown row: the cell's colour and the colour
// painted on screen at the row's top, middle and bottom (row i lies over
// [i, i + 1)).
void expectRows(WaterfallGraph &w, int rows, const std::function<QRgb(int row, int half)> &colour,
                const char *when)
{
    SCOPED_TRACE(when);
    ASSERT_EQ(w.cellRows(), rows);
    const QImage screen = w.toPixmap(w.width(), w.height()).toImage();
    for (int i = 0; i < rows; ++i)
        for (int half = 0; half < 2; ++half) {
            const QRgb expected = colour(i, half);
            const int channel = half ? 768 : 256;
            EXPECT_EQ(w.cellColor(channel, i), expected) << "row " << i << " half " << half;
            const int x = qRound(w.xAxis->coordToPixel(channel + 0.5));
            for (double at : {0.15, 0.5, 0.85}) {
                const int y = qRound(w.yAxis->coordToPixel(i + at));
                EXPECT_EQ(screen.pixel(x, y), expected)
                    << "row " << i << " half " << half << " at " << at;
            }
        }
}

} // namespace

// The cells sit in a ring that each new row overwrites at its oldest line:
// after wrapping it many times, after a new gradient, maximum or row count
// and after a clear, each row shows the colours of its own record.
TEST(Waterfall, RingRowsKeepTheirColours)
{
    WaterfallGraph w;
    w.resize(640, 420);
    w.setMaxColumns(7);
    w.setMaxChannelCounts(100);
    w.setGradient(twoColours(QColor(kBlue), QColor(kRed)));
    w.clearData(); // 7 zero rows
    // Record k in shown row i = n - 1 - i; rows past the records are zero
    // counts (value 0, low colour).
    int n = 0;
    auto byRecord = [&](QRgb low, QRgb high) {
        return [&n, low, high](int i, int half) {
            const int k = n - 1 - i;
            if (k < 0)
                return low;
            // 150 or 100 of 100 are full scale (high), 20 is 0.2 (low), 0 is low.
            return (half ? k % 3 == 0 : k % 2 == 1) ? high : low;
        };
    };
    for (; n < 3; ++n)
        w.addData(ringRow(n));
    expectRows(w, 7, byRecord(kBlue, kRed), "3 records");
    for (; n < 25; ++n)
        w.addData(ringRow(n));
    expectRows(w, 7, byRecord(kBlue, kRed), "25 records, the ring wrapped three times");
    EXPECT_DOUBLE_EQ(cell(w, 0, 0), 0.2);  // record 24: 20 of 100
    EXPECT_DOUBLE_EQ(cell(w, 768, 0), 1.0);
    EXPECT_DOUBLE_EQ(cell(w, 0, 1), 1.0);  // record 23: 150 of 100
    EXPECT_DOUBLE_EQ(cell(w, 768, 1), 0.0);

    // A new gradient recolours the rows on the next repaint, with no new row.
    w.setGradient(twoColours(QColor(kGreen), QColor(kYellow)));
    expectRows(w, 7, byRecord(kGreen, kYellow), "new gradient");

    // A maximum of 1000: 150 is 0.15 (level 30, position 0.086) and 100 is
    // 0.1: every cell low.
    w.setMaxChannelCounts(1000);
    expectRows(w, 7, [](int, int) { return kGreen; }, "new maximum");
    w.setMaxChannelCounts(100);

    // Rows added without redraw stay out of the cells until the redraw.
    w.addData(ringRow(n), false);
    w.addData(ringRow(n + 1), false);
    expectRows(w, 7, byRecord(kGreen, kYellow), "rows pending");
    n += 2;
    w.recreateGraph();
    expectRows(w, 7, byRecord(kGreen, kYellow), "pending rows drawn");

    // More rows shown: the older records come back below.
    w.setMaxColumns(12);
    w.recreateGraph();
    expectRows(w, 12, byRecord(kGreen, kYellow), "12 rows");
    for (int more = 0; more < 30; ++more, ++n)
        w.addData(ringRow(n));
    expectRows(w, 12, byRecord(kGreen, kYellow), "12 rows wrapped");

    w.clearData();
    expectRows(w, 12, [](int, int) { return kGreen; }, "cleared");
    w.addData(ringRow(1));
    expectRows(w, 12, [](int i, int half) { return i == 0 && half == 0 ? kYellow : kGreen; },
               "one record after the clear");
}
