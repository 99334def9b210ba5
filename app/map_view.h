#pragma once
// Georeferenced raster map (PNG/JPG with world file and projection file) with
// the measured track drawn as dose-rate coloured dots, crosses for the GPS
// position, the selected point and the two scale points.
#include <QColor>
#include <QGraphicsScene>
#include <QGraphicsView>
#include <QList>
#include <QPixmap>
#include <QVector>

#include <algorithm>

struct pj_ctx;
struct PJconsts;
class QGraphicsPixmapItem;
class TrackLayer;

// One point of the track. map_x/map_y are map pixels, computed when the point
// is added; they are HUGE_VAL when the position could not be projected.
struct TTrackPoint {
    double latitude = 0;
    double longitude = 0;
    double altitude = 0;
    double dose_rate = 0;
    double map_x = 0;
    double map_y = 0;
};

class TMapView : public QGraphicsView
{
    Q_OBJECT

public:
    explicit TMapView(QWidget *parent = nullptr);
    ~TMapView() override;

    // Loads the image, world file and projection file; whatever failed is
    // told in one message. loadAllQuietly gives that message (empty when
    // all loaded) instead, for a caller that shows it later.
    void loadAll(const QString &path);
    QString loadAllQuietly(const QString &path);
    void loadMapImage(const QString &path);
    void loadCalFile(const QString &path);
    // The projection file's first line must be a classic PROJ definition
    // (blank-separated +key=value parameters naming +proj or +init); other
    // text is refused with the file's name, as is a definition PROJ refuses.
    void loadProjFile(const QString &path);
    static bool isProjDefinition(const QByteArray &line);

    // The track keeps at most this many points, a day of ten records a
    // second: beyond it the oldest eighth goes (the scene is then built
    // again), so that a longer replay or a unit streaming for days does not
    // take the memory without end.
    static constexpr int kMaxTrackPoints = 1000000;
    void setMaxTrackPoints(int points) { m_maxTrack = std::max(points, 8); }
    int maxTrackPoints() const { return m_maxTrack; }
    void addTrackPoint(double latitude, double longitude, double altitude, double dose_rate);
    void clearTrack();
    void createScene();
    void setColor(QList<double> thresholds, QList<QColor> colours);
    void setTrackR(double radius);
    double trackR() const { return m_trackR; }

    void gpsSetCoords(int valid, double latitude, double longitude);
    void scaleSetPoint1(double latitude, double longitude);
    void scaleSetPoint2(double latitude, double longitude);
    void scaleClear();
    double scaleGetDistance() const;
    double scaleGetAzimuth() const;

    void setDragEnable(bool enable);
    void setSelNearest(bool enable);
    int getTrackLen() const;

    // WGS84 degrees to map pixels and back. Without a map projection both give
    // (0, 0) and return false; when PROJ cannot convert the position the
    // results are HUGE_VAL and the functions return false.
    bool convToProj(double latitude, double longitude, double *x, double *y) const;
    bool convToWorld(double x, double y, double *latitude, double *longitude) const;

    void saveSettings();
    void loadSettings();

    // Colour of a track dot: the colour of the first threshold that is above 0
    // and above the dose rate, else the last colour.
    static QColor trackColor(double dose_rate, const QList<double> &thresholds,
                             const QList<QColor> &colours);

    // Read-only views for tests and callers.
    bool hasProjection() const { return m_op != nullptr; }
    double zoom() const { return m_zoom; }
    const QVector<TTrackPoint> &track() const { return m_track; }
    int selectionFlag() const { return m_selected; }
    const TTrackPoint &selectedPoint() const { return m_selPoint; }
    const QPixmap &mapImage() const { return m_mapImage; }
    int dotCount() const;
    const TrackLayer *trackLayer() const { return m_layer; }

signals:
    void pointSelect(double latitude, double longitude, double altitude, double dose_rate, int found);

protected:
    void wheelEvent(QWheelEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    bool viewportEvent(QEvent *event) override;
    void drawForeground(QPainter *painter, const QRectF &rect) override;

private:
    // The loaders; each gives the message for the user, empty on success.
    QString readMapImage(const QString &path);
    QString readCalFile(const QString &path);
    QString readProjFile(const QString &path);
    void releaseProjection();
    bool crossCentre(double latitude, double longitude, double *x, double *y) const;
    void updateCross(double latitude, double longitude);  // repaint the cross's area
    void drawCross(QPainter *painter, double latitude, double longitude, const QColor &colour);
    void invalidateScene() { m_sceneValid = false; }

    QGraphicsScene m_scene;
    double m_originX = 0, m_originY = 0;  // C, F of the world file
    double m_pixelX = 0, m_pixelY = 0;    // A, E of the world file
    QVector<TTrackPoint> m_track;
    int m_maxTrack = kMaxTrackPoints;
    pj_ctx *m_ctx = nullptr;
    PJconsts *m_geo = nullptr;  // WGS84 geographic
    PJconsts *m_map = nullptr;  // map projection from the projection file
    PJconsts *m_op = nullptr;   // geographic -> map, longitude/latitude order
    double m_zoom = 1.0;
    double m_zoomStep = 1.15;
    double m_zoomStepFine = 1.01;
    QPixmap m_mapImage;
    float m_minZoom = 0.01f;
    int m_selected = 0;
    TTrackPoint m_selPoint;
    double m_gpsLatitude = 0, m_gpsLongitude = 0;
    int m_gpsValid = 0;
    double m_trackR = 0;
    QList<double> m_thresholds;
    QList<QColor> m_colours;
    bool m_dragEnabled = true;
    bool m_selNearest = true;
    bool m_scale1Set = false, m_scale2Set = false;
    double m_scale1Lat = 0, m_scale1Lon = 0, m_scale2Lat = 0, m_scale2Lon = 0;

    // A flight adds a point per second for hours: the scene is rebuilt only
    // when the map, projection, colours, radius or track change as a whole;
    // otherwise createScene adds the dots of the new points only. All dots
    // are one item, the track layer, that paints only what is exposed.
    bool m_sceneValid = false;
    int m_sceneTrackCount = 0;
    QRectF m_sceneBounds;
    bool m_sceneRectSet = false;
    QGraphicsPixmapItem *m_mapItem = nullptr;  // owned by the scene
    TrackLayer *m_layer = nullptr;             // owned by the scene
};
