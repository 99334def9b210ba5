#pragma once
// Descriptor tables of the M60 command set, made from m60_cmds.def.

#include "mxx/mxx_cmd.h"
#include "mxx/mxx_comm.h"
#include "protocols/controllers/m60_records.h"

#define MXX_MODEL M60
#define MXX_TABLE_FILE "protocols/controllers/m60_cmds.def"
#define MXX_TABLE_EVENTS
#include "mxx/mxx_cmd_table.inc"
