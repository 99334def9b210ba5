#pragma once
// Command set of the service command set M17, shared by the maker's
// instruments (table: mxx/m17_cmds.def). Every function returns the result of
// MXX_send_cmd: 0 success, 1 refused, 255 no (usable) reply, negative when
// the write failed. Replies of fixed size are taken only at exactly that size.

#include "mxx/mxx_cmd.h"
#include "mxx/m17_records.h"
#include "mxx/mxx_frame.h"

// Descriptor tables made from the table: M17_commands[] and the <name>_row indexes.
#define MXX_MODEL M17
#define MXX_TABLE_FILE "mxx/m17_cmds.def"
#include "mxx/mxx_cmd_table.inc"

#define MXX_CMD MXX_CMD_DECLARE
#include "mxx/m17_cmds.def"

// 8007 into a 9-byte buffer that is cleared first (the ninth byte stays 0);
// without a buffer the reply is not kept.
int M17_get_serial(int id, char *serial, int wait);
// 8021, never waits: the unit restarts without answering.
int M17_restart(int id);

// Serial-number request with time-out 100 ms, sent without waiting.
int M17_probe(int id);

// Identification test: see protocols/mdd_comm.h for the order in which tests run.
int M17_test_probe(int id, const MXX_frame *frame, int *device_type, int attempt);
