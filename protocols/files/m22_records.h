#pragma once
// Records of the MCA instruments M22 and M24: byte images carried whole, but
// the M22 spectrum event, which the decoder reads.

#include "mxx/mxx_le.h"

#include <cstddef>

struct M22_params : mxx_opaque<1088> {};     // the first 62 bytes are written back
struct M22_params_mca : mxx_opaque<1036> {}; // the first 12 bytes are written back
struct M22_status : mxx_opaque<1056> {};
struct M22_meas_entry : mxx_opaque<3236> {};

struct M22_mca_spect {
    le_u32 total1;
    le_u32 total2;
    le_u32 adc_num;
    le_u16 counts[512];
};

struct M24_status : mxx_opaque<1032> {};
struct M24_params : mxx_opaque<1032> {};     // 8 bytes are written
struct M24_mca_params : mxx_opaque<1030> {}; // 6 bytes are written
struct M24_mca_spect : mxx_opaque<1036> {};

enum {
    M22_PARAMS_WRITTEN = 62,
    M22_MCA_PARAMS_WRITTEN = 12,
    M24_PARAMS_WRITTEN = 8,
    M24_MCA_PARAMS_WRITTEN = 6,
    M24_CHUNK = 15360,         // most bytes of one chunk
    M24_NAME_SIZE = 15
};

static_assert(sizeof(M22_mca_spect) == 1036 && offsetof(M22_mca_spect, counts) == 12, "M22_mca_spect layout");
