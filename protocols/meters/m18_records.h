#pragma once
// Records of the log and assay instrument M18: byte images the device alone
// defines, carried whole.

#include "mxx/mxx_le.h"

struct M18_params : mxx_opaque<4488> {};
struct M18_status : mxx_opaque<88> {};
struct M18_stab_log_entry : mxx_opaque<2144> {};
struct M18_assay_log_entry : mxx_opaque<2300> {};
struct M18_ident_log_entry : mxx_opaque<1484> {};
struct M18_spect_log_entry : mxx_opaque<2100> {};
struct M18_survey_log_entry : mxx_opaque<276> {};
struct M18_airspect_log_entry : mxx_opaque<1104> {};
struct M18_log_list : mxx_opaque<96> {};
struct MXX_gps_coords : mxx_opaque<16> {};
struct M18_screen : mxx_opaque<1024> {};

enum {
    M18_PARAMS_WRITTEN = 488,   // the part of the parameter block written back
    M18_MEMORY_REPLY = 2048,    // memory usage: a 4-byte head, then the map
    M18_MEMORY_MAP_MAX = M18_MEMORY_REPLY - 4,
    M18_NUC_LIB_CHUNK = 64      // most data bytes of one library write
};

static_assert(sizeof(M18_params) == 4488 && sizeof(M18_status) == 88, "M18 record sizes");
static_assert(sizeof(M18_stab_log_entry) == 2144 && sizeof(M18_assay_log_entry) == 2300, "M18 record sizes");
static_assert(sizeof(M18_ident_log_entry) == 1484 && sizeof(M18_spect_log_entry) == 2100, "M18 record sizes");
static_assert(sizeof(M18_survey_log_entry) == 276 && sizeof(M18_airspect_log_entry) == 1104, "M18 record sizes");
static_assert(sizeof(M18_log_list) == 96 && sizeof(MXX_gps_coords) == 16, "M18 record sizes");
