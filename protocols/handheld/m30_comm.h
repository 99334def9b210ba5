#pragma once
// Command set of the handheld spectrometer M30 (table: m30_cmds.def). Every
// function sends one command and returns the result of MXX_send_cmd: 0
// success, 1 refused (the status pointer, where there is one, receives the
// answering frame's status byte), 255 no usable reply, negative when the link
// failed. Requests travel as a pointer to their record; M30_tx_buff_info
// takes its value directly.

#include "mxx/mxx_frame.h"
#include "mxx/mxx_cmd.h"
#include "protocols/handheld/m30_records.h"

// Descriptor tables made from the table: M30_commands[], M30_events[] and the <name>_row indexes.
#define MXX_MODEL M30
#define MXX_TABLE_FILE "protocols/handheld/m30_cmds.def"
#define MXX_TABLE_EVENTS
#include "mxx/mxx_cmd_table.inc"

#define MXX_CMD MXX_CMD_DECLARE
#include "protocols/handheld/m30_cmds.def"

// The transmit-buffer transfer: info with value 0, prepare with the six
// selection values (a..f), then chunks into buffer (capacity bytes) until one
// of length 0. See handheld_tx_download for results and outputs.
int M30_tx_buff_download(int id, int a, unsigned b, int c, int d, int e, int f, int *out1, int *out2, int *out3,
                         void *buffer, int capacity, int *total);

// The service set's serial-number request, not waiting (not used by identification).
int M30_probe(int id);

// Identification test: see protocols/mdd_comm.h for the order in which tests run.
int M30_test_probe(int id, const MXX_frame *frame, int *device_type, int attempt);
