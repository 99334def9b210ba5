#include "app/track_layer.h"

#include <QGraphicsScene>
#include <QGraphicsView>
#include <QPainter>
#include <QStyleOptionGraphicsItem>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Grid cell side in map pixels: a few dots across, so a dot's rectangle
// touches few cells and a screen-sized area not too many.
constexpr double kCell = 64.0;
// Device pixels a painted dot may reach beyond its geometric rectangle
// (rounding of its position, the outline's rasterisation).
constexpr double kDevicePad = 2.0;
// Sprites larger than this are not cached: so few dots fit on the screen at
// such a zoom that they are drawn as ellipses.
constexpr int kMaxSprite = 256;
// Largest device (pixels) whose dots are kept in an image.
constexpr qint64 kMaxCachePixels = 4096 * 4096;

qint64 cellIndex(double v)
{
    const double c = std::floor(v / kCell);
    return qint64(std::max(-1e9, std::min(1e9, c)));
}

// Smallest scale of the views showing the scene, for the update margins.
double viewScale(const QGraphicsScene *scene)
{
    double s = 1.0;
    if (scene) {
        bool first = true;
        for (const QGraphicsView *v : scene->views()) {
            const double m = std::min(std::abs(v->transform().m11()), std::abs(v->transform().m22()));
            if (m > 0 && (first || m < s))
                s = m, first = false;
        }
    }
    return s;
}

} // namespace

TrackLayer::TrackLayer()
{
    setFlag(QGraphicsItem::ItemUsesExtendedStyleOption);
    setZValue(1.0);  // over the map
}

void TrackLayer::reset(double diameter, const QRectF &area)
{
    prepareGeometryChange();
    m_bounds = area.isNull() ? QRectF() : area.adjusted(-256, -256, 256, 256);
    m_diameter = diameter;
    m_dots.clear();
    m_dots.shrink_to_fit();
    m_cells.clear();
    m_order.clear();
    m_pending.clear();
    m_mark.clear();
    m_dotsBounds = QRectF();
    m_sprites.clear();
    m_cacheValid = false;
}

TrackLayer::CellKey TrackLayer::cellOf(double x, double y) const
{
    return (CellKey(quint32(qint32(cellIndex(x)))) << 32) | quint32(qint32(cellIndex(y)));
}

QRectF TrackLayer::dotRect(int i) const
{
    const Dot &d = m_dots[size_t(i)];
    return QRectF(d.x - m_diameter * 0.5, d.y - m_diameter * 0.5, m_diameter, m_diameter);
}

QRectF TrackLayer::paintedRect(const Dot &d) const
{
    // The outline is a one map pixel pen centred on the ellipse.
    const double reach = m_diameter * 0.5 + 0.5;
    return QRectF(d.x - reach, d.y - reach, 2 * reach, 2 * reach);
}

void TrackLayer::index(int i)
{
    Dot &d = m_dots[size_t(i)];
    if (std::isnan(d.z))
        d.z = -HUGE_VAL;  // keeps the paint order a strict order
    m_cells[cellOf(d.x, d.y)].push_back(i);
    m_pending.push_back(i);
    m_mark.push_back(0);
    const QRectF painted = paintedRect(d);
    m_dotsBounds = m_dotsBounds.isNull() ? painted : m_dotsBounds.united(painted);
    growBounds(painted);
}

void TrackLayer::growBounds(const QRectF &painted)
{
    if (m_bounds.contains(painted))
        return;
    // Every change of the bounding rectangle repaints the whole layer: grow
    // by half the size again (at least a few hundred pixels) so that a track
    // leaving the area seen so far costs a full repaint only now and then.
    prepareGeometryChange();
    const QRectF u = m_bounds.isNull() ? painted : m_bounds.united(painted);
    const double mx = std::max(256.0, u.width() * 0.5), my = std::max(256.0, u.height() * 0.5);
    m_bounds = u.adjusted(-mx, -my, mx, my);
}

void TrackLayer::addDot(const Dot &dot)
{
    if (!std::isfinite(dot.x) || !std::isfinite(dot.y))
        return;
    m_dots.push_back(dot);
    index(int(m_dots.size() - 1));
    const double pad = kDevicePad / viewScale(scene());
    update(paintedRect(dot).adjusted(-pad, -pad, pad, pad));
    if (m_cacheValid)
        restamp(paintedRect(dot));
}

