#pragma once
// Records of the instrument M26, read and written as its device files.

#include "mxx/mxx_le.h"

#include <cstddef>

struct M26_status {
    le_u32 sequence;          // grows when the status is new
    unsigned char reserved_0[16];
    le_u32 spectra;           // grows when new spectra are ready
    le_u32 log_records;       // stabilisation log records written
    unsigned char reserved_1[60];
};

struct M26_params : mxx_opaque<192> {};
struct M26_mca_params : mxx_opaque<18> {};

// One stabilisation log record; a read fills its first 2136 bytes.
struct M26_stab_log_entry {
    le_u32 check;
    unsigned char data[4180];
};

// Header of a spectrum file, followed by the channel values.
struct M26_spectrum_header {
    le_u32 total;
    le_u32 pileup;
    le_u32 live_ms;
    le_u32 clock_ms;
    le_u32 sequence;
    unsigned char reserved_0[4];
    le_u16 channels;
    le_u16 width;             // 2: u16 values; anything else: 4-byte values
    le_u16 fwhm;
    unsigned char reserved_1[2];
};

enum { M26_STAB_LOG_READ = 2136 };

static_assert(sizeof(M26_status) == 88 && offsetof(M26_status, spectra) == 20 &&
                  offsetof(M26_status, log_records) == 24,
              "M26_status layout");
static_assert(sizeof(M26_stab_log_entry) == 4184, "M26_stab_log_entry is 4184 bytes");
static_assert(sizeof(M26_spectrum_header) == 32 && offsetof(M26_spectrum_header, channels) == 24 &&
                  offsetof(M26_spectrum_header, width) == 26 && offsetof(M26_spectrum_header, fwhm) == 28,
              "spectrum header layout");
