/*
 * Shows a raster map placed by a world file (pixel size and origin) and a projection file (a PROJ
 * definition), and converts WGS84 positions to map pixels through one PROJ operation. Each reader
 * returns the message for the user, empty on success, and the load wrappers show it. A track point
 * is converted once, when it is added, and keeps those pixel coordinates; loading a world or
 * projection file later does not recompute them. createScene rebuilds the pixmap item and the
 * track layer after any change that invalidated the scene, and otherwise adds dots for new points
 * only. Crosses and the scale line are projected again on every paint, and the zoom lives in
 * m_zoom, which the wheel and pinch set and QSettings keeps.
 */
#include "app/map_view.h"

#include "base/utf8_bom.h"
#include "ui/prompts.h"
#include "app/track_layer.h"

#include <QFile>
#include <QFileInfo>
#include <QGeoCoordinate>
#include <QGraphicsPixmapItem>
#include <QMouseEvent>
#include <QPainter>
#include <QStringList>
#include <QSettings>
#include <QTouchEvent>
#include <QWheelEvent>
#include <proj.h>

#include <cmath>

namespace {

// The constructor appends " +type=crs" to this so PROJ makes a CRS object, which
// proj_create_crs_to_crs_from_pj needs as its source.
const char *const kGeographic = "+proj=latlong +ellps=WGS84 +datum=WGS84 +no_defs";
const qint64 kMaxLine = 4096;  // world and projection files hold short lines

// One line of a small text file up to its first NUL byte, blanks trimmed; at
// most kMaxLine bytes are kept and the rest of an overlong line is skipped.
// Returns false at the end of the file.
bool readShortLine(QFile &file, QByteArray *line)
{
    // Checked first so that reaching the end gives false rather than an empty line.
    if (file.atEnd())
        return false;
    *line = file.readLine(kMaxLine);
    // No newline means the line was cut at the limit or is the file's last line; the loop drops
    // the rest so the next call starts on the next line, and on the last line getChar fails at
    // once.
    if (!line->endsWith('\n')) {
        char c;
        while (file.getChar(&c) && c != '\n') {
        }
    }
    const int nul = line->indexOf('\0');
    if (nul >= 0)
        line->truncate(nul);
    *line = line->trimmed();
    return true;
}

// Opens a world or projection file; the message for the user when it cannot.
QString openCalibration(QFile &file)
{
    // Only a regular file: a named pipe in its place would hold the window.
    if (QFileInfo(file).isFile() && file.open(QIODevice::ReadOnly)) {
        // Past a byte-order mark, which would make the first line unreadable.
        const QByteArray start = file.peek(kUtf8BomSize);
        file.skip(utf8BomSize(start.constData(), start.size()));
        return QString();
    }
    // The message names the file, so a user loading several files at once can tell which one
    // failed.
    return "Could not load calibration file!\n" + file.fileName();
}

// The readers return an empty string on success, so only a failure reaches the user.
void tell(const QString &message)
{
    if (!message.isEmpty())
        Prompts::current().errorMessage(message);
}

// Reads the context's last error number; a null text from PROJ falls back to a fixed message.
QString projError(PJ_CONTEXT *ctx)
{
    const char *text = proj_context_errno_string(ctx, proj_context_errno(ctx));
    return QString::fromUtf8(text ? text : "unknown error");
}

// A failed conversion stores HUGE_VAL, which isfinite rejects, so such a point gets no dot and
// cannot be selected by a click.
bool isPlaced(const TTrackPoint &p)
{
    return std::isfinite(p.map_x) && std::isfinite(p.map_y);
}

// A cosmetic pen keeps its width in screen pixels, so crosses and the scale line look the same at
// any zoom.
QPen cosmeticPen(const QColor &colour, int width)
{
    QPen pen(colour, width);
    pen.setCosmetic(true);
    return pen;
}

} // namespace

