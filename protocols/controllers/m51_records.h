/*
 * Each M51 record is its own struct deriving from mxx_opaque, with its byte count as the template
 * argument. Records of equal size, such as the two 160-byte ones, therefore stay distinct types,
 * and one cannot be passed where the other is expected. M51Protocol takes them by reference.
 */
#pragma once
// Records of the air-conditioning controller M51: byte images the controller
// defines, carried whole (only their sizes are known here).

#include "mxx/mxx_le.h"

struct M51_ctrl_status_t : mxx_opaque<664> {};
struct M51_ctrl_status_evap_water_t : mxx_opaque<200> {};
struct M51_ctrl_status_evap_air1_t : mxx_opaque<160> {};
struct M51_ctrl_status_evap_air2_t : mxx_opaque<248> {};
struct M51_ctrl_status_cond_t : mxx_opaque<520> {};
struct M51_ctrl_status_fvz_t : mxx_opaque<160> {};
// One type serves both getStatusHMI_AC and getStatusHMI_AC2, so both replies are read into the
// same 180-byte layout.
struct M51_hmi_ac_status_t : mxx_opaque<180> {};
struct M51_hmi_fvz_status_t : mxx_opaque<192> {};
struct M51_ctrl_params_evap_water_t : mxx_opaque<100> {};
struct M51_ctrl_params_evap_air1_t : mxx_opaque<144> {};
struct M51_ctrl_params_evap_air2_t : mxx_opaque<204> {};
struct M51_ctrl_params_cond_t : mxx_opaque<168> {};
struct M51_ctrl_params_fvz_t : mxx_opaque<40> {};
struct M51_hmi_ac_params_t : mxx_opaque<52> {};
struct M51_hmi_fvz_params_t : mxx_opaque<44> {};
struct M51_ctrl_mode_override_t : mxx_opaque<88> {};
// Records the controller's documentation leaves unnamed.
struct M51_ctrl_params_general_t : mxx_opaque<42> {};
struct M51_mode_evap_air_t : mxx_opaque<16> {};
struct M51_hmi_ac_override_t : mxx_opaque<8> {};
struct M51_hmi_fvz_override_t : mxx_opaque<20> {};
struct M51_log_info_t : mxx_opaque<8> {};
struct M51_log_entry_t : mxx_opaque<600> {};
struct M51_time_t : mxx_opaque<24> {};
struct M51_serial_t : mxx_opaque<8> {};
