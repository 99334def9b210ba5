// Least-squares fit: bin maps, window join, gain correction, the solver
// against GSL's weighted fit, limits, and the recovery of known contents from
// synthetic standards.
#include "analysis/lsq.h"

#include "assay_fixture.h"

#include <gsl/gsl_multifit.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace {

using assay_test::mixture;

// Channels 1-36 map one to a bin (0-35) and 37-268 two to a bin (36-151). Channels 269-552 map
// four to a bin (152-222) and 553-1024 eight to a bin (223-281). Out-of-range channels 0, -3 and
// 1025 all land on bin 281.
TEST(LsqBins, ChannelBoundsMapToBins)
{
    struct Row {
        int (*map)(int);
        int channel;
        int bin;
    };
    // For the pairwise map, 456→228, 457→229 and 1023→512, while 0, 1 and -1 keep their values.
    const Row rows[] = {
        {reduce_ch_loi, 0, 281},    {reduce_ch_loi, 1, 0},      {reduce_ch_loi, 36, 35},
        {reduce_ch_loi, 37, 36},    {reduce_ch_loi, 38, 36},    {reduce_ch_loi, 268, 151},
        {reduce_ch_loi, 269, 152},  {reduce_ch_loi, 553, 223},  {reduce_ch_loi, 1024, 281},
        {reduce_ch_loi, 1025, 281}, {reduce_ch_loi, -3, 281},   {reduce_ch_iva, 456, 228},
        {reduce_ch_iva, 457, 229},  {reduce_ch_iva, 523, 262},  {reduce_ch_iva, 0, 0},
        {reduce_ch_iva, 1, 1},      {reduce_ch_iva, -1, -1},    {reduce_ch_iva, 1023, 512},
    };
    for (const Row &r : rows)
        EXPECT_EQ(r.map(r.channel), r.bin) << r.channel;
}

TEST(LsqBins, RebinningKeepsEveryCount)
{
    // The bin widths of 1, 2, 4 and 8 sum back to 36 + 232 + 284 + 472 = 1024 ones, so no count is
    // lost, and bins from 282 on are cleared.
    std::vector<int32_t> ones(1024, 1);
    reduce_spc_loi(ones.data());
    for (int b = 0; b < 1024; ++b) {
        const int expected = b < 36 ? 1 : b < 152 ? 2 : b < 223 ? 4 : b < 282 ? 8 : 0;
        ASSERT_EQ(ones[size_t(b)], expected) << b;
    }
    std::vector<int32_t> ramp(1024);
    for (int c = 0; c < 1024; ++c)
        ramp[size_t(c)] = c;
    reduce_spc_iva(ramp.data());
    for (int b = 0; b < 1024; ++b)
        ASSERT_EQ(ramp[size_t(b)], b < 512 ? 4 * b + 1 : 0) << b;
}

// Builds a window list from first/last pairs in the given order.
lsq_windows_t windows(std::initializer_list<std::pair<int, int>> list)
{
    lsq_windows_t w{};
    for (const auto &p : list)
        w.windows[w.count++] = {p.first, p.second};
    return w;
}

// Flattens the list's first count windows for comparison with a vector.
std::vector<std::pair<int, int>> pairs(const lsq_windows_t &w)
{
    std::vector<std::pair<int, int>> v;
    for (int i = 0; i < w.count; ++i)
        v.emplace_back(w.windows[i].first, w.windows[i].last);
    return v;
}

TEST(LsqWindows, JoinAndSort)
{
    struct Row {
        lsq_windows_t in;
        std::vector<std::pair<int, int>> joined;
    };
    // Rows in order: overlapping windows merge; windows that merely touch (120 then 121) stay
    // apart; a third window bridges two others; unsorted input comes out sorted by start;
    // duplicates collapse.
    const Row rows[] = {
        {windows({{100, 120}, {110, 130}}), {{100, 130}}},
        {windows({{100, 120}, {121, 130}}), {{100, 120}, {121, 130}}},
        {windows({{100, 110}, {120, 130}, {105, 125}}), {{100, 130}}},
        {windows({{300, 310}, {100, 110}, {305, 320}}), {{100, 110}, {300, 320}}},
        {windows({{50, 60}, {50, 60}}), {{50, 60}}},
    };
    for (const Row &r : rows) {
        lsq_windows_t out{};
        out.count = 3; // cleared by the sorting join
        ASSERT_EQ(roi_join_sort(&r.in, &out), LSQ_OK);
        EXPECT_EQ(pairs(out), r.joined);
    }
}