TMapView::TMapView(QWidget *parent) : QGraphicsView(parent)
{
    m_scene.setBackgroundBrush(QBrush(Qt::gray));
    // Two items, the map and the track layer: an index would only cost.
    m_scene.setItemIndexMethod(QGraphicsScene::NoIndex);
    // The scene owns the layer; a rebuild replaces only the pixmap item and resets this layer.
    m_layer = new TrackLayer;
    m_scene.addItem(m_layer);

    // One context per view holds PROJ's error state; m_geo is made once here, and m_map and m_op
    // come later from the projection file.
    m_ctx = proj_context_create();
    proj_log_level(m_ctx, PJ_LOG_NONE);  // failures are reported to the user here
    // Older projection files name their system as "+init=epsg:NNNN".
    proj_context_use_proj4_init_rules(m_ctx, 1);
    m_geo = proj_create(m_ctx, (QByteArray(kGeographic) + " +type=crs").constData());
    // Without m_geo, readProjFile can never build m_op, so the map stays without conversion.
    if (!m_geo)
        Prompts::current().errorMessage("LatLong projection error:" + projError(m_ctx));

    setScene(&m_scene);
    m_scene.setStickyFocus(true);
    setMouseTracking(true);
    // A record a second moves the GPS cross and adds a dot: repaint just those
    // areas, not the whole map with every dot of a flight of many hours.
    setViewportUpdateMode(QGraphicsView::MinimalViewportUpdate);
    setTransformationAnchor(QGraphicsView::AnchorUnderMouse);
    setResizeAnchor(QGraphicsView::AnchorViewCenter);
    setRenderHint(QPainter::SmoothPixmapTransform);
    setDragMode(QGraphicsView::NoDrag);
}

// PROJ objects belong to m_ctx, so they are destroyed before the context itself.
TMapView::~TMapView()
{
    saveSettings();
    releaseProjection();
    if (m_geo)
        proj_destroy(m_geo);
    proj_context_destroy(m_ctx);
}

// Nulling both pointers lets it be called again, or with nothing loaded, with no effect.
void TMapView::releaseProjection()
{
    if (m_op)
        proj_destroy(m_op);
    if (m_map)
        proj_destroy(m_map);
    m_op = nullptr;
    m_map = nullptr;
}

void TMapView::loadAll(const QString &path)
{
    tell(loadAllQuietly(path));
}

// completeSuffix takes everything after the first dot, so "area.png" gives PNG while "area.v2.png"
// gives "V2.PNG" and is ignored. For "/maps/area.png" the files are "/maps/area.png",
// "/maps/area.pgw" and "/maps/area.ppr". Any other suffix loads nothing and returns an empty
// message.
QString TMapView::loadAllQuietly(const QString &path)
{
    const QFileInfo info(path);
    const QString suffix = info.completeSuffix().toUpper();
    QString world, proj;
    if (suffix == "PNG") {
        world = ".pgw";
        proj = ".ppr";
    } else if (suffix == "JPG") {
        world = ".jgw";
        proj = ".jpr";
    } else {
        return QString();
    }
    // One message for the three files: a missing map is one fault to the user.
    const QString base = info.absolutePath() + "/" + info.baseName();
    QStringList messages;
    // All three are read even when one fails, so one call reports every fault.
    for (const QString &m : {readMapImage(base + "." + info.completeSuffix()),
                             readCalFile(base + world), readProjFile(base + proj)})
        if (!m.isEmpty())
            messages << m;
    return messages.join("\n\n");
}

void TMapView::loadMapImage(const QString &path)
{
    tell(readMapImage(path));
}

void TMapView::loadCalFile(const QString &path)
{
    tell(readCalFile(path));
}

void TMapView::loadProjFile(const QString &path)
{
    tell(readProjFile(path));
}

// Loaded into a local pixmap first, so a failed load keeps the current image.
QString TMapView::readMapImage(const QString &path)
{
    QPixmap image;
    if (!image.load(path))
        return "Could not load raster image file!\n" + path;
    m_mapImage = image;
    invalidateScene();
    return QString();
}

