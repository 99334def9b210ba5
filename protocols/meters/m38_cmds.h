#pragma once
// Descriptor tables of the M38 command set, made from m38_cmds.def.

#include "mxx/mxx_cmd.h"
#include "protocols/meters/m38_records.h"

#define MXX_MODEL M38
#define MXX_TABLE_FILE "protocols/meters/m38_cmds.def"
#define MXX_TABLE_EVENTS
#include "mxx/mxx_cmd_table.inc"
