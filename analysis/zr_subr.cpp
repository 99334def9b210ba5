/*
 * Finds peaks in a channel-count spectrum and fits them. ZR_search_peaks copies the counts to
 * floats, smooths them with ZR_filter_avg and ZR_filter_gauss, and takes each local maximum as a
 * candidate for test_candidate. There candidate_region sets the bounds, and fit_candidate fits a
 * Gaussian on a line by iterative weighted least squares (Normal plus ZR_matinv). classify_width
 * and peak_check_params screen the result, and accept_peak lists it, splitting a wide one through
 * ZR_gauss2 into a doublet. Search carries the smoothed spectrum, the settings and the output list
 * through these steps. With ZR_SECOND_PASS, the background from ZR_bg_spectrum is subtracted from
 * the raw counts and the search runs once more, refilling the list from its start.
 */
#include "analysis/zr_subr.h"

#include "analysis/peak_util.h"
#include "base/safe_trunc.h"
#include "comm/log.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

const char *const PP = "ANAL_PP";
const char *const PP2 = "ANAL_PP2";
const char *const PP3 = "ANAL_PP3";

// 4 ln 2: exp(-4 ln 2 · u²) is 0.5 at u = ±0.5, so the width parameter F is the full width at half
// maximum.
constexpr float kFourLn2 = 2.77259f;
constexpr double kInf = std::numeric_limits<double>::infinity();

int trunc_i(double v)
{
    return truncToInt(v);
}

// Nearest integer, halves away from zero.
int round_i(double v)
{
    // Examples: 2.5 gives 3 and -2.5 gives -3.
    return trunc_i(std::round(v));
}

double gauss(double x, double center, double fwhm)
{
    const double u = (x - center) / fwhm;
    return std::exp(-double(kFourLn2) * u * u);
}

// Normal equations of a weighted least-squares fit with N parameters: the
// sums of d_i d_j / y and -d_i (model - y) / y, and chi-square.
template <int N>
struct Normal {
    // add fills only the upper triangle (j >= i); solve mirrors it.
    double m[N * N] = {};
    double r[N] = {};
    double chi2 = 0;

    void add(const double *d, double diff, double y)
    {
        // Weights are 1/y; callers replace non-positive y by 1, so the weight stays finite.
        const double w = 1.0 / y;
        chi2 += diff * diff * w;
        for (int i = 0; i < N; ++i) {
            // r is -Jᵀ W (model - y), so solving m · step = r gives a Gauss-Newton step.
            r[i] -= d[i] * diff * w;
            for (int j = i; j < N; ++j)
                m[i * N + j] += d[i] * d[j] * w;
        }
    }

    // Solves the system in single precision as ZR_matinv does; the solution
    // lands in x.
    int solve(float *x) const
    {
        float a[N * N];
        for (int i = 0; i < N; ++i) {
            x[i] = float(r[i]);
            for (int j = 0; j < N; ++j)
                a[i * N + j] = float(j >= i ? m[i * N + j] : m[j * N + i]);
        }
        // ZR_matinv works in place; x comes back as the step, and a non-zero result means no
        // solution.
        return ZR_matinv(a, x, N);
    }
};

// One peak region's sums over left..right (cut to the spectrum).
void fill_sums(const float *s, int n, peak_t *p)
{
    double sum = 0, line = 0;
    const int from = std::max(p->left, 0);
    const int to = std::min(p->right, n - 1);
    for (int x = from; x <= to; ++x) {
        sum += s[x];
        line += double(p->bg_a0) + double(p->bg_a1) * x;
    }
    p->roi = std::max(trunc_i(sum), 1);
    p->bg = std::max(trunc_i(line), 0);
    p->area = std::max(trunc_i(sum - line), 1);
    p->rel_fwhm = p->fwhm * 100.0f / p->center;
}

struct Bounds {
    float e, lo1, lo2, hi1, hi2;
};

Bounds width_bounds(float x, int n, float t, unsigned flags)
{
    Bounds b;
    b.e = ZR_expected_rel_fwhm(x, n, t, flags);
    // Example for x >= 15 with e = 5: lo2 2, lo1 3, hi1 8, hi2 11; below channel 15 the upper
    // limits are 12 and 16.5.
    b.lo2 = 0.4f * b.e;
    b.lo1 = 0.6f * b.e;
    if (x < 15) {
        b.hi1 = 2.4f * b.e;
        b.hi2 = 3.3f * b.e;
    } else {
        b.hi1 = 1.6f * b.e;
        b.hi2 = 2.2f * b.e;
    }
    return b;
}

struct Search {
    const float *s;
    int n;
    float t;
    unsigned flags;
    float unused_a;
    peak_t *list;
    int capacity;
    int count;
};

bool duplicate(const Search &S, float center)
{
    for (int i = 0; i < S.count; ++i) {
        const peak_t &p = S.list[i];
        // A centre closer than center × fwhm / 400 to a listed peak counts as that peak: listed
        // centre 400 with fwhm 10 gives a threshold of 10.
        if (std::fabs(p.center - center) < p.center * p.fwhm / 100.0f * 0.25f)
            return true;
    }
    return false;
}

