#pragma once
// Descriptor tables of the M50 command set, made from m50_cmds.def.

#include "mxx/mxx_cmd.h"
#include "protocols/controllers/m50_records.h"

#define MXX_MODEL M50
#define MXX_TABLE_FILE "protocols/controllers/m50_cmds.def"
#include "mxx/mxx_cmd_table.inc"
