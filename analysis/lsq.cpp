#include "analysis/lsq.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// Times are divided by this before use; only ratios matter.
constexpr double kTimeUnit = 60000.0;

constexpr double kGainFirst = 0.94;
constexpr double kGainStep = 0.0024;
constexpr int kGainSteps = 50;
constexpr double kGainFineStep = 2.0 * kGainStep / kGainSteps;

double minutes(uint64_t time)
{
    return double(time) / kTimeUnit;
}

// Bin of channel ch (0 to 1023) in the quasi-logarithmic reduction.
int loiBin(int ch)
{
    if (ch < 36)
        return ch;
    if (ch < 268)
        return 36 + (ch - 36) / 2;
    if (ch < 552)
        return 152 + (ch - 268) / 4;
    return 223 + (ch - 552) / 8;
}

template <typename T>
void reduceValues(T *values, int reduction)
{
    T bins[LSQ_MAX_CHANNELS] = {};
    for (int ch = 0; ch < LSQ_MAX_CHANNELS; ++ch)
        bins[reduction == LSQ_REDUCE_LOI ? loiBin(ch) : ch / 2] += values[ch];
    std::memcpy(values, bins, sizeof bins);
}

bool overlaps(const lsq_window_t &a, const lsq_window_t &b)
{
    return a.first <= b.last && b.first <= a.last;
}

// Joins `count` windows into `out` (room for `capacity`), repeating until no
// two collected windows share a channel; the number collected, or -1 when
// they do not fit.
int joinWindows(const lsq_window_t *in, int count, lsq_window_t *out, int capacity)
{
    std::vector<lsq_window_t> current(in, in + count);
    for (;;) {
        std::vector<lsq_window_t> collected;
        bool changed = false;
        for (const lsq_window_t &w : current) {
            bool merged = false;
            for (lsq_window_t &c : collected) {
                if (overlaps(c, w)) {
                    c.first = std::min(c.first, w.first);
                    c.last = std::max(c.last, w.last);
                    merged = changed = true;
                    break;
                }
            }
            if (!merged)
                collected.push_back(w);
        }
        current.swap(collected);
        if (!changed)
            break;
    }
    if (int(current.size()) > capacity)
        return -1;
    std::copy(current.begin(), current.end(), out);
    return int(current.size());
}

// Insertion sort by first channel; equal first channels keep their order.
void sortWindows(lsq_window_t *w, int count)
{
    for (int i = 1; i < count; ++i) {
        const lsq_window_t v = w[i];
        int j = i - 1;
        while (j >= 0 && w[j].first > v.first) {
            w[j + 1] = w[j];
            --j;
        }
        w[j + 1] = v;
    }
}

// A spectrum record whose live time is 0 becomes empty: times 1, no counts.
void emptyIfTimeless(lsq_spectrum_t *s, int channels)
{
    if (s->live_time > 0)
        return;
    s->live_time = 1;
    s->clock_time = 1;
    std::memset(s->counts, 0, sizeof(int32_t) * size_t(channels));
}

struct MatrixGuard
{
    matrix_t m{0, 0, nullptr};
    ~MatrixGuard() { free_matrix(&m); }
};

double &at(matrix_t &m, int r, int c)
{
    return m.data[size_t(r) * size_t(m.cols) + size_t(c)];
}

double at(const matrix_t &m, int r, int c)
{
    return m.data[size_t(r) * size_t(m.cols) + size_t(c)];
}