// Appends unless a duplicate or the list is full; logs why not.
void append(Search &S, const peak_t &p)
{
    if (duplicate(S, p.center)) {
        log_write(PP2, "Rejected, already in list!\n");
        return;
    }
    if (S.count >= S.capacity) {
        log_write(PP2, "Rejected, list full!\n");
        return;
    }
    S.list[S.count++] = p;
}

// Gaussian on a line fitted to s[left..] (at most 150 points). 0 with the
// parameters {A, F, c, b0, b1} and the last chi-square, or -1 (logged).
int fit_gauss(const float *s, int left, int right, float par[5], float *qfit)
{
    // Capped so the points fit the y buffer; fewer than 5 points cannot fix five parameters.
    const int points = std::min(right - left + 1, ZR_MAX_FIT_POINTS);
    if (points < 5) {
        log_write(PP2, "Peak too narrow for gaussian fitting!\n");
        log_write(PP2, "Gaussian fitting failed!\n");
        return -1;
    }
    float y[ZR_MAX_FIT_POINTS];
    for (int k = 0; k < points; ++k)
        y[k] = s[left + k] > 0 ? s[left + k] : 1.0f;
    double previous = kInf;
    int large = 0;
    for (int iteration = 1;; ++iteration) {
        Normal<5> eq;
        const double A = par[0], F = par[1], c = par[2], b0 = par[3], b1 = par[4];
        for (int k = 0; k < points; ++k) {
            const double x = left + k;
            const double u = (x - c) / F;
            const double G = std::exp(-double(kFourLn2) * u * u);
            const double kk = 2.0 * A * G * double(kFourLn2) / F;
            // Partial derivatives of A G + b0 + b1 x with respect to A, F, c, b0 and b1; kk u² and
            // kk u are A times dG/dF and dG/dc.
            const double d[5] = {G, u * u * kk, u * kk, 1.0, x};
            eq.add(d, A * G + b0 + b1 * x - y[k], y[k]);
        }
        // Chi-square per point, computed with the parameters from before this step.
        const double chi2 = eq.chi2 / points;
        float step[5];
        if (eq.solve(step) != 0) {
            log_write(PP2, "Gaussian fitting failed!\n");
            return -1;
        }
        for (int i = 0; i < 5; ++i)
            par[i] += step[i];
        *qfit = float(chi2);
        const double D = previous - chi2;
        previous = chi2;
        // Stops as converged once chi-square falls by less than 0.05, which includes any rise.
        if (D < 0.05)
            return 0;
        // Changes larger than 10 in either direction are counted, and the 11th fails the fit; the
        // first iteration always counts, because previous starts infinite.
        if (std::fabs(D) > 10 && ++large >= 11) {
            log_write(PP2, "Gaussian fitting diverging too much!\n");
            log_write(PP2, "Gaussian fitting failed!\n");
            return -1;
        }
        if (iteration >= 40) {
            log_write(PP2, "Did not converg(%f)!\n", D);
            log_write(PP2, "Gaussian fitting failed!\n");
            return -1;
        }
    }
}

// Left and right walks of the region boundaries.
int walk_left(const float *s, int from, float previous, int lo)
{
    // Walks outward while values keep falling; the first channel that does not fall ends the walk,
    // and the bound is the channel inside it. Running past lo gives lo + 1.
    for (int l = from; l >= lo; --l) {
        if (s[l] >= previous)
            return l + 1;
        previous = s[l];
    }
    return lo + 1;
}

int walk_right(const float *s, int from, float previous, int hi)
{
    for (int r = from; r <= hi; ++r) {
        if (s[r] >= previous)
            return r - 1;
        previous = s[r];
    }
    return hi - 1;
}

// Initial FWHM from the half-height crossings of h(x) = b1 x + b0 + A0 / 2.
float initial_fwhm(const float *s, int m, int left, int right, float b0, float b1, float A0)
{
    // h is the line plus half the amplitude, so it marks half height.
    auto h = [&](int x) { return b1 * x + b0 + A0 / 2; };
    // A zero denominator returns the numerator unchanged instead of dividing.
    auto scaled = [](float num, float den) { return den != 0 ? num / den : num; };
    int jl = 1;
    float dL = scaled(0 - h(1), 0 - s[0] - b1);
    for (int l = m - 1; l >= left; --l) {
        // jl becomes the innermost channel still above half height; dL is the linear fraction of a
        // channel beyond it where the curve crosses h.
        if (s[l] < h(l)) {
            jl = l + 1;
            dL = scaled(s[jl] - h(jl), s[jl] - s[jl - 1] - b1);
            break;
        }
    }
    int jr = 0;
    float dR = scaled(0 - h(0), b1 - s[1]);
    for (int r = m + 1; r <= right; ++r) {
        if (s[r] < h(r)) {
            jr = r - 1;
            dR = scaled(s[jr] - h(jr), b1 + s[jr] - s[jr + 1]);
            break;
        }
    }
    // Example: jl 98, jr 102, dL 0.5 and dR 0.5 give a width of 5.
    return float(jr - jl) + dL + dR;
}

