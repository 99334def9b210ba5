#pragma once
// Descriptor tables of the M28 command set, made from m28_cmds.def.

#include "mxx/mxx_cmd.h"
#include "protocols/handheld/m28_records.h"

#define MXX_MODEL M28
#define MXX_TABLE_FILE "protocols/handheld/m28_cmds.def"
#define MXX_TABLE_EVENTS
#include "mxx/mxx_cmd_table.inc"
