#pragma once
// Descriptor tables of the MCH command set, made from mch_cmds.def.

#include "mxx/mxx_cmd.h"
#include "protocols/meters/mch_records.h"

#define MXX_MODEL MCH
#define MXX_TABLE_FILE "protocols/meters/mch_cmds.def"
#define MXX_TABLE_EVENTS
#include "mxx/mxx_cmd_table.inc"