// Example: A 0.5, E -0.5, C 500000, F 5400000 put easting 500100, northing 5399900 at pixel (200,
// 200) in convToProj. A zero A or E makes convToProj fail for every point.
QString TMapView::readCalFile(const QString &path)
{
    QFile file(path);
    const QString failed = openCalibration(file);
    if (!failed.isEmpty())
        return failed;
    // A, two rotation terms (ignored), E, C, F. Missing lines read as 0, which
    // leaves the map without a usable conversion rather than a wrong one.
    double values[6] = {0, 0, 0, 0, 0, 0};
    QByteArray line;
    for (int i = 0; i < 6 && readShortLine(file, &line); ++i) {
        bool ok = false;
        const double v = line.toDouble(&ok);
        values[i] = ok ? v : 0.0;
    }
    m_pixelX = values[0];
    m_pixelY = values[3];
    m_originX = values[4];
    m_originY = values[5];
    invalidateScene();
    return QString();
}

// Example: "+proj=utm +zone=33 +datum=WGS84" passes; "EPSG:32633" fails on the missing '+'; an
// empty line splits into one empty token and fails the size check; "+ellps=WGS84" alone fails
// because no token names +proj or +init.
bool TMapView::isProjDefinition(const QByteArray &line)
{
    // Any other text is taken by PROJ for an object name and searched for in
    // its whole database, which takes seconds: such a file is refused here.
    const QList<QByteArray> tokens = line.simplified().split(' ');
    bool names = false;
    for (const QByteArray &t : tokens) {
        if (t.size() < 2 || t[0] != '+')
            return false;
        for (char c : t)
            if (uchar(c) < 0x21 || uchar(c) > 0x7e)
                return false;
        names = names || t.startsWith("+proj=") || t.startsWith("+init=");
    }
    return names;
}

// The old projection is dropped before the new one is checked, so a refused file leaves the map
// without conversion rather than with the previous one. An empty file leaves the definition empty,
// which is refused.
QString TMapView::readProjFile(const QString &path)
{
    QFile file(path);
    const QString failed = openCalibration(file);
    if (!failed.isEmpty())
        return failed;
    QByteArray definition;
    readShortLine(file, &definition);

    releaseProjection();
    invalidateScene();
    if (!isProjDefinition(definition))
        return "User projection error:\nnot a PROJ definition of +key=value parameters\n" + path;
    definition = definition.simplified();
    if (!definition.contains("+type=crs"))
        definition += " +type=crs";
    // The +type=crs added above makes proj_create return a CRS rather than a bare conversion.
    m_map = proj_create(m_ctx, definition.constData());
    if (!m_map)
        return "User projection error:\n" + projError(m_ctx) + "\n" + path;
    PJ *op = m_geo ? proj_create_crs_to_crs_from_pj(m_ctx, m_geo, m_map, nullptr, nullptr)
                   : nullptr;
    if (op) {
        // Normalising makes the operation take longitude before latitude, which is the order
        // convToProj and convToWorld pass; the unnormalised operation is then destroyed.
        m_op = proj_normalize_for_visualization(m_ctx, op);
        proj_destroy(op);
    }
    if (!m_op) {
        // The error text is taken before the release, and the release also drops m_map, so the map
        // is left without conversion.
        const QString error = projError(m_ctx);
        releaseProjection();
        return "User projection error:\n" + error + "\n" + path;
    }
    return QString();
}

// There are two failure results: no projection gives (0, 0), while a zero pixel size or a failed
// transform gives HUGE_VAL, which isPlaced and crossCentre reject.
bool TMapView::convToProj(double latitude, double longitude, double *x, double *y) const
{
    *x = 0;
    *y = 0;
    if (!m_op)
        return false;
    *x = HUGE_VAL;
    *y = HUGE_VAL;
    if (m_pixelX == 0 || m_pixelY == 0)
        return false;
    const PJ_COORD out = proj_trans(m_op, PJ_FWD, proj_coord(longitude, latitude, 0, 0));
    if (!std::isfinite(out.xy.x) || !std::isfinite(out.xy.y) || out.xy.x == HUGE_VAL) {
        // Clears the error PROJ recorded on the operation for this failed point before returning.
        proj_errno_reset(m_op);
        return false;
    }
    // Example: projected (500100, 5399900), origin (500000, 5400000), pixel size (0.5, -0.5) give
    // (100 / 0.5, -100 / -0.5) = (200, 200).
    const double px = (out.xy.x - m_originX) / m_pixelX;
    const double py = (out.xy.y - m_originY) / m_pixelY;
    if (!std::isfinite(px) || !std::isfinite(py))
        return false;
    *x = px;
    *y = py;
    return true;
}

