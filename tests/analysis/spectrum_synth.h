#pragma once
// Synthetic 1024-channel spectra for the peak search tests and benchmark: an
// exponential background plus Gaussian peaks whose FWHM follows the
// detector's width law, t^2 x c^-0.3754 percent at channel c (t the FWHM
// figure at Cs-137), optionally with Poisson noise from a fixed seed.
#include <cmath>
#include <random>
#include <vector>

namespace synth {

struct Peak {
    double channel;
    double amplitude; // counts per channel at the top
};

inline double fwhmChannels(double channel, double t)
{
    return channel * t * t * std::pow(channel, -0.3754) / 100.0;
}

inline std::vector<int> spectrum(const std::vector<Peak> &peaks, double bgScale = 2000,
                                 double bgFloor = 20, double t = 7.0, unsigned seed = 0)
{
    std::vector<int> counts(1024);
    std::mt19937 rng(seed);
    for (int c = 0; c < 1024; ++c) {
        double v = bgScale * std::exp(-c / 150.0) + bgFloor;
        for (const Peak &p : peaks) {
            const double u = (c - p.channel) / fwhmChannels(p.channel, t);
            v += p.amplitude * std::exp(-4 * std::log(2.0) * u * u);
        }
        if (seed != 0) {
            std::poisson_distribution<int> poisson(v);
            counts[size_t(c)] = poisson(rng);
        } else {
            counts[size_t(c)] = int(std::lround(v));
        }
    }
    return counts;
}

} // namespace synth