// Ten disjoint windows plus the one already in out make eleven, which is refused with out left
// unchanged. Into an empty out the same ten fit, so a list holds at most ten.
TEST(LsqWindows, UnionThatDoesNotFitIsRefused)
{
    lsq_windows_t in{};
    for (int i = 0; i < 10; ++i)
        in.windows[in.count++] = {i * 10, i * 10 + 5};
    lsq_windows_t out = windows({{500, 510}});
    EXPECT_EQ(roi_join_all(&in, &out), LSQ_TOO_MANY_WINDOWS);
    EXPECT_EQ(pairs(out), (std::vector<std::pair<int, int>>{{500, 510}}));
    out.count = 0;
    EXPECT_EQ(roi_join_all(&in, &out), LSQ_OK);
    EXPECT_EQ(out.count, 10);
}

TEST(LsqGain, UnitGainKeepsTheCounts)
{
    std::vector<int32_t> in(1024);
    for (int c = 0; c < 1024; ++c)
        in[size_t(c)] = (c * 37) % 101 + c;
    std::vector<float> out(1024, -5.0f);
    gain_correct(in.data(), 1024, 1.0, out.data());
    EXPECT_EQ(out[0], 1.0f); // source below channel 2
    // From channel 1 on, every output must equal its input exactly.
    for (int c = 1; c < 1024; ++c)
        ASSERT_EQ(out[size_t(c)], float(in[size_t(c)])) << c;
}

TEST(LsqGain, KnownValuesOfAStretch)
{
    // A ramp 10, 20, ..., 80 at gain 2: output o reads position (o + 1) / 2 - 1
    // of the ramp and divides by 2.
    const int32_t in[8] = {10, 20, 30, 40, 50, 60, 70, 80};
    float out[8];
    gain_correct(in, 8, 2.0, out);
    // Output 2 reads position 0.5, halfway between 10 and 20; 15 / 2 gives 7.5. Output 3 reads
    // position 1: 20 / 2 = 10. Outputs 0 and 1 take the fixed 1.0.
    const float expected[8] = {1.0f, 1.0f, 7.5f, 10.0f, 12.5f, 15.0f, 17.5f, 20.0f};
    for (int o = 0; o < 8; ++o)
        EXPECT_FLOAT_EQ(out[o], expected[o]) << o;
    // Gain below 1 reads past the end.
    gain_correct(in, 8, 0.5, out);
    // At gain 0.5 the source position is 2o + 1 and the value is doubled: output 1 reads 40 at
    // position 3, giving 80. From output 3 on, the table expects 100000.
    const float past[8] = {40.0f, 80.0f, 120.0f, 100000, 100000, 100000, 100000, 100000};
    for (int o = 0; o < 8; ++o)
        EXPECT_FLOAT_EQ(out[o], past[o]) << o;
}

