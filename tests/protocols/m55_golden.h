#pragma once
// M55's command list, written by hand: id, unit address (0 throughout: the
// word carries the time-out), request and reply sizes, time-out.

#include "tests/protocols/unit_golden.h"

namespace m55_test {

using unit_test::UnitRow;

inline const UnitRow kM55[] = {
    {"M55_get_status", 8200, 0, 0, 248, 100},
    {"M55_get_status_wait", 8200, 0, 4, 248, 1000},
    {"M55_get_params", 8201, 0, 0, 300, 100},
    {"M55_set_params", 8202, 0, 300, 0, 100},
    {"M55_write_params", 8203, 0, 0, 0, 2000},
    {"M55_set_ext_ctrl_mode", 8301, 0, 4, 0, 100},
    {"M55_set_voltage", 8302, 0, 4, 0, 100},
    {"M55_set_torque", 8303, 0, 4, 0, 100},
    {"M55_set_velocity", 8304, 0, 4, 0, 100},
    {"M55_set_press", 8305, 0, 4, 0, 100},
    {"M55_set_vel_reg_mode", 8306, 0, 4, 0, 100},
    {"M55_start_motor", 8307, 0, 0, 0, 1000},
    {"M55_stop_motor", 8308, 0, 0, 0, 100},
    {"M55_reset_fault", 8309, 0, 0, 0, 100},
    {"M55_mtpa_override", 8310, 0, 4, 0, 100},
    {"M55_direct_ctrl", 8311, 0, 28, 56, 100},
    {"M55_start_capture", 8320, 0, 4, 0, 100},
    {"M55_stop_capture", 8321, 0, 0, 0, 100},
    {"M55_get_capture_state", 8322, 0, 0, 4, 100},
    // up to len bytes: at most what a frame carries
    {"M55_download_capture", 8323, 0, 8, 65534, 100},
};

} // namespace m55_test