// Gauss-Jordan inversion of the n x n matrix `a` in place with full
// pivoting, applied to the right side b. LSQ_FAILED on a singular matrix.
int gaussJordan(matrix_t &a, double *b)
{
    const int n = a.rows;
    int indxc[LSQ_MAX_COMPONENTS], indxr[LSQ_MAX_COMPONENTS], ipiv[LSQ_MAX_COMPONENTS] = {};
    for (int i = 0; i < n; ++i) {
        double big = 0.0;
        int irow = -1, icol = -1;
        for (int j = 0; j < n; ++j) {
            if (ipiv[j] == 1)
                continue;
            for (int k = 0; k < n; ++k) {
                if (ipiv[k] == 0 && std::fabs(at(a, j, k)) >= big) {
                    big = std::fabs(at(a, j, k));
                    irow = j;
                    icol = k;
                }
            }
        }
        if (icol < 0 || ++ipiv[icol] > 1)
            return LSQ_FAILED;
        if (irow != icol) {
            for (int l = 0; l < n; ++l)
                std::swap(at(a, irow, l), at(a, icol, l));
            std::swap(b[irow], b[icol]);
        }
        indxr[i] = irow;
        indxc[i] = icol;
        const double pivot = at(a, icol, icol);
        if (!(std::fabs(pivot) >= 1e-30))
            return LSQ_FAILED;
        const double pivinv = 1.0 / pivot;
        at(a, icol, icol) = 1.0;
        for (int l = 0; l < n; ++l)
            at(a, icol, l) *= pivinv;
        b[icol] *= pivinv;
        for (int ll = 0; ll < n; ++ll) {
            if (ll == icol)
                continue;
            const double dum = at(a, ll, icol);
            at(a, ll, icol) = 0.0;
            for (int l = 0; l < n; ++l)
                at(a, ll, l) -= at(a, icol, l) * dum;
            b[ll] -= b[icol] * dum;
        }
    }
    // Undo the row swaps as column swaps, so that the matrix is the inverse
    // itself and its diagonal gives the variances.
    for (int l = n - 1; l >= 0; --l) {
        if (indxr[l] != indxc[l])
            for (int k = 0; k < n; ++k)
                std::swap(at(a, k, indxr[l]), at(a, k, indxc[l]));
    }
    return LSQ_OK;
}

// Channel list of the windows (each bound already checked).
std::vector<int> windowChannels(const lsq_window_t *w, int count)
{
    std::vector<int> channels;
    for (int i = 0; i < count; ++i)
        for (int c = w[i].first; c <= w[i].last; ++c)
            channels.push_back(c);
    return channels;
}

// Output channel o of the gain correction of n channels by gain g (see
// gain_correct): the quadratic through channels c - 2, c - 1 and c at
// t = a - c, with a = (o + 1) / g and c = a + 0.5 truncated.
float correctedChannel(const int32_t *in, int n, double g, int o)
{
    auto quadratic = [&](double a, long c) {
        const double t = a - double(c);
        const double v0 = in[c - 2], v1 = in[c - 1], v2 = in[c];
        const double v = ((v2 - v0) * t + 2.0 * v1 + t * t * (v0 - 2.0 * v1 + v2)) / (2.0 * g);
        return v < 0.0 ? 1.0f : float(v);
    };
    if (o < n - 1) {
        const double a = double(o + 1) / g;
        const long c = long(a + 0.5);
        if (c < 2)
            return 1.0f;
        return c < n ? quadratic(a, c) : 100000.0f;
    }
    // The last channel extends the last quadratic by at most one channel,
    // unless the channels below it already ran past the end.
    if (n >= 2 && long(double(n - 1) / g + 0.5) >= n)
        return 100000.0f;
    const double a = double(n) / g;
    long c = long(a + 0.5);
    if (c == n)
        c = n - 1;
    if (c >= n)
        return 100000.0f;
    if (c < 2)
        return n == 1 ? float(in[0] / g) : 1.0f;
    return quadratic(a, c);
}

// First and last full-resolution channel of bin b.
void binRange(int b, bool binned, int reduction, int *lo, int *hi)
{
    if (!binned) {
        *lo = *hi = b;
    } else if (reduction == LSQ_REDUCE_IVA) {
        *lo = 2 * b;
        *hi = 2 * b + 1;
    } else if (b < 36) {
        *lo = *hi = b;
    } else if (b < 152) {
        *lo = 36 + 2 * (b - 36);
        *hi = *lo + 1;
    } else if (b < 223) {
        *lo = 268 + 4 * (b - 152);
        *hi = *lo + 3;
    } else {
        *lo = 552 + 8 * (b - 223);
        *hi = *lo + 7;
    }
}

