#pragma once
// Descriptor tables of the M18 command set, made from m18_cmds.def.

#include "mxx/mxx_cmd.h"
#include "protocols/meters/m18_records.h"

#define MXX_MODEL M18
#define MXX_TABLE_FILE "protocols/meters/m18_cmds.def"
#include "mxx/mxx_cmd_table.inc"
