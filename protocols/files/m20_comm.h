#pragma once
// Command set of the log instrument M20 (table: m20_cmds.def). Every
// function sends one command and returns the result of MXX_send_cmd: 0
// success, 1 refused, 255 no usable reply, negative when the link failed
// (MXX_E_REQUEST, nothing sent, for a file write above 4056 bytes).

#include "mxx/mxx_frame.h"
#include "mxx/mxx_cmd.h"
#include "mxx/mxx_comm.h"
#include "protocols/files/m20_records.h"

#include <cstdint>

// Descriptor tables made from the table: M20_commands[], M20_events[] and the <name>_row indexes.
#define MXX_MODEL M20
#define MXX_TABLE_FILE "protocols/files/m20_cmds.def"
#define MXX_TABLE_EVENTS
#include "mxx/mxx_cmd_table.inc"

#define MXX_CMD MXX_CMD_DECLARE
#define MXX_CMD_ARGS MXX_CMD_ARGS_DECLARE
#include "protocols/files/m20_cmds.def"

// A read answer is an i32 length n and n data bytes. On success the data go
// to dst (no more than arrived, than 3996, nor than the bytes asked) and
// *got receives the bytes copied, or n itself when it is 0 or negative.
int M20_Get_Note(int conn, int a, void *dst, int b, int c, int *got, int wait);
int M20_Read_File(int conn, const char *name, void *dst, int offset, int length, int *got, int wait);
// On success *used is the answer's first u32 and map receives the text
// behind it, at most len bytes, zero-filled after its end.
int M20_Memory_Usage(int conn, uint32_t *used, char *map, uint64_t len, int wait);

// The service set's serial-number request, not waiting.
int M20_probe(int id);
// Identification test: see protocols/mdd_comm.h for the order in which tests run.
int M20_test_probe(int id, const MXX_frame *frame, int *device_type, int attempt);

// Shared with M21: the two answers above taken apart (room is the most the
// caller's dst takes), and the two commands sent as a row of either table.
void M20_take_read_reply(const unsigned char *reply, int arrived, void *dst, int room, int *got);
void M20_take_memory_usage(const unsigned char *reply, int arrived, uint32_t *used, char *map, uint64_t len);
int M20_send_read_file(const MXX_cmd_def &cmd, int conn, const char *name, void *dst, int offset, int length,
                       int *got, int wait);
int M20_send_memory_usage(const MXX_cmd_def &cmd, int conn, uint32_t *used, char *map, uint64_t len, int wait);