// A wide peak as two Gaussians; appends what it decodes (or the wide record).
void decode_wide(Search &S, const peak_t &wide)
{
    log_write(PP3, "Trying to decode...\n");
    // The second centre is tried at each channel from one FWHM before the wide region to one FWHM
    // after it.
    const int lo = trunc_i(double(wide.left) - wide.fwhm);
    const int hi = trunc_i(double(wide.right) + wide.fwhm);
    auto run = [&](int p, peak_t *r1, peak_t *r2, float *q) {
        if (ZR_gauss2(S.s, S.n, S.flags, wide.center, float(p), wide.ampl, wide.fwhm, wide.bg_a0,
                      wide.bg_a1, float(wide.left), float(wide.right), S.unused_a, S.t, r1, r2,
                      q) != 0)
            return false;
        fill_sums(S.s, S.n, r1);
        fill_sums(S.s, S.n, r2);
        return true;
    };
    auto fits_width = [&](const peak_t &r) {
        const Bounds b = width_bounds(r.center, S.n, S.t, S.flags);
        return r.rel_fwhm >= b.lo1 && r.rel_fwhm <= b.hi1;
    };
    int best = INT_MIN;
    float bestQ = std::numeric_limits<float>::infinity();
    // Centres outside the spectrum fail in ZR_gauss2 anyway.
    for (int p = std::max(lo, -1); p < hi && p <= S.n; ++p) {
        log_write(PP, "Testing second peak on %d...\n", p);
        peak_t r1{}, r2{};
        float q = 0;
        if (!run(p, &r1, &r2, &q))
            continue;
        // Both parts must lie in the singlet width range, lie within lo..hi and pass
        // peak_check_params; the lowest chi-square wins.
        const bool ok = fits_width(r1) && fits_width(r2) && r1.center >= lo && r1.center <= hi &&
                        r2.center >= lo && r2.center <= hi &&
                        peak_check_params(&r1, S.n) == 0 && peak_check_params(&r2, S.n) == 0;
        if (ok && q < bestQ) {
            bestQ = q;
            best = p;
        }
    }
    peak_t r1{}, r2{};
    float q = 0;
    // The best centre is fitted again because the loop keeps only p and q; with no success, the
    // wide record is listed as it was.
    if (best == INT_MIN || !run(best, &r1, &r2, &q)) {
        log_write(PP3, "Decoding failed!\n");
        append(S, wide);
        return;
    }
    log_write(PP3, "Dublet decoded:pp1=%.1f(fwhm=%.2f), pp2=%.1f(fwhm=%.2f), QFit:%f\n",
              r1.center, r1.fwhm, r2.center, r2.fwhm, q);
    append(S, r1);
    append(S, r2);
    // The kept wide record can still be rejected by append as a duplicate of one of its parts.
    if (S.flags & ZR_KEEP_WIDE) {
        peak_t kept = wide;
        kept.flags |= PEAK_WIDE_KEPT;
        append(S, kept);
    }
}

// The region of the candidate at channel m: its expected width sets the
// search range, walks down both flanks set the bounds. False (logged) when
// nothing is left between them.
bool candidate_region(const Search &S, int m, int *leftOut, int *rightOut)
{
    const float *s = S.s;
    const int n = S.n;
    // Expected FWHM in channels: the relative width in percent times m / 100.
    float w = m * ZR_expected_rel_fwhm(float(m), n, S.t, S.flags) / 100.0f;
    int offset;
    // Widths below 2, or not a number, become 2 with offset 1; otherwise offset is 30% of the
    // width, so w = 10 gives 3.
    if (!(w >= 2)) {
        w = 2;
        offset = 1;
    } else {
        offset = round_i(w * 0.3);
    }
    log_write(PP, "width:%f idel:%d\n", double(w), offset);

    // Example: m 100 and w 10 give a search range of 88..112; at channel 29 or below the range
    // spans 2 w on each side.
    const double k = m > 29 ? 1.2 : 2.0;
    const int lo = std::max(0, round_i(m - k * w));
    int hi = round_i(m + k * w);
    if (hi >= n)
        hi = n - 1;
    // At a peak height of 10 or less the flanks are not walked and the bounds follow the search
    // range.
    const int P = trunc_i(s[m]);

    // The walks start offset + 1 from m and compare against s[m ± offset], so the top of the peak
    // is passed over.
    const int a = m - offset - 1;
    const int b = m + offset + 1;
    int left, right;
    if (a < lo) {
        left = lo;
        if (b > hi)
            right = hi;
        else
            right = P > 10 ? walk_right(s, b, s[m + offset], hi) : hi - 1;
    } else if (P <= 10) {
        left = lo + 1;
        right = m + offset < hi ? hi - 1 : hi;
    } else {
        left = walk_left(s, a, s[m - offset], lo);
        right = b <= hi ? walk_right(s, b, s[m + offset], hi) : hi;
    }
    if (right <= left) {
        log_write(PP2, "Too narrow or too small,rejecting!\n");
        return false;
    }
    *leftOut = left;
    *rightOut = right;
    return true;
}

