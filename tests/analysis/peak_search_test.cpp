// Peak search on synthetic spectra, its acceptance tests and traces, the
// smoothing filters and the fitting routines.
#include "analysis/peak_util.h"
#include "analysis/zr_subr.h"
#include "comm/log.h"
#include "spectrum_synth.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

const float kCalib[3] = {0.0f, 3.0f, 0.0f};

// Records every trace of the search as "LEVEL|text".
class TraceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        lines().clear();
        log_redirect(&record);
    }
    void TearDown() override { log_redirect(nullptr); }

    static std::vector<std::string> &lines()
    {
        static std::vector<std::string> v;
        return v;
    }
    static int record(const char *level, int, const char *text)
    {
        lines().push_back(std::string(level ? level : "") + "|" + text);
        return 1;
    }
    static int count(const std::string &line)
    {
        int n = 0;
        for (const auto &l : lines())
            n += l == line;
        return n;
    }
};

struct Found {
    int count;
    std::vector<peak_t> peaks;
};

Found search(const std::vector<int> &counts, unsigned flags = 0, int capacity = 25,
             float t = 7.0f)
{
    Found f;
    f.peaks.resize(size_t(std::max(capacity, 1)));
    f.count = ZR_search_peaks(counts.data(), unsigned(counts.size()), 220.0f, t, f.peaks.data(),
                              capacity, kCalib, 0, flags);
    f.peaks.resize(size_t(std::max(f.count, 0)));
    return f;
}

// The found peak nearest to a channel, or null.
const peak_t *nearest(const Found &f, double channel)
{
    const peak_t *best = nullptr;
    for (const peak_t &p : f.peaks) {
        if (!best || std::fabs(p.center - channel) < std::fabs(best->center - channel))
            best = &p;
    }
    return best;
}

using TraceSearch = TraceTest;

} // namespace

TEST(PeakSearch, ChannelCountLimitsAndEmptySpectra)
{
    std::vector<int> counts(1025, 100);
    peak_t peaks[25];
    EXPECT_EQ(ZR_search_peaks(counts.data(), 1025, 220, 7, peaks, 25, kCalib, 0, 0), -1);
    EXPECT_EQ(ZR_search_peaks(counts.data(), 0, 220, 7, peaks, 25, kCalib, 0, 0), 0);
    EXPECT_EQ(ZR_search_peaks(counts.data(), 1, 220, 7, peaks, 25, kCalib, 0, 0), 0);
    EXPECT_EQ(search(std::vector<int>(1024, 100)).count, 0) << "flat";
    EXPECT_EQ(search(std::vector<int>(1024, 0)).count, 0) << "empty";
    EXPECT_EQ(search(synth::spectrum({})).count, 0) << "background alone";
}

TEST(PeakSearch, FindsSyntheticPeaksWithinAFractionOfAChannel)
{
    // Cs-137 (662 keV), Co-60 (1173, 1332 keV) and K-40 (1460 keV) at
    // 3 keV per channel, on an exponential background.
    const std::vector<synth::Peak> planted = {
        {662 / 3.0, 400}, {1173 / 3.0, 150}, {1332 / 3.0, 120}, {1460 / 3.0, 80}};
    struct Case {
        const char *what;
        double floor; // background counts per channel far out
        unsigned seed;
        double tolerance; // channels, or a fraction of the FWHM with noise
    } cases[] = {{"noiseless", 20, 0, 0.5},
                 {"Poisson noise", 100, 12345, 0.1},
                 {"Poisson noise", 100, 777, 0.1},
                 {"Poisson noise", 100, 3, 0.1}};
    for (const Case &c : cases) {
        const Found f = search(synth::spectrum(planted, 2000, c.floor, 7.0, c.seed));
        EXPECT_EQ(f.count, int(planted.size())) << c.what << " " << c.seed;
        for (const synth::Peak &p : planted) {
            const peak_t *q = nearest(f, p.channel);
            ASSERT_NE(q, nullptr);
            const double tolerance =
                c.seed ? c.tolerance * synth::fwhmChannels(p.channel, 7.0) : c.tolerance;
            EXPECT_NEAR(q->center, p.channel, tolerance) << c.what << " " << p.channel;
            EXPECT_NEAR(q->energy, 3 * q->center, 1e-3);
            // The smoothing widens the peaks a little; noise more.
            EXPECT_NEAR(q->fwhm, synth::fwhmChannels(p.channel, 7.0), 0.25 * q->fwhm)
                << c.what << " " << p.channel;
            EXPECT_EQ(q->flags, 0);
            EXPECT_GE(q->area, 1);
            EXPECT_LE(q->left, int(p.channel));
            EXPECT_GE(q->right, int(p.channel));
        }
    }
}