// The reverse of convToProj: pixel times size plus origin, then PROJ's inverse gives longitude
// first because of the normalisation.
bool TMapView::convToWorld(double x, double y, double *latitude, double *longitude) const
{
    *latitude = 0;
    *longitude = 0;
    if (!m_op)
        return false;
    *latitude = HUGE_VAL;
    *longitude = HUGE_VAL;
    const PJ_COORD out =
        proj_trans(m_op, PJ_INV, proj_coord(x * m_pixelX + m_originX, y * m_pixelY + m_originY, 0, 0));
    if (!std::isfinite(out.lp.lam) || !std::isfinite(out.lp.phi) || out.lp.lam == HUGE_VAL) {
        proj_errno_reset(m_op);
        return false;
    }
    *longitude = out.lp.lam;
    *latitude = out.lp.phi;
    return true;
}

void TMapView::addTrackPoint(double latitude, double longitude, double altitude, double dose_rate)
{
    TTrackPoint p;
    p.latitude = latitude;
    p.longitude = longitude;
    p.altitude = altitude;
    p.dose_rate = dose_rate;
    convToProj(latitude, longitude, &p.map_x, &p.map_y);
    // When the track is full, the oldest points are removed so that an eighth of the limit is free
    // after the append. With the limit 1,000,000 and the track full, 125,000 go and 875,001
    // remain. With the limit 8, one goes. The scene is rebuilt because the dots drawn so far no
    // longer match the indices in m_track.
    if (m_track.size() >= m_maxTrack) {
        m_track.remove(0, m_track.size() - m_maxTrack + m_maxTrack / 8);
        invalidateScene();
    }
    m_track.append(p);
}

// A new track also brings back dragging and drops the scale points and the selection cross.
void TMapView::clearTrack()
{
    m_track.clear();
    m_dragEnabled = true;
    m_scale1Set = false;
    m_scale2Set = false;
    m_selected = 0;
    invalidateScene();
}

// Example: thresholds {1, 5, 0} and colours {green, yellow, red}: dose 3 gives yellow (5 > 3),
// dose 0.5 gives green, dose 7 passes every threshold and gives red. A threshold of 0 is never
// chosen, and entries past the shorter list are ignored.
QColor TMapView::trackColor(double dose_rate, const QList<double> &thresholds,
                            const QList<QColor> &colours)
{
    if (colours.isEmpty())
        return QColor(Qt::white);
    const int n = std::min(thresholds.size(), colours.size());
    for (int i = 0; i < n; ++i) {
        if (thresholds[i] > 0 && thresholds[i] > dose_rate)
            return colours[i];
    }
    return colours.last();
}

int TMapView::dotCount() const
{
    return m_layer->count();
}

// A rebuild replaces the map item, resets the layer to the current radius and image bounds, and
// restarts from the first track point; otherwise only points added since the last call become
// dots.
void TMapView::createScene()
{
    const bool rebuild = !m_sceneValid;
    if (rebuild) {
        // Deleting the item also takes it out of the scene; on the first call it is null.
        delete m_mapItem;
        m_mapItem = m_scene.addPixmap(m_mapImage);
        m_mapItem->setPos(0, 0);
        m_sceneBounds = m_mapItem->sceneBoundingRect();
        m_layer->reset(m_trackR, m_sceneBounds);
        m_sceneTrackCount = 0;
        m_sceneValid = true;
    }
    if (m_op) {
        std::vector<TrackLayer::Dot> dots;
        dots.reserve(size_t(m_track.size() - m_sceneTrackCount));
        for (int i = m_sceneTrackCount; i < m_track.size(); ++i) {
            const TTrackPoint &p = m_track[i];
            if (!isPlaced(p))
                continue;
            QColor colour = trackColor(p.dose_rate, m_thresholds, m_colours);
            // Partly transparent, so the map shows through overlapping dots.
            colour.setAlpha(200);
            dots.push_back({p.map_x, p.map_y, p.dose_rate, colour.rgba()});
        }
        if (dots.size() == 1 && !rebuild)
            m_layer->addDot(dots.front());  // repaints the dot's own rectangle
        else if (!dots.empty())
            m_layer->addDots(dots);
        if (!dots.empty())
            m_sceneBounds |= m_layer->dotsBounds();
    }
    // Set even without a projection, so points added then get no dots until the next rebuild.
    m_sceneTrackCount = m_track.size();
    // A new scene rectangle may move the view: set it only when it changed.
    if (!m_sceneRectSet || m_sceneBounds != sceneRect()) {
        setSceneRect(m_sceneBounds);
        m_sceneRectSet = true;
    }
}