// A Gaussian on a line fitted to the candidate's region, started from the
// line through the region's ends and the half-height width; the peak record
// with its sums, or false (logged) when the fit fails or lands outside.
bool fit_candidate(const Search &S, int m, int left, int right, peak_t *pk)
{
    const float *s = S.s;
    const int n = S.n;
    // The starting line runs through the truncated values at the region's ends, and A0 is the
    // height above it at m.
    float b1 = float(trunc_i(s[right]) - trunc_i(s[left])) / float(right - left);
    float b0 = float(trunc_i(s[left])) - left * b1;
    const float A0 = s[m] - b0 - m * b1;
    const float F0 = initial_fwhm(s, m, left, right, b0, b1, A0);
    log_write(PP, "center:%.1f ampl:%f left:%d right:%d\n", double(m), double(A0), left, right);

    float par[5] = {A0, F0, float(m), b0, b1};
    float qfit = 0;
    if (fit_gauss(s, left, right, par, &qfit) != 0)
        return false;
    const float A = par[0], F = par[1], c = par[2];
    b0 = par[3];
    b1 = par[4];
    const bool finite = std::isfinite(A) && std::isfinite(F) && std::isfinite(c) &&
                        std::isfinite(b0) && std::isfinite(b1);
    if (!finite || !test_fitted_peak(s, n, left, right, c, A, F, b0, b1) || c < 0 || c >= n) {
        log_write(PP2, "Gaussian fitting failed!\n");
        return false;
    }
    // Centres between n - 1 and n pass the test above but end here, e.g. 1023.5 in a 1024-channel
    // spectrum.
    if (c > n - 1) {
        log_write(PP2, "Invalid peak position!\n");
        return false;
    }

    pk->ampl = A;
    pk->fwhm = F;
    pk->center = c;
    pk->bg_a0 = b0;
    pk->bg_a1 = b1;
    pk->qfit = qfit;
    pk->left = left;
    pk->right = right;
    log_write(PP, "Peak pos:%.1f left:%d right:%d bg_a0:%f bg_a1:%f QFit:%f\n", double(c), left,
              right, double(b0), double(b1), double(qfit));
    fill_sums(s, n, pk);
    log_write(PP, "Fwhm:%.1fch RelFwhm:%.2f%% [%d %d]\n", double(F), double(pk->rel_fwhm), left,
              right);
    return true;
}

// Singlet, wide or narrow by the relative width against the expected one;
// false (logged) outside every range.
bool classify_width(const Search &S, peak_t *pk)
{
    const Bounds bd = width_bounds(pk->center, S.n, S.t, S.flags);
    const float rel = pk->rel_fwhm;
    // Example with the bounds 2, 3, 8, 11: rel 5 is a singlet, 9 is wide, 2.5 is narrow, and 12 or
    // 1.5 is rejected.
    if (rel > bd.lo1 && rel < bd.hi1) {
        log_write(PP, "RelFwhm %.2f%% in range (%.2f,%.2f).\n", double(rel), double(bd.lo1),
                  double(bd.hi1));
        pk->flags = 0;
    } else if (rel >= bd.hi1 && rel < bd.hi2) {
        log_write(PP, "RelFwhm %.2f%% in range (%.2f,%.2f,%.2f).\n", double(rel),
                  double(bd.lo1), double(bd.hi1), double(bd.hi2));
        pk->flags = PEAK_WIDE;
    } else if (rel > bd.lo2 && rel <= bd.lo1) {
        log_write(PP, "RelFwhm %.2f%% in range (%.2f,%.2f,%.2f).\n", double(rel),
                  double(bd.lo1), double(bd.hi1), double(bd.hi2));
        pk->flags = PEAK_NARROW;
    } else {
        log_write(PP2, "RelFwhm %.2f%% is not in range (%.2f,%.2f,%.2f)!\n", double(rel),
                  double(bd.lo1), double(bd.hi1), double(bd.hi2));
        return false;
    }
    return true;
}

// Lists a checked peak: a singlet or a narrow doublet as it is, a wide one
// decoded as two Gaussians where the flags ask for it.
void accept_peak(Search &S, const peak_t &pk)
{
    // The same checks as append, but acceptance is logged only when the peak is actually listed.
    if (pk.flags == 0) {
        if (duplicate(S, pk.center)) {
            log_write(PP2, "Rejected, already in list!\n");
        } else if (S.count >= S.capacity) {
            log_write(PP2, "Rejected, list full!\n");
        } else {
            S.list[S.count++] = pk;
            log_write(PP3, "Accepted as singlet.\n");
        }
        return;
    }
    if (pk.flags == PEAK_NARROW) {
        log_write(PP3, "Accepted as narrow dublet.\n");
        append(S, pk);
        return;
    }
    log_write(PP3, "Accepted as large dublet.\n");
    // Without ZR_DECODE the wide record is listed undivided.
    if (!(S.flags & ZR_DECODE)) {
        log_write(PP3, "Decoding failed!\n");
        append(S, pk);
        return;
    }
    decode_wide(S, pk);
}