// The solver against GSL's weighted linear fit, on random well-posed systems.
TEST(LsqSolver, AgreesWithGslWeightedFit)
{
    // A fixed seed keeps the random systems the same on every run.
    std::mt19937 rng(19);
    std::uniform_real_distribution<double> value(-10.0, 10.0), weight(0.05, 3.0);
    // Each pair is rows m by columns k. k stays at most 6 to fit x and sd below, and (3,3) and
    // (6,6) cover square systems.
    const std::pair<int, int> shapes[] = {{3, 3}, {8, 1}, {12, 2}, {40, 3}, {60, 4},
                                          {25, 5}, {90, 6}, {6, 6}, {200, 3}};
    for (const auto &shape : shapes) {
        const int m = shape.first, k = shape.second;
        matrix_t a;
        ASSERT_EQ(alloc_matrix(&a, m, k), LSQ_OK);
        std::vector<double> y(static_cast<size_t>(m)), w(static_cast<size_t>(m));
        gsl_matrix *ga = gsl_matrix_alloc(size_t(m), size_t(k));
        gsl_vector *gy = gsl_vector_alloc(size_t(m)), *gw = gsl_vector_alloc(size_t(m));
        for (int r = 0; r < m; ++r) {
            for (int i = 0; i < k; ++i) {
                a.data[r * k + i] = value(rng);
                gsl_matrix_set(ga, size_t(r), size_t(i), a.data[r * k + i]);
            }
            y[size_t(r)] = value(rng);
            w[size_t(r)] = weight(rng);
            gsl_vector_set(gy, size_t(r), y[size_t(r)]);
            gsl_vector_set(gw, size_t(r), w[size_t(r)]);
        }
        gsl_vector *c = gsl_vector_alloc(size_t(k));
        gsl_matrix *cov = gsl_matrix_alloc(size_t(k), size_t(k));
        gsl_multifit_linear_workspace *work = gsl_multifit_linear_alloc(size_t(m), size_t(k));
        double chisq = 0;
        ASSERT_EQ(gsl_multifit_wlinear(ga, gw, gy, c, cov, &chisq, work), 0);

        double x[6], sd[6], q = -1;
        ASSERT_EQ(lst_sqr(&a, y.data(), w.data(), x, sd, &q), LSQ_OK) << m << "x" << k;
        // q is chi-square per degree of freedom, m - k. A square system has none, so it is
        // compared with the raw chi-square.
        const double expectedQ = m != k ? chisq / (m - k) : chisq;
        EXPECT_NEAR(q, expectedQ, 1e-9 * (1 + expectedQ)) << m << "x" << k;
        for (int i = 0; i < k; ++i) {
            const double ci = gsl_vector_get(c, size_t(i));
            // GSL's weighted covariance is not scaled by the fit quality, so the solver's
            // deviation should equal sqrt(cov_ii × q).
            const double si = std::sqrt(gsl_matrix_get(cov, size_t(i), size_t(i)) * expectedQ);
            EXPECT_NEAR(x[i], ci, 1e-9 * (1 + std::fabs(ci))) << m << "x" << k << " #" << i;
            EXPECT_NEAR(sd[i], si, 1e-9 + 1e-7 * si) << m << "x" << k << " #" << i;
        }
        gsl_multifit_linear_free(work);
        gsl_matrix_free(cov);
        gsl_vector_free(c);
        gsl_vector_free(gw);
        gsl_vector_free(gy);
        gsl_matrix_free(ga);
        free_matrix(&a);
        // free_matrix must reset both the pointer and the row count.
        EXPECT_EQ(a.data, nullptr);
        EXPECT_EQ(a.rows, 0);
    }
}

TEST(LsqSolver, SingularSystemFails)
{
    matrix_t a;
    ASSERT_EQ(alloc_matrix(&a, 4, 2), LSQ_OK);
    // Equal columns give a rank-1 design, so no unique solution exists.
    for (int r = 0; r < 4; ++r)
        a.data[r * 2] = a.data[r * 2 + 1] = r + 1; // two equal columns
    const double y[4] = {1, 2, 3, 4}, w[4] = {1, 1, 1, 1};
    double x[2];
    EXPECT_EQ(lst_sqr(&a, y, w, x, nullptr, nullptr), LSQ_FAILED);
    const double zero[4] = {0, 0, 0, 0};
    // Row 0 becomes (1, 5), so the columns differ. With every weight 0 the weighted system still
    // carries no information and must fail.
    a.data[1] = 5; // full rank, but every weight 0
    EXPECT_EQ(lst_sqr(&a, y, zero, x, nullptr, nullptr), LSQ_FAILED);
    free_matrix(&a);
}

