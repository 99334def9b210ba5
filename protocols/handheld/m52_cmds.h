#pragma once
// Descriptor tables of the M52 command set, made from m52_cmds.def.

#include "mxx/mxx_cmd.h"
#include "protocols/handheld/m52_records.h"

#define MXX_MODEL M52
#define MXX_TABLE_FILE "protocols/handheld/m52_cmds.def"
#define MXX_TABLE_EVENTS
#include "mxx/mxx_cmd_table.inc"
