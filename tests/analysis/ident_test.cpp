// Identification from hand-built peak lists against the built-in library and
// small libraries built in the test.
#include "analysis/defnuclibu.h"
#include "analysis/effi.h"
#include "analysis/ident.h"
#include "analysis/nucname.h"
#include "lib_builder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

// Ids written out by hand (Z | A << 8 | category << 17).
constexpr uint32_t CS137 = 0x28937, CO60 = 0x23C1B, RA226 = 0x2E258, BA133 = 0x28538,
                   PU239 = 0x6EF5E, K40 = 0x2813;

peak_t peak(float energy, int area)
{
    peak_t p{};
    p.energy = energy;
    p.center = energy / 3;
    p.area = area;
    p.fwhm = 7;
    p.ampl = 10;
    return p;
}

struct Outcome {
    int result;
    identify_results_t r;
};

Outcome run(const std::vector<peak_t> &peaks, int flags = IDENT_LIMIT_UNIDENTIFIED,
        float level = 0, effi_fn effi = effi_nai3x3_steel)
{
    Outcome out;
    out.result = identify(peaks.data(), int(peaks.size()), def_nuclide_lib_u.data(),
                          int(def_nuclide_lib_u.size()), level, &out.r, effi, flags);
    return out;
}

Outcome runLib(const std::vector<peak_t> &peaks, const std::vector<uint8_t> &lib)
{
    Outcome out;
    out.result = identify(peaks.data(), int(peaks.size()), lib.data(), int(lib.size()), 0,
                          &out.r, nullptr, IDENT_LIMIT_UNIDENTIFIED);
    return out;
}

std::vector<uint32_t> ids(const identify_results_t &r)
{
    std::vector<uint32_t> v;
    for (int i = 0; i < r.nuclide_count; ++i)
        v.push_back(r.nuclides[i].id);
    return v;
}

std::vector<int> indices(const ident_nuclide_t &n)
{
    std::vector<int> v;
    for (int i = 0; i < n.peak_count; ++i)
        v.push_back(n.peak_index[i]);
    return v;
}

} // namespace

TEST(Efficiency, NaI3x3SteelModel)
{
    // (6e-8 E^2 - 1.57957e-4 E + 0.126544) / 0.96, worked out by hand.
    const struct {
        int energy;
        float expected;
    } cases[] = {{50, 0}, {51, 0.1235878f}, {662, 0.0502824f}, {1460, 0.0248154f},
                 {2699, 0.1430148f}, {2700, 0}, {-5, 0}};
    for (const auto &c : cases)
        EXPECT_NEAR(effi_nai3x3_steel(c.energy), c.expected, 2e-6) << c.energy;
}

TEST(Identify, Cs137WindowActivityAndEfficiency)
{
    // Window of the 662 keV line: 0.418 sqrt(662) + 0.02 x 662 = 23.995 keV.
    const struct {
        float energy;
        bool found;
    } window[] = {{662, true}, {638.1f, true}, {637.9f, false}, {685.9f, true}, {686.1f, false}};
    for (const auto &w : window) {
        const Outcome a = run({peak(w.energy, 850)});
        if (w.found) {
            ASSERT_EQ(a.result, 1) << w.energy;
            EXPECT_EQ(a.r.nuclides[0].id, CS137);
        } else {
            EXPECT_EQ(ids(a.r), std::vector<uint32_t>{NUCLIDE_UNIDENTIFIED}) << w.energy;
        }
    }
    const Outcome a = run({peak(662, 850)});
    ASSERT_EQ(a.result, 1);
    const ident_nuclide_t &cs = a.r.nuclides[0];
    EXPECT_EQ(cs.area, 850);
    EXPECT_NEAR(cs.activity, 1000, 0.01);             // 850 / 0.85
    EXPECT_NEAR(cs.eff_activity, 19887.7, 2);         // 850 / 0.0502824 / 0.85
    EXPECT_EQ(indices(cs), std::vector<int>{0});
    EXPECT_EQ(a.r.peak_count, 1);
    EXPECT_EQ(a.r.peaks[0].energy, 662);
    EXPECT_EQ(a.r.peaks[0].area, 850);
    EXPECT_EQ(a.r.cut, 0);
    // Without an efficiency model there is no corrected activity.
    EXPECT_EQ(run({peak(662, 850)}, 1, 0, nullptr).r.nuclides[0].eff_activity, 0);
}

