#pragma once
// Command set of the handheld spectrometer M34 (table: m34_cmds.def): M30's
// design with M34's records and rows. Every function sends one command and
// returns the result of MXX_send_cmd: 0 success, 1 refused (the status
// pointer, where there is one, receives the answering frame's status byte),
// 255 no usable reply, negative when the link failed.

#include "mxx/mxx_frame.h"
#include "mxx/mxx_cmd.h"
#include "protocols/handheld/m34_records.h"

// Descriptor tables made from the table: M34_commands[], M34_events[] and the <name>_row indexes.
#define MXX_MODEL M34
#define MXX_TABLE_FILE "protocols/handheld/m34_cmds.def"
#define MXX_TABLE_EVENTS
#include "mxx/mxx_cmd_table.inc"

#define MXX_CMD MXX_CMD_DECLARE
#include "protocols/handheld/m34_cmds.def"

// The pallet-hole query (8554): query is the request and receives the
// 40-byte answer, whose status is the i32 at 12. On failure the buffer keeps
// the request.
int M34_get_current_pallet_hole(int id, M34_pallet_hole_query *query, int wait);

// The transmit-buffer transfer (see handheld_tx_download). M34's rules: total
// is cleared only once prepare succeeded, and a chunk has no status byte.
int M34_tx_buff_download(int id, int a, unsigned b, int c, int d, int e, int f, int *out1, int *out2, int *out3,
                         void *buffer, int capacity, int *total);

// The service set's serial-number request, not waiting (not used by identification).
int M34_probe(int id);

// Identification test: see protocols/mdd_comm.h for the order in which tests run.
int M34_test_probe(int id, const MXX_frame *frame, int *device_type, int attempt);