void test_candidate(Search &S, int m)
{
    log_write(PP, "Testing possible peak on %f...\n", double(m));
    peak_t pk{};
    int left = 0, right = 0;
    if (!candidate_region(S, m, &left, &right) || !fit_candidate(S, m, left, right, &pk))
        return;
    // Without ZR_CLASSIFY, flags stay 0 from pk{}, so the peak is handled as a singlet.
    if ((S.flags & ZR_CLASSIFY) && !classify_width(S, &pk))
        return;
    if (peak_check_params(&pk, S.n) != 0)
        return;
    accept_peak(S, pk);
}

// Two Gaussians of one width on a line fitted to values[from..] (`points`
// of them), half steps per iteration. 0 with the parameters
// {A1, F, c1, b0, b1, A2, c2} and the last chi-square; -2 on a singular
// system, -1 when diverging or not converged (logged).
int fit_doublet(const float *values, int from, int points, double par[7], double *chi2)
{
    float y[ZR_MAX_FIT_POINTS];
    for (int k = 0; k < points; ++k)
        y[k] = values[from + k] > 0 ? values[from + k] : 1.0f;
    double previous = kInf, D = 0;
    int large = 0;
    for (int iteration = 0; iteration < 40; ++iteration) {
        Normal<7> eq;
        const double A1 = par[0], F = par[1], c1 = par[2], b0 = par[3], b1 = par[4],
                     A2 = par[5], c2 = par[6];
        for (int k = 0; k < points; ++k) {
            const double x = from + k;
            const double u1 = (x - c1) / F, u2 = (x - c2) / F;
            const double G1 = std::exp(-double(kFourLn2) * u1 * u1);
            const double G2 = std::exp(-double(kFourLn2) * u2 * u2);
            const double k1 = 2.0 * A1 * G1 * double(kFourLn2) / F;
            const double k2 = 2.0 * A2 * G2 * double(kFourLn2) / F;
            // The shared width collects the F derivatives of both Gaussians.
            const double d[7] = {G1, u1 * u1 * k1 + u2 * u2 * k2, u1 * k1, 1.0, x, G2, u2 * k2};
            eq.add(d, A1 * G1 + A2 * G2 + b0 + b1 * x - y[k], y[k]);
        }
        *chi2 = eq.chi2 / points;
        float b[7];
        if (eq.solve(b) != 0)
            return -2;
        for (int i = 0; i < 7; ++i)
            par[i] += 0.5 * b[i];
        D = previous - *chi2;
        previous = *chi2;
        if (D < 0.05)
            return 0;
        // Here the fourth large change fails the fit.
        if (std::fabs(D) > 10 && ++large >= 4)
            return -1;
    }
    log_write(PP2, "Did not converg(%f)!\n", D);
    return -1;
}

} // namespace

float ZR_expected_rel_fwhm(float x, int n, float t, unsigned flags)
{
    // Channels below 1, or a spectrum with no channels, give 0.
    if (x < 1 || n <= 0)
        return 0;
    if (flags & ZR_FIXED_WIDTH)
        return t * 1.1f;
    // base rescales the channel to a 1024-channel scale: channel 512 of 2048 gives 256, and
    // 256^-0.3754 ≈ 0.125, so the result is about t² / 8.
    const float base = 1024.0f / float(n) * x;
    if (flags & ZR_ALT_WIDTH)
        return float(1.69f * t * t * std::pow(double(base), double(-0.5361f)));
    return float(t * t * std::pow(double(base), double(-0.3754f)));
}

int ZR_search_peaks(const int *counts, unsigned n, float unused_a, float resolution,
                    peak_t *peaks, int capacity, const float calib[3], float /*unused_b*/,
                    unsigned flags)
{
    // Too many channels returns -1; null pointers or no channels return 0 peaks.
    if (n > unsigned(ZR_MAX_CHANNELS))
        return -1;
    if (!counts || !peaks || n == 0)
        return 0;
    const int nn = int(n);
    float s[ZR_MAX_CHANNELS];
    for (int i = 0; i < nn; ++i)
        s[i] = float(counts[i]);
    // A negative capacity acts as 0, so nothing is listed.
    Search S{s, nn, resolution, flags, unused_a, peaks, std::max(capacity, 0), 0};
    for (int pass = 0;; ++pass) {
        // The filters work in place, so the second pass smooths the background-subtracted values.
        ZR_filter_avg(s, nn, 0, 8.0f);
        ZR_filter_gauss(s, nn);
        int cand[ZR_MAX_CANDIDATES];
        int nc = 0;
        // A candidate rises into k and does not rise after it; a flat top yields its first
        // channel. The edge channels are never candidates.
        for (int k = 1; k + 1 < nn && nc < ZR_MAX_CANDIDATES; ++k) {
            if (s[k] - s[k - 1] > 0 && s[k + 1] - s[k] <= 0)
                cand[nc++] = k;
        }
        // The list restarts on each pass, so second-pass peaks overwrite the first-pass ones.
        S.count = 0;
        for (int i = 0; i < nc; ++i) {
            test_candidate(S, cand[i]);
            log_write(PP, "\n");
        }
        calc_energies(peaks, S.count, calib);
        if (!(flags & ZR_SECOND_PASS) || pass > 0)
            return S.count;
        // The background is clipped from the smoothed spectrum and the peaks of this pass, then
        // subtracted from the raw counts.
        ZR_bg_spectrum(s, nn, peaks, S.count);
        for (int i = 0; i < nn; ++i)
            s[i] = float(counts[i]) - s[i];
    }
}

