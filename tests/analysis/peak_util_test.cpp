// Peak pattern utilities over hand-built peak lists.
#include "analysis/peak_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <utility>
#include <vector>

namespace {

// Builds a peak_t with only centre, area and flags set; the brace initialisation zeroes every
// other field, so no call sees leftover values.
peak_t pk(float center, int area = 100, int flags = 0)
{
    peak_t p{};
    p.center = center;
    p.area = area;
    p.flags = flags;
    return p;
}

} // namespace

TEST(PeakUtil, EnergyAndChannel)
{
    // With 3 per channel and no offset, 662 / 3 = 220.6667; the last argument is taken off first,
    // so (662 - 12) / 3 = 216.6667.
    EXPECT_NEAR(ene2ch(662, 0, 3, 0), 220.6667f, 1e-4);
    EXPECT_NEAR(ene2ch(662, 0, 3, 12), 216.6667f, 1e-4);
    EXPECT_FLOAT_EQ(ch2ene(220, 0, 3, 0), 660.0f);
    // 0.001 c^2 + 2 c + 5 at c = 100: 10 + 200 + 5 = 215, and back.
    EXPECT_FLOAT_EQ(ch2ene(100, 0.001, 2, 5), 215.0f);
    EXPECT_NEAR(ene2ch(215, 0.001f, 2, 5), 100.0f, 1e-3);
    // A falling quadratic: the negative root is taken when the first is
    // negative; no root gives NaN.
    EXPECT_NEAR(ene2ch(-3, -1, 0, 1), 2.0f, 1e-6); // -x^2 + 1 = -3
    // -x^2 + 1 = 5 would need x^2 = -4, so there is no real channel and the result is NaN.
    EXPECT_TRUE(std::isnan(ene2ch(5, -1, 0, 1)));
}

TEST(PeakUtil, EqualityAndSinglets)
{
    float d = 0;
    // 98 against 100 gives 0.98, or about 1.020 the other way, both inside 0.97 to 1.03, so the
    // peaks count as equal and the distance written is 2.
    EXPECT_EQ(peaks_equal(98, 100, 0.97f, 1.03f, &d), 1);
    EXPECT_FLOAT_EQ(d, 2);
    // 0.96 falls outside, so the result is 0 and the distance is set to infinity rather than left
    // at 2.
    EXPECT_EQ(peaks_equal(96, 100, 0.97f, 1.03f, &d), 0);
    EXPECT_TRUE(std::isinf(d));

    // The peaks at 20 and 50 carry flags, so only indexes 0, 2 and 3 are singlets.
    const std::vector<peak_t> list = {pk(10), pk(20, 100, PEAK_WIDE), pk(30), pk(40), pk(50, 1, 2)};
    EXPECT_EQ(get_num_singlets(list.data(), 5), 3);
    EXPECT_EQ(get_num_singlets(list.data(), 0), 0);
    EXPECT_EQ(find_singlet_index(list.data(), 5, 0), 0);
    // The third argument counts singlets, not positions: singlet 1 is the peak at 30, index 2,
    // since index 1 is wide.
    EXPECT_EQ(find_singlet_index(list.data(), 5, 1), 2);
    EXPECT_EQ(find_singlet_index(list.data(), 5, 2), 3);
    // Asking past the third singlet still answers 3.
    EXPECT_EQ(find_singlet_index(list.data(), 5, 5), 3) << "fewer singlets";
    int found = -1;
    // Both ends of 20 to 40 count, so three peaks are found and the index written is 3; with the
    // last argument 1 the wide peak drops out, leaving 2.
    EXPECT_EQ(find_peaks_in_range(&found, list.data(), 5, 20, 40, 0), 3);
    EXPECT_EQ(found, 3);
    EXPECT_EQ(find_peaks_in_range(&found, list.data(), 5, 20, 40, 1), 2);
}

