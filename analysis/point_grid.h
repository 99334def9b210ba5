#pragma once
// Neighbour search over positions in degrees: cells of a latitude/longitude
// grid at least as large as the search radius, so that every point closer
// than the radius (great-circle distance) to a query lies in the 3 x 3 cells
// around it. The search then costs the points near the query, not all of
// them.
#include <unordered_map>
#include <vector>

class PointGrid
{
public:
    struct Point
    {
        double lat;
        double lon;
    };

    // `radius` in metres, as measured on a sphere of 6371 km.
    PointGrid(const std::vector<Point> &points, double radius);

    // Indices (ascending) of the points that may lie closer than the radius
    // to (lat, lon): all that do, and some that don't.
    void candidates(double lat, double lon, std::vector<int> *out) const;

private:
    long long cellKey(long long latCell, long long lonCell) const;
    long long latCell(double lat) const;
    long long lonCell(double lon) const;
    static bool usable(double lat, double lon);

    std::vector<Point> m_points;
    bool m_none = false;    // radius 0 or less: nothing is closer
    double m_latWidth = 0;  // degrees
    double m_lonWidth = 0;  // degrees
    long long m_lonCells = 1;
    std::unordered_map<long long, std::vector<int>> m_cells;
    // Points with no usable position are candidates of every query.
    std::vector<int> m_everywhere;
};
