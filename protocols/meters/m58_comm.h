#pragma once
// Command set of the instrument M58 (table: m58_cmds.def). Every command
// function sends one command and returns the result of MXX_send_cmd: 0
// success, 1 refused (the status pointer, where there is one, receives the
// answering frame's status byte), 255 no usable reply, negative when the
// link failed.

#include "mxx/mxx_frame.h"
#include "mxx/mxx_cmd.h"
#include "protocols/meters/m58_records.h"

// Descriptor tables made from the table: M58_commands[], M58_events[] and the <name>_row indexes.
#define MXX_MODEL M58
#define MXX_TABLE_FILE "protocols/meters/m58_cmds.def"
#define MXX_TABLE_EVENTS
#include "mxx/mxx_cmd_table.inc"

#define MXX_CMD MXX_CMD_DECLARE
#include "protocols/meters/m58_cmds.def"

// The transmit-buffer transfer (8210-8212): info with value 0, prepare with
// the six selection values (a..f), then chunks into buffer (capacity bytes)
// until one of length 0. Results and outputs as handheld_tx_download: total
// is 0 first and the bytes received on success; out1..out3 the prepare
// answer's values (0 when info or prepare failed, kept when a chunk failed);
// HANDHELD_TX_OVERFLOW when the data would not fit the buffer.
int M58_tx_buff_download(int id, int a, unsigned b, int c, int d, int e, int f, int *out1, int *out2, int *out3,
                         void *buffer, int capacity, int *total);

// The service set's serial-number request, not waiting.
int M58_probe(int id);

// Identification test: see protocols/mdd_comm.h for the order in which tests run.
int M58_test_probe(int id, const MXX_frame *frame, int *device_type, int attempt);