void TrackLayer::restamp(const QRectF &changed)
{
    // The device pixels the change reaches, drawn again from every dot
    // reaching into them, in paint order.
    const QTransform &t = m_cacheTransform;
    const QRect area = t.mapRect(changed).toAlignedRect()
                           .adjusted(-int(kDevicePad) - 1, -int(kDevicePad) - 1, int(kDevicePad) + 1, int(kDevicePad) + 1)
                           .intersected(m_cache.rect());
    if (area.isEmpty() || !t.isInvertible())
        return;
    uchar *bits = m_cache.bits() + size_t(area.top()) * size_t(m_cache.bytesPerLine()) + size_t(area.left()) * 4;
    const int stride = m_cache.bytesPerLine();
    for (int row = 0; row < area.height(); ++row)
        std::memset(bits + size_t(row) * size_t(stride), 0, size_t(area.width()) * 4);
    const double pad = kDevicePad / t.m11();
    renderInto(bits, stride, area, t, m_cacheAntialias,
               dotsIn(t.inverted().mapRect(QRectF(area)).adjusted(-pad, -pad, pad, pad)));
}

void TrackLayer::addDots(const std::vector<Dot> &dots)
{
    m_cacheValid = false;
    m_dots.reserve(m_dots.size() + dots.size());
    for (const Dot &d : dots) {
        if (!std::isfinite(d.x) || !std::isfinite(d.y))
            continue;
        m_dots.push_back(d);
        index(int(m_dots.size() - 1));
    }
    mergePending();
    update();
}

bool TrackLayer::paintsBefore(int a, int b) const
{
    const double za = m_dots[size_t(a)].z, zb = m_dots[size_t(b)].z;
    return za < zb || (za == zb && a < b);
}

void TrackLayer::sortForPaint(std::vector<int> *dots) const
{
    // Keys next to the indices: the sort then reads no dot.
    std::vector<std::pair<double, int>> keyed;
    keyed.reserve(dots->size());
    for (int i : *dots)
        keyed.emplace_back(m_dots[size_t(i)].z, i);
    std::sort(keyed.begin(), keyed.end());
    for (size_t k = 0; k < keyed.size(); ++k)
        (*dots)[k] = keyed[k].second;
}

void TrackLayer::mergePending() const
{
    if (m_pending.empty())
        return;
    auto before = [this](int a, int b) { return paintsBefore(a, b); };
    std::sort(m_pending.begin(), m_pending.end(), before);
    std::vector<int> merged(m_order.size() + m_pending.size());
    std::merge(m_order.begin(), m_order.end(), m_pending.begin(), m_pending.end(), merged.begin(),
               before);
    m_order.swap(merged);
    m_pending.clear();
}

std::vector<int> TrackLayer::dotsIn(const QRectF &area) const
{
    std::vector<int> found;
    if (m_dots.empty() || !(area.width() >= 0) || !(area.height() >= 0))
        return found;
    // A dot reaches into the area when its centre lies within the area grown
    // by the dot's reach.
    const double reach = m_diameter * 0.5 + 0.5;
    const double left = area.left() - reach, right = area.right() + reach;
    const double top = area.top() - reach, bottom = area.bottom() + reach;
    auto take = [&](const std::vector<int> &cell) {
        for (int i : cell) {
            const Dot &d = m_dots[size_t(i)];
            if (d.x >= left && d.x <= right && d.y >= top && d.y <= bottom)
                found.push_back(i);
        }
    };
    const qint64 cx0 = cellIndex(left), cx1 = cellIndex(right);
    const qint64 cy0 = cellIndex(top), cy1 = cellIndex(bottom);
    if (double(cx1 - cx0 + 1) * double(cy1 - cy0 + 1) > double(m_cells.size())) {
        for (const auto &cell : m_cells)
            take(cell.second);
    } else {
        for (qint64 cx = cx0; cx <= cx1; ++cx)
            for (qint64 cy = cy0; cy <= cy1; ++cy) {
                const auto it = m_cells.find((CellKey(quint32(qint32(cx))) << 32) | quint32(qint32(cy)));
                if (it != m_cells.end())
                    take(it->second);
            }
    }

    // Paint order: a few dots are sorted; many are picked from the order kept
    // for all dots.
    if (found.size() * 8 < m_dots.size()) {
        sortForPaint(&found);
        return found;
    }
    mergePending();
    for (int i : found)
        m_mark[size_t(i)] = 1;
    found.clear();
    for (int i : m_order) {
        if (m_mark[size_t(i)]) {
            m_mark[size_t(i)] = 0;
            found.push_back(i);
        }
    }
    return found;
}

