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

// M40_start_meas_status (8011 as M40_start_meas, from the same row) gives
// the status byte of the frame that answered in *status, untouched when
// nothing answered: what a refusal said, or 0 when the unit was busy.
#define MXX_CMD MXX_CMD_DECLARE
#define MXX_CMD_WITH_STATUS MXX_CMD_WITH_STATUS_DECLARE
#include "mxx/m40_cmds.def"

// 8026: asks for n bytes back; takes up to n bytes into out.
int M40_loopback(int id, int n, void *out, int wait);

// The serial-number request, not waiting (not used by identification).
int M40_probe(int id);

// Identification test: see protocols/mdd_comm.h for the order in which tests run.
int M40_test_probe(int id, const MXX_frame *frame, int *device_type, int attempt);