void TMapView::setColor(QList<double> thresholds, QList<QColor> colours)
{
    m_thresholds = thresholds;
    m_colours = colours;
    invalidateScene();
}

void TMapView::setTrackR(double radius)
{
    m_trackR = radius;
    invalidateScene();
}

// An unchanged fix returns early and repaints nothing. Otherwise the old cross's area is repainted
// first, which erases it, then the new one.
void TMapView::gpsSetCoords(int valid, double latitude, double longitude)
{
    if (valid == m_gpsValid && latitude == m_gpsLatitude && longitude == m_gpsLongitude)
        return;
    if (m_gpsValid)
        updateCross(m_gpsLatitude, m_gpsLongitude);
    m_gpsValid = valid;
    m_gpsLatitude = latitude;
    m_gpsLongitude = longitude;
    if (m_gpsValid)
        updateCross(m_gpsLatitude, m_gpsLongitude);
}

// Truncated to whole pixels the same way in drawCross and updateCross, so the repainted area
// matches the cross that is drawn.
bool TMapView::crossCentre(double latitude, double longitude, double *x, double *y) const
{
    convToProj(latitude, longitude, x, y);
    if (!std::isfinite(*x) || !std::isfinite(*y))
        return false;
    *x = std::trunc(*x);
    *y = std::trunc(*y);
    return true;
}

void TMapView::updateCross(double latitude, double longitude)
{
    double x, y;
    if (!crossCentre(latitude, longitude, &x, &y))
        return;
    // Only the two arms: they reach 20 map pixels, the widest pen is 5 screen
    // pixels with square ends.
    const QRect across = mapFromScene(QRectF(x - 20, y, 40, 0)).boundingRect();
    const QRect down = mapFromScene(QRectF(x, y - 20, 0, 40)).boundingRect();
    viewport()->update(across.adjusted(-5, -5, 5, 5));
    viewport()->update(down.adjusted(-5, -5, 5, 5));
}

// The whole scene is repainted, because the scale line between the two points can cross any part
// of the map.
void TMapView::scaleSetPoint1(double latitude, double longitude)
{
    m_scale1Lat = latitude;
    m_scale1Lon = longitude;
    m_scale1Set = true;
    m_scene.update();
}

void TMapView::scaleSetPoint2(double latitude, double longitude)
{
    m_scale2Lat = latitude;
    m_scale2Lon = longitude;
    m_scale2Set = true;
    m_scene.update();
}

void TMapView::scaleClear()
{
    m_scale1Set = false;
    m_scale2Set = false;
}

// QGeoCoordinate gives the distance in metres and, below, the azimuth in degrees; both are 0 until
// both points are set.
double TMapView::scaleGetDistance() const
{
    if (!m_scale1Set || !m_scale2Set)
        return 0;
    return QGeoCoordinate(m_scale1Lat, m_scale1Lon)
        .distanceTo(QGeoCoordinate(m_scale2Lat, m_scale2Lon));
}

double TMapView::scaleGetAzimuth() const
{
    if (!m_scale1Set || !m_scale2Set)
        return 0;
    return QGeoCoordinate(m_scale1Lat, m_scale1Lon)
        .azimuthTo(QGeoCoordinate(m_scale2Lat, m_scale2Lon));
}

void TMapView::setDragEnable(bool enable)
{
    m_dragEnabled = enable;
}

void TMapView::setSelNearest(bool enable)
{
    m_selNearest = enable;
}

