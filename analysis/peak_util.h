#pragma once
// Small operations over peak lists of the peak search: energy-channel
// conversion, singlets, searches by range, closeness and centre ratio, and a
// matcher of a pattern of line energies against the strongest peaks.
//
// A singlet is a peak whose flags are 0. A non-zero `singlets_only`
// restricts an operation to singlets; indices handed back are always indices
// into the full list.
#include "analysis/zr_subr.h"

// Energy a2 c^2 + a1 c + a0, computed in double.
float ch2ene(double channel, double a2, double a1, double a0);
// Channel of energy E: (E - a0) / a1 for a2 = 0, else the root of the
// quadratic (the non-negative one when there is one); NaN when none exists.
float ene2ch(float energy, float a2, float a1, float a0);

// 1 when lower x b <= a <= upper x b with *distance = |b - a|; otherwise 0
// with *distance = +infinity.
int peaks_equal(float a, float b, float lower, float upper, float *distance);

int get_num_singlets(const peak_t *peaks, int count);
// List index of singlet number k (from 0); the number of singlets when
// there are fewer.
int find_singlet_index(const peak_t *peaks, int count, int k);
// Number of peaks with lower <= center <= upper, also stored in *found.
int find_peaks_in_range(int *found, const peak_t *peaks, int count, float lower, float upper,
                        int singlets_only);
// The largest-area peak with its centre in [lower, upper] (areas above 0
// only): 1 with *index, else 0 with *index -1. *in_range: peaks in range.
int find_max_peak_in_range(int *index, int *in_range, const peak_t *peaks, int count,
                           float lower, float upper, int singlets_only);
// The peak whose centre is closest to target: 1, else 0 with *index -1.
int find_closest_peak_in_range(int *index, int *found, const peak_t *peaks, int count,
                               float target, int singlets_only);
// The peak whose ratio x / center lies in [lower, upper] closest to target;
// the ratio 0 wins when lower <= 0 <= upper and |target| is closer.
// 1 with *ratio and *index, else 0 with ratio 0 and index -1.
int find_peak_with_closest_ratio(float *ratio, int *index, float x, const peak_t *peaks,
                                 int count, float target, float lower, float upper,
                                 int singlets_only);
// Ordered pairs (P, Q), Q = P allowed, with both centres in [lower, upper]
// and P.center / Q.center in [flo x r, fhi x r]: their number, and the pair
// closest to r in *i1, *i2 (0 and 0 when none).
int find_peaks_with_ratio2(const peak_t *peaks, int count, float r, float lower, float upper,
                           float flo, float fhi, int singlets_only, int *i1, int *i2);
// The first triple (P, Q, R) in list order with all centres in [lower,
// upper], P/Q within [flo, fhi] x r12 and P/R within [flo, fhi] x r13:
// 1 with the indices, else 0 with indices 0.
int find_peaks_with_ratio3(const peak_t *peaks, int count, float r12, float r13, float lower,
                           float upper, float flo, float fhi, int singlets_only, int *i1,
                           int *i2, int *i3);

// Largest pattern size plus peaks the matcher enumerates (masks of that many
// bits); larger patterns match nothing.
constexpr int PEAK_PATTERN_MAX_BITS = 24;
// Peaks the matcher takes from the list.
constexpr int PEAK_PATTERN_MAX_PEAKS = 8;

// Matches pattern energies (m of them) against the energies of the first
// min(peak_count, 8) peaks, sorted descending. `table` has `rows` rows of m
// ints; a row matches when every non-zero column is among the selected
// lines (a row without non-zero columns matches nothing). The out arrays
// `line_index` and `peak_pos` hold min(m, 8) ints. Returns the number of
// matched lines with *row set, or 0 with *row -1.
int match_peak_pattern(const float *pattern, const int *table, int m, int rows,
                       const peak_t *peaks, int peak_count, int min_lines, float lower,
                       float upper, int *line_index, int *peak_pos, const float calib[3],
                       int *row);
