#pragma once
// Command set of the DSP and stepper controller M60 (table: m60_cmds.def).
// Every function sends one command to a board (the mainboard at unit 2, the
// others at the unit given after the connection) and returns the result of
// MXX_send_cmd: 0 success, 1 refused, 255 no usable reply, negative when the
// link failed (MXX_E_REQUEST: a request that cannot be sent, nothing sent).
// Replies of fixed size are taken only at exactly that size.

#include "mxx/mxx_frame.h"
#include "mxx/mxx_cmd.h"
#include "mxx/mxx_comm.h"
#include "protocols/controllers/m60_records.h"

#include <cstdint>

// Descriptor tables made from the table: M60_commands[], M60_events[] and the <name>_row indexes.
#define MXX_MODEL M60
#define MXX_TABLE_FILE "protocols/controllers/m60_cmds.def"
#define MXX_TABLE_EVENTS
#include "mxx/mxx_cmd_table.inc"

#define MXX_CMD MXX_CMD_DECLARE
#define MXX_CMD_ARGS MXX_CMD_ARGS_DECLARE
#include "protocols/controllers/m60_cmds.def"

enum {
    M60_MAINBOARD = 2,
    M60_NAME_MAX = 63,         // bytes of a name request
    M60_READ_MAX = 4092,       // data bytes of one read-file reply
    M60_WRITE_MAX = 4096       // data bytes of one write-file request
};

// Serial-number request to unit 1, not waiting.
int M60_probe(int id);
// The 8-byte reply as a little-endian u64; *version is 0 first.
int M60_get_fw_version(int id, int unit, uint64_t *version, int wait);
// Up to 8 bytes into a 9-byte buffer cleared first; without one the reply is not kept.
int M60_get_serial(int id, int unit, char *serial, int wait);
// Never waits: the board restarts without answering.
int M60_restart(int id, int unit);
// Three f32 (high voltage or gain of a DSP board).
int M60_get_hv_dsp(int id, int unit, float *hv, int wait);
int M60_set_hv_dsp(int id, int unit, const float *hv, int wait);
int M60_get_gain_dsp(int id, int unit, float *gain, int wait);
int M60_set_gain_dsp(int id, int unit, const float *gain, int wait);
// Request f32 first, f32 second, i32 third, the low half of *value; the
// 8-byte reply replaces *value.
int M60_move_to(int id, int unit, float first, float second, int third, uint64_t *value, int wait);
// Name requests: the name and its zero byte, cut to 63 bytes (a name of 63
// bytes or more goes without the zero byte).
int M60_fop_create_dir(int id, int unit, const char *name, int wait);
int M60_fop_remove_dir(int id, int unit, const char *name, int wait);
int M60_fop_remove_file(int id, int unit, const char *name, int wait);
// The 64-byte reply's first u32 into *info.
int M60_fop_file_info(int id, int unit, const char *name, int *info, int wait);
// The low byte of mode, the name cut to 62 bytes, one zero byte.
int M60_fop_open_file(int id, int unit, const char *name, int mode, int wait);
// Request u32 len, u32 extra. The reply holds a u32 count and the data:
// *got receives the count, buf the smaller of len, the count and the data
// bytes that arrived. On failure *got is 0 and nothing is copied.
int M60_fop_read_file(int id, int unit, unsigned char *buf, int extra, int len, int *got, int wait);

// Identification test: see protocols/mdd_comm.h for the order in which tests run.
int M60_test_probe(int id, const MXX_frame *frame, int *device_type, int attempt);