// What the fit works on: copies of the background and the standards,
// binned when asked, so that the caller's spectra stay as they were.
struct FitWork
{
    int32_t background[LSQ_MAX_CHANNELS];
    int32_t standard[LSQ_MAX_COMPONENTS][LSQ_MAX_CHANNELS];
    int32_t standardBackground[LSQ_MAX_COMPONENTS][LSQ_MAX_CHANNELS];
    float full[LSQ_MAX_CHANNELS];
};

// Copies the background and standards into work and the windows into win,
// both in bins when binned. LSQ_FAILED on a window that is reversed or runs
// past the last channel (or bin).
int prepareFit(const lsq_params_t *params, const lsq_spectrum_t *background,
               const lsq_windows_t *windows, int channels, bool binned, int reduction,
               FitWork *work, lsq_window_t *win)
{
    const int k = params->count;
    const int d = !binned ? channels
                          : (reduction == LSQ_REDUCE_LOI ? int(LSQ_LOI_CHANNELS)
                                                         : int(LSQ_IVA_CHANNELS));
    std::memcpy(work->background, background->counts, sizeof work->background);
    for (int j = 0; j < k; ++j) {
        std::memcpy(work->standard[j], params->components[j].standard.counts,
                    sizeof work->standard[j]);
        std::memcpy(work->standardBackground[j], params->components[j].standard_background.counts,
                    sizeof work->standardBackground[j]);
    }
    for (int i = 0; i < windows->count; ++i) {
        win[i] = windows->windows[i];
        if (binned) {
            const auto map = reduction == LSQ_REDUCE_LOI ? reduce_ch_loi : reduce_ch_iva;
            win[i].first = map(win[i].first);
            win[i].last = map(win[i].last);
        }
        if (win[i].first < 0 || win[i].first > win[i].last || win[i].last > d - 1)
            return LSQ_FAILED;
    }
    if (binned) {
        const auto reduce = reduction == LSQ_REDUCE_LOI ? reduce_spc_loi : reduce_spc_iva;
        reduce(work->background);
        for (int j = 0; j < k; ++j) {
            reduce(work->standard[j]);
            reduce(work->standardBackground[j]);
        }
    }
    return LSQ_OK;
}

// Responses of the components per unit content and unit time factor at each
// window channel (the rows of x, allocated here), from the standards.
int componentResponses(const lsq_params_t *params, const FitWork &work,
                       const std::vector<int> &chans, matrix_t *x)
{
    const int k = params->count;
    const int m = int(chans.size());
    MatrixGuard c;
    if (alloc_matrix(&c.m, k, k) != LSQ_OK || alloc_matrix(x, m, k) != LSQ_OK)
        return LSQ_FAILED;
    double r[LSQ_MAX_COMPONENTS];
    for (int j = 0; j < k; ++j) {
        const lsq_component_t &comp = params->components[j];
        const double tj = minutes(comp.standard.live_time);
        const double tb = minutes(comp.standard_background.live_time);
        const double u = comp.scale * tj / 1000.0;
        r[j] = tb > 0.0 ? tj / tb : 0.0;
        for (int i = 0; i < k; ++i)
            at(c.m, j, i) = u * comp.contents[i];
    }
    for (int row = 0; row < m; ++row) {
        const int ch = chans[size_t(row)];
        double y[LSQ_MAX_COMPONENTS], w[LSQ_MAX_COMPONENTS], resp[LSQ_MAX_COMPONENTS];
        for (int j = 0; j < k; ++j) {
            const double s = work.standard[j][ch];
            const double b = work.standardBackground[j][ch];
            y[j] = s - r[j] * b;
            const double var = r[j] * r[j] * b + s;
            w[j] = var > 0.0 ? 1.0 / var : 1.0;
        }
        if (lst_sqr(&c.m, y, w, resp, nullptr, nullptr) != LSQ_OK)
            return LSQ_FAILED;
        for (int i = 0; i < k; ++i)
            at(*x, row, i) = resp[i];
    }
    return LSQ_OK;
}

// The sample's counts corrected by gain g (as they are below 0.001).
void correctAll(const int32_t *counts, int channels, double g, float *out)
{
    if (g < 0.001) {
        for (int ch = 0; ch < channels; ++ch)
            out[ch] = float(counts[ch]);
    } else {
        gain_correct(counts, channels, g, out);
    }
}

