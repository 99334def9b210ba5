#pragma once
// Descriptor tables of the M30 command set, made from m30_cmds.def.

#include "mxx/mxx_cmd.h"
#include "protocols/handheld/m30_records.h"

#define MXX_MODEL M30
#define MXX_TABLE_FILE "protocols/handheld/m30_cmds.def"
#define MXX_TABLE_EVENTS
#include "mxx/mxx_cmd_table.inc"
