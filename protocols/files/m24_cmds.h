#pragma once
// Descriptor tables of the M24 command set, made from m24_cmds.def.

#include "mxx/mxx_cmd.h"
#include "protocols/files/m22_records.h"

#define MXX_MODEL M24
#define MXX_TABLE_FILE "protocols/files/m24_cmds.def"
#define MXX_TABLE_EVENTS
#include "mxx/mxx_cmd_table.inc"