// The gain scan: for each gain of a sweep, the sample's window bins corrected
// by that gain, less the background scaled by live time, fitted by the
// component responses x; the fit of least quality figure is kept.
struct GainScan
{
    GainScan(const sample_t &sample, int channels, const matrix_t &x,
             const std::vector<int> &chans, bool binned, int reduction,
             const int32_t *background, double ratio)
        : sample(sample), channels(channels), x(x), chans(chans), background(background),
          ratio(ratio), m(chans.size()), y(m), w(m), sourceLo(m), sourceHi(m)
    {
        // The scan needs the corrected counts of the window bins only: each
        // is the sum, in channel order, of its full-resolution channels.
        for (size_t row = 0; row < m; ++row)
            binRange(chans[row], binned, reduction, &sourceLo[row], &sourceHi[row]);
    }

    // kGainSteps gains from start on; false when a fit fails.
    bool sweep(double start, double step)
    {
        for (int i = 0; i < kGainSteps; ++i) {
            const double g = start + i * step;
            for (size_t row = 0; row < m; ++row) {
                const int ch = chans[row];
                float bin = 0.0f;
                for (int o = sourceLo[row]; o <= sourceHi[row]; ++o)
                    bin += g < 0.001 ? float(sample.counts[o])
                                     : correctedChannel(sample.counts, channels, g, o);
                const double v = bin;
                const double bg = background[ch];
                y[row] = v - ratio * bg;
                const double var = ratio * ratio * bg + v;
                w[row] = var < 1.0 ? 0.0 : 1.0 / std::sqrt(var);
            }
            double sol[LSQ_MAX_COMPONENTS], sd[LSQ_MAX_COMPONENTS], q = 0.0;
            if (lst_sqr(&x, y.data(), w.data(), sol, sd, &q) != LSQ_OK)
                return false;
            if (q < bestQ) {
                bestQ = q;
                bestGain = g;
                std::memcpy(bestX, sol, sizeof sol);
                std::memcpy(bestSd, sd, sizeof sd);
                found = true;
            }
        }
        return true;
    }

    const sample_t &sample;
    const int channels;
    const matrix_t &x;
    const std::vector<int> &chans;
    const int32_t *const background;
    const double ratio;
    const size_t m;
    std::vector<double> y, w;
    std::vector<int> sourceLo, sourceHi;
    double bestQ = 6e12, bestGain = 1.0;
    double bestX[LSQ_MAX_COMPONENTS] = {}, bestSd[LSQ_MAX_COMPONENTS] = {};
    bool found = false;
};

} // namespace

int alloc_matrix(matrix_t *m, int rows, int cols)
{
    m->rows = 0;
    m->cols = 0;
    m->data = nullptr;
    if (rows < 0 || cols < 0)
        return LSQ_FAILED;
    const size_t n = size_t(rows) * size_t(cols);
    if (n > 0) {
        m->data = static_cast<double *>(std::calloc(n, sizeof(double)));
        if (!m->data)
            return LSQ_FAILED;
    }
    m->rows = rows;
    m->cols = cols;
    return LSQ_OK;
}

void free_matrix(matrix_t *m)
{
    m->rows = 0;
    m->cols = 0;
    std::free(m->data);
    m->data = nullptr;
}

