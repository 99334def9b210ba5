#pragma once
// Command set of the log instrument M21 (table: m21_cmds.def); results as
// for M20 (m20_comm.h), whose read and memory answers M21 shares.

#include "mxx/mxx_frame.h"
#include "mxx/mxx_cmd.h"
#include "mxx/mxx_comm.h"
#include "protocols/files/m20_records.h"

#include <cstdint>

// Descriptor tables made from the table: M21_commands[], M21_events[] and the <name>_row indexes.
#define MXX_MODEL M21
#define MXX_TABLE_FILE "protocols/files/m21_cmds.def"
#define MXX_TABLE_EVENTS
#include "mxx/mxx_cmd_table.inc"

#define MXX_CMD MXX_CMD_DECLARE
#define MXX_CMD_ARGS MXX_CMD_ARGS_DECLARE
#include "protocols/files/m21_cmds.def"

// On success the answer's first i32 goes to *info.
int M21_File_Info(int conn, const char *name, int *info, int wait);
int M21_Read_File(int conn, const char *name, void *dst, int offset, int length, int *got, int wait);
int M21_Memory_Usage(int conn, uint32_t *used, char *map, uint64_t len, int wait);

// The service set's serial-number request, not waiting.
int M21_probe(int id);
// Identification test: see protocols/mdd_comm.h for the order in which tests run.
int M21_test_probe(int id, const MXX_frame *frame, int *device_type, int attempt);
