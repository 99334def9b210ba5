#pragma once
// Command set of the handheld spectrometer M52 (table: m52_cmds.def), M30's
// with the differences its table shows. Results as M30's (m30_comm.h).

#include "mxx/mxx_frame.h"
#include "mxx/mxx_cmd.h"
#include "protocols/handheld/m52_records.h"

// Descriptor tables made from the table: M52_commands[], M52_events[] and the <name>_row indexes.
#define MXX_MODEL M52
#define MXX_TABLE_FILE "protocols/handheld/m52_cmds.def"
#define MXX_TABLE_EVENTS
#include "mxx/mxx_cmd_table.inc"

#define MXX_CMD MXX_CMD_DECLARE
#include "protocols/handheld/m52_cmds.def"

// The transmit-buffer transfer, as M30_tx_buff_download.
int M52_tx_buff_download(int id, int a, unsigned b, int c, int d, int e, int f, int *out1, int *out2, int *out3,
                         void *buffer, int capacity, int *total);

// The service set's serial-number request, not waiting (not used by identification).
int M52_probe(int id);

// Identification test: see protocols/mdd_comm.h for the order in which tests run.
int M52_test_probe(int id, const MXX_frame *frame, int *device_type, int attempt);