int lst_sqr(const matrix_t *a, const double *y, const double *w, double *x, double *sd, double *q)
{
    const int m = a->rows;
    const int k = a->cols;
    if (k < 1 || k > LSQ_MAX_COMPONENTS || m < 1)
        return LSQ_FAILED;
    // The k x k normal matrix is small: it lives on the stack.
    double normal[LSQ_MAX_COMPONENTS * LSQ_MAX_COMPONENTS] = {};
    matrix_t n{k, k, normal};
    double b[LSQ_MAX_COMPONENTS] = {};
    for (int r = 0; r < m; ++r) {
        const double wr = w[r];
        if (wr == 0.0)
            continue;
        for (int i = 0; i < k; ++i) {
            const double awi = at(*a, r, i) * wr;
            b[i] += awi * y[r];
            for (int l = 0; l < k; ++l)
                at(n, i, l) += awi * at(*a, r, l);
        }
    }
    if (gaussJordan(n, b) != LSQ_OK)
        return LSQ_FAILED;
    double chi = 0.0;
    for (int r = 0; r < m; ++r) {
        double fit = 0.0;
        for (int i = 0; i < k; ++i)
            fit += at(*a, r, i) * b[i];
        const double d = y[r] - fit;
        chi += w[r] * d * d;
    }
    const double quality = m != k ? chi / double(m - k) : chi;
    for (int i = 0; i < k; ++i) {
        x[i] = b[i];
        if (sd)
            sd[i] = std::sqrt(std::fabs(at(n, i, i) * quality));
    }
    if (q)
        *q = quality;
    return LSQ_OK;
}

void gain_correct(const int32_t *in, int n, double g, float *out)
{
    for (int o = 0; o < n; ++o)
        out[o] = correctedChannel(in, n, g, o);
}

void reduce_spc_loi(int32_t *counts)
{
    reduceValues(counts, LSQ_REDUCE_LOI);
}

void reduce_spc_iva(int32_t *counts)
{
    reduceValues(counts, LSQ_REDUCE_IVA);
}

int reduce_ch_loi(int channel)
{
    if (channel < 1 || channel > LSQ_MAX_CHANNELS)
        return LSQ_LOI_CHANNELS - 1;
    return loiBin(channel - 1);
}

int reduce_ch_iva(int channel)
{
    return int(std::lround(channel * 0.5));
}

int roi_join_all(const lsq_windows_t *in, lsq_windows_t *out)
{
    const int count = std::max(0, std::min<int>(in->count, LSQ_MAX_WINDOWS));
    const int have = std::max(0, std::min<int>(out->count, LSQ_MAX_WINDOWS));
    lsq_window_t joined[LSQ_MAX_WINDOWS];
    const int n = joinWindows(in->windows, count, joined, LSQ_MAX_WINDOWS - have);
    if (n < 0)
        return LSQ_TOO_MANY_WINDOWS;
    std::copy(joined, joined + n, out->windows + have);
    out->count = have + n;
    return LSQ_OK;
}

int roi_join_sort(const lsq_windows_t *in, lsq_windows_t *out)
{
    out->count = 0;
    const int rc = roi_join_all(in, out);
    sortWindows(out->windows, out->count);
    return rc;
}

void check_partial_limit(sample_t *sample, const lsq_params_t *params, int *status)
{
    int bits = 0;
    for (int j = 0; j < params->count; ++j) {
        const float limit = params->partial_limits[j];
        int exceeded = 0;
        if (limit > 0.0f)
            exceeded = (sample->contents[j] + sample->deviations[j]) / limit > 1.0f;
        sample->partial_flags[j] = exceeded;
        if (exceeded)
            bits |= LSQ_STATUS_PARTIAL;
    }
    if (status)
        *status |= bits;
}

void check_summary_limit(const sample_t *sample, const lsq_params_t *params, int useAbsolute,
                         int useRelative, float absoluteLimit, int *status, float *sum,
                         float *relativeSum)
{
    float total = 0.0f;
    float relative = 0.0f;
    for (int j = 0; j < params->count; ++j) {
        const float limit = params->partial_limits[j];
        if (limit > 0.0f && params->components[j].summary != 0) {
            const float upper = sample->contents[j] + sample->deviations[j];
            total += upper;
            relative += upper / limit;
        }
    }
    int bits = 0;
    if (useAbsolute && absoluteLimit < total)
        bits |= LSQ_STATUS_ABSOLUTE_SUMMARY;
    if (useRelative && relative > 1.0f)
        bits |= LSQ_STATUS_RELATIVE_SUMMARY;
    if (status)
        *status |= bits;
    if (sum)
        *sum = total;
    if (relativeSum)
        *relativeSum = relative;
}