TEST(Identify, Co60TakesBothLines)
{
    const Outcome a = run({peak(1173, 400), peak(1332, 300)});
    ASSERT_EQ(a.result, 1);
    EXPECT_EQ(a.r.nuclides[0].id, CO60);
    EXPECT_EQ(a.r.nuclides[0].area, 700);
    EXPECT_NEAR(a.r.nuclides[0].activity, 700, 1e-3);
    EXPECT_EQ(indices(a.r.nuclides[0]), (std::vector<int>{0, 1}));
    // One line of two main lines is not enough.
    EXPECT_EQ(ids(run({peak(1173, 400)}).r), std::vector<uint32_t>{NUCLIDE_UNIDENTIFIED});
}

TEST(Identify, Ra226NeedsItsRequiredLine)
{
    // 295, 352 and 1120 keV are three main lines of Ra-226, but its 609 keV
    // line is required. Ba-133 takes 295 (its 302 keV line) and 352 (its
    // required 356 keV line); 1120 keV stays unexplained.
    const Outcome without = run({peak(295, 1000), peak(352, 1000), peak(1120, 500)});
    ASSERT_EQ(without.result, 2);
    EXPECT_EQ(ids(without.r), (std::vector<uint32_t>{BA133, NUCLIDE_UNIDENTIFIED}));
    EXPECT_EQ(indices(without.r.nuclides[1]), std::vector<int>{2});
    EXPECT_EQ(without.r.nuclides[1].area, 500);

    // With 609 keV Ra-226 is accepted and, coming first in the library,
    // claims all four peaks, so Ba-133 finds nothing in the second pass.
    const Outcome with = run({peak(295, 1000), peak(352, 1000), peak(1120, 500), peak(609, 800)});
    ASSERT_EQ(with.result, 1);
    EXPECT_EQ(with.r.nuclides[0].id, RA226);
    EXPECT_EQ(indices(with.r.nuclides[0]), (std::vector<int>{0, 1, 3, 2}));
}

TEST(Identify, Pu239SlotsMergeAndNeutronLineHasNoActivity)
{
    // Slot 8 (required 59 keV, 119 keV) and slot 9 (the neutron line and
    // 662 keV) of Pu-239 are accepted; slot 7 finds only two of its three
    // main lines. Am-241, Co-57 and Cs-137 lose their peaks to Pu-239.
    std::vector<peak_t> peaks = {peak(662, 300), peak(59, 100), peak(119, 200)};
    int count = 3;
    peaks.resize(4);
    ASSERT_EQ(identify_add_neutrons(peaks.data(), &count, 4, 50, 10), 0);
    ASSERT_EQ(count, 4);
    const Outcome a = run(peaks);
    ASSERT_EQ(a.result, 1);
    const ident_nuclide_t &pu = a.r.nuclides[0];
    EXPECT_EQ(pu.id, PU239);
    EXPECT_EQ(indices(pu), (std::vector<int>{1, 2, 3, 0})) << "first slot's peaks first";
    EXPECT_EQ(pu.area, 600);
    // 100 / 0.01 + 200 / 0.01 + 300 / 0.01; the neutron line (yield 0) adds
    // nothing instead of an infinite or undefined term.
    EXPECT_TRUE(std::isfinite(pu.activity));
    EXPECT_NEAR(pu.activity, 60000, 1);
    // The merged entry keeps the first slot's corrected activity:
    // (100 / effi(59) + 200 / effi(119)) / 0.02.
    const double eff59 = (6e-8 * 59 * 59 - 1.57957e-4 * 59 + 0.126544) / 0.96;
    const double eff119 = (6e-8 * 119 * 119 - 1.57957e-4 * 119 + 0.126544) / 0.96;
    EXPECT_NEAR(pu.eff_activity, (100 / eff59 + 200 / eff119) / 0.02, 5);
}

