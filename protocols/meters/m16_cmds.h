#pragma once
// Descriptor tables of the M16 command set, made from m16_cmds.def.

#include "mxx/mxx_cmd.h"
#include "protocols/meters/m15_records.h"

#define MXX_MODEL M16
#define MXX_TABLE_FILE "protocols/meters/m16_cmds.def"
#define MXX_TABLE_EVENTS
#include "mxx/mxx_cmd_table.inc"
