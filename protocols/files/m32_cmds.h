#pragma once
// Descriptor table of the M32 plain commands, made from m32_cmds.def.

#include "mxx/mxx_cmd.h"
#include "protocols/files/m32_records.h"

#define MXX_MODEL M32
#define MXX_TABLE_FILE "protocols/files/m32_cmds.def"
#include "mxx/mxx_cmd_table.inc"
