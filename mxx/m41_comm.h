#pragma once
// Command set of the radio modem M41 (table: mxx/m41_cmds.def). Results are
// those of MXX_send_cmd.

#include "mxx/mxx_cmd.h"
#include "mxx/m41_records.h"
#include "mxx/mxx_frame.h"

// Descriptor tables made from the table: M41_commands[], M41_events[] and the <name>_row indexes.
#define MXX_MODEL M41
#define MXX_TABLE_FILE "mxx/m41_cmds.def"
#define MXX_TABLE_EVENTS
#include "mxx/mxx_cmd_table.inc"

#define MXX_CMD MXX_CMD_DECLARE
#include "mxx/m41_cmds.def"

// Identification test: see protocols/mdd_comm.h for the order in which tests run.
int M41_test_probe(int id, const MXX_frame *frame, int *device_type, int attempt);