int peak_check_params(const peak_t *peak, int n)
{
    const peak_t &p = *peak;
    // Example: roi 400 and bg 0 need an area of at least 100 to pass the ratio test below.
    const double area_bg_ratio = p.area / (5.0 * std::sqrt(double(p.roi) + double(p.bg)));
    const double span = double(p.right) - double(p.left);
    const double pp_ratio = span > 0 ? (p.center - double(p.left)) / span : 0.0;
    const double lu = (p.left - double(p.center)) / p.fwhm;
    const double ru = (p.right - double(p.center)) / p.fwhm;
    // Gaussian height at each bound relative to the top; 0.55 corresponds to a bound within about
    // 0.46 FWHM of the centre.
    const double left_max = std::exp(-double(kFourLn2) * lu * lu);
    const double right_max = std::exp(-double(kFourLn2) * ru * ru);
    log_write(PP,
              "Peak amplitude:%.2f Peak area:%d, Peak bg:%d, Peak roi:%d, Area/bg ratio:%.3f "
              "pp_ratio:%.3f\n",
              double(p.ampl), p.area, p.bg, p.roi, area_bg_ratio, pp_ratio);
    log_write(PP, "Peak left/max ratio:%.3f Peak right/max ratio:%.3f\n", left_max, right_max);
    const double r = n > 0 ? double(p.center) / n : 1.0;
    // The minimum amplitude depends on the centre's fraction of the spectrum: 10 below a third, 5
    // at the middle, 1 at or beyond the end.
    const float minimum = r < 0.33 ? 10.0f : r < 0.66 ? 5.0f : r < 0.83 ? 3.0f : r < 1 ? 1.6f : 1.0f;
    if (!(p.ampl >= minimum)) {
        log_write(PP2, "Peak amplitude too small (%.2f vs. %.2f)!\n", double(p.ampl),
                  double(minimum));
        return -1;
    }
    // A bad fit quality rejects a peak only beyond channel 80.
    if (p.qfit > 20 && p.center > 80) {
        log_write(PP2, "Quality of fit too bad(%.2f>20)!\n", double(p.qfit));
        return -1;
    }
    if (left_max > 0.55) {
        log_write(PP2, "Peak left/max ration not in range!\n");
        return -1;
    }
    // The right-bound check is skipped at channel 800 and above.
    if (p.center < 800 && right_max > 0.55) {
        log_write(PP2, "Peak right/max ration not in range!\n");
        return -1;
    }
    if (area_bg_ratio < 1) {
        log_write(PP2, "Peak area too small (area_bg_ratio=%.3f)!\n", area_bg_ratio);
        return -1;
    }
    if (pp_ratio < 0.1 || pp_ratio > 1.9) {
        log_write(PP2, "Peak pos ratio not in range(pp_ratio=%.3f)!\n", pp_ratio);
        return -1;
    }
    return 0;
}

void calc_energies(peak_t *peaks, int count, const float calib[3])
{
    for (int i = 0; i < count; ++i)
        peaks[i].energy = ch2ene(peaks[i].center, calib[2], calib[1], calib[0]);
}

void ZR_filter_avg(float *values, int n, float /*unused*/, float p)
{
    constexpr int kHistory = 20;
    float history[kHistory];
    const double p2 = double(p) * double(p);
    for (int j = 0; j < n; ++j) {
        double d = 0;
        if (j > 0) {
            const float base = 1024.0f / float(n) * float(j);
            // Example: n 1024, p 8, j 256 gives d ≈ 3.07, so the window is 252..260.
            d = j * p2 * std::pow(double(base), double(-0.3754f)) * 0.15 / 100;
        }
        // At j = 0, d is 0 and the window is channel 0 alone.
        const int lo = std::max(0, trunc_i(std::floor(j - d)));
        const int hi = std::min(n - 1, trunc_i(std::ceil(j + d)));
        double sum = 0;
        int used = 0;
        // Channels left of j are already overwritten, so they come from history, which reaches
        // back only 20 channels.
        for (int k = std::max(lo, j - kHistory); k < j; ++k) {
            sum += history[k % kHistory];
            ++used;
        }
        for (int k = j; k <= hi; ++k) {
            sum += values[k];
            ++used;
        }
        history[j % kHistory] = values[j];
        values[j] = used ? float(sum / used) : 0.0f;
    }
}

