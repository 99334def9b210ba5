#pragma once
// Records of the instrument M32: byte images the device alone defines,
// carried whole.

#include "mxx/mxx_le.h"

struct M32_status : mxx_opaque<56> {};
struct M32_params : mxx_opaque<252> {};
struct M32_head_info : mxx_opaque<18> {};
struct M32_head_calib : mxx_opaque<396> {};
struct M32_conc_lut : mxx_opaque<116> {};
struct M32_gps_scanner_data : mxx_opaque<176> {};
struct M32_record_table : mxx_opaque<120000> {};