int TMapView::getTrackLen() const
{
    return m_track.size();
}

void TMapView::saveSettings()
{
    QSettings settings;
    settings.setValue("Map/ScaleFactor", m_zoom);
}

// A missing key reads as 0 and a NaN fails the >= test, so both fall back to the smallest zoom.
// The transform itself is set by the next wheel or resize event.
void TMapView::loadSettings()
{
    QSettings settings;
    m_zoom = settings.value("Map/ScaleFactor").toDouble();
    // An infinite zoom (a hand-edited 1e400) could never be wheeled back.
    if (!(m_zoom >= m_minZoom) || !std::isfinite(m_zoom))
        m_zoom = m_minZoom;
}

// Example: zoom 1.0 and a wheel step up give 1.15, or 1.01 with Ctrl held. A zero vertical delta
// counts as a step down. There is no upper limit. The transform is replaced, not multiplied, so
// m_zoom stays the only zoom state.
void TMapView::wheelEvent(QWheelEvent *event)
{
    setTransformationAnchor(QGraphicsView::AnchorUnderMouse);
    const double step = (event->modifiers() & Qt::ControlModifier) ? m_zoomStepFine : m_zoomStep;
    if (event->angleDelta().y() > 0)
        m_zoom *= step;
    else
        m_zoom /= step;
    if (m_zoom < m_minZoom)
        m_zoom = m_minZoom;
    setTransform(QTransform::fromScale(m_zoom, m_zoom));
    event->accept();
}

void TMapView::resizeEvent(QResizeEvent *event)
{
    // The first resize has no earlier size, so there is no shown area to keep.
    if (!event->oldSize().isValid()) {
        QGraphicsView::resizeEvent(event);
        return;
    }
    // Keep the area shown before the resize centred, at the same zoom.
    QPointF topLeft = mapToScene(0, 0);
    QPointF bottomRight = mapToScene(event->oldSize().width(), event->oldSize().height());
    topLeft.setX(std::max(0.0, topLeft.x()));
    topLeft.setY(std::max(0.0, topLeft.y()));
    bottomRight.setX(std::min(sceneRect().width(), bottomRight.x()));
    bottomRight.setY(std::min(sceneRect().height(), bottomRight.y()));
    const QRectF shown(QPointF(std::round(topLeft.x()), std::round(topLeft.y())),
                       QPointF(std::round(bottomRight.x()), std::round(bottomRight.y())));
    QGraphicsView::resizeEvent(event);
    // fitInView centres the area that was shown; the scale it sets is then replaced by m_zoom, so
    // only the centring remains.
    fitInView(shown, Qt::KeepAspectRatio);
    setTransform(QTransform::fromScale(m_zoom, m_zoom));
    event->accept();
}

void TMapView::mousePressEvent(QMouseEvent *event)
{
    const QPointF scenePos = mapToScene(event->pos());
    const double sx = scenePos.x();
    const double sy = scenePos.y();

    if (event->button() == Qt::LeftButton) {
        // Drag mode is switched on for each press and switched off again on release.
        if (m_dragEnabled)
            setDragMode(QGraphicsView::ScrollHandDrag);
        double latitude = 0, longitude = 0;
        const bool converted = convToWorld(sx, sy, &latitude, &longitude);
        if (m_selNearest) {
            // Squared distances in whole pixels, as doubles: no overflow
            // however far a point lies from the click.
            double best = 999999.0f;
            const double cx = std::trunc(sx);
            const double cy = std::trunc(sy);
            const double r2 = m_trackR * m_trackR;
            for (const TTrackPoint &p : qAsConst(m_track)) {
                if (!isPlaced(p))
                    continue;
                const double dx = std::trunc(cx - p.map_x);
                const double dy = std::trunc(cy - p.map_y);
                const double d = dx * dx + dy * dy;
                if (d < best) {
                    if (r2 > d) {
                        m_selPoint = p;
                        m_selected = 1;
                    }
                    best = d;
                }
            }
            emit pointSelect(m_selPoint.latitude, m_selPoint.longitude, m_selPoint.altitude,
                             m_selPoint.dose_rate, m_selected);
        } else if (converted || !m_op) {
            emit pointSelect(latitude, longitude, 0, 0, 0);
        }
    }
    // The scene is repainted so the selection cross appears.
    if (m_selected)
        m_scene.update();
    QGraphicsView::mousePressEvent(event);
}