int check_act_over_bg(const sample_t *sample, const lsq_spectrum_t *reference, int channels)
{
    if (reference->live_time == 0 || channels < 1 || channels > LSQ_MAX_CHANNELS)
        return 0;
    const double ratio = minutes(sample->live_time) / minutes(reference->live_time);
    // Running sums give each window's sums at once (exact: whole numbers).
    double sampleSum[LSQ_MAX_CHANNELS + 1], referenceSum[LSQ_MAX_CHANNELS + 1];
    sampleSum[0] = referenceSum[0] = 0.0;
    for (int c = 0; c < channels; ++c) {
        sampleSum[c + 1] = sampleSum[c] + sample->counts[c];
        referenceSum[c + 1] = referenceSum[c] + reference->counts[c];
    }
    int result = 0;
    for (int p = 3; p <= channels - 2; ++p) {
        const double h = 118.65 / std::sqrt(double(p)) * p / 100.0;
        if (p - h < 2.0)
            continue;
        const int hi = int(p + h);
        if (hi > channels)
            break;
        const int lo = int(p - h);
        const double s = sampleSum[hi] - sampleSum[lo];
        const double b = (referenceSum[hi] - referenceSum[lo]) * ratio;
        if (b == 0.0 || s - 10.0 * std::sqrt(std::max(s, 0.0)) <= 10.0 * std::sqrt(std::max(s, 0.0)) + b)
            continue;
        if (b > 40.0) {
            result = 1;
            p = hi - 1; // the scan goes on after this window
        }
    }
    return result;
}

int check_unknown(const sample_t *sample, const lsq_params_t *params,
                  const lsq_spectrum_t *background, int channels)
{
    if (channels < 1 || channels > LSQ_MAX_CHANNELS || background->live_time == 0)
        return 0;
    const double t = double(sample->live_time);
    std::unique_ptr<lsq_spectrum_t> expected(new lsq_spectrum_t());
    expected->live_time = sample->live_time;
    expected->clock_time = sample->clock_time;
    const int n = std::max(0, std::min<int>(params->count, LSQ_MAX_COMPONENTS));
    for (int c = 0; c < channels; ++c) {
        double v = background->counts[c] / double(background->live_time) * t;
        for (int j = 0; j < n; ++j) {
            const lsq_component_t &comp = params->components[j];
            // A standard without time or without its own component explains nothing.
            if (comp.standard.live_time == 0 || comp.contents[j] == 0.0f)
                continue;
            double own = comp.standard.counts[c] / double(comp.standard.live_time) * t *
                         sample->contents[j] / comp.contents[j];
            if (comp.standard_background.live_time > 0)
                own -= comp.standard_background.counts[c] /
                       double(comp.standard_background.live_time) * t;
            v += std::max(0.0, own);
        }
        expected->counts[c] = int32_t(std::max(-2147483648.0, std::min(2147483647.0, v)));
    }
    return check_act_over_bg(sample, expected.get(), channels);
}

int calc_activity(sample_t *sample, const lsq_params_t *params, const lsq_spectrum_t *background,
                  const lsq_windows_t *windows, int channels, float *gain, float *corrected,
                  int reduction)
{
    const int k = params->count;
    if (k < 1 || k > LSQ_MAX_COMPONENTS || channels < 1 || channels > LSQ_MAX_CHANNELS ||
        windows->count < 0 || windows->count > LSQ_MAX_WINDOWS)
        return LSQ_FAILED;

    const bool binned = channels == LSQ_MAX_CHANNELS &&
                        (reduction == LSQ_REDUCE_LOI || reduction == LSQ_REDUCE_IVA);
    std::unique_ptr<FitWork> work(new FitWork());
    lsq_window_t win[LSQ_MAX_WINDOWS];
    if (prepareFit(params, background, windows, channels, binned, reduction, work.get(), win) !=
        LSQ_OK)
        return LSQ_FAILED;
    const std::vector<int> chans = windowChannels(win, windows->count);
    const int m = int(chans.size());
    if (m < k)
        return LSQ_FAILED; // no windows, or fewer channels than components

    MatrixGuard x;
    if (componentResponses(params, *work, chans, &x.m) != LSQ_OK)
        return LSQ_FAILED;

    // Gain scan: a coarse sweep of 0.94 to 1.06, then a fine one around the best.
    const double ts = minutes(sample->live_time);
    const double tbg = minutes(background->live_time);
    GainScan scan(*sample, channels, x.m, chans, binned, reduction, work->background,
                  tbg > 0.0 ? ts / tbg : 0.0);
    if (!scan.sweep(kGainFirst, kGainStep))
        return LSQ_FAILED;
    if (!scan.sweep(scan.bestGain - kGainStep, kGainFineStep))
        return LSQ_FAILED;
    const double us = sample->scale * ts / 1000.0;
    if (!scan.found || !(us != 0.0) || !std::isfinite(us))
        return LSQ_FAILED;

    for (int i = 0; i < k; ++i) {
        sample->contents[i] = float(scan.bestX[i] / us);
        sample->deviations[i] = float(scan.bestSd[i] / us);
    }
    sample->quality = float(scan.bestQ);
    if (gain)
        *gain = float(scan.bestGain);
    if (corrected) {
        correctAll(sample->counts, channels, scan.bestGain, work->full);
        std::memcpy(corrected, work->full, sizeof(float) * size_t(channels));
    }
    return LSQ_OK;
}

