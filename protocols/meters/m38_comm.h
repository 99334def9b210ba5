#pragma once
// Command set of the FPGA probe M38 (table: m38_cmds.def). Every command
// function sends one command and returns the result of MXX_send_cmd: 0
// success, 1 refused, 255 no usable reply, negative when the link failed.
// The coefficient table moves in 42 pieces; the energy calibration is
// computed here and sends nothing.

#include "mxx/mxx_frame.h"
#include "mxx/mxx_cmd.h"
#include "protocols/meters/m38_records.h"

#include <cstdint>

// Descriptor tables made from the table: M38_commands[], M38_events[] and the <name>_row indexes.
#define MXX_MODEL M38
#define MXX_TABLE_FILE "protocols/meters/m38_cmds.def"
#define MXX_TABLE_EVENTS
#include "mxx/mxx_cmd_table.inc"

#define MXX_CMD MXX_CMD_DECLARE
#define MXX_CMD_ARGS MXX_CMD_ARGS_DECLARE
#include "protocols/meters/m38_cmds.def"

// len bytes of the configuration flash from addr into dst (len at most
// M38_FLASH_PAGE, else M38_E_LENGTH and nothing sent).
int M38_FPGA_flash_read(int conn, void *dst, int addr, int len, int wait);

// The 10736-byte coefficient table, piece by piece (indexes 0 to 41: 41
// pieces of 256 bytes and one of 240). Stops at the first piece that fails
// with M38_E_PIECE; pieces sent before stay sent, pieces read before stay in
// table. A read piece must carry exactly the bytes asked for. A null table
// returns MXX_E_REQUEST unsent.
int M38_coeffs_write(int conn, const uint8_t *table, int wait);
int M38_coeffs_read(int conn, uint8_t *table, int wait);

enum { M38_CALIB_NO_SOLUTION = -1 };

// Gain for a peak ratio a / b: r = (a / b) x *gain. Within 0.5..2.0 the gain
// takes r; otherwise *hv = *hv x (r x old gain)^(1 / e), the gain goes to 1
// and *changed to 1. *changed is 0 first. M38_CALIB_NO_SOLUTION with *hv and
// *gain untouched when a or b is 0, or the high voltage would be no finite
// number (e 0, a negative base).
int M38_energy_calib(float a, float b, float e, float *hv, float *gain, int *changed);

// The service set's serial-number request, not waiting.
int M38_probe(int id);

// Identification test: see protocols/mdd_comm.h for the order in which tests run.
int M38_test_probe(int id, const MXX_frame *frame, int *device_type, int attempt);
