#pragma once
// Command set of the motor drive M55 (table: m55_cmds.def). Every function
// sends one command to unit address 0 and returns the result of MXX_send_cmd:
// 0 success, 1 refused, 255 no usable reply, negative when the link failed.
// Replies of fixed size are taken only at exactly that size.

#include "mxx/mxx_frame.h"
#include "mxx/mxx_cmd.h"
#include "protocols/controllers/m55_records.h"

// Descriptor tables made from the table: M55_commands[], M55_events[] and the <name>_row indexes.
#define MXX_MODEL M55
#define MXX_TABLE_FILE "protocols/controllers/m55_cmds.def"
#define MXX_TABLE_EVENTS
#include "mxx/mxx_cmd_table.inc"

#define MXX_CMD MXX_CMD_DECLARE
#include "protocols/controllers/m55_cmds.def"

// 8323: up to len bytes of the capture from offset into buf; *got receives the
// bytes received (0 when none were taken). Without buf nothing is kept (and a
// caller then usually sends with wait 0). len is clamped to what a frame carries.
int M55_download_capture(int id, int offset, int len, unsigned char *buf, int *got, int wait);

// The two forms of the direct control request.
void M55_direct_ctrl_three(M55_direct_ctrl_req_t *request, int arg, float first, float second, float third);
void M55_direct_ctrl_two(M55_direct_ctrl_req_t *request, int arg, float first, float second);

// The service set's serial-number request, not waiting (not used by identification).
int M55_probe(int id);

// Identification test: see protocols/mdd_comm.h for the order in which tests run.
int M55_test_probe(int id, const MXX_frame *frame, int *device_type, int attempt);
