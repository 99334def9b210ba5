/*
 * Stateless scans over arrays of peak_t that read only center, area and flags. Most searches
 * filter each peak through eligible (singlet restriction) and within (closed interval), and keep
 * the first best candidate by a strict comparison. ch2ene and ene2ch convert between channel and
 * energy through the quadratic calibration. match_peak_pattern converts peak centres to energies
 * and tries bitmasks that pair pattern lines with peaks.
 */
#include "analysis/peak_util.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

namespace {

bool eligible(const peak_t &p, int singlets_only)
{
    return !singlets_only || p.flags == 0;
}

bool within(float v, float lower, float upper)
{
    // NaN fails both comparisons, so a NaN value is never within any range.
    return lower <= v && v <= upper;
}

} // namespace

float ch2ene(double channel, double a2, double a1, double a0)
{
    return static_cast<float>(a2 * channel * channel + a1 * channel + a0);
}

float ene2ch(float energy, float a2, float a1, float a0)
{
    if (a2 == 0)
        return (energy - a0) / a1;
    // A negative discriminant makes sqrt return NaN. Every comparison with NaN is false, so NaN is
    // what gets returned. Example: a2 = 1, a1 = 0, a0 = 0 and E = 4 give D = 16 and x = 2.
    const double D = double(a1) * a1 - 4.0 * a2 * (double(a0) - energy);
    double x = (-double(a1) + std::sqrt(D)) / (2.0 * a2);
    // The minus root is taken only when the plus root is negative, and it is kept even if it is
    // negative as well.
    if (x < 0)
        x = (-double(a1) - std::sqrt(D)) / (2.0 * a2);
    return static_cast<float>(x);
}

int peaks_equal(float a, float b, float lower, float upper, float *distance)
{
    // The tolerance is a factor of b. With lower 0.99, upper 1.01 and b = 100, any a in [99, 101]
    // counts as equal.
    if (lower * b <= a && a <= upper * b) {
        *distance = std::fabs(b - a);
        return 1;
    }
    *distance = std::numeric_limits<float>::infinity();
    return 0;
}

int get_num_singlets(const peak_t *peaks, int count)
{
    int n = 0;
    for (int i = 0; i < count; ++i)
        n += peaks[i].flags == 0;
    return n;
}

int find_singlet_index(const peak_t *peaks, int count, int k)
{
    int seen = 0;
    for (int i = 0; i < count; ++i) {
        if (peaks[i].flags != 0)
            continue;
        if (seen == k)
            return i;
        ++seen;
    }
    // When k is past the last singlet, the singlet count is returned. Example: with 3 singlets and
    // k = 5 the result is 3.
    return seen;
}

int find_peaks_in_range(int *found, const peak_t *peaks, int count, float lower, float upper,
                        int singlets_only)
{
    int n = 0;
    for (int i = 0; i < count; ++i)
        n += eligible(peaks[i], singlets_only) && within(peaks[i].center, lower, upper);
    *found = n;
    return n;
}

int find_max_peak_in_range(int *index, int *in_range, const peak_t *peaks, int count,
                           float lower, float upper, int singlets_only)
{
    *index = -1;
    // Because best starts at 0, a peak wins only when its area exceeds 0. Because > is strict,
    // equal areas keep the earlier peak, while *in_range still counts every peak in range.
    int n = 0, best = 0;
    for (int i = 0; i < count; ++i) {
        if (!eligible(peaks[i], singlets_only) || !within(peaks[i].center, lower, upper))
            continue;
        ++n;
        if (peaks[i].area > best) {
            best = peaks[i].area;
            *index = i;
        }
    }
    *in_range = n;
    return *index >= 0;
}

int find_closest_peak_in_range(int *index, int *found, const peak_t *peaks, int count,
                               float target, int singlets_only)
{
    *index = -1;
    // Starting at infinity lets any finite distance win. A NaN centre never wins, and equal
    // distances keep the earlier peak.
    float best = std::numeric_limits<float>::infinity();
    for (int i = 0; i < count; ++i) {
        if (!eligible(peaks[i], singlets_only))
            continue;
        const float d = std::fabs(peaks[i].center - target);
        if (d < best) {
            best = d;
            *index = i;
        }
    }
    *found = *index >= 0;
    return *found;
}

int find_peak_with_closest_ratio(float *ratio, int *index, float x, const peak_t *peaks,
                                 int count, float target, float lower, float upper,
                                 int singlets_only)
{
    *ratio = 0;
    *index = -1;
    float best = std::numeric_limits<float>::infinity();
    for (int i = 0; i < count; ++i) {
        if (!eligible(peaks[i], singlets_only))
            continue;
        const float g = x / peaks[i].center;
        if (within(g, lower, upper) && std::fabs(g - target) < best) {
            best = std::fabs(g - target);
            *ratio = g;
            *index = i;
        }
        // This runs once per eligible peak and tests the fixed ratio 0 against the current index.
        // Example: target 0.1, range [-1, 1], first peak g = 0.5 sets best 0.4; then 0.1 < 0.4
        // sets ratio 0 with index 0.
        if (within(0, lower, upper) && std::fabs(target) < best) {
            best = std::fabs(target);
            *ratio = 0;
            *index = i;
        }
    }
    return *index >= 0;
}

