/*
 * Lists every M51 command the tests expect, one UnitRow each: name, command id, unit address,
 * request bytes, reply bytes and time-out in milliseconds, with an eighth value set on the flash
 * write row alone. The M51 tests compare the compiled command table with kM51 and send each row's
 * command to the emulator, so a row here must match the compiled descriptor field for field.
 * kCaller marks rows sent to whatever unit the caller names; the probe row alone is fixed, at unit
 * 1.
 */
#pragma once
// M51's command list, written by hand: id, unit address (the caller's unless
// fixed), request and reply sizes, time-out.

#include "tests/protocols/unit_golden.h"

namespace m51_test {

using unit_test::kCaller;
using unit_test::UnitRow;

// Ids are not unique here. 8413 carries three override records told apart only by request size
// (88, 8 and 20 bytes), and 8007 is both get_serial at the caller's unit with an 8-byte reply and
// the probe at unit 1 with none. The 65534 reply sizes are upper bounds: the framebuffer and
// memory reads take exactly the length asked, so asking for 40 bytes gives 40.
inline const UnitRow kM51[] = {
    {"M51_get_fw_version", 8001, kCaller, 0, 8, 500},
    {"M51_set_serial", 8104, kCaller, 8, 0, 1000},
    {"M51_get_serial", 8007, kCaller, 0, 8, 500},
    {"M51_get_time", 8002, kCaller, 0, 24, 1000},
    {"M51_set_time", 8003, kCaller, 24, 0, 1000},
    {"M51_erase_ext_flash", 8100, kCaller, 0, 4, 20000},
    {"M51_read_ext_flash", 8101, kCaller, 2, 64, 1000},
    {"M51_write_ext_flash", 8102, kCaller, 2, 0, 1000, true},
    {"M51_flash_FW", 8103, kCaller, 8, 0, 30000},
    {"M51_ctrl_get_status", 8301, kCaller, 0, 664, 1000},
    {"M51_ctrl_get_status_evap_water", 8302, kCaller, 0, 200, 1000},
    {"M51_ctrl_get_status_evap_air1", 8303, kCaller, 0, 160, 1000},
    {"M51_ctrl_get_status_evap_air2", 8304, kCaller, 0, 248, 1000},
    {"M51_ctrl_get_status_cond", 8305, kCaller, 0, 520, 1000},
    {"M51_ctrl_get_status_fvz", 8306, kCaller, 0, 160, 1000},
    {"M51_hmi_ac_get_status", 8307, kCaller, 0, 180, 1000},
    {"M51_hmi_fvz_get_status", 8308, kCaller, 0, 192, 1000},
    {"M51_hmi_ac2_get_status", 8309, kCaller, 0, 180, 1000},
    {"M51_hmi_fvz2_get_status", 8310, kCaller, 0, 192, 1000},
    {"M51_get_framebuffer_data", 8311, kCaller, 8, 65534, 1000}, // len bytes
    {"M51_ctrl_get_params_general", 8202, kCaller, 0, 42, 1000},
    {"M51_ctrl_get_params_evap_water", 8203, kCaller, 0, 100, 1000},
    {"M51_ctrl_get_params_evap_air1", 8204, kCaller, 0, 144, 1000},
    {"M51_ctrl_get_params_evap_air2", 8205, kCaller, 0, 204, 1000},
    {"M51_ctrl_get_params_cond", 8206, kCaller, 0, 168, 1000},
    {"M51_ctrl_get_params_fvz", 8207, kCaller, 0, 40, 1000},
    {"M51_hmi_ac_get_params", 8208, kCaller, 0, 52, 1000},
    {"M51_hmi_fvz_get_params", 8209, kCaller, 0, 44, 1000},
    {"M51_ctrl_set_params_general", 8212, kCaller, 42, 0, 4000},
    {"M51_ctrl_set_params_evap_water", 8213, kCaller, 100, 0, 4000},
    {"M51_ctrl_set_params_evap_air1", 8214, kCaller, 144, 0, 4000},
    {"M51_ctrl_set_params_evap_air2", 8215, kCaller, 204, 0, 4000},
    {"M51_ctrl_set_params_cond", 8216, kCaller, 168, 0, 4000},
    {"M51_ctrl_set_params_fvz", 8217, kCaller, 40, 0, 4000},
    {"M51_hmi_ac_set_params", 8218, kCaller, 52, 0, 2000},
    {"M51_hmi_fvz_set_params", 8219, kCaller, 44, 0, 2000},
    {"M51_set_mode_evap_air1", 8404, kCaller, 16, 0, 1000},
    {"M51_set_mode_evap_air2", 8405, kCaller, 16, 0, 1000},
    {"M51_ctrl_set_override_mode", 8413, kCaller, 88, 0, 200},
    {"M51_hmi_ac_set_override_mode", 8413, kCaller, 8, 0, 200},
    {"M51_hmi_fvz_set_override_mode", 8413, kCaller, 20, 0, 200},
    {"M51_get_log_info", 8022, kCaller, 0, 8, 1000},
    {"M51_get_log_entry", 8023, kCaller, 4, 600, 1000},
    {"M51_reset_log", 8024, kCaller, 0, 0, 80000},
    {"M51_dump_mem", 8025, kCaller, 8, 65534, 1000}, // len bytes
    {"M51_restart", 8021, kCaller, 0, 0, 1000},
    {"M51_probe", 8007, 1, 0, 0, 500},
};

} // namespace m51_test
