#pragma once
// Descriptor tables of the M58 command set, made from m58_cmds.def.

#include "mxx/mxx_cmd.h"
#include "protocols/meters/m58_records.h"

#define MXX_MODEL M58
#define MXX_TABLE_FILE "protocols/meters/m58_cmds.def"
#define MXX_TABLE_EVENTS
#include "mxx/mxx_cmd_table.inc"
