#pragma once
// Command set of the air-conditioning controller M51 (table: m51_cmds.def).
// Every function sends one command to the unit address given after the
// connection (the frame's 16-bit word) and returns the result of
// MXX_send_cmd: 0 success, 1 refused, 255 no usable reply, negative when the
// link failed. Replies of fixed size are taken only at exactly that size.

#include "mxx/mxx_frame.h"
#include "mxx/mxx_cmd.h"
#include "protocols/controllers/m51_records.h"

// Descriptor tables made from the table: M51_commands[] and the <name>_row indexes.
#define MXX_MODEL M51
#define MXX_TABLE_FILE "protocols/controllers/m51_cmds.def"
#include "mxx/mxx_cmd_table.inc"

#define MXX_CMD MXX_CMD_DECLARE
#include "protocols/controllers/m51_cmds.def"

enum { M51_SERIAL_SIZE = 8 };

// 8007 into a 9-byte buffer that is cleared first (the ninth byte stays 0);
// without a buffer the reply is not kept.
int M51_get_serial(int id, int unit, char *serial, int wait);
// 8311 and 8025: len bytes from offset (address) into out; the reply must
// carry exactly len bytes (at most what a frame carries).
int M51_get_framebuffer_data(int id, int unit, int offset, int len, void *out, int wait);
int M51_dump_mem(int id, int unit, int address, int len, void *out, int wait);
// 8021, never waits: the controller restarts without answering.
int M51_restart(int id, int unit);

// Serial-number request to unit address 1, not waiting (not used by identification).
int M51_probe(int id);

// Identification test: see protocols/mdd_comm.h for the order in which tests run.
int M51_test_probe(int id, const MXX_frame *frame, int *device_type, int attempt);
