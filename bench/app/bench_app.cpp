// What a user sees, in the main window shown at its first size (offscreen
// platform): the map view with a fixed number of track points held per case
// (a point added with the event loop run, so its repaint counts; a full
// repaint of the view), a replot of the spectrum plot for spectra of several
// shapes, and a waterfall row added with a long history.
#include "app/graphs_widget.h"
#include "app/main_window.h"
#include "app/map_view.h"
#include "app/waterfall_graph.h"
#include "bench/app_bench_util.h"

#include <QSettings>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <random>

namespace {

using namespace bench_app;

// One main window for every case, shown at its first size, with the map of
// the simulated track loaded.
MainWindow &window()
{
    static MainWindow *w = [] {
        app("bench_app");
        static QTemporaryDir work(home().filePath("run-XXXXXX"));
        QSettings s;
        s.clear();
        s.setValue("MapPath", makeMap(work.path()));
        s.setValue("TrackR", 6.0);
        auto *mw = new MainWindow;
        mw->show();
        settle();
        return mw;
    }();
    return *w;
}

TMapView &mapView()
{
    return *window().findChild<TMapView *>("MapView");
}

// A survey flown in lines over the part of the map in view at zoom 1: lines
// 12 m apart, 10 m between fixes (10 m/s, one record a second), each pass of
// the area shifted by 1 m from the last. Dose rates from a background with a
// hot spot, so the dots take every colour of the table.
struct Survey {
    QRectF area;
    int n = 0;
    explicit Survey(const QRectF &a) : area(a) {}
    void next(double *x, double *y, double *dose)
    {
        const int perLine = std::max(1, int(area.width() / 10));
        const int lines = std::max(1, int(area.height() / 12));
        const int k = n++;
        const int line = (k / perLine) % lines, pass = k / (perLine * lines), along = k % perLine;
        const int step = line % 2 ? perLine - 1 - along : along;
        *x = area.left() + 5 + step * 10 + pass % 10;
        *y = area.top() + 6 + line * 12 + pass % 12;
        const double dx = *x - area.center().x(), dy = *y - area.center().y();
        *dose = 85 + 600 * std::exp(-(dx * dx + dy * dy) / (2 * 80.0 * 80.0)) + 20.0 * std::sin(k * 0.37);
    }
};

// The map view holding `points` survey points, scrolled to the survey.
Survey holdPoints(int points)
{
    TMapView &v = mapView();
    v.clearTrack();
    v.createScene();
    v.centerOn(500, 500);
    settle();
    const QRectF shown = v.mapToScene(v.viewport()->rect()).boundingRect().intersected(QRectF(0, 0, 1000, 1000));
    Survey s(shown.adjusted(10, 10, -10, -10));
    for (int i = 0; i < points; ++i) {
        double x, y, dose, lat, lon;
        s.next(&x, &y, &dose);
        v.convToWorld(x, y, &lat, &lon);
        v.addTrackPoint(lat, lon, 150, dose);
    }
    v.createScene();
    settle();
    return s;
}

void BM_MapAddPoint(benchmark::State &state)
{
    TMapView &v = mapView();
    Survey s = holdPoints(int(state.range(0)));
    for (auto _ : state) {
        double x, y, dose, lat, lon;
        s.next(&x, &y, &dose);
        v.convToWorld(x, y, &lat, &lon);
        // As the live pipeline does for a record with a fix while logging.
        v.gpsSetCoords(1, lat, lon);
        v.addTrackPoint(lat, lon, 150, dose);
        v.createScene();
        settle();
    }
    state.counters["points"] = int(state.range(0));
    state.counters["view_w"] = v.viewport()->width();
    state.counters["view_h"] = v.viewport()->height();
}
// 200 points added to each case's points: the count stays within 0.4 % of it.
BENCHMARK(BM_MapAddPoint)->Arg(0)->Arg(10000)->Arg(50000)->Iterations(200)->Unit(benchmark::kMicrosecond);

// A zoom step in or out (as the wheel does), then the view painted whole:
// every dot in view is drawn again.
void BM_MapRepaint(benchmark::State &state)
{
    TMapView &v = mapView();
    holdPoints(int(state.range(0)));
    bool out = false;
    for (auto _ : state) {
        out = !out;
        v.setTransform(QTransform::fromScale(out ? 1 / 1.15 : 1.0, out ? 1 / 1.15 : 1.0));
        v.viewport()->repaint();
    }
    v.setTransform(QTransform());
    state.counters["points"] = int(state.range(0));
}
BENCHMARK(BM_MapRepaint)->Arg(0)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

// Spectra of 1024 channels as the unit sends them, and the extremes.
QVector<double> spectrum(int kind, int i)
{
    static Source source;
    QVector<double> s(1024);
    if (kind == 0) {  // the emulator's: Poisson counts of both detectors
        const auto r = source.next();
        for (int c = 0; c < 1024; ++c)
            s[c] = double(r->det[0].counts[c].get()) + r->det[1].counts[c].get();
    } else if (kind == 1) {  // smooth
        for (int c = 0; c < 1024; ++c)
            s[c] = 120 * std::exp(-c / 90.0) + 40 * std::exp(-(c - 487.0) * (c - 487.0) / 200.0) + i % 3;
    } else {  // as jagged as can be: every other channel empty
        for (int c = 0; c < 1024; ++c)
            s[c] = c % 2 ? 500 + i % 7 : 0;
    }
    return s;
}

void BM_SpectrumReplot(benchmark::State &state)
{
    MainWindow &w = window();
    QCustomPlot *plot = w.findChild<QCustomPlot *>("graphSpect");
    QVector<double> x(1024);
    for (int c = 0; c < 1024; ++c)
        x[c] = c;
    std::vector<QVector<double>> spectra;
    for (int i = 0; i < 64; ++i)
        spectra.push_back(spectrum(int(state.range(0)), i));
    settle();
    size_t i = 0;
    for (auto _ : state) {
        w.findChild<GraphsWidget *>("graphs")->addSpect(x, spectra[i++ % spectra.size()]);
        plot->replot(QCustomPlot::rpImmediateRefresh);
    }
    state.counters["plot_w"] = plot->width();
    state.counters["plot_h"] = plot->height();
}
BENCHMARK(BM_SpectrumReplot)->ArgName("poisson_smooth_jagged")->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

void BM_AddWaterfallRow(benchmark::State &state)
{
    app("bench_app");
    WaterfallGraph w;
    w.resize(700, 300);
    w.clearData();
    const int held = int(state.range(0));
    QVector<double> row(1024);
    for (int j = 0; j < 1024; ++j)
        row[j] = (j * 13) % 600;
    for (int i = w.heldRows(); i < held; ++i)
        w.addData(row, false);
    w.recreateGraph();
    QCoreApplication::processEvents();
    for (auto _ : state) {
        w.addData(row);
        QCoreApplication::processEvents();
    }
    state.counters["rows"] = w.heldRows();
}
BENCHMARK(BM_AddWaterfallRow)->Arg(300)->Arg(14400)->Unit(benchmark::kMicrosecond);

} // namespace
