#pragma once
// Weighted least-squares decomposition of a measured spectrum into the
// contents of up to six components (the assay uses potassium, uranium and
// thorium), against standard spectra measured on calibration standards of
// known, mixed content. The fit works on energy windows only and corrects the
// detector gain by scanning it.
//
// Procedural module: fixed-size caller-owned records, integer results, no
// state between calls. Times are in one unit chosen by the caller for all
// records of a call; only their ratios matter.
//
// Results: LSQ_OK (0) on success, LSQ_FAILED (-1) when a fit fails (a window
// outside the channels, singular standards or sample fit, a zero time
// factor), LSQ_TOO_MANY_WINDOWS (-2) when the joined windows of the active
// components do not fit into one window list.
#include <cstdint>

enum {
    LSQ_OK = 0,
    LSQ_FAILED = -1,
    LSQ_TOO_MANY_WINDOWS = -2,
};

enum {
    LSQ_MAX_CHANNELS = 1024,
    LSQ_MAX_COMPONENTS = 6,
    LSQ_MAX_WINDOWS = 10,
    // Binned channel counts of the two reductions of a 1024-channel spectrum.
    LSQ_LOI_CHANNELS = 282,
    LSQ_IVA_CHANNELS = 512,
};

// Reductions of lsq_calc_activity / calc_activity (only for 1024 channels).
enum {
    LSQ_REDUCE_NONE = 0,
    LSQ_REDUCE_LOI = 1, // quasi-logarithmic, 1024 -> 282 bins
    LSQ_REDUCE_IVA = 2, // pairwise, 1024 -> 512 bins
};

// Status bits of sample_t::status.
enum {
    LSQ_STATUS_PARTIAL = 1,
    LSQ_STATUS_ABSOLUTE_SUMMARY = 2,
    LSQ_STATUS_RELATIVE_SUMMARY = 4,
};

struct lsq_spectrum_t
{
    uint64_t live_time;
    uint64_t clock_time;
    int32_t counts[LSQ_MAX_CHANNELS];
};

// An energy window in channels, both bounds inclusive.
struct lsq_window_t
{
    int32_t first;
    int32_t last;
};

struct lsq_windows_t
{
    int32_t count;
    lsq_window_t windows[LSQ_MAX_WINDOWS];
};

struct lsq_component_t
{
    float scale;                           // scale of the standard's time factor
    float contents[LSQ_MAX_COMPONENTS];    // content of each component in this standard
    lsq_spectrum_t standard;               // spectrum measured on the standard
    lsq_spectrum_t standard_background;    // its background
    int64_t summary;                       // non-zero: counts in the summary limits
    int32_t window_count;                  // 0 to LSQ_MAX_WINDOWS
    lsq_window_t windows[LSQ_MAX_WINDOWS]; // the component's energy windows
};

struct lsq_params_t
{
    int32_t count; // components used, 1 to LSQ_MAX_COMPONENTS
    float detection_limits[LSQ_MAX_COMPONENTS];
    float partial_limits[LSQ_MAX_COMPONENTS];
    lsq_component_t components[LSQ_MAX_COMPONENTS];
};

// The measured spectrum and the results of its fit.
struct sample_t
{
    float scale;                  // scale of the sample's time factor
    float absolute_summary_limit; // limit of LSQ_STATUS_ABSOLUTE_SUMMARY
    uint64_t live_time;
    uint64_t clock_time;
    int32_t counts[LSQ_MAX_CHANNELS];
    // Written by the fit:
    float contents[LSQ_MAX_COMPONENTS];
    float deviations[LSQ_MAX_COMPONENTS];
    float quality; // lowest solver quality of the gain scan
    float summary_sum;
    float relative_summary_sum;
    int32_t partial_flags[LSQ_MAX_COMPONENTS];
    int32_t not_detected[LSQ_MAX_COMPONENTS];
    int32_t status; // LSQ_STATUS_* bits
    int32_t unexplained;
    float gain;
    // Carried for the caller; the fit neither reads nor writes them:
    char first_labels[LSQ_MAX_COMPONENTS][8];
    char second_labels[LSQ_MAX_COMPONENTS][8];
    int32_t method_flag;
    int32_t component_count;
    char method_kind[8];
    uint8_t reserve[8];
    float detection_limits[LSQ_MAX_COMPONENTS];
};

