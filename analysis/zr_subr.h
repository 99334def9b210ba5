#pragma once
// Peak search over a gamma spectrum of at most 1024 channels, with its
// smoothing filters, background estimate and Gaussian fits.
//
// Every decision is traced through log_write at three levels: "ANAL_PP"
// (progress and values), "ANAL_PP2" (rejections and failures) and "ANAL_PP3"
// (acceptances and doublet outcomes).
#include <cstdint>

constexpr int ZR_MAX_CHANNELS = 1024;
constexpr int ZR_MAX_CANDIDATES = 80; // local maxima per pass
constexpr int ZR_MAX_FIT_POINTS = 150;

// Search flags.
constexpr unsigned ZR_FIXED_WIDTH = 0x01;  // fixed relative width t x 1.1
constexpr unsigned ZR_CLASSIFY = 0x02;     // singlets and doublets by width
constexpr unsigned ZR_DECODE = 0x04;       // wide peaks as two Gaussians
constexpr unsigned ZR_SECOND_PASS = 0x08;  // again on the background-subtracted spectrum
constexpr unsigned ZR_KEEP_WIDE = 0x10;    // keep a decoded wide peak's own record
constexpr unsigned ZR_ALT_WIDTH = 0x40;    // alternative width law

// Peak flags.
constexpr int PEAK_WIDE = 0x01;
constexpr int PEAK_NARROW = 0x02;
constexpr int PEAK_WIDE_KEPT = 0x04;

struct peak_t {
    float ampl;     // Gaussian amplitude above the background line, counts per channel
    float fwhm;     // channels
    float center;   // channels
    float rel_fwhm; // fwhm x 100 / center, percent
    float energy;   // keV, from the calibration
    float bg_a0;    // background line at channel 0
    float bg_a1;    // background line slope per channel
    float qfit;     // chi-square per point of the last fit iteration
    int left;       // first channel of the peak region
    int right;      // last channel of the peak region
    int roi;        // sum of the smoothed values over left..right (>= 1)
    int bg;         // sum of the background line over left..right (>= 0)
    int area;       // net area (>= 1)
    int flags;      // PEAK_*; 0 singlet
};

// Expected relative FWHM in percent at channel x of n channels for the
// resolution figure t and the search flags (ZR_FIXED_WIDTH, ZR_ALT_WIDTH).
float ZR_expected_rel_fwhm(float x, int n, float t, unsigned flags);

// Finds peaks in counts[0..n-1] and writes at most `capacity` of them to
// `peaks`, energies from the calibration a2 x c^2 + a1 x c + a0
// (calib = {a0, a1, a2}). `unused_a` is handed on to the doublet fit only and
// `unused_b` has no effect. Returns the number written, or -1 when n exceeds
// 1024.
int ZR_search_peaks(const int *counts, unsigned n, float unused_a, float resolution,
                    peak_t *peaks, int capacity, const float calib[3], float unused_b,
                    unsigned flags);

// 0 when the peak passes the acceptance tests on n channels; -1 with the
// reason traced at "ANAL_PP2".
int peak_check_params(const peak_t *peak, int n);

// Sets every peak's energy from its centre.
void calc_energies(peak_t *peaks, int count, const float calib[3]);

// Variable-width moving average in place; p is the width parameter.
void ZR_filter_avg(float *values, int n, float unused, float p);
// Piecewise Gaussian smoothing in place (nothing for n < 5).
void ZR_filter_gauss(float *values, int n);
// Turns values into a background estimate under the listed peaks; 0.
int ZR_bg_spectrum(float *values, int n, const peak_t *peaks, int count);
// 1 when the fitted Gaussian stands out of the data over left..right (cut to
// the n channels), else 0.
int test_fitted_peak(const float *values, int n, int left, int right, float center,
                     float ampl, float fwhm, float bg_a0, float bg_a1);
// Two Gaussians of one FWHM on a line, fitted over the values around the two
// centres. 0 with both records filled; -1 too few points, no convergence,
// diverging or implausible; -2 singular system; -3 bad start (FWHM <= 0, zero
// value at the first centre, a centre outside the spectrum) or a negative
// fitted amplitude. `qfit` may be null.
int ZR_gauss2(const float *values, int n, unsigned flags, float center1, float center2,
              float ampl, float fwhm, float bg_a0, float bg_a1, float unused1, float unused2,
              float unused3, float unused4, peak_t *peak1, peak_t *peak2, float *qfit);
// Solves a (n x n, row-major) x = b by Gauss-Jordan elimination with full
// pivoting; the solution replaces b. 0; -1 column chosen twice; -2 pivot
// below 1e-30; -3 n above 10.
int ZR_matinv(float *a, float *b, int n);
// Scaled first derivative in place (n >= 2; nothing otherwise).
void ZR_deriv(float *values, int n);
