#pragma once
// The measured track as one scene item: every dot of a survey of many hours,
// drawn in dose-rate order (higher on top, equal dose rates in the order they
// came). Dots reaching into an area are found through a grid of map-pixel
// cells. The dots as the view shows them are kept in an image drawn from the
// dots in view when the zoom or the scroll changes; a repaint copies from it,
// and adding a dot draws again, and repaints, only its own rectangle.
#include <QColor>
#include <QGraphicsItem>
#include <QHash>
#include <QImage>
#include <QRectF>
#include <QTransform>

#include <unordered_map>
#include <vector>

class TrackLayer : public QGraphicsItem
{
public:
    struct Dot {
        double x = 0, y = 0;  // centre, map pixels
        double z = 0;         // stacking key: the dose rate
        QRgb colour = 0;      // with its alpha
    };

    TrackLayer();

    // Diameter of every dot in map pixels; clears the dots. `area` (the map)
    // is where dots are expected: the layer's bounds start there.
    void reset(double diameter, const QRectF &area = QRectF());
    double diameter() const { return m_diameter; }
    void addDot(const Dot &dot);
    // Many dots at once (a rebuild): ordered once at the end.
    void addDots(const std::vector<Dot> &dots);
    int count() const { return int(m_dots.size()); }
    const Dot &dot(int i) const { return m_dots[size_t(i)]; }
    // Rectangle of the dot's ellipse in map pixels (without its outline).
    QRectF dotRect(int i) const;
    // Indices of the dots whose outline reaches into `area`, in paint order.
    std::vector<int> dotsIn(const QRectF &area) const;
    // Union of the dots' painted rectangles (outline included); null when empty.
    QRectF dotsBounds() const { return m_dotsBounds; }

    // Forgets the image of the dots as last shown: the next paint draws every
    // dot in view again.
    void dropCache() const { m_cacheValid = false; }

    QRectF boundingRect() const override;
    void paint(QPainter *painter, const QStyleOptionGraphicsItem *option, QWidget *widget) override;

private:
    using CellKey = quint64;
    CellKey cellOf(double x, double y) const;
    QRectF paintedRect(const Dot &d) const;
    void index(int i);
    void growBounds(const QRectF &painted);
    // Lower dose rates first, equal ones in the order they came.
    bool paintsBefore(int a, int b) const;
    void sortForPaint(std::vector<int> *dots) const;
    void mergePending() const;
    void drawDots(QPainter *painter, const QRectF &exposed, const std::vector<int> &order);
    // Stamps the dots of `order` (transform t) into an image whose pixel
    // (0, 0) is area's top left, clipped to area's size.
    void renderInto(uchar *bits, int stride, const QRect &area, const QTransform &t, bool antialias,
                    const std::vector<int> &order);
    bool canStamp(const QTransform &t) const;
    // Draws the cached image again where `changed` (map pixels) lies.
    void restamp(const QRectF &changed);
    // A dot of one colour as drawn at the current scale, cut to its painted
    // pixels; offset is the cut's place against the dot's rectangle.
    struct Sprite {
        QImage image;
        QPoint offset;
    };
    const Sprite &sprite(QRgb colour, double scale, bool antialias);

    double m_diameter = 0;
    std::vector<Dot> m_dots;
    std::unordered_map<CellKey, std::vector<int>> m_cells;
    // Paint order of all dots: m_order is sorted by (z, index); dots added
    // since the last large paint wait in m_pending and are merged when needed.
    mutable std::vector<int> m_order;
    mutable std::vector<int> m_pending;
    mutable std::vector<unsigned char> m_mark;
    QRectF m_dotsBounds;
    QRectF m_bounds;  // grows in steps, so a growing track rarely repaints it all

    // One image per colour of a dot as drawn at the current scale.
    QHash<QRgb, Sprite> m_sprites;
    double m_spriteScale = 0;
    bool m_spriteAntialias = false;
    // The dots as the last device showed them (one view: its viewport).
    QImage m_cache;
    QTransform m_cacheTransform;
    bool m_cacheAntialias = false;
    mutable bool m_cacheValid = false;
    QImage m_buffer;  // the exposed area's dots, reused from paint to paint
};
