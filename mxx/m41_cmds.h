#pragma once
// Descriptor tables of the M41 command set, made from mxx/m41_cmds.def.

#include "mxx/mxx_cmd.h"
#include "mxx/m41_records.h"

#define MXX_MODEL M41
#define MXX_TABLE_FILE "mxx/m41_cmds.def"
#define MXX_TABLE_EVENTS
#include "mxx/mxx_cmd_table.inc"
