#pragma once
// Descriptor tables of the M15 command set, made from m15_cmds.def.

#include "mxx/mxx_cmd.h"
#include "protocols/meters/m15_records.h"

#define MXX_MODEL M15
#define MXX_TABLE_FILE "protocols/meters/m15_cmds.def"
#define MXX_TABLE_EVENTS
#include "mxx/mxx_cmd_table.inc"
