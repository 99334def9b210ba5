#pragma once
// Descriptor tables of the M51 command set, made from m51_cmds.def.

#include "mxx/mxx_cmd.h"
#include "protocols/controllers/m51_records.h"

#define MXX_MODEL M51
#define MXX_TABLE_FILE "protocols/controllers/m51_cmds.def"
#include "mxx/mxx_cmd_table.inc"