namespace {

// The active components of params as a working set wp (contents cut to the
// active ones), with map from working index to index in params; their number.
int activeParams(const lsq_params_t *params, const bool *active, int *map, lsq_params_t *wp)
{
    const int n = params->count;
    int k = 0;
    for (int j = 0; j < n; ++j)
        if (active[j])
            map[k++] = j;
    std::memset(wp, 0, sizeof(lsq_params_t));
    wp->count = k;
    for (int a = 0; a < k; ++a) {
        const int j = map[a];
        wp->detection_limits[a] = params->detection_limits[j];
        wp->partial_limits[a] = params->partial_limits[j];
        wp->components[a] = params->components[j];
        for (int b = 0; b < LSQ_MAX_COMPONENTS; ++b)
            wp->components[a].contents[b] = b < k ? params->components[j].contents[map[b]] : 0.0f;
    }
    return k;
}

// Windows of the working components and the extra ones, joined and sorted.
int fitWindows(const lsq_params_t *wp, const lsq_windows_t *extra, lsq_windows_t *joined)
{
    std::vector<lsq_window_t> all;
    for (int a = 0; a < wp->count; ++a) {
        const lsq_component_t &comp = wp->components[a];
        all.insert(all.end(), comp.windows, comp.windows + comp.window_count);
    }
    if (extra)
        all.insert(all.end(), extra->windows, extra->windows + extra->count);
    // A reversed window is invalid even where a join would swallow it.
    for (const lsq_window_t &w : all)
        if (w.first > w.last)
            return LSQ_FAILED;
    const int nj = joinWindows(all.data(), int(all.size()), joined->windows, LSQ_MAX_WINDOWS);
    if (nj < 0)
        return LSQ_TOO_MANY_WINDOWS;
    joined->count = nj;
    sortWindows(joined->windows, nj);
    return LSQ_OK;
}

// One pass over the working set: the fit (or, with no component left, the
// counts as they are), the limit checks and the test for activity the fit
// does not explain.
int fitPass(sample_t *ws, const lsq_params_t *wp, const lsq_spectrum_t *background,
            const lsq_windows_t &joined, int channels, int reduction, int useAbsoluteSummary,
            int useRelativeSummary, float absoluteLimit, float *corrected)
{
    int status = 0;
    if (wp->count > 0) {
        float gain = 1.0f;
        const int rc = calc_activity(ws, wp, background, &joined, channels, &gain, corrected,
                                     reduction);
        if (rc != LSQ_OK)
            return rc;
        ws->gain = gain;
    } else {
        // Nothing left to fit: no contents, the counts as they are.
        ws->quality = 0.0f;
        for (int ch = 0; ch < channels; ++ch)
            corrected[size_t(ch)] = float(ws->counts[ch]);
    }
    check_partial_limit(ws, wp, &status);
    check_summary_limit(ws, wp, useAbsoluteSummary, useRelativeSummary, absoluteLimit, &status,
                        &ws->summary_sum, &ws->relative_summary_sum);
    ws->status = status;
    ws->unexplained = 0;
    if (check_act_over_bg(ws, background, channels) == 1) {
        std::unique_ptr<sample_t> fitted(new sample_t(*ws));
        for (int ch = 0; ch < channels; ++ch)
            fitted->counts[ch] = int32_t(std::max(-2147483648.0f,
                                                  std::min(2147483520.0f, corrected[size_t(ch)])));
        ws->unexplained = check_unknown(fitted.get(), wp, background, channels);
    }
    return LSQ_OK;
}

// The working result ws back at the components' own places in sample; the
// components dropped from the fit count as not detected.
void mapResults(const sample_t &ws, const lsq_params_t *params, const int *map, int k,
                sample_t *sample)
{
    sample_t result = ws;
    for (int j = 0; j < params->count; ++j) {
        int a = 0;
        while (a < k && map[a] != j)
            ++a;
        if (a < k) {
            result.contents[j] = ws.contents[a];
            result.deviations[j] = ws.deviations[a];
            result.partial_flags[j] = ws.partial_flags[a];
            result.not_detected[j] = ws.contents[a] < params->detection_limits[j] ||
                                     ws.contents[a] < ws.deviations[a];
        } else {
            result.contents[j] = 0.0f;
            result.deviations[j] = 0.0f;
            result.partial_flags[j] = 0;
            result.not_detected[j] = 1;
        }
    }
    *sample = result;
}

} // namespace

