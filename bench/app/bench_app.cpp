// Cost of one live update with a long history: a track point added to the map
// and a row added to the waterfall. Both must stay flat as the history grows.
#include "app/map_view.h"
#include "app/waterfall_graph.h"

#include <QApplication>
#include <QImage>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <memory>

namespace {

QApplication &app()
{
    static int argc = 1;
    static char name[] = "bench_app";
    static char *argv[] = {name, nullptr};
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    static QApplication a(argc, argv);
    return a;
}

// A 1000 x 1000 map in UTM zone 33N, 10 m pixels, around latitude 0, longitude 15.
struct BenchMap {
    QTemporaryDir dir;
    TMapView view;
    BenchMap()
    {
        const QString png = dir.filePath("map.png");
        QImage img(1000, 1000, QImage::Format_RGB32);
        img.fill(Qt::white);
        img.save(png);
        auto write = [&](const QString &name, const QByteArray &text) {
            QFile f(dir.filePath(name));
            f.open(QIODevice::WriteOnly);
            f.write(text);
        };
        write("map.pgw", "10\n0\n0\n-10\n495000\n5000\n");
        write("map.ppr", "+proj=utm +zone=33 +ellps=WGS84 +datum=WGS84 +units=m +no_defs\n");
        view.resize(800, 600);
        view.loadAll(png);
        view.setTrackR(6);
        view.setColor({200, 300, 500, 10000, 100000},
                      {Qt::white, Qt::red, Qt::gray, Qt::yellow, Qt::cyan});
        view.createScene();
    }
    void add(int i)
    {
        const double lat = -0.04 + 0.08 * ((i * 37) % 1000) / 1000.0;
        const double lon = 14.96 + 0.08 * ((i * 91) % 1000) / 1000.0;
        view.addTrackPoint(lat, lon, 100, 100 + i % 700);
        view.createScene();
    }
};

void BM_AddTrackPoint(benchmark::State &state)
{
    app();
    BenchMap map;
    const int held = int(state.range(0));
    for (int i = 0; i < held; ++i)
        map.add(i);
    QCoreApplication::processEvents();
    int i = held;
    for (auto _ : state) {
        map.add(i++);
        // The live pipeline returns to the event loop after every record.
        QCoreApplication::processEvents();
    }
    state.counters["points"] = map.view.getTrackLen();
}
BENCHMARK(BM_AddTrackPoint)->Arg(0)->Arg(10000)->Arg(50000)->Unit(benchmark::kMicrosecond);

void BM_AddWaterfallRow(benchmark::State &state)
{
    app();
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
