/*
 * Holds kM50, the expected form of every M50 command as UnitRow entries, for comparing with the
 * compiled table. Only three kinds of address occur: the condenser rows fix 5, the probe row fixes
 * 1, and every other row takes kCaller. Ids repeat: all four get_params rows use 8201 and all four
 * set_params rows use 8202. They are told apart only by address and record size, which is 8, 108,
 * 168 or 120 bytes.
 */
#pragma once
// M50's command list, written by hand: id, unit address (the condenser 5, the
// probe 1, else the caller's), request and reply sizes, time-out.

#include "tests/protocols/unit_golden.h"

namespace m50_test {

using unit_test::kCaller;
using unit_test::UnitRow;

// M50_get_serial and M50_probe share id 8007: get_serial goes to the caller's unit and reads 8
// bytes, while the probe goes to unit 1 with no reply data. Every time-out is 200 except those of
// the flash erase, read, write and firmware rows.
inline const UnitRow kM50[] = {
    {"M50_get_fw_version", 8001, kCaller, 0, 8, 200},
    {"M50_set_serial", 8104, kCaller, 8, 0, 200},
    {"M50_get_serial", 8007, kCaller, 0, 8, 200},
    {"M50_erase_ext_flash", 8100, kCaller, 0, 4, 60000},
    {"M50_read_ext_flash", 8101, kCaller, 2, 64, 500},
    {"M50_write_ext_flash", 8102, kCaller, 2, 0, 500, true},
    {"M50_flash_FW", 8103, kCaller, 8, 0, 30000},
    {"M50_restart", 8021, kCaller, 0, 0, 200},
    {"M50_get_error_log", 8415, kCaller, 0, 80, 200},
    {"M50_reset_error_log", 8416, kCaller, 0, 0, 200},
    {"M50_hmi_get_status", 8301, kCaller, 0, 54, 200},
    {"M50_heater_get_status", 8302, kCaller, 0, 152, 200},
    {"M50_cond_get_status", 8303, 5, 0, 136, 200},
    {"M50_evap_get_status", 8304, kCaller, 0, 140, 200},
    {"M50_hmi_get_params", 8201, kCaller, 0, 8, 200},
    {"M50_heater_get_params", 8201, kCaller, 0, 108, 200},
    {"M50_evap_get_params", 8201, kCaller, 0, 168, 200},
    {"M50_cond_get_params", 8201, 5, 0, 120, 200},
    {"M50_hmi_set_params", 8202, kCaller, 8, 0, 200},
    {"M50_heater_set_params", 8202, kCaller, 108, 0, 200},
    {"M50_evap_set_params", 8202, kCaller, 168, 0, 200},
    {"M50_cond_set_params", 8202, 5, 120, 0, 200},
    {"M50_hmi_set_manual_mode", 8411, kCaller, 3, 0, 200},
    {"M50_heater_set_manual_mode", 8412, kCaller, 12, 0, 200},
    {"M50_cond_set_manual_mode", 8413, 5, 20, 0, 200},
    {"M50_evap_set_manual_mode", 8414, kCaller, 12, 0, 200},
    {"M50_probe", 8007, 1, 0, 0, 200},
};

} // namespace m50_test
