#pragma once
// Descriptor tables of the M55 command set, made from m55_cmds.def.

#include "mxx/mxx_cmd.h"
#include "protocols/controllers/m55_records.h"

#define MXX_MODEL M55
#define MXX_TABLE_FILE "protocols/controllers/m55_cmds.def"
#define MXX_TABLE_EVENTS
#include "mxx/mxx_cmd_table.inc"