TEST(PeakUtil, RangeAndClosenessSearches)
{
    const std::vector<peak_t> list = {pk(10, 50), pk(20, 300, PEAK_WIDE), pk(30, 200), pk(40, 200)};
    int index = 7, n = 7;
    // Peaks at 20, 30 and 40 lie in 15 to 45, so n is 3, and the largest area, 300, is the wide
    // peak at index 1.
    EXPECT_EQ(find_max_peak_in_range(&index, &n, list.data(), 4, 15, 45, 0), 1);
    EXPECT_EQ(index, 1);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(find_max_peak_in_range(&index, &n, list.data(), 4, 15, 45, 1), 1);
    EXPECT_EQ(index, 2) << "ties keep the first";
    // With every area zero no peak is largest: 0 is returned and index is -1, yet n still counts
    // two peaks.
    const std::vector<peak_t> zero = {pk(10, 0), pk(20, 0)};
    EXPECT_EQ(find_max_peak_in_range(&index, &n, zero.data(), 2, 0, 100, 0), 0);
    EXPECT_EQ(index, -1);
    EXPECT_EQ(n, 2);

    int ok = 0;
    // From 24 the peak at 20 is 4 away and the one at 30 is 6, so index 1 wins; skipping wide
    // peaks gives index 2.
    EXPECT_EQ(find_closest_peak_in_range(&index, &ok, list.data(), 4, 24, 0), 1);
    EXPECT_EQ(index, 1);
    EXPECT_EQ(find_closest_peak_in_range(&index, &ok, list.data(), 4, 24, 1), 1);
    EXPECT_EQ(index, 2);
    EXPECT_EQ(find_closest_peak_in_range(&index, &ok, list.data(), 0, 24, 0), 0);
    EXPECT_EQ(index, -1);
}

TEST(PeakUtil, RatioSearches)
{
    float ratio = -1;
    int index = 9;
    const peak_t one = pk(10);
    // x / center = 1.5; 0 lies in [-1, 2] and |0.1| beats |1.5 - 0.1|.
    EXPECT_EQ(find_peak_with_closest_ratio(&ratio, &index, 15, &one, 1, 0.1f, -1, 2, 0), 1);
    EXPECT_EQ(ratio, 0);
    EXPECT_EQ(index, 0);
    EXPECT_EQ(find_peak_with_closest_ratio(&ratio, &index, 15, &one, 1, 1.4f, 1, 2, 0), 1);
    EXPECT_FLOAT_EQ(ratio, 1.5f);
    // The range 2 to 3 excludes 15 / 10 = 1.5, so index is reset to -1.
    EXPECT_EQ(find_peak_with_closest_ratio(&ratio, &index, 15, &one, 1, 1.4f, 2, 3, 0), 0);
    EXPECT_EQ(index, -1);

    // Centres 100, 200, 300: pairs with ratio 2 +- 10 % are (200,100);
    // with ratio 1 every peak with itself.
    const std::vector<peak_t> list = {pk(100), pk(200), pk(300)};
    int i1 = -1, i2 = -1, i3 = -1;
    // Only 200 / 100 = 2 lies within 1.8 to 2.2, so one pair is found, the larger peak in i1.
    EXPECT_EQ(find_peaks_with_ratio2(list.data(), 3, 2, 0, 1000, 0.9f, 1.1f, 0, &i1, &i2), 1);
    EXPECT_EQ(i1, 1);
    EXPECT_EQ(i2, 0);
    // At ratio 1 each peak pairs with itself, a count of 3; i1 and i2 hold the first pair.
    EXPECT_EQ(find_peaks_with_ratio2(list.data(), 3, 1, 0, 1000, 0.9f, 1.1f, 0, &i1, &i2), 3);
    EXPECT_EQ(i1, 0);
    EXPECT_EQ(i2, 0);
    EXPECT_EQ(find_peaks_with_ratio2(list.data(), 3, 5, 0, 1000, 0.9f, 1.1f, 0, &i1, &i2), 0);
    EXPECT_EQ(i1, 0);
    // 300 / 200 = 1.5 and 300 / 100 = 3 both fall within 5 %, giving indexes 2, 1, 0.
    EXPECT_EQ(find_peaks_with_ratio3(list.data(), 3, 1.5f, 3, 0, 1000, 0.95f, 1.05f, 0, &i1, &i2,
                                     &i3),
              1);
    EXPECT_EQ(i1, 2);
    EXPECT_EQ(i2, 1);
    EXPECT_EQ(i3, 0);
    // An upper bound of 250 leaves out the peak at 300, so no triple remains.
    EXPECT_EQ(find_peaks_with_ratio3(list.data(), 3, 1.5f, 3, 0, 250, 0.95f, 1.05f, 0, &i1, &i2,
                                     &i3),
              0);
}

