#include "app/map_view.h"
#include "app/track_layer.h"
#include "app_test_util.h"
#include "tests/support/named_pipe.h"

#include <QApplication>
#include <QFile>
#include <QGraphicsEllipseItem>
#include <QGraphicsScene>
#include <QImage>
#include <QPaintEvent>
#include <QScreen>
#include <QPainter>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QWheelEvent>
#include <cmath>
#include <random>
#include <gtest/gtest.h>

namespace {

const char *const kUtm33 = "+proj=utm +zone=33 +ellps=WGS84 +datum=WGS84 +units=m +no_defs";

void writeText(const QString &path, const QByteArray &text)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(text);
}

// A 200 x 200 map raster in UTM zone 33N with 10 m pixels whose pixel (100, 100)
// is easting 500000, northing 0: latitude 0, longitude 15 (the zone's central
// meridian on the equator).
struct MapFixture {
    QTemporaryDir dir;
    QString png;
    explicit MapFixture(const QString &name = "map.png",
                        const QByteArray &world = "10\n0\n0\n-10\n499000\n1000\n",
                        const QByteArray &proj = QByteArray(kUtm33) + "\n")
    {
        png = dir.filePath(name);
        QImage img(200, 200, QImage::Format_RGB32);
        img.fill(QColor(226, 222, 205));
        QPainter p(&img);
        p.setPen(QPen(QColor(160, 190, 220), 1));
        for (int i = 0; i < 200; i += 20) {
            p.drawLine(i, 0, i, 199);
            p.drawLine(0, i, 199, i);
        }
        p.fillRect(130, 20, 50, 40, QColor(170, 210, 160));
        p.setPen(QPen(QColor(90, 140, 200), 4));
        p.drawLine(0, 170, 199, 120);
        p.end();
        img.save(png);
        const QString base = png.left(png.indexOf('.', png.lastIndexOf('/')));
        const bool jpg = name.toUpper().endsWith("JPG");
        writeText(base + (jpg ? ".jgw" : ".pgw"), world);
        writeText(base + (jpg ? ".jpr" : ".ppr"), proj);
    }
};

void wheel(TMapView &v, int steps, Qt::KeyboardModifiers mods)
{
    for (int i = 0; i < std::abs(steps); ++i) {
        QWheelEvent e(QPointF(50, 50), QPointF(50, 50), QPoint(), QPoint(0, steps > 0 ? 120 : -120),
                      Qt::NoButton, mods, Qt::NoScrollPhase, false);
        QApplication::sendEvent(v.viewport(), &e);
    }
}

void clickScene(TMapView &v, QPointF scenePos)
{
    const QPoint pos = v.mapFromScene(scenePos);
    app_test::press(v.viewport(), pos);
    app_test::release(v.viewport(), pos);
}

struct ShownMap {
    app_test::RecordedPrompts prompts;
    MapFixture fixture;
    TMapView v;
    explicit ShownMap()
    {
        v.resize(400, 400);
        v.show();
        v.loadAll(fixture.png);
        v.setTrackR(12);
        v.createScene();
        QApplication::processEvents();
    }
    void addAtPixel(double px, double py, double dose)
    {
        double lat, lon;
        ASSERT_TRUE(v.convToWorld(px, py, &lat, &lon));
        v.addTrackPoint(lat, lon, 100, dose);
    }
};

} // namespace

TEST(MapView, KnownCoordinateAndRoundTrip)
{
    // The same zone written out and through the older "+init=" form.
    for (const QByteArray &definition : {QByteArray(kUtm33), QByteArray("+init=epsg:32633"),
                                        QByteArray("+init=epsg:32633 +units=m +no_defs")}) {
        SCOPED_TRACE(definition.toStdString());
        app_test::RecordedPrompts prompts;
        MapFixture f("map.png", "10\n0\n0\n-10\n499000\n1000\n", definition + "\n");
        TMapView v;
        v.loadAll(f.png);
        EXPECT_TRUE(prompts.errors.isEmpty()) << prompts.errors.join("|").toStdString();
        ASSERT_TRUE(v.hasProjection());
        EXPECT_EQ(v.mapImage().size(), QSize(200, 200));
        double x, y;
        ASSERT_TRUE(v.convToProj(0.0, 15.0, &x, &y));
        EXPECT_NEAR(x, 100.0, 1e-6);
        EXPECT_NEAR(y, 100.0, 1e-6);

        const double points[][2] = {{0.001, 15.002}, {-0.004, 14.99}, {0.0075, 15.0091}};
        for (const auto &pt : points) {
            double lat, lon;
            ASSERT_TRUE(v.convToProj(pt[0], pt[1], &x, &y));
            ASSERT_TRUE(v.convToWorld(x, y, &lat, &lon));
            EXPECT_NEAR(lat, pt[0], 1e-9);
            EXPECT_NEAR(lon, pt[1], 1e-9);
        }
        // North is up: a point north of the origin has a smaller pixel y.
        ASSERT_TRUE(v.convToProj(0.001, 15.0, &x, &y));
        EXPECT_LT(y, 100.0);
    }
}

