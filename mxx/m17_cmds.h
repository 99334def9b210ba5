#pragma once
// Descriptor tables of the M17 command set, made from mxx/m17_cmds.def.

#include "mxx/mxx_cmd.h"
#include "mxx/m17_records.h"

#define MXX_MODEL M17
#define MXX_TABLE_FILE "mxx/m17_cmds.def"
#include "mxx/mxx_cmd_table.inc"
