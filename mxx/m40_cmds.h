#pragma once
// Descriptor tables of the M40 command set, made from mxx/m40_cmds.def.

#include "mxx/mxx_cmd.h"
#include "mxx/m40_records.h"

#define MXX_MODEL M40
#define MXX_TABLE_FILE "mxx/m40_cmds.def"
#define MXX_TABLE_EVENTS
#include "mxx/mxx_cmd_table.inc"