QRectF TrackLayer::boundingRect() const
{
    return m_bounds;
}

const TrackLayer::Sprite &TrackLayer::sprite(QRgb colour, double scale, bool antialias)
{
    if (scale != m_spriteScale || antialias != m_spriteAntialias) {
        m_sprites.clear();
        m_spriteScale = scale;
        m_spriteAntialias = antialias;
    }
    auto it = m_sprites.find(colour);
    if (it != m_sprites.end())
        return *it;
    // The dot drawn as the painter would draw it at an integer position:
    // ellipse with a one map pixel outline and a solid fill of the colour.
    const int margin = int(std::ceil(0.5 * scale)) + 2;
    const int side = int(std::ceil(m_diameter * scale)) + 2 * margin;
    QImage img(side, side, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing, antialias);
    p.translate(margin, margin);
    p.scale(scale, scale);
    const QColor c = QColor::fromRgba(colour);
    p.setPen(QPen(c));
    p.setBrush(QBrush(c));
    p.drawEllipse(QRectF(0, 0, m_diameter, m_diameter));
    p.end();
    // Cut to the painted pixels; the offset says where the cut begins.
    int x0 = side, y0 = side, x1 = -1, y1 = -1;
    for (int y = 0; y < side; ++y) {
        const auto *line = reinterpret_cast<const quint32 *>(img.constScanLine(y));
        for (int x = 0; x < side; ++x)
            if (line[x]) {
                x0 = std::min(x0, x), x1 = std::max(x1, x);
                y0 = std::min(y0, y), y1 = std::max(y1, y);
            }
    }
    Sprite cut;
    if (x1 >= 0) {
        cut.image = img.copy(x0, y0, x1 - x0 + 1, y1 - y0 + 1);
        cut.offset = QPoint(x0 - margin, y0 - margin);
    }
    return *m_sprites.insert(colour, cut);
}

namespace {

// x * a / 255 on the four bytes of a premultiplied pixel, as the painter's
// own source-over does it.
inline quint32 byteMul(quint32 x, quint32 a)
{
    quint32 t = (x & 0xff00ff) * a;
    t = (t + ((t >> 8) & 0xff00ff) + 0x800080) >> 8;
    t &= 0xff00ff;
    x = ((x >> 8) & 0xff00ff) * a;
    x = x + ((x >> 8) & 0xff00ff) + 0x800080;
    x &= 0xff00ff00;
    return x | t;
}

// Source-over of a premultiplied sprite onto a premultiplied image at (x, y)
// (a transparent sprite pixel leaves the image's pixel as it is).
void blend(uchar *dst, int dstStride, int dstWidth, int dstHeight, const QImage &src, int x, int y)
{
    const int x0 = std::max(0, x), y0 = std::max(0, y);
    const int x1 = std::min(dstWidth, x + src.width()), y1 = std::min(dstHeight, y + src.height());
    const uchar *srcBits = src.constBits();
    const int srcStride = src.bytesPerLine();
    for (int row = y0; row < y1; ++row) {
        auto *d = reinterpret_cast<quint32 *>(dst + size_t(row) * size_t(dstStride));
        const auto *s = reinterpret_cast<const quint32 *>(srcBits + size_t(row - y) * size_t(srcStride)) - x;
        for (int col = x0; col < x1; ++col) {
            const quint32 p = s[col];
            d[col] = p + byteMul(d[col], 255 - (p >> 24));
        }
    }
}

} // namespace

