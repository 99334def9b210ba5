#pragma once
// Command set of the MCA instrument M22 (table: m22_cmds.def). Every
// function sends one command and returns the result of MXX_send_cmd.

#include "mxx/mxx_frame.h"
#include "mxx/mxx_cmd.h"
#include "protocols/files/m22_records.h"

// Descriptor tables made from the table: M22_commands[], M22_events[] and the <name>_row indexes.
#define MXX_MODEL M22
#define MXX_TABLE_FILE "protocols/files/m22_cmds.def"
#define MXX_TABLE_EVENTS
#include "mxx/mxx_cmd_table.inc"

#define MXX_CMD MXX_CMD_DECLARE
#include "protocols/files/m22_cmds.def"

// The service set's serial-number request, twice, not waiting: the sum of
// the two results.
int M22_probe(int id);
// Identification test: see protocols/mdd_comm.h for the order in which tests run.
int M22_test_probe(int id, const MXX_frame *frame, int *device_type, int attempt);