int lsq_calc_activity(sample_t *sample, lsq_params_t *params, lsq_spectrum_t *background,
                      const lsq_windows_t *extra, int channels, int iterate,
                      int useAbsoluteSummary, int useRelativeSummary, int reduction)
{
    const int n = params->count;
    if (n < 1 || n > LSQ_MAX_COMPONENTS || channels < 1 || channels > LSQ_MAX_CHANNELS)
        return LSQ_FAILED;
    for (int j = 0; j < n; ++j) {
        const int wc = params->components[j].window_count;
        if (wc < 0 || wc > LSQ_MAX_WINDOWS)
            return LSQ_FAILED;
    }
    if (extra && (extra->count < 0 || extra->count > LSQ_MAX_WINDOWS))
        return LSQ_FAILED;

    for (int j = 0; j < n; ++j)
        emptyIfTimeless(&params->components[j].standard_background, channels);
    emptyIfTimeless(background, channels);

    sample->summary_sum = 0.0f;
    sample->relative_summary_sum = 0.0f;
    sample->status = 0;
    sample->gain = 1.0f;
    bool active[LSQ_MAX_COMPONENTS];
    for (int j = 0; j < n; ++j) {
        active[j] = true;
        sample->partial_flags[j] = 0;
        sample->not_detected[j] = 1;
    }

    // A second pass, when asked, drops the components found below their
    // detection limits and fits again.
    std::unique_ptr<sample_t> ws(new sample_t());
    std::unique_ptr<lsq_params_t> wp(new lsq_params_t());
    std::unique_ptr<float[]> corrected(new float[LSQ_MAX_CHANNELS]());
    int map[LSQ_MAX_COMPONENTS]; // working index -> index in params
    int k = 0;
    for (int pass = 0; pass < 2; ++pass) {
        *ws = *sample;
        k = activeParams(params, active, map, wp.get());
        lsq_windows_t joined{};
        const int jrc = fitWindows(wp.get(), extra, &joined);
        if (jrc != LSQ_OK)
            return jrc;
        const int rc = fitPass(ws.get(), wp.get(), background, joined, channels, reduction,
                               useAbsoluteSummary, useRelativeSummary,
                               sample->absolute_summary_limit, corrected.get());
        if (rc != LSQ_OK)
            return rc;
        if (!iterate || pass == 1)
            break;
        for (int a = 0; a < k; ++a)
            if (wp->detection_limits[a] > ws->contents[a])
                active[map[a]] = false;
    }
    mapResults(*ws, params, map, k, sample);
    return LSQ_OK;
}