TEST(LsqLimits, PartialAndSummaryLimits)
{
    std::unique_ptr<sample_t> s(new sample_t());
    std::unique_ptr<lsq_params_t> p(new lsq_params_t());
    p->count = 3;
    const float contents[3] = {1.0f, 2.0f, 0.5f}, dev[3] = {0.5f, 0.5f, 0.1f};
    const float partial[3] = {1.2f, 0.0f, 1.0f};
    // Flags start at 7 so the test can see that each one is rewritten.
    for (int j = 0; j < 3; ++j) {
        s->contents[j] = contents[j];
        s->deviations[j] = dev[j];
        p->partial_limits[j] = partial[j];
        s->partial_flags[j] = 7;
    }
    p->components[0].summary = 1;
    p->components[1].summary = 1; // no partial limit: not summed
    p->components[2].summary = 0;
    int status = 0;
    // Component 0: 1.0 + 0.5 = 1.5, above its limit 1.2, so it is flagged. Component 2: 0.6 is not
    // above 1.0. Component 1 has no limit and is cleared. Any flag sets the partial status.
    check_partial_limit(s.get(), p.get(), &status);
    EXPECT_EQ(status, LSQ_STATUS_PARTIAL);
    EXPECT_EQ(s->partial_flags[0], 1); // 1.5 / 1.2 > 1
    EXPECT_EQ(s->partial_flags[1], 0);
    EXPECT_EQ(s->partial_flags[2], 0); // 0.6 / 1.0

    struct Row {
        int useAbs, useRel;
        float limit;
        int status;
    };
    // The sum is 1.5, from component 0 alone, and rel is 1.5 / 1.2 = 1.25. The absolute bit (2)
    // sets at limit 1.0 but not at 1.5, so the test is strictly above. The relative bit (4) sets
    // even at limit 99, so it is not judged against that limit.
    for (const Row &r : {Row{0, 0, 0.0f, 0}, Row{1, 0, 1.0f, 2}, Row{1, 0, 1.5f, 0},
                         Row{0, 1, 99.0f, 4}, Row{1, 1, 1.0f, 6}}) {
        int st = 0;
        float sum = -1, rel = -1;
        check_summary_limit(s.get(), p.get(), r.useAbs, r.useRel, r.limit, &st, &sum, &rel);
        EXPECT_EQ(st, r.status) << r.useAbs << r.useRel << " " << r.limit;
        EXPECT_FLOAT_EQ(sum, 1.5f);
        EXPECT_FLOAT_EQ(rel, 1.25f);
    }
    p->count = 0; // no component: sums 0, bit 2 only under a negative limit
    for (float limit : {0.0f, -0.5f}) {
        int st = 0;
        float sum = -1, rel = -1;
        check_summary_limit(s.get(), p.get(), 1, 1, limit, &st, &sum, &rel);
        // With no components, rel comes out 0 rather than a division by zero.
        EXPECT_EQ(st, limit < 0 ? LSQ_STATUS_ABSOLUTE_SUMMARY : 0);
        EXPECT_EQ(sum, 0.0f);
        EXPECT_EQ(rel, 0.0f);
    }
}

// Standards from the synthetic responses, windows K 456-523, U 553-620 and
// Th 803-936, as the assay prepares them (times in seconds).
struct Fit
{
    std::unique_ptr<lsq_params_t> params{new lsq_params_t()};
    std::unique_ptr<sample_t> sample{new sample_t()};
    std::unique_ptr<lsq_spectrum_t> background{new lsq_spectrum_t()};

    // Each standard is a noiseless 36000 s measurement of its own known contents, with one window.
    // Its background has clock time 1 and no counts. The sample background is 1 s of zeros.
    Fit()
    {
        assay_test::Method m;
        params->count = 3;
        const lsq_window_t w[3] = {{456, 523}, {553, 620}, {803, 936}};
        for (int j = 0; j < 3; ++j) {
            lsq_component_t &c = params->components[j];
            c.scale = 1.0f;
            for (int i = 0; i < 3; ++i)
                c.contents[i] = float(m.standards[j][i]);
            c.standard.live_time = c.standard.clock_time = 36000;
            const QVector<int> counts = mixture(m.standards[j], 36000);
            std::copy(counts.begin(), counts.end(), c.standard.counts);
            c.standard_background.clock_time = 1;
            c.window_count = 1;
            c.windows[0] = w[j];
            params->detection_limits[j] = m.detection[j];
        }
        background->live_time = background->clock_time = 1;
        sample->scale = 1.0f;
    }

    // A 3600 s noiseless sample, stretched by gain.
    void measure(const double contents[3], double gain = 1.0)
    {
        sample->live_time = sample->clock_time = 3600;
        const QVector<int> counts = mixture(contents, 3600, gain);
        std::copy(counts.begin(), counts.end(), sample->counts);
    }

    int run(int iterate = 0, int reduction = LSQ_REDUCE_IVA)
    {
        return lsq_calc_activity(sample.get(), params.get(), background.get(), nullptr, 1024,
                                 iterate, 0, 0, reduction);
    }
};

