#pragma once
// Command set of the handheld spectrometer M28 (table: m28_cmds.def): M30's
// design with M28's records and rows. Every function sends one command and
// returns the result of MXX_send_cmd: 0 success, 1 refused (the status
// pointer, where there is one, receives the answering frame's status byte),
// 255 no usable reply, negative when the link failed.

#include "mxx/mxx_frame.h"
#include "mxx/mxx_cmd.h"
#include "protocols/handheld/m28_records.h"

// Descriptor tables made from the table: M28_commands[], M28_events[] and the <name>_row indexes.
#define MXX_MODEL M28
#define MXX_TABLE_FILE "protocols/handheld/m28_cmds.def"
#define MXX_TABLE_EVENTS
#include "mxx/mxx_cmd_table.inc"

#define MXX_CMD MXX_CMD_DECLARE
#include "protocols/handheld/m28_cmds.def"

// Starts the accumulated spectrum (8307) with u16 first and u32 second; a
// second of -1 takes the first u16 of the parameter block instead, read with
// M28_get_params (0 when that read fails: the start is sent all the same).
// Returns the start command's result alone.
int M28_start_accumulated(int id, int first, int second, int wait);

// The transmit-buffer transfer (see handheld_tx_download). M28's rules: total
// is cleared only once prepare succeeded, a non-zero word in the prepare
// answer fails the transfer, and a chunk has no status byte.
int M28_tx_buff_download(int id, int a, unsigned b, int c, int d, int e, int f, int *out1, int *out2, int *out3,
                         void *buffer, int capacity, int *total);

// The service set's serial-number request, not waiting (not used by identification).
int M28_probe(int id);

// Identification test: see protocols/mdd_comm.h for the order in which tests run.
int M28_test_probe(int id, const MXX_frame *frame, int *device_type, int attempt);