void ZR_filter_gauss(float *values, int n)
{
    if (n < 5)
        return;
    static const float k3[] = {0.97826f, 0.01087f};
    static const float k5[] = {0.59826f, 0.19423f, 0.00665f};
    static const float k7[] = {0.39905f, 0.24204f, 0.05401f, 0.00443f};
    static const float k9[] = {0.29937f, 0.22598f, 0.09719f, 0.02382f, 0.00333f};
    // Example for n 1024: channels 86..128 take 7 taps, 52..85 take 5, 21..51 take 3, and
    // 129..1019 take 9; channels 0..20 and 1020..1023 stay unchanged.
    const int z3 = n / 20, z5 = n / 12, z7 = std::min(n / 8, n - 5);
    // Unsmoothed values of the channels just left of c.
    float history[4] = {0, 0, 0, 0};
    for (int c = 0; c < n; ++c) {
        const float *kernel = nullptr;
        int half = 0;
        if (c > z5 && c <= z7) {
            kernel = k7;
            half = 3;
        } else if (c > z3 && c <= z5) {
            kernel = k5;
            half = 2;
        } else if (c <= 20 || c > n - 5) {
            kernel = nullptr;
        } else if (c <= z3) {
            kernel = k3;
            half = 1;
        } else {
            kernel = k9;
            half = 4;
        }
        const float own = values[c];
        if (kernel) {
            double v = double(kernel[0]) * own;
            for (int i = 1; i <= half; ++i) {
                if (c - i >= 0)
                    v += double(kernel[i]) * history[(c - i) % 4];
                if (c + i < n)
                    v += double(kernel[i]) * values[c + i];
            }
            values[c] = float(v);
        }
        history[c % 4] = own;
    }
}

int ZR_bg_spectrum(float *values, int n, const peak_t *peaks, int count)
{
    // Each channel inside a peak region clips that whole region (the first
    // listed peak containing it) to the peak's line; clipping is idempotent,
    // so a region is clipped again only when another one came in between.
    int last = -1;
    for (int i = 0; i < n; ++i) {
        for (int k = 0; k < count; ++k) {
            const peak_t &p = peaks[k];
            if (i < p.left || i > p.right)
                continue;
            if (k != last) {
                last = k;
                // Clipping covers left..right-1.
                for (int x = std::max(p.left, 0); x < p.right && x < n; ++x)
                    values[x] = std::min(values[x], p.bg_a0 + p.bg_a1 * x);
            }
            break;
        }
    }
    // The clipped spectrum is averaged more heavily (p 25) and then scaled to 90%.
    ZR_filter_avg(values, n, 0, 25.0f);
    for (int i = 0; i < n; ++i)
        values[i] *= 0.9f;
    return 0;
}

int test_fitted_peak(const float *values, int n, int left, int right, float center, float ampl,
                     float fwhm, float bg_a0, float bg_a1)
{
    // The region is cut to the spectrum.
    left = std::max(left, 0);
    right = std::min(right, n - 1);
    if (right <= left) {
        log_write(PP, "Sum1:%.1f Sum2:%.1f (ratio=%.3f)\n", 0.0, 0.0, 0.0);
        // A region with no width after cutting fails the test.
        return 0;
    }
    // The chord joins the region's end values; sum1 adds the model above it and sum2 the Gaussian
    // alone, and a ratio of at least 0.1 passes.
    const double slope = (double(values[right]) - values[left]) / (right - left);
    double sum1 = 0, sum2 = 0;
    for (int x = left; x < right; ++x) {
        const double g = ampl * gauss(x, center, fwhm);
        const double chord = values[left] + slope * (x - left);
        const double v = (double(bg_a1) * x + bg_a0) + g - chord;
        sum1 += v > 0 ? v : 0;
        sum2 += g;
    }
    const double ratio = sum2 > 0 ? sum1 / sum2 : 0;
    log_write(PP, "Sum1:%.1f Sum2:%.1f (ratio=%.3f)\n", sum1, sum2, ratio);
    if (sum2 > 0 && ratio >= 0.1)
        return 1;
    log_write(PP2, "Sum1/Sum2 ratio out of limit!\n");
    return 0;
}