void TMapView::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton)
        setDragMode(QGraphicsView::NoDrag);
    QGraphicsView::mouseReleaseEvent(event);
}

void TMapView::mouseMoveEvent(QMouseEvent *event)
{
    QGraphicsView::mouseMoveEvent(event);
}

bool TMapView::viewportEvent(QEvent *event)
{
    // Pinching scales about the view centre; wheelEvent sets its own anchor again.
    setTransformationAnchor(QGraphicsView::AnchorViewCenter);
    switch (event->type()) {
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd: {
        auto *touch = static_cast<QTouchEvent *>(event);
        const QList<QTouchEvent::TouchPoint> points = touch->touchPoints();
        if (points.count() == 2) {
            const double start = QLineF(points[0].startPos(), points[1].startPos()).length();
            const double now = QLineF(points[0].pos(), points[1].pos()).length();
            if (start > 0) {
                // Example: fingers 100 pixels apart at the start and 150 now, at zoom 2, give 3.
                // m_zoom changes only when a finger lifts, so each update scales from the zoom at
                // the start of the gesture.
                float factor = float(now / start * m_zoom);
                if (factor < m_minZoom)
                    factor = m_minZoom;
                if (touch->touchPointStates() & Qt::TouchPointReleased)
                    m_zoom = factor;
                setTransform(QTransform::fromScale(factor, factor));
            }
        }
        // Every touch event is taken here; the base class does not see it.
        return true;
    }
    default:
        return QGraphicsView::viewportEvent(event);
    }
}

void TMapView::drawCross(QPainter *painter, double latitude, double longitude, const QColor &colour)
{
    double x, y;
    if (!crossCentre(latitude, longitude, &x, &y))
        return;
    // A grey 5-pixel pen first, then the coloured 3-pixel pen over it, gives each arm an outline;
    // the arms reach 20 map pixels each way, as updateCross assumes.
    for (const QPen &pen : {cosmeticPen(QColor(120, 120, 120), 5), cosmeticPen(colour, 3)}) {
        painter->setPen(pen);
        painter->drawLine(QLineF(x - 20, y, x + 20, y));
        painter->drawLine(QLineF(x, y - 20, x, y + 20));
    }
}

void TMapView::drawForeground(QPainter *painter, const QRectF &rect)
{
    if (m_scale1Set && m_scale2Set) {
        double x1, y1, x2, y2;
        convToProj(m_scale1Lat, m_scale1Lon, &x1, &y1);
        convToProj(m_scale2Lat, m_scale2Lon, &x2, &y2);
        // The line is drawn only when both ends convert.
        if (std::isfinite(x1) && std::isfinite(y1) && std::isfinite(x2) && std::isfinite(y2)) {
            const QLineF line(std::trunc(x1), std::trunc(y1), std::trunc(x2), std::trunc(y2));
            painter->setPen(cosmeticPen(QColor(120, 120, 120), 5));
            painter->drawLine(line);
            // Antialiasing stays on for the crosses drawn after it in this paint.
            painter->setRenderHint(QPainter::Antialiasing, true);
            painter->setPen(cosmeticPen(QColor(255, 0, 0), 3));
            painter->drawLine(line);
        }
    }
    if (m_scale1Set)
        drawCross(painter, m_scale1Lat, m_scale1Lon, QColor(220, 0, 0));
    if (m_scale2Set)
        drawCross(painter, m_scale2Lat, m_scale2Lon, QColor(220, 0, 0));
    if (m_selected)
        drawCross(painter, m_selPoint.latitude, m_selPoint.longitude, QColor(240, 220, 20));
    // The GPS cross is drawn last, so it lies above the other crosses.
    if (m_gpsValid)
        drawCross(painter, m_gpsLatitude, m_gpsLongitude, QColor(0, 240, 220));
    QGraphicsView::drawForeground(painter, rect);
}
