#pragma once
// Command set of the MCA instrument M24 (table: m24_cmds.def): a test
// command and a data buffer. An operation request (8402) names what is read
// or written; its answer's word is a size (of the buffer or of the data to
// read) and its status byte 0 on success. The data travel in chunks of at
// most 15360 bytes (8403 write, 8404 read), each answer's word the bytes
// taken or delivered.

#include "mxx/mxx_frame.h"
#include "mxx/mxx_cmd.h"
#include "protocols/files/m22_records.h"

#include <cstdint>

// Descriptor tables made from the table: M24_commands[], M24_events[] and the <name>_row indexes.
#define MXX_MODEL M24
#define MXX_TABLE_FILE "protocols/files/m24_cmds.def"
#define MXX_TABLE_EVENTS
#include "mxx/mxx_cmd_table.inc"

#define MXX_CMD MXX_CMD_DECLARE
#include "protocols/files/m24_cmds.def"

enum { M24_E_TRANSFER = -1 }; // too big for the room, or a chunk failed or moved nothing

// One operation (3000 ms): *word (cleared first) the answer's word. Returns
// the answer's status byte; when no frame answered, the command's failure.
int M24_data_buff_op(int conn, int op, int a, int b, const char *name, uint32_t *word, int wait);
// Runs operation op and reads the size it announces into buf: 0 (also for
// size 0), the refused operation's status, or M24_E_TRANSFER when the size
// exceeds capacity (nothing read) or a chunk failed.
int M24_data_buff_read(int conn, int op, int a, int b, const char *name, void *buf, int capacity, int wait);
// Asks the buffer's capacity (operation 0), sends len bytes in chunks and
// runs operation op on them: its status, or M24_E_TRANSFER when len exceeds
// the capacity (nothing sent) or a chunk failed (op not run).
int M24_data_buff_write(int conn, int op, int a, int b, const char *name, const void *data, uint32_t len, int wait);

int M24_read_status(int conn, M24_status *status, int wait);
int M24_read_params(int conn, M24_params *params, int wait);
int M24_write_params(int conn, const M24_params *params, int wait);
int M24_read_mca_params(int conn, M24_mca_params *params, int wait);
int M24_write_mca_params(int conn, const M24_mca_params *params, int wait);
int M24_read_mem(int conn, int addr, int len, void *buf, int wait);
int M24_write_mem(int conn, int addr, int len, const void *data, int wait);

// The service set's serial-number request, twice, not waiting.
int M24_probe(int id);
// Identification test: see protocols/mdd_comm.h for the order in which tests run.
int M24_test_probe(int id, const MXX_frame *frame, int *device_type, int attempt);
