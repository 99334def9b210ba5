#pragma once
// Command set of the spectrometer unit M40 (table: mxx/m40_cmds.def). Every
// function returns the result of MXX_send_cmd: 0 success, 1 refused, 255 no
// (usable) reply, negative when the write failed. Replies of fixed size are
// taken only at exactly that size.

#include "mxx/mxx_cmd.h"
#include "mxx/m40_records.h"
#include "mxx/mxx_frame.h"

// Descriptor tables made from the table: M40_commands[], M40_events[] and the <name>_row indexes.
#define MXX_MODEL M40
#define MXX_TABLE_FILE "mxx/m40_cmds.def"
#define MXX_TABLE_EVENTS
#include "mxx/mxx_cmd_table.inc"

#define MXX_CMD MXX_CMD_DECLARE
#include "mxx/m40_cmds.def"

// 8026: asks for n bytes back; takes up to n bytes into out.
int M40_loopback(int id, int n, void *out, int wait);

// 8011 as M40_start_meas, with the status byte of the frame that answered
// in *status (untouched when nothing answered): what a refusal said.
int M40_start_meas_status(int id, int value, int *status, int wait);

// The serial-number request, not waiting (not used by identification).
int M40_probe(int id);

// Identification test: see protocols/mdd_comm.h for the order in which tests run.
int M40_test_probe(int id, const MXX_frame *frame, int *device_type, int attempt);