TEST(PeakUtil, PatternMatching)
{
    // Energy = 3 x channel, which is why the peaks below sit at energy / 3.
    const float calib[3] = {0, 3, 0};
    const float pattern[3] = {1332, 1173, 662};
    // Row 0 needs the two Co-60 lines (its last column is 0), row 1 the
    // Cs-137 line.
    const int table[6] = {1, 1, 0, 0, 0, 1};
    int lines[8], pos[8], row = 7;
    // Peaks in channel order: 662, 1173, 1332 keV.
    std::vector<peak_t> peaks = {pk(662 / 3.0f), pk(1173 / 3.0f), pk(1332 / 3.0f)};
    ASSERT_EQ(match_peak_pattern(pattern, table, 3, 2, peaks.data(), 3, 2, 0.98f, 1.02f, lines,
                                 pos, calib, &row),
              3);
    EXPECT_EQ(row, 0);
    EXPECT_EQ(std::vector<int>(lines, lines + 3), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(std::vector<int>(pos, pos + 3), (std::vector<int>{0, 1, 2})) << "sorted descending";

    // Only 662 keV and a stray 900 keV: no pair agrees; with minimum 1 the
    // single Cs-137 line matches row 1.
    peaks = {pk(900 / 3.0f), pk(662 / 3.0f)};
    // 900 keV pairs with no line against 662 keV, so with two lines required nothing matches.
    EXPECT_EQ(match_peak_pattern(pattern, table, 3, 2, peaks.data(), 2, 2, 0.98f, 1.02f, lines,
                                 pos, calib, &row),
              0);
    EXPECT_EQ(row, -1);
    EXPECT_EQ(match_peak_pattern(pattern, table, 3, 2, peaks.data(), 2, 1, 0.98f, 1.02f, lines,
                                 pos, calib, &row),
              1);
    EXPECT_EQ(row, 1);
    EXPECT_EQ(lines[0], 2);
    EXPECT_EQ(pos[0], 1);

    // Fewer than 2 pattern lines, a negative count, or a pattern too wide
    // for the mask: nothing, row -1.
    row = 5;
    EXPECT_EQ(match_peak_pattern(pattern, table, 1, 2, peaks.data(), 2, 1, 0.98f, 1.02f, lines,
                                 pos, calib, &row),
              0);
    EXPECT_EQ(row, -1);
    EXPECT_EQ(match_peak_pattern(pattern, table, 3, 2, peaks.data(), -1, 1, 0.98f, 1.02f, lines,
                                 pos, calib, &row),
              0);
    std::vector<float> wide(30, 100);
    std::vector<int> wideTable(30, 1);
    EXPECT_EQ(match_peak_pattern(wide.data(), wideTable.data(), 30, 1, peaks.data(), 2, 1, 0.98f,
                                 1.02f, lines, pos, calib, &row),
              0);
    EXPECT_EQ(row, -1);
    // Twenty peaks: only the first eight (here at channel 0, which no
    // ratio accepts) take part; the Co-60 pair after them is not seen.
    std::vector<peak_t> many(20, pk(0));
    many[18] = pk(1173 / 3.0f);
    many[19] = pk(1332 / 3.0f);
    EXPECT_EQ(match_peak_pattern(pattern, table, 3, 2, many.data(), 20, 2, 0.98f, 1.02f, lines,
                                 pos, calib, &row),
              0);
    // The swaps bring the Co-60 pair inside the first eight peaks, so both lines match row 0.
    std::swap(many[0], many[18]);
    std::swap(many[1], many[19]);
    EXPECT_EQ(match_peak_pattern(pattern, table, 3, 2, many.data(), 20, 2, 0.98f, 1.02f, lines,
                                 pos, calib, &row),
              2);
    EXPECT_EQ(row, 0);
}
