#pragma once
// Records of the log instruments M20 and M21: byte images the device alone
// defines, carried whole; and the named-file request both share.

#include "mxx/mxx_le.h"

#include <cstddef>

struct M20_params : mxx_opaque<4096> {};  // the first 96 bytes are written back
struct M20_status : mxx_opaque<20> {};
struct M20_entry_table_rec : mxx_opaque<640> {};
struct M20_meas_log_entry : mxx_opaque<828> {};
struct M20_live_meas_data : mxx_opaque<12> {};

struct M21_params : mxx_opaque<4319> {};  // the first 319 bytes are written back
struct M21_status : mxx_opaque<20> {};
struct M21_entry_table_rec : mxx_opaque<160> {};
struct M21_meas_log_entry : mxx_opaque<4063> {};
struct M21_live_meas_data : mxx_opaque<16> {};

enum {
    M20_NAME_SIZE = 32,
    M20_WRITE_MAX = 4056,      // data bytes one file write carries
    M20_READ_REPLY = 4000,     // most bytes of a read answer
    M20_READ_MAX = 3996,       // data bytes of a read answer
    M20_PARAMS_WRITTEN = 96,
    M21_PARAMS_WRITTEN = 319,
    M20_MEMORY_REPLY = 2048
};