TEST(LsqFit, RecoversTheContentsOfANoiselessMixture)
{
    for (int reduction : {LSQ_REDUCE_IVA, LSQ_REDUCE_LOI, LSQ_REDUCE_NONE}) {
        Fit fit;
        const double contents[3] = {2.5, 3.0, 12.0};
        fit.measure(contents);
        // Deep copies to prove the fit leaves the standards and the sample counts unchanged.
        std::unique_ptr<lsq_params_t> before(new lsq_params_t(*fit.params));
        std::unique_ptr<sample_t> sampleBefore(new sample_t(*fit.sample));
        ASSERT_EQ(fit.run(0, reduction), LSQ_OK) << reduction;
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(fit.sample->contents[i], contents[i], 1e-3 * contents[i]) << reduction << " #" << i;
            EXPECT_EQ(fit.sample->not_detected[i], 0) << i;
            EXPECT_GE(fit.sample->deviations[i], 0.0f);
        }
        EXPECT_NEAR(fit.sample->gain, 1.0, 0.0005) << reduction;
        EXPECT_EQ(fit.sample->status, 0);
        EXPECT_EQ(fit.sample->unexplained, 0);
        // The fit rebinned copies: the standards and the sample counts are as given.
        for (int j = 0; j < 3; ++j)
            EXPECT_EQ(std::memcmp(&before->components[j].standard, &fit.params->components[j].standard,
                                  sizeof(lsq_spectrum_t)),
                      0);
        EXPECT_EQ(std::memcmp(sampleBefore->counts, fit.sample->counts, sizeof sampleBefore->counts), 0);
    }
}

TEST(LsqFit, RecoversTheGainOfAStretchedSample)
{
    // One gain below 1 and one above. The fit must recover each to within 0.001, and the contents
    // to within 2%.
    for (double gain : {0.965, 1.03}) {
        Fit fit;
        const double contents[3] = {2.0, 4.0, 10.0};
        fit.measure(contents, gain);
        ASSERT_EQ(fit.run(), LSQ_OK);
        EXPECT_NEAR(fit.sample->gain, gain, 0.001);
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(fit.sample->contents[i], contents[i], 0.02 * contents[i]) << gain << " #" << i;
    }
}

TEST(LsqFit, ActivityTheStandardsDoNotExplainIsFlagged)
{
    for (bool extraLine : {false, true}) {
        Fit fit;
        const double contents[3] = {2.0, 4.0, 10.0};
        fit.measure(contents);
        // A background of 2 counts a channel in the sample's time, which the
        // check needs to look at all.
        fit.background->live_time = fit.background->clock_time = 360000;
        for (int c = 0; c < 1024; ++c) {
            fit.background->counts[c] = 200;
            fit.sample->counts[c] += 2;
        }
        // A strong line at channel 220 (662 keV), far from every window.
        if (extraLine)
            for (int c = 205; c <= 235; ++c)
                fit.sample->counts[c] += int(200000 * std::exp(-0.5 * (c - 220) * (c - 220) / 36.0));
        ASSERT_EQ(fit.run(), LSQ_OK);
        EXPECT_EQ(fit.sample->unexplained, extraLine ? 1 : 0);
        // With or without the line, the K content is still recovered to within 1%, so the extra
        // activity does not disturb the fit.
        EXPECT_NEAR(fit.sample->contents[0], contents[0], 0.01 * contents[0]);
    }
}

TEST(LsqFit, ComponentsBelowDetectionLimit)
{
    const double contents[3] = {0.05, 4.0, 10.0}; // K below its limit 0.1
    {
        Fit fit;
        fit.measure(contents);
        ASSERT_EQ(fit.run(0), LSQ_OK);
        // Without iteration, a content below its detection limit is kept and only flagged.
        EXPECT_NEAR(fit.sample->contents[0], 0.05, 0.001); // kept, flagged
        EXPECT_EQ(fit.sample->not_detected[0], 1);
        EXPECT_EQ(fit.sample->not_detected[1], 0);
    }
    {
        Fit fit;
        fit.measure(contents);
        ASSERT_EQ(fit.run(1), LSQ_OK); // refit without K
        EXPECT_EQ(fit.sample->contents[0], 0.0f);
        EXPECT_EQ(fit.sample->deviations[0], 0.0f);
        EXPECT_EQ(fit.sample->not_detected[0], 1);
        EXPECT_NEAR(fit.sample->contents[1], 4.0, 0.05);
        EXPECT_NEAR(fit.sample->contents[2], 10.0, 0.1);
        EXPECT_EQ(fit.sample->not_detected[2], 0);
    }
}

TEST(LsqFit, StandardBackgroundWithoutTimeCountsAsNone)
{
    Fit clean, dirty;
    const double contents[3] = {2.0, 4.0, 10.0};
    clean.measure(contents);
    dirty.measure(contents);
    for (int j = 0; j < 3; ++j)
        for (int c = 0; c < 1024; ++c)
            dirty.params->components[j].standard_background.counts[c] = 5000;
    ASSERT_EQ(clean.run(), LSQ_OK);
    ASSERT_EQ(dirty.run(), LSQ_OK);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(dirty.sample->contents[i], clean.sample->contents[i]);
    EXPECT_EQ(dirty.params->components[0].standard_background.live_time, 1u);
    // The run rewrites such a background: it sets its live time to 1 and clears its counts.
    EXPECT_EQ(dirty.params->components[0].standard_background.counts[500], 0);
}

