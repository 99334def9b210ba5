#pragma once
// Nuclide identification: which library entries a peak list supports, the
// peaks each claims, an activity estimate per nuclide, and the peaks no
// nuclide explains under the pseudo-nuclide 128.
#include "analysis/effi.h"
#include "analysis/zr_subr.h"

#include <cstdint>

constexpr int IDENT_MAX_PEAKS = 25;
constexpr int IDENT_MAX_NUCLIDES = 10;
constexpr int IDENT_MAX_CANDIDATES = 128;
constexpr float IDENT_NEUTRON_ENERGY = 6666.0f;

// identify flags: limits on the unidentified entry (a tenth of the total
// area, and no level strictly between 0 and 150).
constexpr int IDENT_LIMIT_UNIDENTIFIED = 0x01;

// identify_results_t::cut bits: what did not fit into the record.
constexpr int IDENT_CUT_PEAKS = 0x01;    // more than 25 peaks given: the first 25 kept
constexpr int IDENT_CUT_NUCLIDES = 0x02; // more than 10 entries accepted: the first 10 kept

struct ident_peak_t {
    float channel;
    float ampl;
    float energy; // keV
    float area;
    float fwhm;   // channels
    uint16_t left;
    uint16_t right;
    float bg_a0;
    float bg_a1;
    uint8_t flags;
};

struct ident_nuclide_t {
    uint32_t id;        // 128: the unidentified pseudo-nuclide
    float area;         // sum of its peaks' net areas; the sort key
    float activity;     // sum of area / yield, times the entry's factor
    float eff_activity; // sum of area / efficiency over the sum of those yields
    int peak_count;
    int8_t peak_index[IDENT_MAX_PEAKS]; // indices into peaks, claim order; -1 unused
};

struct identify_results_t {
    int peak_count;
    int nuclide_count;
    ident_peak_t peaks[IDENT_MAX_PEAKS];
    ident_nuclide_t nuclides[IDENT_MAX_NUCLIDES]; // largest area first
    int cut;                                      // IDENT_CUT_* bits
};

// Identifies `peaks` against the library container of `lib_length` bytes.
// -1 when there are no peaks or the library is invalid ("Wrong nuclide
// table!" on standard output); 0 when the library holds more than 128
// entries; otherwise the number of nuclide entries. `effi` may be null.
int identify(const peak_t *peaks, int peak_count, const unsigned char *lib, int lib_length,
             float level, identify_results_t *results, effi_fn effi, int flags);

// One pass over `candidate_count` library entries. Pass 0 fills
// `candidates` with 0..count-1 and leaves in it the indices it accepted;
// pass 1 tests those again, claims their peaks and merges entries of one
// nuclide. The library must have passed nuclib_check_library. Returns the
// number of nuclide entries written.
int do_identify(const peak_t *peaks, int peak_count, const unsigned char *lib, int lib_length,
                int candidate_count, float level, identify_results_t *results, int *candidates,
                int pass, effi_fn effi, int flags);

// Appends the neutron pseudo-peak (energy 6666 keV, amplitude counts / time,
// roi counts, bg time, area 0) when *peak_count is below capacity: 0, else
// -1. A time of 0 gives amplitude 0.
int identify_add_neutrons(peak_t *peaks, int *peak_count, int capacity, int neutron_counts,
                          int time);
