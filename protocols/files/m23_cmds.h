#pragma once
// Descriptor tables of the M23 file transfer, made from m23_cmds.def.

#include "mxx/mxx_cmd.h"
#include "protocols/files/m23_records.h"

#define MXX_MODEL M23
#define MXX_TABLE_FILE "protocols/files/m23_cmds.def"
#define MXX_TABLE_EVENTS
#include "mxx/mxx_cmd_table.inc"
