#pragma once
// Command set of the log and assay instrument M18 (table: m18_cmds.def).
// Every command function sends one command and returns the result of
// MXX_send_cmd: 0 success, 1 refused, 255 no usable reply, negative when the
// link failed. Entry counts are stored on success only.

#include "mxx/mxx_frame.h"
#include "mxx/mxx_cmd.h"
#include "protocols/meters/m18_records.h"

#include <cstdint>

// Descriptor tables made from the table: M18_commands[] and the <name>_row indexes.
#define MXX_MODEL M18
#define MXX_TABLE_FILE "protocols/meters/m18_cmds.def"
#include "mxx/mxx_cmd_table.inc"

#define MXX_CMD MXX_CMD_DECLARE
#define MXX_CMD_ARGS MXX_CMD_ARGS_DECLARE
#include "protocols/meters/m18_cmds.def"

// Memory usage, sent as command 8016 (8022 is the position request, which a
// device could not tell apart): *used the first answer byte as a signed
// number, map the len bytes after the 4-byte head, both on success only.
// len from 0 to 2044 (M18_MEMORY_MAP_MAX), else -1 and nothing sent.
int M18_Memory_Usage(int conn, int *used, uint8_t *map, int len, int wait);

// An identification log entry: with c 0 the entry into i, otherwise its
// spectrum into s; the other record is left alone. The request is a, c, b.
int M18_Get_Ident_Log_Entry(int conn, int a, int b, int c, M18_ident_log_entry *i, M18_spect_log_entry *s,
                            int wait);

// Name of a model of the family ("HX-410" ...), "" for an unknown model.
const char *M18_model_name(int model);
// Whether the model has every feature bit of feats (bits 0x01 to 0x80; higher
// bits are ignored, so no bits at all is true for every model).
bool M18_model_has_feature(int model, unsigned feats);

// The service set's serial-number request, not waiting.
int M18_probe(int id);

// Identification test: see protocols/mdd_comm.h for the order in which tests run.
int M18_test_probe(int id, const MXX_frame *frame, int *device_type, int attempt);
