#pragma once
// Channel distributions of the assay benchmarks' Poisson spectra: contents
// drift slowly along the flight lines through 64 levels, each keeping its
// distributions (one second of counts per channel).
#include "tests/analysis/assay_fixture.h"

#include <cmath>
#include <random>
#include <vector>

namespace assay_bench {

constexpr int kLevels = 64;

inline std::vector<std::vector<std::poisson_distribution<int>>> driftLevels()
{
    std::vector<std::vector<std::poisson_distribution<int>>> levels(kLevels);
    for (int v = 0; v < kLevels; ++v) {
        const double phase = 2.0 * 3.141592653589793 * v / kLevels;
        const double contents[3] = {1.5 + 0.5 * std::sin(phase), 2.5 + std::cos(phase),
                                    9.0 + 2.0 * std::sin(2.0 * phase)};
        const QVector<int> mean = assay_test::mixture(contents, 1000);
        for (int c = 0; c < 1024; ++c)
            levels[size_t(v)].emplace_back(mean[c] / 1000.0 + 1e-9);
    }
    return levels;
}

} // namespace assay_bench
