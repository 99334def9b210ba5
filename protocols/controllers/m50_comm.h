#pragma once
// Command set of the climate unit M50 (table: m50_cmds.def). Every function
// sends one command to the unit address given after the connection (the
// condenser's to unit 5) and returns the result of MXX_send_cmd: 0 success,
// 1 refused, 255 no usable reply, negative when the link failed. Replies of
// fixed size are taken only at exactly that size.

#include "mxx/mxx_frame.h"
#include "mxx/mxx_cmd.h"
#include "protocols/controllers/m50_records.h"

// Descriptor tables made from the table: M50_commands[] and the <name>_row indexes.
#define MXX_MODEL M50
#define MXX_TABLE_FILE "protocols/controllers/m50_cmds.def"
#include "mxx/mxx_cmd_table.inc"

#define MXX_CMD MXX_CMD_DECLARE
#define MXX_CMD_ARGS MXX_CMD_ARGS_DECLARE
#include "protocols/controllers/m50_cmds.def"

enum { M50_COND_UNIT = 5, M50_SERIAL_SIZE = 8 };

// 8007 into 8 bytes cleared first; without a buffer the reply is not kept.
int M50_get_serial(int id, int unit, char *serial, int wait);

// Serial-number request to unit address 1, sent without waiting.
int M50_probe(int id);

// Identification test: see protocols/mdd_comm.h for the order in which tests run.
int M50_test_probe(int id, const MXX_frame *frame, int *device_type, int attempt);
