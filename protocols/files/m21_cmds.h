#pragma once
// Descriptor tables of the M21 command set, made from m21_cmds.def.

#include "mxx/mxx_cmd.h"
#include "mxx/mxx_comm.h"
#include "protocols/files/m20_records.h"

#define MXX_MODEL M21
#define MXX_TABLE_FILE "protocols/files/m21_cmds.def"
#define MXX_TABLE_EVENTS
#include "mxx/mxx_cmd_table.inc"
