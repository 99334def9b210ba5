#pragma once
// Command set of the handheld spectrometer M36 (table: m36_cmds.def, which
// M36 and M56 share): M30's design with the pair's records and rows. Every
// function sends one command and returns the result of MXX_send_cmd: 0
// success, 1 refused (the status pointer, where there is one, receives the
// answering frame's status byte), 255 no usable reply, negative when the
// link failed.

#include "mxx/mxx_frame.h"
#include "mxx/mxx_cmd.h"
#include "protocols/handheld/m36_records.h"

#define M3656_PREFIX M36
#define M3656_TYPE MXX_TYPE_M36
// Descriptor tables made from the table: M36_commands[], M36_events[] and the <name>_row indexes.
#define MXX_MODEL M36
#define MXX_TABLE_FILE "protocols/handheld/m36_cmds.def"
#define MXX_TABLE_EVENTS
#include "mxx/mxx_cmd_table.inc"

#define MXX_CMD MXX_CMD_DECLARE
#include "protocols/handheld/m36_cmds.def"
#undef M3656_PREFIX
#undef M3656_TYPE

// The transmit-buffer transfer (see handheld_tx_download). The pair's rules:
// total is cleared only once prepare succeeded, and a chunk has no status
// byte; its three steps wait up to 60, 80 and 50 s a try.
int M36_tx_buff_download(int id, int a, unsigned b, int c, int d, int e, int f, int *out1, int *out2, int *out3,
                         void *buffer, int capacity, int *total);

// The service set's serial-number request, not waiting (not used by identification).
int M36_probe(int id);

// Identification test: see protocols/mdd_comm.h for the order in which tests run.
int M36_test_probe(int id, const MXX_frame *frame, int *device_type, int attempt);
