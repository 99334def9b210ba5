#pragma once
// Records of the climate unit M50: byte images its units define, carried
// whole (only their sizes are known here).

#include "mxx/mxx_le.h"

struct M50_hmi_status : mxx_opaque<54> {};
struct M50_heater_status : mxx_opaque<152> {};
struct M50_evap_status : mxx_opaque<140> {};
struct M50_cond_status : mxx_opaque<136> {};
struct M50_hmi_params : mxx_opaque<8> {};
struct M50_heater_params : mxx_opaque<108> {};
struct M50_evap_params : mxx_opaque<168> {};
struct M50_cond_params : mxx_opaque<120> {};
struct M50_hmi_mode_manual : mxx_opaque<3> {};
struct M50_heater_mode_manual : mxx_opaque<12> {};
struct M50_evap_mode_manual : mxx_opaque<12> {};
struct M50_cond_mode_manual : mxx_opaque<20> {};
struct M50_error_log : mxx_opaque<80> {};
struct M50_serial : mxx_opaque<8> {};