struct matrix_t
{
    int32_t rows;
    int32_t cols;
    double *data; // rows x cols, row after row
};

// Fits `sample` against the first params->count components. `extra` (may be
// null) adds windows to those of the components. `channels` (1 to 1024) is
// the channel count of every spectrum. `iterate` non-zero allows one refit
// without the components that fall below their detection limit. Standard
// backgrounds and `background` with a live time of 0 are made empty (time 1,
// no counts) in place. On failure the sample keeps status 0, gain 1 and all
// not-detected flags set, with its earlier contents.
int lsq_calc_activity(sample_t *sample, lsq_params_t *params, lsq_spectrum_t *background,
                      const lsq_windows_t *extra, int channels, int iterate,
                      int useAbsoluteSummary, int useRelativeSummary, int reduction);

// One fit of every component of `params` in `windows`: contents, deviations
// and quality into `sample`, the gain found into *gain and the sample's
// counts corrected with it into `corrected` (`channels` floats). Binning
// works on copies: nothing the caller passed is changed but the outputs.
int calc_activity(sample_t *sample, const lsq_params_t *params, const lsq_spectrum_t *background,
                  const lsq_windows_t *windows, int channels, float *gain, float *corrected,
                  int reduction);

// Weighted linear least squares: minimises sum w[r] (y[r] - sum A[r][i] x[i])^2
// over the m = A->rows equations in k = A->cols unknowns. Writes x (k),
// the standard deviations sd (k, may be null) and the quality *q (may be
// null): the weighted residual sum divided by m - k (not divided when m = k).
// LSQ_FAILED when the normal matrix is singular or k is not 1 to 6.
int lst_sqr(const matrix_t *a, const double *y, const double *w, double *x, double *sd, double *q);

// Sets the sizes and allocates rows x cols zeroed doubles; LSQ_FAILED (and an
// empty matrix) for negative sizes or no memory.
int alloc_matrix(matrix_t *m, int rows, int cols);
void free_matrix(matrix_t *m);

// Gain correction of n channels by gain g: output channel o takes the
// quadratic through the three input channels around position (o + 1) / g,
// divided by g. Channels whose source lies below channel 2 are 1.0, past the
// last channel 100000.0; a negative value becomes 1.0. The last channel has
// no channel above it: it extends the quadratic below it by up to one
// channel (at g = 1 it keeps its count).
void gain_correct(const int32_t *in, int n, double g, float *out);

// In-place rebinning of a 1024-channel array; the entries past the bins are 0.
void reduce_spc_loi(int32_t *counts);
void reduce_spc_iva(int32_t *counts);
// The bin that holds window bound `channel` after the rebinning above.
int reduce_ch_loi(int channel);
int reduce_ch_iva(int channel);

// Appends the union of the input windows to `out`. LSQ_TOO_MANY_WINDOWS (and
// `out` unchanged) when the union does not fit.
int roi_join_all(const lsq_windows_t *in, lsq_windows_t *out);
// Clears `out`, joins into it and sorts it by first channel.
int roi_join_sort(const lsq_windows_t *in, lsq_windows_t *out);

// The limit checks over the components of `params` (contents and deviations
// of `sample` in the same order). Output pointers may be null.
void check_partial_limit(sample_t *sample, const lsq_params_t *params, int *status);
void check_summary_limit(const sample_t *sample, const lsq_params_t *params, int useAbsolute,
                         int useRelative, float absoluteLimit, int *status, float *sum,
                         float *relativeSum);

// 1 when the sample shows significant activity above `reference` (scaled to
// the sample's live time) somewhere, else 0.
int check_act_over_bg(const sample_t *sample, const lsq_spectrum_t *reference, int channels);
// 1 when the sample holds activity that background plus the fitted contents
// of the components of `params` do not explain, else 0.
int check_unknown(const sample_t *sample, const lsq_params_t *params,
                  const lsq_spectrum_t *background, int channels);