TEST(PeakSearch, RegionSumsBeyondTheIntRangeAreClamped)
{
    // A peak of 6e7 counts per channel and FWHM 50 on 1e6: its region sums
    // to more than 2^31 - 1.
    std::vector<int> counts(1024);
    for (int i = 0; i < 1024; ++i) {
        const double u = (i - 400) / 50.0;
        counts[size_t(i)] = int(1e6 + 6e7 * std::exp(-2.77259 * u * u));
    }
    const Found f = search(counts);
    ASSERT_EQ(f.count, 1);
    EXPECT_NEAR(f.peaks[0].center, 400, 0.5);
    EXPECT_EQ(f.peaks[0].roi, INT_MAX);
    EXPECT_EQ(f.peaks[0].area, INT_MAX);
    EXPECT_GE(f.peaks[0].bg, 0);
}

TEST(PeakSearch, NoFalsePeaksOnNoisyFlatBackground)
{
    for (unsigned seed : {1u, 2u, 3u, 4u}) {
        std::vector<int> counts(1024);
        std::mt19937 rng(seed);
        std::poisson_distribution<int> poisson(200);
        for (int &c : counts)
            c = poisson(rng);
        EXPECT_EQ(search(counts).count, 0) << seed;
    }
}

TEST(PeakSearch, SecondPassListsOnlyItsOwnPeaks)
{
    const std::vector<synth::Peak> planted = {{662 / 3.0, 400}, {1460 / 3.0, 80}};
    const Found f = search(synth::spectrum(planted), ZR_SECOND_PASS);
    ASSERT_EQ(f.count, 2);
    EXPECT_NEAR(f.peaks[0].center, 662 / 3.0, 1.0);
    EXPECT_NEAR(f.peaks[1].center, 1460 / 3.0, 1.0);
}

TEST_F(TraceSearch, AcceptanceAndListTraces)
{
    const std::vector<int> counts =
        synth::spectrum({{662 / 3.0, 400}, {1173 / 3.0, 150}, {1332 / 3.0, 120}});
    Found f = search(counts, 0, 1);
    EXPECT_EQ(f.count, 1);
    EXPECT_EQ(count("ANAL_PP3|Accepted as singlet.\n"), 1);
    EXPECT_EQ(count("ANAL_PP2|Rejected, list full!\n"), 2);

    lines().clear();
    f = search(counts, 0, 0);
    EXPECT_EQ(f.count, 0);
    EXPECT_EQ(count("ANAL_PP2|Rejected, list full!\n"), 3);
    EXPECT_EQ(count("ANAL_PP3|Accepted as singlet.\n"), 0);
    // Every candidate ends with an empty progress line.
    EXPECT_GE(count("ANAL_PP|\n"), 3);
}

TEST_F(TraceSearch, NarrowExpectedWidthIsWidenedToTwoChannels)
{
    // A spike at channel 5 on nothing: the average smooths it into a
    // plateau over channels 4 to 6, whose first channel is the candidate.
    // There the width law gives 1.2 channels, widened to 2 with offset 1.
    std::vector<int> counts(1024, 0);
    counts[5] = 300;
    search(counts);
    EXPECT_EQ(count("ANAL_PP|Testing possible peak on 4.000000...\n"), 1);
    EXPECT_EQ(count("ANAL_PP|width:2.000000 idel:1\n"), 1);
}