TEST(Identify, NeutronPseudoPeak)
{
    peak_t peaks[2] = {};
    int count = 0;
    ASSERT_EQ(identify_add_neutrons(peaks, &count, 2, 57, 10), 0);
    EXPECT_EQ(peaks[0].ampl, 5.0f) << "integer division";
    EXPECT_EQ(peaks[0].energy, 6666.0f);
    EXPECT_EQ(peaks[0].roi, 57);
    EXPECT_EQ(peaks[0].bg, 10);
    EXPECT_EQ(peaks[0].area, 0);
    // A time of 0 gives no rate instead of a division by zero.
    ASSERT_EQ(identify_add_neutrons(peaks, &count, 2, 57, 0), 0);
    EXPECT_EQ(peaks[1].ampl, 0.0f);
    EXPECT_EQ(peaks[1].roi, 57);
    EXPECT_EQ(count, 2);
    // No room: nothing changes.
    EXPECT_EQ(identify_add_neutrons(peaks, &count, 2, 1, 1), -1);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(peaks[1].roi, 57);
    // The extreme quotient stays defined.
    count = 0;
    ASSERT_EQ(identify_add_neutrons(peaks, &count, 2, INT32_MIN, -1), 0);
    EXPECT_EQ(peaks[0].ampl, 2147483648.0f);
}

TEST(Identify, UnidentifiedEntryLimits)
{
    // Cs-137 with 950, and a peak at 800 keV that no entry takes.
    const struct {
        int area800;
        int flags;
        float level;
        bool entry;
    } cases[] = {
        {50, 1, 0, false},   // 5 % of the total
        {105, 1, 0, false},  // 9.95 %
        {106, 1, 0, true},   // 10.04 %
        {50, 0, 0, true},    // no limits
        {500, 1, 100, false}, // level strictly between 0 and 150
        {500, 1, 150, true},
        {500, 1, -1, true},
    };
    for (const auto &c : cases) {
        const Outcome a = run({peak(662, 950), peak(800, c.area800)}, c.flags, c.level);
        const std::vector<uint32_t> expected =
            c.entry ? std::vector<uint32_t>{CS137, NUCLIDE_UNIDENTIFIED} : std::vector<uint32_t>{CS137};
        EXPECT_EQ(ids(a.r), expected) << c.area800 << " " << c.flags << " " << c.level;
        if (c.entry) {
            EXPECT_EQ(a.r.nuclides[1].area, float(c.area800));
            EXPECT_EQ(a.r.nuclides[1].activity, float(c.area800));
            EXPECT_EQ(indices(a.r.nuclides[1]), std::vector<int>{1});
        }
    }
}

TEST(Identify, SecondPeakInOneWindowStaysUnexplained)
{
    // 655 keV is matched (first in input order); 670 keV lies in the same
    // window, takes no part in any later match and is listed unexplained.
    const Outcome a = run({peak(655, 500), peak(670, 400)});
    ASSERT_EQ(a.result, 2);
    EXPECT_EQ(ids(a.r), (std::vector<uint32_t>{CS137, NUCLIDE_UNIDENTIFIED}));
    EXPECT_EQ(indices(a.r.nuclides[0]), std::vector<int>{0});
    EXPECT_EQ(indices(a.r.nuclides[1]), std::vector<int>{1});
    EXPECT_EQ(a.r.nuclides[0].area, 500);
}