TEST(LsqFit, InvalidWindowsFail)
{
    // Bounds in full-resolution channels; pairwise binning maps them to 0-511.
    struct Row {
        lsq_window_t window;
        int result;
    };
    const Row rows[] = {
        {{523, 456}, LSQ_FAILED},  // first above last
        {{-4, 30}, LSQ_FAILED},    // negative bound
        {{900, 1023}, LSQ_FAILED}, // 1023 maps to bin 512, one past the last
        {{900, 1022}, LSQ_OK},     // bin 511, the last
    };
    for (const Row &r : rows) {
        Fit fit;
        const double contents[3] = {2.0, 4.0, 10.0};
        fit.measure(contents);
        // A marker value that shows whether a failed run touches the earlier contents.
        fit.sample->contents[0] = 77.0f;
        fit.params->components[2].windows[0] = r.window;
        EXPECT_EQ(fit.run(), r.result) << r.window.first << "-" << r.window.last;
        if (r.result != LSQ_OK) {
            // The sample keeps the cleared status and its earlier contents.
            EXPECT_EQ(fit.sample->contents[0], 77.0f);
            // Before the windows are rejected, the sample is reset to gain 1, status 0 and
            // not_detected set.
            EXPECT_EQ(fit.sample->gain, 1.0f);
            EXPECT_EQ(fit.sample->status, 0);
            EXPECT_EQ(fit.sample->not_detected[1], 1);
        }
    }
}

TEST(LsqFit, UnusableInputFailsWithoutACrash)
{
    const double contents[3] = {2.0, 4.0, 10.0};
    {
        // The sample is built from the same contents, so the two standards give identical columns.
        Fit fit; // two standards of the same make-up: singular
        for (int i = 0; i < 3; ++i)
            fit.params->components[1].contents[i] = fit.params->components[0].contents[i];
        fit.measure(contents);
        EXPECT_EQ(fit.run(), LSQ_FAILED);
    }
    {
        Fit fit; // a sample without live time
        fit.measure(contents);
        fit.sample->live_time = 0;
        EXPECT_EQ(fit.run(), LSQ_FAILED);
    }
    {
        Fit fit; // a standard without live time
        fit.params->components[2].standard.live_time = 0;
        fit.measure(contents);
        EXPECT_EQ(fit.run(), LSQ_FAILED);
    }
    {
        Fit fit; // no windows at all
        for (int j = 0; j < 3; ++j)
            fit.params->components[j].window_count = 0;
        fit.measure(contents);
        EXPECT_EQ(fit.run(), LSQ_FAILED);
    }
    {
        Fit fit; // windows that join into more than a window list holds
        for (int j = 0; j < 3; ++j) {
            fit.params->components[j].window_count = 4;
            for (int i = 0; i < 4; ++i)
                fit.params->components[j].windows[i] = {100 + 60 * (4 * j + i), 110 + 60 * (4 * j + i)};
        }
        fit.measure(contents);
        EXPECT_EQ(fit.run(), LSQ_TOO_MANY_WINDOWS);
    }
}

TEST(LsqCheck, UnexplainedActivityNeverDividesByZero)
{
    Fit fit;
    const double contents[3] = {2.0, 4.0, 10.0};
    fit.measure(contents);
    for (int i = 0; i < 3; ++i)
        fit.sample->contents[i] = float(contents[i]);
    fit.params->components[0].contents[0] = 0.0f;    // no content of its own
    fit.params->components[1].standard.live_time = 0; // no time
    fit.background->live_time = 1;
    // Component 0 has no content and component 1 no time, so any ratio built on them would divide
    // by zero. Only 0 or 1 may come back.
    const int flag = check_unknown(fit.sample.get(), fit.params.get(), fit.background.get(), 1024);
    EXPECT_TRUE(flag == 0 || flag == 1);
    lsq_spectrum_t timeless{};
    // With a background that has no time, the activity-over-background check reports 0.
    EXPECT_EQ(check_act_over_bg(fit.sample.get(), &timeless, 1024), 0);
}

} // namespace
