#pragma once
// Records of the FPGA probe M38, carried whole, and the sizes of its
// coefficient table and flash pages.

#include "mxx/mxx_le.h"

struct M38_status : mxx_opaque<120> {};
struct M38_params : mxx_opaque<328> {};
struct M38_flash_info : mxx_opaque<12> {};

enum {
    M38_COEFFS_SIZE = 10736,    // the coefficient table
    M38_COEFFS_PIECE = 256,     // bytes per transfer piece (the last has 240)
    M38_COEFFS_PIECES = 42,
    M38_FLASH_PAGE = 256,       // most bytes of one flash read or write
    M38_SPECT_CHANNELS = 1024,  // event 9000: the spectrum at data offset 36
    M38_SPECT256_OFFSET = 3036, // and the 256-channel one
    M38_EVENT_SIZE = M38_SPECT256_OFFSET + 2 * 256
};

enum {
    M38_E_PIECE = -1,           // a coefficient piece failed
    M38_E_LENGTH = -2           // a flash length above a page
};

static_assert(sizeof(M38_status) == 120 && sizeof(M38_params) == 328, "M38 record sizes");
static_assert((M38_COEFFS_PIECES - 1) * M38_COEFFS_PIECE + 240 == M38_COEFFS_SIZE, "M38 coefficient pieces");