void TrackLayer::renderInto(uchar *bits, int stride, const QRect &area, const QTransform &t, bool antialias,
                            const std::vector<int> &order)
{
    QRgb last = 0;
    const Sprite *img = nullptr;
    for (int i : order) {
        const Dot &d = m_dots[size_t(i)];
        if (!img || d.colour != last) {
            img = &sprite(d.colour, t.m11(), antialias);
            last = d.colour;
        }
        const QPointF p = t.map(QPointF(d.x - m_diameter * 0.5, d.y - m_diameter * 0.5));
        if (!img->image.isNull())
            blend(bits, stride, area.width(), area.height(), img->image,
                  qRound(p.x()) + img->offset.x() - area.left(), qRound(p.y()) + img->offset.y() - area.top());
    }
}

bool TrackLayer::canStamp(const QTransform &t) const
{
    return t.type() <= QTransform::TxScale && t.m11() > 0 && t.m11() == t.m22() &&
           m_diameter * t.m11() < kMaxSprite;
}

void TrackLayer::drawDots(QPainter *painter, const QRectF &exposed, const std::vector<int> &order)
{
    const QTransform t = painter->worldTransform();
    const bool antialias = painter->testRenderHint(QPainter::Antialiasing);
    const bool blit = canStamp(t) && painter->device();
    if (!blit) {
        for (int i : order) {
            const QColor c = QColor::fromRgba(m_dots[size_t(i)].colour);
            painter->setPen(QPen(c));
            painter->setBrush(QBrush(c));
            painter->drawEllipse(dotRect(i));
        }
        return;
    }
    // The dots are laid over each other in an image of the exposed area,
    // which then goes onto the map in one draw: source-over in two steps
    // gives what it gives in one.
    const QRect area = t.mapRect(exposed).toAlignedRect().intersected(
        QRect(0, 0, painter->device()->width(), painter->device()->height()));
    if (area.isEmpty())
        return;
    if (m_buffer.width() < area.width() || m_buffer.height() < area.height())
        m_buffer = QImage(std::max(m_buffer.width(), area.width()),
                          std::max(m_buffer.height(), area.height()), QImage::Format_ARGB32_Premultiplied);
    uchar *bits = m_buffer.bits();
    const int stride = m_buffer.bytesPerLine();
    for (int row = 0; row < area.height(); ++row)
        std::memset(bits + size_t(row) * size_t(stride), 0, size_t(area.width()) * 4);

    renderInto(bits, stride, area, t, antialias, order);
    painter->save();
    painter->resetTransform();
    painter->drawImage(area.topLeft(), QImage(bits, area.width(), area.height(), stride,
                                              QImage::Format_ARGB32_Premultiplied));
    painter->restore();
}

void TrackLayer::paint(QPainter *painter, const QStyleOptionGraphicsItem *option, QWidget *)
{
    if (m_dots.empty() || m_diameter <= 0)
        return;
    const QTransform t = painter->worldTransform();
    const double scale = std::max(std::abs(t.m11()) + std::abs(t.m21()), 1e-9);
    const double pad = kDevicePad / scale;
    const QRectF exposed = option->exposedRect.adjusted(-pad, -pad, pad, pad);
    QPaintDevice *device = painter->device();
    if (device && canStamp(t) && qint64(device->width()) * device->height() <= kMaxCachePixels) {
        // The dots as the device shows them are kept in an image: a repaint
        // copies from it, whatever number of dots lies under the repainted part.
        const QSize size(device->width(), device->height());
        const bool antialias = painter->testRenderHint(QPainter::Antialiasing);
        if (!m_cacheValid || t != m_cacheTransform || m_cache.size() != size || antialias != m_cacheAntialias) {
            if (m_cache.size() != size)
                m_cache = QImage(size, QImage::Format_ARGB32_Premultiplied);
            m_cache.fill(0);
            m_cacheTransform = t;
            m_cacheAntialias = antialias;
            m_cacheValid = true;
            const QRectF all = t.inverted().mapRect(QRectF(QPointF(0, 0), QSizeF(size)));
            renderInto(m_cache.bits(), m_cache.bytesPerLine(), m_cache.rect(), t, antialias,
                       dotsIn(all.adjusted(-pad, -pad, pad, pad)));
        }
        const QRect area = t.mapRect(exposed).toAlignedRect().intersected(m_cache.rect());
        if (!area.isEmpty()) {
            painter->save();
            painter->resetTransform();
            painter->drawImage(area.topLeft(), m_cache, area);
            painter->restore();
        }
        return;
    }
    drawDots(painter, exposed, dotsIn(exposed));
}
