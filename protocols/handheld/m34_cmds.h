#pragma once
// Descriptor tables of the M34 command set, made from m34_cmds.def.

#include "mxx/mxx_cmd.h"
#include "protocols/handheld/m34_records.h"

#define MXX_MODEL M34
#define MXX_TABLE_FILE "protocols/handheld/m34_cmds.def"
#define MXX_TABLE_EVENTS
#include "mxx/mxx_cmd_table.inc"
