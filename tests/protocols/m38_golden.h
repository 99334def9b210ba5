/*
 * Lists the expected M38 commands as GoldenRow entries (name, id, a zero column, request and reply
 * sizes, and time-out) for comparing with the compiled command table.
 */
#pragma once
// The command list of the FPGA probe M38, written by hand.

#include "tests/mxx/golden_table.h"

namespace m38_test {

// Paired commands agree on sizes: parameters are read as 328 bytes by 8201 and sent as 328 bytes
// by 8202, and the flash and coefficient reads take a 4-byte request and return 256 bytes.
inline const mxx_test::GoldenRow kM38[] = {
    {"M38_get_params", 8201, 0, 0, 328, 1000},
    {"M38_set_params", 8202, 0, 328, 0, 2000},
    {"M38_get_status", 8203, 0, 0, 120, 1000},
    {"M38_meas_start", 8011, 0, 4, 0, 1000},
    {"M38_meas_stop", 8012, 0, 0, 0, 1000},
    {"M38_get_hv", 8013, 0, 0, 4, 1000},
    {"M38_set_hv", 8014, 0, 4, 0, 1000},
    {"M38_get_gain", 8015, 0, 0, 4, 1000},
    {"M38_set_gain", 8016, 0, 4, 0, 1000},
    {"M38_pulse_acq_start", 8017, 0, 0, 0, 1000},
    {"M38_pulse_acq_stop", 8018, 0, 0, 0, 1000},
    {"M38_FPGA_flash_info", 8106, 0, 0, 12, 1000},
    {"M38_FPGA_flash_erase", 8107, 0, 4, 0, 1000},
    {"M38_FPGA_flash_read", 8108, 0, 4, 256, 2000},
    {"M38_FPGA_flash_write", 8109, 0, 4, 0, 2000, true},
    {"M38_coeffs_write", 8110, 0, 4, 0, 2000, true},
    {"M38_coeffs_read", 8111, 0, 4, 256, 2000},
    {"M38_coeffs_commit", 8112, 0, 0, 0, 2000},
};

} // namespace m38_test
