/*
 * Buckets point indices into latitude/longitude cells whose sizes the constructor derives from the
 * radius. candidates gathers the 3 x 3 block of cells around a query, plus the points that have no
 * usable position. latCell, lonCell and cellKey all depend on the widths and cell count fixed at
 * construction, so they must not change afterwards.
 */
#include "analysis/point_grid.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double kEarthRadius = 6371000.0;
constexpr double kPi = 3.141592653589793;
// Cells a little larger than the bounds, against rounding.
constexpr double kMargin = 1.001;

} // namespace

bool PointGrid::usable(double lat, double lon)
{
    // NaN, infinite coordinates and latitudes beyond ±90 are unusable.
    return std::isfinite(lat) && std::isfinite(lon) && std::fabs(lat) <= 90.0;
}

PointGrid::PointGrid(const std::vector<Point> &points, double radius) : m_points(points)
{
    // The negated test also treats a NaN radius as no radius.
    if (!(radius > 0.0)) {
        m_none = true;
        return;
    }
    // A great-circle distance below the radius bounds the latitude difference
    // by radius / R and, with c the smallest cosine of the latitudes, the
    // longitude difference by 2 asin(sin(radius / 2R) / c).
    const double half = radius / (2.0 * kEarthRadius);
    // The smallest cosine comes from the most poleward usable point, so the longitude width
    // suffices for every point.
    double cmin = 1.0;
    for (const Point &p : points)
        if (usable(p.lat, p.lon))
            cmin = std::min(cmin, std::cos(p.lat * kPi / 180.0));
    // Example: a radius of 1000 m gives half ≈ 7.85e-5 rad and a latitude width of about 0.009
    // degrees.
    m_latWidth = std::min(360.0, 2.0 * half * 180.0 / kPi * kMargin);
    // s = 2 stands for "no bound" when half reaches π/2 or a point lies at a pole. Any s >= 1
    // leaves a single longitude cell spanning 360 degrees.
    const double s = half < kPi / 2 && cmin > 1e-9 ? std::sin(half) / cmin : 2.0;
    if (s < 1.0) {
        const double lonBound = 2.0 * std::asin(s) * 180.0 / kPi * kMargin;
        m_lonCells = std::max(1LL, (long long)std::floor(360.0 / lonBound));
    }
    m_lonWidth = 360.0 / double(m_lonCells);
    for (int i = 0; i < int(points.size()); ++i) {
        const Point &p = points[size_t(i)];
        if (usable(p.lat, p.lon))
            m_cells[cellKey(latCell(p.lat), lonCell(p.lon))].push_back(i);
        else
            m_everywhere.push_back(i);
    }
}

long long PointGrid::latCell(double lat) const
{
    return (long long)std::floor((lat + 90.0) / m_latWidth);
}

long long PointGrid::lonCell(double lon) const
{
    double l = std::fmod(lon + 180.0, 360.0);
    if (l < 0)
        l += 360.0;
    // The clamp keeps a value that rounds onto 360 inside the last cell.
    return std::min(m_lonCells - 1, (long long)std::floor(l / m_lonWidth));
}

long long PointGrid::cellKey(long long latCell, long long lonCell) const
{
    // The multiplier exceeds every longitude cell index, so distinct cell pairs never share a key,
    // including latitude cells -1 and one past the top.
    return latCell * (m_lonCells + 1) + lonCell;
}

void PointGrid::candidates(double lat, double lon, std::vector<int> *out) const
{
    out->clear();
    if (m_none)
        return;
    if (!usable(lat, lon)) {
        for (int i = 0; i < int(m_points.size()); ++i)
            out->push_back(i);
        return;
    }
    const long long la = latCell(lat);
    const long long lo = lonCell(lon);
    std::vector<long long> lonCells;
    for (long long d = -1; d <= 1; ++d) {
        // Neighbours wrap around the ±180 meridian. With fewer than 3 longitude cells the wrapped
        // indices repeat, and the duplicate check stops a cell from being added twice (with 1
        // cell, all three are 0).
        const long long c = ((lo + d) % m_lonCells + m_lonCells) % m_lonCells;
        if (std::find(lonCells.begin(), lonCells.end(), c) == lonCells.end())
            lonCells.push_back(c);
    }
    for (long long a = la - 1; a <= la + 1; ++a) {
        for (long long c : lonCells) {
            const auto it = m_cells.find(cellKey(a, c));
            if (it != m_cells.end())
                out->insert(out->end(), it->second.begin(), it->second.end());
        }
    }
    out->insert(out->end(), m_everywhere.begin(), m_everywhere.end());
    // Cells arrive in map order, so the result is sorted here. Each point sits in exactly one cell
    // or in m_everywhere, and each cell is visited once, so no index repeats.
    std::sort(out->begin(), out->end());
}