int find_peaks_with_ratio2(const peak_t *peaks, int count, float r, float lower, float upper,
                           float flo, float fhi, int singlets_only, int *i1, int *i2)
{
    *i1 = 0;
    *i2 = 0;
    int n = 0;
    float best = std::numeric_limits<float>::infinity();
    for (int p = 0; p < count; ++p) {
        if (!eligible(peaks[p], singlets_only) || !within(peaks[p].center, lower, upper))
            continue;
        for (int q = 0; q < count; ++q) {
            if (!eligible(peaks[q], singlets_only) || !within(peaks[q].center, lower, upper))
                continue;
            const float g = peaks[p].center / peaks[q].center;
            if (!within(g, flo * r, fhi * r))
                continue;
            ++n;
            // The deviation is relative. With r = 2 and g = 2.1 it is |1 - 1.05| = 0.05. A pair
            // with p = q gives g = 1.
            const float d = std::fabs(1 - g / r);
            if (d < best) {
                best = d;
                *i1 = p;
                *i2 = q;
            }
        }
    }
    // n counts every ordered pair inside the band, not only the chosen one.
    return n;
}

int find_peaks_with_ratio3(const peak_t *peaks, int count, float r12, float r13, float lower,
                           float upper, float flo, float fhi, int singlets_only, int *i1,
                           int *i2, int *i3)
{
    *i1 = *i2 = *i3 = 0;
    auto ok = [&](int i) {
        return eligible(peaks[i], singlets_only) && within(peaks[i].center, lower, upper);
    };
    for (int p = 0; p < count; ++p) {
        if (!ok(p))
            continue;
        for (int q = 0; q < count; ++q) {
            if (!ok(q) || !within(peaks[p].center / peaks[q].center, flo * r12, fhi * r12))
                continue;
            for (int r = 0; r < count; ++r) {
                if (ok(r) && within(peaks[p].center / peaks[r].center, flo * r13, fhi * r13)) {
                    *i1 = p;
                    *i2 = q;
                    *i3 = r;
                    // The first triple found in loop order wins. The triple is not ranked by
                    // closeness to r12 or r13.
                    return 1;
                }
            }
        }
    }
    return 0;
}

int match_peak_pattern(const float *pattern, const int *table, int m, int rows,
                       const peak_t *peaks, int peak_count, int min_lines, float lower,
                       float upper, int *line_index, int *peak_pos, const float calib[3],
                       int *row)
{
    *row = -1;
    // At least two pattern lines are required, because agreement is judged on ratios of
    // consecutive lines.
    if (m < 2 || peak_count < 0)
        return 0;
    const int k = std::min(peak_count, PEAK_PATTERN_MAX_PEAKS);
    // Only energies that exist can be selected, and the mask stays far
    // below the width of its integer.
    if (m + k > PEAK_PATTERN_MAX_BITS)
        return 0;
    float energy[PEAK_PATTERN_MAX_PEAKS];
    for (int i = 0; i < k; ++i)
        energy[i] = ch2ene(peaks[i].center, calib[2], calib[1], calib[0]);
    // Sorting makes peak_pos refer to positions in this descending energy array, not to indices of
    // the peak list.
    std::sort(energy, energy + k, std::greater<float>());

    int lines[PEAK_PATTERN_MAX_BITS], pos[PEAK_PATTERN_MAX_PEAKS];
    // Bits 0 to m-1 select pattern lines and bits m to m+k-1 select sorted peaks. Masks run from
    // all bits set down to 0, and the first mask that agrees and covers a table row is returned.
    // Example: m = 3 and k = 2 give masks 31 to 0.
    for (long mask = (1L << (m + k)) - 1; mask >= 0; --mask) {
        int nl = 0, ne = 0;
        for (int b = 0; b < m; ++b) {
            if (mask & (1L << b))
                lines[nl++] = b;
        }
        for (int b = 0; b < k; ++b) {
            if (mask & (1L << (m + b)))
                pos[ne++] = b;
        }
        // A selection needs as many peaks as lines. The t-th selected line (ascending index) pairs
        // with the t-th selected peak (descending energy).
        if (nl != ne || nl < min_lines)
            continue;
        bool agree = true;
        for (int t = 0; t + 1 < nl && agree; ++t) {
            const float q = (pattern[lines[t + 1]] / pattern[lines[t]]) /
                            (energy[pos[t + 1]] / energy[pos[t]]);
            agree = within(q, lower, upper);
        }
        if (!agree)
            continue;
        for (int r = 0; r < rows; ++r) {
            // Row r occupies the m ints starting at r * m.
            const int *cols = table + r * m;
            bool any = false, covered = true;
            for (int c = 0; c < m && covered; ++c) {
                if (cols[c] == 0)
                    continue;
                any = true;
                covered = (mask & (1L << c)) != 0;
            }
            if (any && covered) {
                for (int t = 0; t < nl; ++t) {
                    line_index[t] = lines[t];
                    peak_pos[t] = pos[t];
                }
                *row = r;
                // line_index receives pattern indices and peak_pos receives positions in the
                // sorted energy array, nl of each.
                return nl;
            }
        }
    }
    return 0;
}
