/*
 * Lists each M60 command the tests expect as a UnitRow: name, command id, unit, request bytes,
 * reply bytes and time-out in milliseconds. An eighth value is set on some file rows and on the
 * flash write row. The probe row is fixed at unit 1 and the mainboard rows at unit 2; kCaller rows
 * go to whatever unit the caller names.
 */
#pragma once
// M60's command list, written by hand: id, unit (the mainboard 2, the probe 1,
// else the caller's), request and reply sizes, time-out.

#include "tests/protocols/unit_golden.h"

namespace m60_test {

using unit_test::kCaller;
using unit_test::UnitRow;

// Some ids repeat, and their rows are told apart by size. 8007 is the probe at unit 1 with no
// reply and also get_serial with 8 bytes. 8401 gives 208 bytes of DSP status or 100 of stepper
// status, and 8402 and 8403 carry 296-byte DSP or 20-byte stepper parameters.
inline const UnitRow kM60[] = {
    {"M60_probe", 8007, 1, 0, 0, 500},
    {"M60_get_fw_version", 8001, kCaller, 0, 8, 500},
    {"M60_set_serial", 8104, kCaller, 8, 0, 1000},
    {"M60_get_serial", 8007, kCaller, 0, 8, 500},
    {"M60_restart", 8021, kCaller, 0, 0, 1000},
    {"M60_set_events", 8412, kCaller, 4, 0, 30},
    {"M60_get_status_mb", 8301, 2, 0, 84, 80},
    {"M60_get_status_dsp", 8401, kCaller, 0, 208, 80},
    {"M60_get_status_stepper", 8401, kCaller, 0, 100, 80},
    {"M60_get_status_steppers", 8420, 2, 0, 104, 80},
    {"M60_get_params_dsp", 8402, kCaller, 0, 296, 30},
    {"M60_set_params_dsp", 8403, kCaller, 296, 0, 500},
    {"M60_get_params_mb", 8302, 2, 0, 228, 2000},
    {"M60_set_params_mb", 8303, 2, 228, 0, 500},
    {"M60_get_params_stepper", 8402, kCaller, 0, 20, 30},
    {"M60_set_params_stepper", 8403, kCaller, 20, 0, 500},
    {"M60_get_hv_dsp", 8404, kCaller, 0, 12, 30},
    {"M60_set_hv_dsp", 8405, kCaller, 12, 0, 30},
    {"M60_get_gain_dsp", 8406, kCaller, 0, 12, 30},
    {"M60_set_gain_dsp", 8407, kCaller, 12, 0, 30},
    {"M60_set_stab_cntr", 8416, kCaller, 8, 0, 30},
    {"M60_move_to", 8418, kCaller, 16, 8, 30},
    {"M60_fop_create_dir", 8501, kCaller, 0, 0, 100, true},
    {"M60_fop_remove_dir", 8502, kCaller, 0, 0, 100, true},
    {"M60_fop_open_file", 8503, kCaller, 1, 0, 500, true},
    {"M60_fop_close_file", 8504, kCaller, 0, 0, 100},
    {"M60_fop_read_file", 8505, kCaller, 8, 4096, 100},
    {"M60_fop_write_file", 8506, kCaller, 8, 4, 500, true},
    {"M60_fop_seek_file", 8507, kCaller, 4, 0, 50},
    {"M60_fop_remove_file", 8508, kCaller, 0, 0, 50, true},
    {"M60_fop_file_info", 8509, kCaller, 0, 64, 100, true},
    {"M60_erase_ext_flash", 8100, kCaller, 0, 4, 20000},
    {"M60_read_ext_flash", 8101, kCaller, 2, 64, 100},
    {"M60_write_ext_flash", 8102, kCaller, 2, 0, 100, true},
    {"M60_flash_FW", 8103, kCaller, 8, 0, 300},
};

} // namespace m60_test