int ZR_gauss2(const float *values, int n, unsigned /*flags*/, float center1, float center2,
              float ampl, float fwhm, float bg_a0, float bg_a1, float, float, float, float,
              peak_t *peak1, peak_t *peak2, float *qfit)
{
    if (!(fwhm > 0))
        return -3;
    if (!(center1 >= 0 && center1 < n && center2 >= 0 && center2 < n))
        return -3;
    // The amplitude is split by the heights at the two centres: ampl 100 with v1 30 and v2 10
    // gives 75 and 25.
    const float v1 = values[int(center1)];
    const float v2 = values[int(center2)];
    if (v1 == 0 || v1 + v2 == 0)
        return -3;
    // par: A1, F, c1, b0, b1, A2, c2
    double par[7] = {ampl * v1 / (v1 + v2), fwhm, center1, bg_a0, bg_a1, ampl * v2 / (v1 + v2),
                     center2};
    // The fit spans one FWHM beyond both centres and needs at least 16 points.
    const int from = std::max(0, trunc_i(std::min(center1, center2) - double(fwhm)));
    const int to = std::min(n - 1, trunc_i(std::max(center1, center2) + double(fwhm)));
    const int points = std::min(to - from + 1, ZR_MAX_FIT_POINTS);
    if (points < 16)
        return -1;
    double chi2 = 0;
    const int rc = fit_doublet(values, from, points, par, &chi2);
    if (rc != 0)
        return rc;
    for (double v : par) {
        if (!std::isfinite(v))
            return -1;
    }
    if (par[0] < 0 || par[5] < 0)
        return -3;
    const double F = par[1];
    const double centers[2] = {par[2], par[6]};
    const double amps[2] = {par[0], par[5]};
    peak_t *out[2] = {peak1, peak2};
    for (int i = 0; i < 2; ++i) {
        if (!(centers[i] >= 0 && centers[i] < n))
            return -1;
        if (!test_fitted_peak(values, n, trunc_i(centers[i] - F), trunc_i(centers[i] + F),
                              float(centers[i]), float(amps[i]), float(F), float(par[3]),
                              float(par[4])))
            return -1;
    }
    for (int i = 0; i < 2; ++i) {
        peak_t &p = *out[i];
        p.ampl = float(amps[i]);
        p.fwhm = float(F);
        p.center = float(centers[i]);
        p.bg_a0 = float(par[3]);
        p.bg_a1 = float(par[4]);
        p.flags = 0;
        // Each region reaches one FWHM to each side, truncated.
        p.left = trunc_i(centers[i] - F);
        p.right = trunc_i(centers[i] + F);
    }
    if (qfit)
        *qfit = float(chi2);
    return 0;
}

int ZR_matinv(float *a, float *b, int n)
{
    // Gauss-Jordan elimination with full pivoting; used[] holds at most 10 columns, hence the
    // limit.
    if (n <= 0)
        return 0;
    if (n > 10)
        return -3;
    int used[10] = {};
    for (int round = 0; round < n; ++round) {
        float big = 0;
        int irow = -1, icol = -1;
        for (int j = 0; j < n; ++j) {
            if (used[j] == 1)
                continue;
            for (int k = 0; k < n; ++k) {
                // The pivot is the largest magnitude among unused rows and columns.
                if (used[k] == 0 && std::fabs(a[j * n + k]) > big) {
                    big = std::fabs(a[j * n + k]);
                    irow = j;
                    icol = k;
                } else if (used[k] > 1) {
                    return -1;
                }
            }
        }
        if (icol < 0)
            return -2; // nothing non-zero left
        if (++used[icol] > 1)
            return -1;
        // Moving the pivot row onto the diagonal leaves the unknown of column icol in b[icol], so
        // the solution needs no reordering.
        if (irow != icol) {
            for (int k = 0; k < n; ++k)
                std::swap(a[irow * n + k], a[icol * n + k]);
            std::swap(b[irow], b[icol]);
        }
        const float pivot = a[icol * n + icol];
        // A pivot below 1e-30 counts as singular.
        if (std::fabs(pivot) < 1e-30f)
            return -2;
        const float inv = 1.0f / pivot;
        for (int k = 0; k < n; ++k)
            a[icol * n + k] *= inv;
        b[icol] *= inv;
        for (int row = 0; row < n; ++row) {
            if (row == icol)
                continue;
            const float f = a[row * n + icol];
            if (f == 0)
                continue;
            for (int k = 0; k < n; ++k)
                a[row * n + k] -= a[icol * n + k] * f;
            b[row] -= b[icol] * f;
        }
    }
    return 0;
}

// Replaces the values with first differences, repeats the last one, then maps the range [min, max]
// of the differences onto ±half the largest original value; all-equal differences give zeros.
void ZR_deriv(float *values, int n)
{
    if (n < 2)
        return;
    float maxd = -std::numeric_limits<float>::infinity();
    float mind = std::numeric_limits<float>::infinity();
    float maxv = -std::numeric_limits<float>::infinity();
    for (int i = 0; i < n - 1; ++i) {
        maxv = std::max(maxv, values[i]);
        const float d = values[i + 1] - values[i];
        values[i] = d;
        maxd = std::max(maxd, d);
        mind = std::min(mind, d);
    }
    values[n - 1] = values[n - 2];
    const float mid = (maxd + mind) / 2;
    const float half = (maxd - mind) / 2;
    for (int i = 0; i < n; ++i)
        values[i] = half != 0 ? (values[i] - mid) / half * maxv * 0.5f : 0.0f;
}