TEST(Identify, OrderByAreaKeepsAcceptanceOrderOnTies)
{
    const struct {
        int csArea, kArea;
        std::vector<uint32_t> order;
    } cases[] = {
        {100, 100, {CS137, K40}},
        {100, 101, {K40, CS137}},
        {101, 100, {CS137, K40}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ids(run({peak(1460, c.kArea), peak(662, c.csArea)}).r), c.order);
}

TEST(Identify, FailuresAndLimits)
{
    identify_results_t r;
    std::memset(&r, 0x5A, sizeof r);
    const peak_t p = peak(662, 10);
    EXPECT_EQ(identify(&p, 0, def_nuclide_lib_u.data(), 14420, 0, &r, nullptr, 1), -1);
    EXPECT_EQ(r.nuclide_count, 0) << "cleared";
    EXPECT_EQ(r.peak_count, 0);
    // An invalid library.
    EXPECT_EQ(identify(&p, 1, def_nuclide_lib_u.data(), 14419, 0, &r, nullptr, 1), -1);
    // More than 128 entries: 0 and a cleared record.
    std::vector<lib_test::Entry> many;
    for (uint32_t i = 0; i < 129; ++i)
        many.push_back({0x28937, 1, 1, {{662, 1}}});
    const Outcome big = runLib({p}, lib_test::compact(many));
    EXPECT_EQ(big.result, 0);
    EXPECT_EQ(big.r.nuclide_count, 0);
    many.pop_back();
    EXPECT_EQ(runLib({p}, lib_test::compact(many)).result, 1) << "128 entries merge into one";
    // An empty library: only the unidentified entry.
    const Outcome empty = runLib({p}, lib_test::compact({}));
    EXPECT_EQ(empty.result, 1);
    EXPECT_EQ(ids(empty.r), std::vector<uint32_t>{NUCLIDE_UNIDENTIFIED});
}

TEST(Identify, EveryRequiredLineMustBeFound)
{
    // Two required lines; only the last finds a peak.
    const std::vector<uint8_t> lib =
        lib_test::compact({{0x28937, 1, 2, {{-200, 1}, {-662, 1}}}});
    EXPECT_EQ(ids(runLib({peak(662, 100)}, lib).r), std::vector<uint32_t>{NUCLIDE_UNIDENTIFIED});
    EXPECT_EQ(ids(runLib({peak(662, 100), peak(200, 100)}, lib).r), std::vector<uint32_t>{0x28937});
}

TEST(Identify, OverflowingPeaksAndNuclidesAreCut)
{
    // 30 peaks: the first 25 are kept.
    std::vector<peak_t> peaks;
    for (int i = 0; i < 30; ++i)
        peaks.push_back(peak(3000 + 100 * i, 10));
    Outcome a = run(peaks);
    EXPECT_EQ(a.r.peak_count, 25);
    EXPECT_EQ(a.r.cut & IDENT_CUT_PEAKS, IDENT_CUT_PEAKS);
    EXPECT_EQ(a.r.peaks[24].energy, 5400);
    ASSERT_EQ(a.result, 1);
    EXPECT_EQ(a.r.nuclides[0].peak_count, 25);

    // Twelve one-line nuclides, each found: ten are kept (the first ten
    // accepted), the remaining peaks stay unclaimed and the unexplained
    // entry finds no room either.
    std::vector<lib_test::Entry> entries;
    peaks.clear();
    for (uint32_t i = 0; i < 12; ++i) {
        entries.push_back({nuclide_id(i + 1, 10, NUCLIDE_IND), 1, 1, {{float(100 * (i + 1)), 1}}});
        peaks.push_back(peak(float(100 * (i + 1)), 1000 - int(i)));
    }
    a = runLib(peaks, lib_test::compact(entries));
    EXPECT_EQ(a.result, 10);
    EXPECT_EQ(a.r.nuclide_count, 10);
    EXPECT_EQ(a.r.cut, IDENT_CUT_NUCLIDES);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(a.r.nuclides[i].id, nuclide_id(uint32_t(i) + 1, 10, NUCLIDE_IND));
}