TEST_F(TraceSearch, PeakCheckFailuresInOrder)
{
    // A passing peak at channel 300 of 1024, then one field spoilt per row.
    peak_t good{};
    good.ampl = 100;
    good.fwhm = 16;
    good.center = 300;
    good.left = 280;
    good.right = 320;
    good.roi = 3000;
    good.bg = 1000;
    good.area = 2000;
    good.qfit = 1;
    // left/max = exp(-2.77259 x (20/16)^2) = 0.013; area/bg = 2000 / (5 x 63.2) = 6.3.
    ASSERT_EQ(peak_check_params(&good, 1024), 0);

    struct Case {
        const char *what;
        void (*spoil)(peak_t &);
        std::string text;
    } cases[] = {
        {"amplitude below 10 at 29 %", [](peak_t &p) { p.ampl = 9.9f; },
         "Peak amplitude too small (9.90 vs. 10.00)!\n"},
        {"amplitude at 40 % needs 5", [](peak_t &p) { p.center = 410; p.left = 390; p.right = 430; p.ampl = 4.9f; },
         "Peak amplitude too small (4.90 vs. 5.00)!\n"},
        {"amplitude at 90 % needs 1.6", [](peak_t &p) { p.center = 922; p.left = 902; p.right = 942; p.ampl = 1.5f; },
         "Peak amplitude too small (1.50 vs. 1.60)!\n"},
        {"fit quality", [](peak_t &p) { p.qfit = 21; }, "Quality of fit too bad(21.00>20)!\n"},
        {"left/max", [](peak_t &p) { p.left = 293; }, "Peak left/max ration not in range!\n"},
        {"right/max", [](peak_t &p) { p.right = 307; }, "Peak right/max ration not in range!\n"},
        {"area", [](peak_t &p) { p.area = 300; }, "Peak area too small (area_bg_ratio=0.949)!\n"},
        {"position ratio", [](peak_t &p) { p.left = 200; p.right = 1300; },
         "Peak pos ratio not in range(pp_ratio=0.091)!\n"},
        {"quality and left/max: the first failure ends the tests",
         [](peak_t &p) { p.qfit = 25; p.left = 293; }, "Quality of fit too bad(25.00>20)!\n"},
    };
    for (const Case &c : cases) {
        lines().clear();
        peak_t p = good;
        c.spoil(p);
        EXPECT_EQ(peak_check_params(&p, 1024), -1) << c.what;
        int failures = 0;
        for (const auto &l : lines())
            failures += l.rfind("ANAL_PP2|", 0) == 0;
        EXPECT_EQ(failures, 1) << c.what;
        EXPECT_EQ(count("ANAL_PP2|" + c.text), 1) << c.what;
    }
    // The fit quality only counts above channel 80; right/max is not
    // tested from channel 800 on.
    peak_t low = good;
    low.center = 60; low.left = 40; low.right = 80; low.qfit = 50; low.ampl = 20;
    EXPECT_EQ(peak_check_params(&low, 1024), 0);
    peak_t high = good;
    high.center = 850; high.left = 830; high.right = 857;
    EXPECT_EQ(peak_check_params(&high, 1024), 0);
}

TEST_F(TraceSearch, WidthClassesWithClassification)
{
    // One Gaussian at channel 400 whose FWHM is a multiple of the width law
    // (5.17 % there): narrow below 0.6 of it, a singlet up to 1.6, wide up to
    // 2.2, refused beyond. A wide peak that is one Gaussian does not decode.
    const struct {
        double factor;
        int count;
        int flags;
        const char *trace;
    } cases[] = {
        {0.45, 1, PEAK_NARROW, "ANAL_PP3|Accepted as narrow dublet.\n"},
        {1.0, 1, 0, "ANAL_PP3|Accepted as singlet.\n"},
        {2.0, 1, PEAK_WIDE, "ANAL_PP3|Decoding failed!\n"},
        {3.0, 0, 0, nullptr},
    };
    for (const auto &c : cases) {
        lines().clear();
        const double fwhm = c.factor * synth::fwhmChannels(400, 7);
        std::vector<int> counts(1024);
        for (int i = 0; i < 1024; ++i) {
            const double u = (i - 400) / fwhm;
            counts[size_t(i)] = int(std::lround(50 + 300 * std::exp(-2.77259 * u * u)));
        }
        const Found f = search(counts, ZR_CLASSIFY | ZR_DECODE);
        ASSERT_EQ(f.count, c.count) << c.factor;
        if (c.count) {
            EXPECT_EQ(f.peaks[0].flags, c.flags) << c.factor;
            EXPECT_NEAR(f.peaks[0].center, 400, 0.5);
            EXPECT_EQ(count(c.trace), 1) << c.factor;
        } else {
            int refused = 0;
            for (const auto &l : lines())
                refused += l.find("is not in range") != std::string::npos;
            EXPECT_EQ(refused, 1);
        }
        // Without classification every peak is a singlet.
        const Found plain = search(counts);
        for (const peak_t &p : plain.peaks)
            EXPECT_EQ(p.flags, 0);
    }
}

