#pragma once
// Descriptor tables of the M22 command set, made from m22_cmds.def.

#include "mxx/mxx_cmd.h"
#include "protocols/files/m22_records.h"

#define MXX_MODEL M22
#define MXX_TABLE_FILE "protocols/files/m22_cmds.def"
#define MXX_TABLE_EVENTS
#include "mxx/mxx_cmd_table.inc"
