#pragma once
// Descriptor table of the M32 plain commands, made from m32_cmds.def.

#include "mxx/mxx_cmd.h"
#include "protocols/other/m32_records.h"

#define MXX_MODEL M32
#define MXX_TABLE_FILE "protocols/other/m32_cmds.def"
#include "mxx/mxx_cmd_table.inc"