TEST_F(TraceSearch, WideDoubletIsDecodedIntoTwoPeaks)
{
    // Two peaks of the law's width (11.2 channels at 150) 0.9 FWHM apart,
    // the second at 70 %: one wide maximum.
    const double fwhm = synth::fwhmChannels(150, 7);
    const std::vector<int> counts =
        synth::spectrum({{150, 300}, {150 + 0.9 * fwhm, 210}}, 0, 50);

    Found f = search(counts, ZR_CLASSIFY);
    ASSERT_EQ(f.count, 1);
    EXPECT_EQ(f.peaks[0].flags, PEAK_WIDE);
    EXPECT_EQ(count("ANAL_PP3|Accepted as large dublet.\n"), 1);
    EXPECT_EQ(count("ANAL_PP3|Decoding failed!\n"), 1);
    const float wideCenter = f.peaks[0].center;

    lines().clear();
    f = search(counts, ZR_CLASSIFY | ZR_DECODE | ZR_KEEP_WIDE);
    ASSERT_EQ(f.count, 2);
    EXPECT_NEAR(f.peaks[0].center, 150, 0.5);
    EXPECT_NEAR(f.peaks[1].center, 150 + 0.9 * fwhm, 0.5);
    EXPECT_EQ(f.peaks[0].fwhm, f.peaks[1].fwhm) << "one common width";
    EXPECT_EQ(f.peaks[0].flags, 0);
    EXPECT_EQ(f.peaks[1].flags, 0);
    int decoded = 0;
    for (const auto &l : lines())
        decoded += l.rfind("ANAL_PP3|Dublet decoded:pp1=150.", 0) == 0;
    EXPECT_EQ(decoded, 1);
    // The wide record kept beside the pair lies within the first peak's
    // duplicate distance (center x fwhm / 400).
    EXPECT_LT(std::fabs(wideCenter - f.peaks[0].center), f.peaks[0].center * f.peaks[0].fwhm / 400);
    EXPECT_EQ(count("ANAL_PP2|Rejected, already in list!\n"), 1);
}

TEST(SmoothingFilters, GaussKernelZones)
{
    // A unit impulse keeps the centre weight of its channel's zone.
    const struct {
        int channel;
        float centre;
    } cases[] = {{20, 1},        {21, 0.97826f}, {51, 0.97826f}, {52, 0.59826f},
                 {85, 0.59826f}, {86, 0.39905f}, {128, 0.39905f}, {129, 0.29937f},
                 {1019, 0.29937f}, {1020, 1},    {1023, 1}};
    for (const auto &c : cases) {
        std::vector<float> v(1024, 0);
        v[size_t(c.channel)] = 1;
        ZR_filter_gauss(v.data(), 1024);
        EXPECT_NEAR(v[size_t(c.channel)], c.centre, 1e-6) << c.channel;
    }
    // Neighbours take the weights of their own zone: channel 130 sees an
    // impulse at 129 with its ±1 weight 0.22598 and 128 with 0.24204.
    std::vector<float> v(1024, 0);
    v[129] = 1;
    ZR_filter_gauss(v.data(), 1024);
    EXPECT_NEAR(v[130], 0.22598f, 1e-6);
    EXPECT_NEAR(v[128], 0.24204f, 1e-6);
    EXPECT_NEAR(v[133], 0.00333f, 1e-6);
    EXPECT_EQ(v[134], 0.0f);

    std::vector<float> four = {1, 5, 2, 8};
    ZR_filter_gauss(four.data(), 4);
    EXPECT_EQ(four, (std::vector<float>{1, 5, 2, 8}));
}

