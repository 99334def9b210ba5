// The neighbour grid never misses a point in range: compared with checking
// every pair, across the antimeridian, near a pole and at many radii.
#include "analysis/point_grid.h"

#include "analysis/assay_worker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

namespace {

TEST(PointGrid, CandidatesHoldEveryPointInRange)
{
    std::mt19937 rng(7);
    struct Cluster {
        double lat, lon, spreadDeg;
    };
    const Cluster clusters[] = {
        {50.0, 14.0, 0.05},   {0.0, 0.0, 0.01},    {-33.9, 151.2, 0.2},
        {10.0, 179.999, 0.01}, {10.0, -179.999, 0.01}, // both sides of the antimeridian
        {89.999, 30.0, 0.002}, {-89.9995, -120.0, 0.001},
    };
    std::vector<PointGrid::Point> points;
    for (const Cluster &c : clusters) {
        std::uniform_real_distribution<double> d(-c.spreadDeg, c.spreadDeg);
        for (int i = 0; i < 150; ++i) {
            double lon = c.lon + d(rng);
            if (lon > 180)
                lon -= 360;
            if (lon < -180)
                lon += 360;
            points.push_back({std::max(-90.0, std::min(90.0, c.lat + d(rng))), lon});
        }
    }
    points.push_back({0.0, 0.0}); // no position
    points.push_back({91.0, 5.0}); // not a latitude: every query's candidate
    for (double radius : {0.0, 1.0, 15.0, 120.0, 500.0, 5000.0, 50000.0}) {
        const PointGrid grid(points, radius);
        std::vector<int> candidates;
        for (size_t q = 0; q < points.size(); q += 3) {
            grid.candidates(points[q].lat, points[q].lon, &candidates);
            ASSERT_TRUE(std::is_sorted(candidates.begin(), candidates.end()));
            const std::set<int> got(candidates.begin(), candidates.end());
            ASSERT_EQ(got.size(), candidates.size()); // each once
            for (size_t i = 0; i < points.size(); ++i) {
                const double d = AssayWorker::distance(points[q].lat, points[q].lon, points[i].lat,
                                                       points[i].lon);
                if (d < radius) {
                    ASSERT_TRUE(got.count(int(i))) << "radius " << radius << " query " << q
                                                   << " misses " << i << " at " << d << " m";
                }
            }
            if (radius == 0.0) {
                ASSERT_TRUE(candidates.empty());
            }
        }
    }
}

TEST(PointGrid, SearchStaysLocal)
{
    // 3,600 points 10 m apart on a line: a 15 m search looks at a handful.
    std::vector<PointGrid::Point> points;
    for (int i = 0; i < 3600; ++i)
        points.push_back({50.0, 14.0 + 0.00014 * i});
    const PointGrid grid(points, 15.0);
    std::vector<int> candidates;
    grid.candidates(points[1800].lat, points[1800].lon, &candidates);
    EXPECT_LE(candidates.size(), 12u);
    EXPECT_TRUE(std::count(candidates.begin(), candidates.end(), 1799));
    EXPECT_TRUE(std::count(candidates.begin(), candidates.end(), 1801));
}

} // namespace
