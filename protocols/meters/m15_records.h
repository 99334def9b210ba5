#pragma once
// Records of the older meters M15 and M16: parameter blocks carried whole
// and the counter record of M16's event 2031.

#include "mxx/mxx_le.h"

struct M15_param : mxx_opaque<44> {};
struct M16_param_all : mxx_opaque<128> {};
struct M16_gm_neut_total : mxx_opaque<4> {};

// M16's look-up table: 512 bytes after the 16-bit value of command 1027.
enum { M16_LUT_SIZE = 512 };

static_assert(sizeof(M15_param) == 44, "M15_param size");
static_assert(sizeof(M16_param_all) == 128, "M16_param_all size");
static_assert(sizeof(M16_gm_neut_total) == 4, "M16_gm_neut_total size");