TEST(MapView, WorldFileTermsAndOddLines)
{
    struct Case {
        const char *name;
        QByteArray world;
        double x, y;  // pixel of latitude 0, longitude 15
        bool ok;
    } cases[] = {
        {"spec example", "2\n0\n0\n-2\n499990\n10\n", 5, 5, true},
        {"rotation ignored, blanks", " 2 \n0.5\n0.5\n -2\n 499990 \n10", 5, 5, true},
        {"nul byte ends a line", QByteArray("2\0junk\n0\n0\n-2\n499990\n10\n", 24), 5, 5, true},
        // Saved as UTF-8 by a Windows editor.
        {"byte-order mark", "\xef\xbb\xbf" "2\r\n0\r\n0\r\n-2\r\n499990\r\n10\r\n", 5, 5, true},
        {"short file", "2\n0\n0\n", 0, 0, false},
        {"text is zero", "x\n0\n0\n-2\n499990\n10\n", 0, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        app_test::RecordedPrompts prompts;
        MapFixture f("map.png", c.world);
        TMapView v;
        v.loadAll(f.png);
        double x, y;
        EXPECT_EQ(v.convToProj(0.0, 15.0, &x, &y), c.ok);
        if (c.ok) {
            EXPECT_NEAR(x, c.x, 1e-6);
            EXPECT_NEAR(y, c.y, 1e-6);
        } else {
            EXPECT_EQ(x, HUGE_VAL);  // never a number that looks like a position
        }
    }
}

TEST(MapView, FileSuffixRules)
{
    struct Case {
        const char *name;
        bool loads;
    } cases[] = {{"map.png", true}, {"MAP.PNG", true}, {"Photo.jpg", true},
                 {"map.old.png", false}, {"map.jpeg", false}, {"map.tif", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        app_test::RecordedPrompts prompts;
        MapFixture f(c.name);
        TMapView v;
        v.loadAll(f.png);
        EXPECT_EQ(!v.mapImage().isNull(), c.loads);
        EXPECT_EQ(v.hasProjection(), c.loads);
        EXPECT_TRUE(prompts.errors.isEmpty()) << prompts.errors.join("|").toStdString();
    }
    // MAP.PNG reads MAP.pgw and MAP.ppr: without them the loader says which
    // files, in one message.
    app_test::RecordedPrompts prompts;
    QTemporaryDir dir;
    QImage(4, 4, QImage::Format_RGB32).save(dir.filePath("MAP.PNG"), "PNG");
    TMapView v;
    v.loadAll(dir.filePath("MAP.PNG"));
    EXPECT_EQ(prompts.errors,
              QStringList({"Could not load calibration file!\n" + dir.filePath("MAP.pgw") +
                           "\n\nCould not load calibration file!\n" + dir.filePath("MAP.ppr")}));
    EXPECT_FALSE(v.mapImage().isNull());
    v.loadMapImage(dir.filePath("none.png"));
    EXPECT_EQ(prompts.errors.last(), "Could not load raster image file!\n" + dir.filePath("none.png"));
    EXPECT_FALSE(v.mapImage().isNull());  // the previous image stays

    // Named pipes in the place of both files are not read: the same message.
    {
        velox_test::NamedPipe world(dir.filePath("MAP.pgw"));
        velox_test::NamedPipe projection(dir.filePath("MAP.ppr"));
        ASSERT_TRUE(world.ok() && projection.ok());
        prompts.errors.clear();
        TMapView piped;
        piped.loadAll(dir.filePath("MAP.PNG"));
        EXPECT_FALSE(world.stuck() || projection.stuck());
        EXPECT_EQ(prompts.errors,
                  QStringList({"Could not load calibration file!\n" + dir.filePath("MAP.pgw") +
                               "\n\nCould not load calibration file!\n" + dir.filePath("MAP.ppr")}));
    }
}

TEST(MapView, BadProjectionStringIsReported)
{
    app_test::RecordedPrompts prompts;
    MapFixture f("map.png", "10\n0\n0\n-10\n499000\n1000\n", "+proj=nosuchprojection +ellps=WGS84\n");
    TMapView v;
    v.loadAll(f.png);
    ASSERT_EQ(prompts.errors.size(), 1);
    EXPECT_TRUE(prompts.errors[0].startsWith("User projection error:\n"));
    EXPECT_GT(prompts.errors[0].size(), QString("User projection error:\n").size());
    EXPECT_FALSE(v.hasProjection());
    double x = 1, y = 1;
    EXPECT_FALSE(v.convToProj(0, 15, &x, &y));
    EXPECT_EQ(x, 0.0);
    EXPECT_EQ(y, 0.0);
    // Without a projection points are kept at (0, 0) and no dots are drawn.
    v.addTrackPoint(0, 15, 10, 100);
    v.createScene();
    EXPECT_EQ(v.getTrackLen(), 1);
    EXPECT_EQ(v.dotCount(), 0);
}

// Text that is not a classic PROJ definition never reaches PROJ (which would
// search its whole database for it as a name, for seconds): the user is told
// which file it was, and the map has no projection.
TEST(MapView, ProjectionFilesThatAreNotDefinitionsAreRefusedByName)
{
    struct Case {
        const char *what;
        QByteArray text;
        bool accepted;
    } cases[] = {
        {"UTM", QByteArray(kUtm33) + "\n", true},
        {"init rule", "+init=epsg:32633\n", true},
        {"tabs and CR LF", "+proj=utm\t+zone=33  +datum=WGS84\r\n", true},
        {"byte-order mark", "\xef\xbb\xbf+proj=utm +zone=33 +datum=WGS84\r\n", true},
        {"words", "garbage text\n", false},
        {"a CRS name", "World Geodetic System 1984\n", false},
        {"a world file", "10\n0\n0\n-10\n499000\n1000\n", false},
        {"PNG bytes", QByteArray("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), false},
        {"empty", "", false},
        {"a stray word", "+proj=utm +zone=33 north\n", false},
        {"no projection named", "+ellps=WGS84 +units=m\n", false},
        {"a lone plus", "+proj=utm + +zone=33\n", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        app_test::RecordedPrompts prompts;
        MapFixture f("map.png", "10\n0\n0\n-10\n499000\n1000\n", c.text);
        TMapView v;
        v.loadAll(f.png);
        EXPECT_EQ(v.hasProjection(), c.accepted);
        if (c.accepted) {
            EXPECT_TRUE(prompts.errors.isEmpty()) << prompts.errors.join("|").toStdString();
        } else {
            EXPECT_EQ(prompts.errors,
                      QStringList({"User projection error:\nnot a PROJ definition of +key=value "
                                   "parameters\n" + f.dir.filePath("map.ppr")}));
        }
    }
}

// Positions PROJ cannot project (the far side of an orthographic map) are
// kept in the track but never drawn, selected or turned into pixels.
TEST(MapView, UnprojectablePointsAreSkipped)
{
    app_test::RecordedPrompts prompts;
    MapFixture f("map.png", "10\n0\n0\n-10\n-1000\n1000\n", "+proj=ortho +lat_0=0 +lon_0=15 +ellps=WGS84\n");
    TMapView v;
    v.resize(300, 300);
    v.show();
    v.loadAll(f.png);
    ASSERT_TRUE(v.hasProjection()) << prompts.errors.join("|").toStdString();
    v.setTrackR(30);
    double x, y;
    EXPECT_FALSE(v.convToProj(0, 15 + 180, &x, &y));
    EXPECT_EQ(x, HUGE_VAL);
    v.addTrackPoint(0, 15 + 180, 0, 50);
    v.addTrackPoint(0, 15, 0, 50);
    v.createScene();
    EXPECT_EQ(v.getTrackLen(), 2);
    EXPECT_EQ(v.dotCount(), 1);
    QSignalSpy spy(&v, &TMapView::pointSelect);
    clickScene(v, QPointF(100, 100));
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(spy[0][4].toInt(), 1);
    EXPECT_DOUBLE_EQ(spy[0][1].toDouble(), 15.0);  // the projectable point
    v.gpsSetCoords(1, 0, 15 + 180);                 // drawing its cross must not fail
    v.scaleSetPoint1(0, 15 + 180);
    v.scaleSetPoint2(0, 15);
    app_test::saveScreenshot(&v, "map_unprojectable");
}

TEST(MapView, TrackColourThresholds)
{
    const QList<QColor> colours{Qt::white, Qt::red, Qt::gray};
    struct Case {
        QList<double> thresholds;
        double dose;
        int colour;
    } cases[] = {
        {{200, 300, 500}, 150, 0}, {{200, 300, 500}, 200, 1}, {{200, 300, 500}, 450, 2},
        {{200, 300, 500}, 600, 2}, {{0, 0, 0}, 10, 2},       {{-5, 300, 500}, -10, 1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(TMapView::trackColor(c.dose, c.thresholds, colours), colours[c.colour])
            << "dose " << c.dose;
}

TEST(MapView, DotsAreColouredAndStackedByDoseRate)
{
    ShownMap m;
    m.v.setTrackR(8);
    m.v.setColor({200, 300, 500}, {Qt::white, Qt::red, QColor(128, 128, 128)});
    m.addAtPixel(60, 50, 450);
    m.addAtPixel(50, 50, 150);
    m.addAtPixel(55, 50, 450);  // same dose rate as the first: drawn after it
    m.v.createScene();
    const TrackLayer *layer = m.v.trackLayer();
    ASSERT_EQ(layer->count(), 3);
    EXPECT_EQ(QColor::fromRgba(layer->dot(1).colour), QColor(255, 255, 255, 200));
    EXPECT_EQ(QColor::fromRgba(layer->dot(0).colour), QColor(128, 128, 128, 200));
    EXPECT_EQ(layer->dot(0).z, 450);
    // Centred: radius 8 gives the rectangle from 4 before the point.
    EXPECT_NEAR(layer->dotRect(0).x(), 60 - 4, 1e-6);
    EXPECT_NEAR(layer->dotRect(0).width(), 8, 1e-9);
    // Lower dose rates first, equal ones in the order they came.
    EXPECT_EQ(layer->dotsIn(QRectF(0, 0, 200, 200)), (std::vector<int>{1, 0, 2}));
}

// Adding points one at a time must give the same layer as a full rebuild.
TEST(MapView, IncrementalSceneMatchesRebuild)
{
    ShownMap m;
    m.v.setColor({200, 300, 500}, {Qt::white, Qt::red, Qt::gray});
    m.v.createScene();
    for (int i = 0; i < 30; ++i) {
        m.addAtPixel(10 + i * 7, 190 - i * 3, 100 + i * 20);
        m.v.createScene();
        EXPECT_EQ(m.v.dotCount(), i + 1);
    }
    m.addAtPixel(250, 260, 900);  // outside the raster: the scene grows
    m.v.createScene();
    auto snapshot = [&] {
        QStringList s;
        const TrackLayer *layer = m.v.trackLayer();
        for (int i : layer->dotsIn(QRectF(-1000, -1000, 3000, 3000))) {
            const QRectF r = layer->dotRect(i);
            s << QString("%1,%2,%3,%4").arg(r.x()).arg(r.y()).arg(layer->dot(i).z)
                     .arg(QColor::fromRgba(layer->dot(i).colour).name(QColor::HexArgb));
        }
        return s;
    };
    const QStringList incremental = snapshot();
    const QRectF incrementalRect = m.v.sceneRect();
    m.v.setColor({200, 300, 500}, {Qt::white, Qt::red, Qt::gray});  // forces a rebuild
    m.v.createScene();
    EXPECT_EQ(snapshot(), incremental);
    EXPECT_EQ(m.v.sceneRect(), incrementalRect);
    // The map and every dot with its outline.
    EXPECT_EQ(incrementalRect, QRectF(0, 0, 200, 200).united(m.v.trackLayer()->dotsBounds()));
    EXPECT_NEAR(incrementalRect.right(), 250 + 6 + 0.5, 1e-6);

    m.v.clearTrack();
    m.v.createScene();
    EXPECT_EQ(m.v.dotCount(), 0);
    EXPECT_TRUE(m.v.trackLayer()->dotsIn(QRectF(-1000, -1000, 3000, 3000)).empty());
}

// The track keeps at most its most points: the point after them drops the
// oldest eighth, and the newest stay in their order, on the map too.
TEST(MapView, TrackKeepsItsMostPointsDroppingTheOldest)
{
    EXPECT_EQ(TMapView().maxTrackPoints(), TMapView::kMaxTrackPoints);
    ShownMap m;
    const int most = 80;
    m.v.setMaxTrackPoints(most);
    for (int i = 0; i < most; ++i) {
        m.addAtPixel(10 + i * 2, 100, i);
        m.v.createScene();
    }
    EXPECT_EQ(m.v.getTrackLen(), most);
    EXPECT_EQ(m.v.dotCount(), most);
    m.addAtPixel(190, 150, most);
    m.v.createScene();
    ASSERT_EQ(m.v.getTrackLen(), most - most / 8 + 1);
    EXPECT_EQ(m.v.track().first().dose_rate, double(most / 8));
    EXPECT_EQ(m.v.track().last().dose_rate, double(most));
    ASSERT_EQ(m.v.dotCount(), m.v.getTrackLen());
    EXPECT_EQ(m.v.trackLayer()->dot(0).z, double(most / 8));
    EXPECT_EQ(m.v.trackLayer()->dot(m.v.dotCount() - 1).z, double(most));

    // A bound lowered below the track: the next point drops down to it.
    m.v.setMaxTrackPoints(16);
    m.addAtPixel(20, 20, 1000);
    m.v.createScene();
    EXPECT_EQ(m.v.getTrackLen(), 16 - 16 / 8 + 1);
    EXPECT_EQ(m.v.dotCount(), m.v.getTrackLen());
}

// The dots found for an area are those whose outline reaches into it, as a
// plain search over every dot finds them, in paint order; also for areas far
// larger than the grid's cells and far from the dots.
TEST(TrackLayer, DotsInAreaMatchPlainSearch)
{
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> pos(-300, 1300), size(0, 400), dose(0, 5);
    TrackLayer layer;
    layer.reset(6);
    for (int i = 0; i < 3000; ++i)
        layer.addDot({pos(rng), pos(rng), std::round(dose(rng)), qRgba(255, 0, 0, 200)});
    layer.addDot({qQNaN(), 5, 1, 0});  // never placed
    ASSERT_EQ(layer.count(), 3000);
    auto plain = [&](const QRectF &area) {
        std::vector<int> v;
        for (int i = 0; i < layer.count(); ++i)
            if (layer.dotRect(i).adjusted(-0.5, -0.5, 0.5, 0.5).intersects(area) ||
                area.contains(layer.dotRect(i).center()))
                v.push_back(i);
        std::stable_sort(v.begin(), v.end(), [&](int a, int b) { return layer.dot(a).z < layer.dot(b).z; });
        return v;
    };
    for (int k = 0; k < 200; ++k) {
        const QRectF area(pos(rng), pos(rng), size(rng) * (k % 10 == 0 ? 10 : 0.2) + 1, size(rng) * 0.2 + 1);
        ASSERT_EQ(layer.dotsIn(area), plain(area)) << "area " << k;
    }
    // A dot whose outline just touches the area is found; a hair further is not.
    TrackLayer one;
    one.reset(6);
    one.addDot({100, 100, 0, 0});
    EXPECT_EQ(one.dotsIn(QRectF(103.5, 90, 10, 20)).size(), 1u);
    EXPECT_EQ(one.dotsIn(QRectF(103.51, 90, 10, 20)).size(), 0u);
    EXPECT_EQ(one.dotsIn(QRectF(-1e7, -1e7, 2e7, 2e7)).size(), 1u);
    one.reset(6);
    EXPECT_EQ(one.count(), 0);
    EXPECT_TRUE(one.dotsIn(QRectF(0, 0, 200, 200)).empty());
}

// The layer paints what one ellipse item per dot painted: the same pixels for
// dots at whole pixels, with the crosses over them.
TEST(TrackLayer, LooksLikeOneEllipsePerDot)
{
    ShownMap m;
    m.v.setTrackR(8);
    m.v.setColor({200, 300, 500}, {QColor(255, 255, 255), QColor(255, 0, 0), QColor(128, 128, 128)});
    m.v.createScene();
    struct P {
        double x, y, dose;
    } points[] = {{40, 40, 100}, {44, 42, 250}, {47, 40, 120}, {120, 80, 600}, {123, 83, 50}, {60, 150, 310}};
    for (const P &p : points)
        m.addAtPixel(p.x, p.y, p.dose);
    m.v.createScene();
    QApplication::processEvents();
    const QImage shown = m.v.grab().toImage().convertToFormat(QImage::Format_RGB32);

    // The same scene drawn the way it was before the layer: an ellipse item
    // per dot stacked by dose rate.
    QGraphicsScene scene;
    scene.setBackgroundBrush(m.v.scene()->backgroundBrush());
    scene.addPixmap(m.v.mapImage());
    for (int i = 0; i < m.v.trackLayer()->count(); ++i) {
        const TrackLayer::Dot &d = m.v.trackLayer()->dot(i);
        const QColor c = QColor::fromRgba(d.colour);
        QGraphicsEllipseItem *e = scene.addEllipse(0, 0, 8, 8, QPen(c), QBrush(c));
        e->setPos(d.x - 4, d.y - 4);
        e->setZValue(d.z);
    }
    QGraphicsView reference(&scene);
    reference.resize(m.v.size());
    reference.setSceneRect(m.v.sceneRect());
    reference.setRenderHints(m.v.renderHints());
    reference.setTransform(m.v.transform());
    reference.show();
    QApplication::processEvents();
    ASSERT_EQ(reference.mapFromScene(QPointF(40, 40)), m.v.mapFromScene(QPointF(40, 40)));
    const QImage expected = reference.grab().toImage().convertToFormat(QImage::Format_RGB32);
    auto near = [](QRgb a, QRgb b) {
        return std::abs(qRed(a) - qRed(b)) <= 2 && std::abs(qGreen(a) - qGreen(b)) <= 2 &&
               std::abs(qBlue(a) - qBlue(b)) <= 2;
    };
    // Per dot as many pixels covered (size) and, at points well inside the
    // dots, the same colour (colour table, alpha, stacking). The outline's
    // pixels may fall one apart: the layer stamps a dot drawn once per colour.
    QImage plain = m.v.mapImage().toImage().convertToFormat(QImage::Format_RGB32);
    for (const P &pt : points) {
        SCOPED_TRACE(pt.dose);
        const QPoint c = m.v.mapFromScene(QPointF(pt.x, pt.y)) + m.v.viewport()->geometry().topLeft();
        int coveredShown = 0, coveredExpected = 0;
        for (int y = -8; y <= 8; ++y)
            for (int x = -8; x <= 8; ++x) {
                const QRgb map = plain.pixel(int(pt.x) + x, int(pt.y) + y);
                coveredShown += !near(shown.pixel(c.x() + x, c.y() + y), map);
                coveredExpected += !near(expected.pixel(c.x() + x, c.y() + y), map);
            }
        EXPECT_GT(coveredExpected, 30);
        EXPECT_NEAR(coveredShown, coveredExpected, coveredExpected / 5);
    }
    for (const QPointF &probe : {QPointF(60, 150), QPointF(120, 80), QPointF(45, 42)}) {
        const QPoint c = m.v.mapFromScene(probe) + m.v.viewport()->geometry().topLeft();
        EXPECT_TRUE(near(shown.pixel(c), expected.pixel(c)))
            << probe.x() << "," << probe.y() << " " << std::hex << shown.pixel(c) << " " << expected.pixel(c);
    }

    // The selected point's cross lies over its dot.
    clickScene(m.v, QPointF(120, 80));
    ASSERT_EQ(m.v.selectionFlag(), 1);
    EXPECT_EQ(m.v.selectedPoint().dose_rate, 600);
    QApplication::processEvents();
    const QImage selected = m.v.grab().toImage();
    const QPoint c = m.v.mapFromScene(QPointF(120 + 15, 80)) + m.v.viewport()->geometry().topLeft();
    EXPECT_EQ(QColor(selected.pixel(c)), QColor(240, 220, 20));
    app_test::saveScreenshot(&m.v, "map_track_layer");
}

// Adding a point repaints the dot's own rectangle, not the view.
TEST(TrackLayer, AddedPointRepaintsItsOwnRectangle)
{
    struct PaintSpy : QObject {
        QRegion painted;
        bool eventFilter(QObject *, QEvent *e) override
        {
            if (e->type() == QEvent::Paint)
                painted += static_cast<QPaintEvent *>(e)->region();
            return false;
        }
    } spy;
    ShownMap m;
    m.v.setTrackR(6);
    m.v.setColor({200}, {Qt::red});
    m.v.createScene();
    for (int i = 0; i < 50; ++i)
        m.addAtPixel(20 + i * 3, 30 + i * 2, 100);
    m.v.createScene();
    QApplication::processEvents();
    m.v.viewport()->installEventFilter(&spy);
    m.addAtPixel(150, 160, 100);
    m.v.createScene();
    QApplication::processEvents();
    ASSERT_FALSE(spy.painted.isEmpty());
    const QRect dot = m.v.mapFromScene(QRectF(147, 157, 6, 6)).boundingRect();
    EXPECT_TRUE(spy.painted.boundingRect().contains(dot));
    EXPECT_LE(spy.painted.boundingRect().width(), 6 + 12);
    EXPECT_LE(spy.painted.boundingRect().height(), 6 + 12);
    m.v.viewport()->removeEventFilter(&spy);
}

TEST(MapView, NearestPointSelection)
{
    ShownMap m;
    QSignalSpy spy(&m.v, &TMapView::pointSelect);
    // Before any selection a far click reports found 0.
    m.addAtPixel(90.5, 100.5, 111);
    m.addAtPixel(109.5, 100.5, 222);  // as near to (100, 100) as the first
    m.addAtPixel(150, 150, 333);
    clickScene(m.v, QPointF(30.2, 30.2));
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(spy[0][4].toInt(), 0);

    // Ties go to the point added first.
    ASSERT_EQ(m.v.mapToScene(m.v.mapFromScene(QPointF(100.2, 100.2))).toPoint(), QPoint(100, 100));
    clickScene(m.v, QPointF(100.2, 100.2));
    ASSERT_EQ(spy.count(), 2);
    EXPECT_EQ(spy[1][3].toDouble(), 111);
    EXPECT_EQ(spy[1][4].toInt(), 1);
    EXPECT_EQ(spy[1][2].toDouble(), 100);

    clickScene(m.v, QPointF(151, 149));
    EXPECT_EQ(spy[2][3].toDouble(), 333);

    // Too far from every point: the earlier selection is reported again.
    clickScene(m.v, QPointF(10, 190));
    EXPECT_EQ(spy[3][3].toDouble(), 333);
    EXPECT_EQ(spy[3][4].toInt(), 1);

    // Select nearest off: the clicked position itself.
    m.v.setSelNearest(false);
    clickScene(m.v, QPointF(100, 100));
    EXPECT_NEAR(spy[4][0].toDouble(), 0.0, 2e-4);
    EXPECT_NEAR(spy[4][1].toDouble(), 15.0, 2e-4);
    EXPECT_EQ(spy[4][4].toInt(), 0);

    m.v.clearTrack();
    EXPECT_EQ(m.v.selectionFlag(), 0);
}

TEST(MapView, NoProjectionSelectsFirstPointAtTopLeft)
{
    app_test::RecordedPrompts prompts;
    TMapView v;
    v.resize(200, 200);
    v.show();
    v.setTrackR(5);
    v.addTrackPoint(48.1, 11.5, 500, 70);
    v.addTrackPoint(48.2, 11.6, 510, 80);
    v.createScene();
    QSignalSpy spy(&v, &TMapView::pointSelect);
    clickScene(v, QPointF(2, 1));
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(spy[0][0].toDouble(), 48.1);
    EXPECT_EQ(spy[0][4].toInt(), 1);
    v.setSelNearest(false);
    clickScene(v, QPointF(2, 1));
    EXPECT_EQ(spy[1][0].toDouble(), 0.0);
    EXPECT_EQ(spy[1][1].toDouble(), 0.0);
}

TEST(MapView, ZoomBoundsAndSavedScale)
{
    {
        QSettings().setValue("Map/ScaleFactor", 0.02);
        TMapView v;
        v.loadSettings();
        EXPECT_DOUBLE_EQ(v.zoom(), 0.02);
        wheel(v, -10, Qt::NoModifier);
        EXPECT_DOUBLE_EQ(v.zoom(), double(0.01f));
        EXPECT_DOUBLE_EQ(v.transform().m11(), double(0.01f));
        wheel(v, 1, Qt::ControlModifier);
        EXPECT_DOUBLE_EQ(v.zoom(), double(0.01f) * 1.01);
        wheel(v, 2, Qt::NoModifier);
        EXPECT_DOUBLE_EQ(v.zoom(), double(0.01f) * 1.01 * 1.15 * 1.15);
        wheel(v, -1, Qt::ControlModifier);
        EXPECT_DOUBLE_EQ(v.zoom(), double(0.01f) * 1.01 * 1.15 * 1.15 / 1.01);
    }
    // Written when the view goes away.
    EXPECT_NEAR(QSettings().value("Map/ScaleFactor").toDouble(), 0.01 * 1.15 * 1.15, 1e-6);
    {
        TMapView v;
        EXPECT_DOUBLE_EQ(v.zoom(), 1.0);  // every run starts at 1.0 unless loaded
    }
    // A stored scale that is no finite number gives the smallest zoom.
    for (const char *stored : {"1e400", "inf", "-inf", "nan", "often"}) {
        QSettings().setValue("Map/ScaleFactor", stored);
        TMapView v;
        v.loadSettings();
        EXPECT_DOUBLE_EQ(v.zoom(), double(0.01f)) << stored;
    }
}

TEST(MapView, ScalePointsDistanceAndAzimuth)
{
    TMapView v;
    EXPECT_EQ(v.scaleGetDistance(), 0.0);
    v.scaleSetPoint1(0, 15);
    EXPECT_EQ(v.scaleGetAzimuth(), 0.0);
    v.scaleSetPoint2(0.01, 15);
    EXPECT_NEAR(v.scaleGetDistance(), 1111.95, 0.5);  // on Qt's mean-radius sphere
    EXPECT_NEAR(v.scaleGetAzimuth(), 0.0, 1e-6);
    v.scaleClear();
    EXPECT_EQ(v.scaleGetDistance(), 0.0);
}

TEST(MapView, ScreenshotWithTrack)
{
    ShownMap m;
    m.v.resize(500, 450);
    m.v.setColor({200, 300, 500, 10000, 100000},
                 {QColor(255, 255, 255), QColor(255, 0, 0), QColor(128, 128, 128),
                  QColor(230, 230, 0), QColor(0, 255, 255)});
    for (int i = 0; i < 60; ++i) {
        const double t = i / 59.0;
        m.addAtPixel(20 + 160 * t, 170 - 140 * t + 15 * std::sin(t * 9), 120 + 900 * std::exp(-(t - 0.6) * (t - 0.6) * 40));
        m.v.createScene();
    }
    double lat, lon;
    m.v.convToWorld(40, 40, &lat, &lon);
    m.v.scaleSetPoint1(lat, lon);
    m.v.convToWorld(160, 60, &lat, &lon);
    m.v.scaleSetPoint2(lat, lon);
    m.v.convToWorld(180, 30, &lat, &lon);
    m.v.gpsSetCoords(1, lat, lon);
    clickScene(m.v, m.v.mapToScene(m.v.mapFromScene(QPointF(110, 80))));
    const QString path = app_test::saveScreenshot(&m.v, "map_view");
    EXPECT_FALSE(QImage(path).isNull());
}

TEST(MapView, ResizeKeepsZoomAndShownArea)
{
    ShownMap m;
    wheel(m.v, 3, Qt::NoModifier);  // zoomed in, so the map is larger than the view
    const double zoom = m.v.zoom();
    m.v.centerOn(120, 80);
    QApplication::processEvents();
    const QPointF before = m.v.mapToScene(m.v.viewport()->rect().center());
    m.v.resize(520, 360);
    QApplication::processEvents();
    EXPECT_DOUBLE_EQ(m.v.transform().m11(), zoom);
    EXPECT_DOUBLE_EQ(m.v.transform().m22(), zoom);
    const QPointF after = m.v.mapToScene(m.v.viewport()->rect().center());
    EXPECT_NEAR(after.x(), before.x(), 3.0);
    EXPECT_NEAR(after.y(), before.y(), 3.0);
}

// Repainting parts of the view (a GPS cross moving over the track, dots
// added under it, each stamped into the layer's kept image) leaves on screen
// what drawing every dot anew draws.
TEST(TrackLayer, PartialRepaintsMatchAFullOne)
{
    ShownMap m;
    m.v.setTrackR(6);
    m.v.setColor({200, 300, 500}, {Qt::white, Qt::red, Qt::gray});
    m.v.createScene();
    for (int i = 0; i < 400; ++i)
        m.addAtPixel(60 + (i * 37) % 80, 60 + (i * 53) % 80, 100 + (i * 71) % 500);
    m.v.createScene();
    QApplication::processEvents();
    for (int k = 0; k < 12; ++k) {
        double lat, lon;
        ASSERT_TRUE(m.v.convToWorld(70 + k * 5, 70 + k * 3, &lat, &lon));
        m.v.gpsSetCoords(1, lat, lon);
        m.addAtPixel(72 + k * 5, 69 + k * 3, 150 + k * 40);
        m.v.createScene();
        QApplication::processEvents();
    }
    QApplication::processEvents();
    QScreen *screen = QGuiApplication::primaryScreen();
    const QImage onScreen = screen->grabWindow(m.v.winId()).toImage().convertToFormat(QImage::Format_RGB32);
    m.v.trackLayer()->dropCache();  // every dot drawn anew
    const QImage full = m.v.grab().toImage().convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(onScreen.size(), full.size());
    EXPECT_EQ(onScreen, full);
}