TEST(SmoothingFilters, MovingAverage)
{
    std::vector<float> v(1024);
    for (size_t i = 0; i < v.size(); ++i)
        v[i] = float((i * 37) % 101);
    const float first = v[0];
    ZR_filter_avg(v.data(), 1024, 0, 8);
    EXPECT_EQ(v[0], first) << "channel 0 averages itself only";
    std::vector<float> flat(1024, 42.5f);
    ZR_filter_avg(flat.data(), 1024, 0, 25);
    for (float f : flat)
        ASSERT_NEAR(f, 42.5f, 1e-4);
    // At channel 1000 with p = 8 the half-width is
    // 1000 x 64 x 1000^-0.3754 x 0.0015 = 7.3: channels 992 to 1008.
    std::vector<float> step(1024, 0);
    for (int i = 1008; i < 1024; ++i)
        step[size_t(i)] = 17;
    ZR_filter_avg(step.data(), 1024, 0, 8);
    EXPECT_NEAR(step[1000], 17.0f / 17, 1e-5);
}

TEST_F(TraceTest, FittedPeakBelowTheChordFails)
{
    // Data rising from 10 to 50; a small Gaussian on a line 30 below.
    std::vector<float> v(100);
    for (int i = 0; i < 100; ++i)
        v[size_t(i)] = 10 + 0.4f * i;
    EXPECT_EQ(test_fitted_peak(v.data(), 100, 20, 40, 30, 5, 6, -20, 0.4f), 0);
    // Sum2 over 20..39 is close to the Gaussian's integral 1.0645 x 5 x 6.
    EXPECT_EQ(count("ANAL_PP|Sum1:0.0 Sum2:31.9 (ratio=0.000)\n"), 1) << lines()[0];
    EXPECT_EQ(count("ANAL_PP2|Sum1/Sum2 ratio out of limit!\n"), 1);
    // A Gaussian standing out of the chord passes.
    EXPECT_EQ(test_fitted_peak(v.data(), 100, 20, 40, 30, 5, 6, 10, 0.4f), 1);
    // A region past the spectrum is cut to it, an empty one fails.
    EXPECT_EQ(test_fitted_peak(v.data(), 100, 90, 140, 95, 5, 6, 10, 0.4f), 1);
    EXPECT_EQ(test_fitted_peak(v.data(), 100, 40, 40, 30, 5, 6, 10, 0.4f), 0);
}

