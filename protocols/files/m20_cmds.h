#pragma once
// Descriptor tables of the M20 command set, made from m20_cmds.def.

#include "mxx/mxx_cmd.h"
#include "mxx/mxx_comm.h"
#include "protocols/files/m20_records.h"

#define MXX_MODEL M20
#define MXX_TABLE_FILE "protocols/files/m20_cmds.def"
#define MXX_TABLE_EVENTS
#include "mxx/mxx_cmd_table.inc"