TEST(DoubletFit, StartChecksAndWindow)
{
    std::vector<float> v(200, 0);
    for (int i = 0; i < 200; ++i) {
        const double u1 = (i - 90) / 9.0, u2 = (i - 106) / 9.0;
        v[size_t(i)] = float(20 + 300 * std::exp(-2.77259 * u1 * u1) +
                             200 * std::exp(-2.77259 * u2 * u2));
    }
    peak_t a{}, b{};
    float q = -1;
    const struct {
        const char *what;
        float c1, c2, fwhm;
        int result;
    } cases[] = {
        {"FWHM 0", 90, 106, 0, -3},
        {"first centre outside", -3, 106, 9, -3},
        {"second centre outside", 90, 200, 9, -3},
        {"15 points", 100, 100, 7, -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ZR_gauss2(v.data(), 200, 0, c.c1, c.c2, 400, c.fwhm, 20, 0, 0, 0, 0, 0, &a, &b,
                            &q),
                  c.result)
            << c.what;
    std::vector<float> zero = v;
    zero[90] = 0;
    EXPECT_EQ(ZR_gauss2(zero.data(), 200, 0, 90, 106, 400, 9, 20, 0, 0, 0, 0, 0, &a, &b, &q), -3);

    // From rough starts it settles on the two planted peaks.
    ASSERT_EQ(ZR_gauss2(v.data(), 200, 0, 92, 104, 450, 11, 15, 0, 0, 0, 0, 0, &a, &b, &q), 0);
    EXPECT_NEAR(a.center, 90, 0.2);
    EXPECT_NEAR(b.center, 106, 0.2);
    EXPECT_NEAR(a.fwhm, 9, 0.2);
    EXPECT_NEAR(a.ampl, 300, 10);
    EXPECT_NEAR(b.ampl, 200, 10);
    EXPECT_EQ(a.left, int(a.center - a.fwhm));
    EXPECT_EQ(b.right, int(b.center + b.fwhm));
    EXPECT_LT(q, 1);
    EXPECT_EQ(ZR_gauss2(v.data(), 200, 0, 92, 104, 450, 11, 15, 0, 0, 0, 0, 0, &a, &b, nullptr), 0);

    // At the start of the spectrum the window (from 5 - 6) is cut to it and
    // nothing before the array is read; the records' regions may start
    // before channel 0 as the peaks' own (int)(centre - FWHM).
    std::vector<float> edge(30);
    for (int i = 0; i < 30; ++i) {
        const double u1 = (i - 5) / 6.0, u2 = (i - 12) / 6.0;
        edge[size_t(i)] = float(10 + 300 * std::exp(-2.77259 * u1 * u1) +
                                200 * std::exp(-2.77259 * u2 * u2));
    }
    ASSERT_EQ(ZR_gauss2(edge.data(), 30, 0, 5, 12, 450, 6, 10, 0, 0, 0, 0, 0, &a, &b, &q), 0);
    EXPECT_NEAR(a.center, 5, 0.1);
    EXPECT_NEAR(b.center, 12, 0.1);
    EXPECT_LE(a.left, 0);
}

TEST(LinearSolver, SolvesAndRefusesSingularSystems)
{
    // x = (1, 2, 3): b = A x by hand.
    float a[9] = {2, 1, 0, 1, 3, 1, 0, 1, 4};
    float b[3] = {4, 10, 14};
    ASSERT_EQ(ZR_matinv(a, b, 3), 0);
    EXPECT_NEAR(b[0], 1, 1e-5);
    EXPECT_NEAR(b[1], 2, 1e-5);
    EXPECT_NEAR(b[2], 3, 1e-5);
    // A pivot on the off-diagonal: x = (5, -2).
    float p[4] = {0, 1, 1, 0};
    float q[2] = {-2, 5};
    ASSERT_EQ(ZR_matinv(p, q, 2), 0);
    EXPECT_NEAR(q[0], 5, 1e-6);
    EXPECT_NEAR(q[1], -2, 1e-6);
    float s[4] = {1, 2, 2, 4};
    float r[2] = {1, 2};
    EXPECT_EQ(ZR_matinv(s, r, 2), -2);
    float z[4] = {0, 0, 0, 0};
    EXPECT_EQ(ZR_matinv(z, r, 2), -2);
    EXPECT_EQ(ZR_matinv(z, r, 0), 0);
    EXPECT_EQ(ZR_matinv(z, r, 11), -3);
}

TEST(Derivative, ScaledToHalfTheMaximum)
{
    // Differences 1, 2, 3; mid 2, half 1; largest value among the first
    // three is 3, so v -> (v - 2) x 1.5.
    std::vector<float> v = {0, 1, 3, 6};
    ZR_deriv(v.data(), 4);
    EXPECT_EQ(v, (std::vector<float>{-1.5f, 0, 1.5f, 1.5f}));
    std::vector<float> line = {1, 2, 3};
    ZR_deriv(line.data(), 3);
    EXPECT_EQ(line, (std::vector<float>{0, 0, 0})) << "equal differences";
    std::vector<float> one = {7};
    ZR_deriv(one.data(), 1);
    EXPECT_EQ(one[0], 7);
}

TEST(BackgroundEstimate, ClipsPeaksToTheirLines)
{
    std::vector<float> v(200, 100);
    for (int i = 90; i <= 110; ++i)
        v[size_t(i)] = 500;
    peak_t p{};
    p.left = 85;
    p.right = 115;
    p.bg_a0 = 100;
    p.bg_a1 = 0;
    ASSERT_EQ(ZR_bg_spectrum(v.data(), 200, &p, 1), 0);
    for (float x : v)
        ASSERT_NEAR(x, 90, 1e-3) << "the peak is gone, then 0.9 x";
}
