#pragma once
// Descriptor tables of the M36 command set, made from the table M36 and M56
// share (m36_cmds.def).

#include "mxx/mxx_cmd.h"
#include "protocols/handheld/m36_records.h"

#define M3656_PREFIX M36
#define M3656_TYPE 15
#define MXX_MODEL M36
#define MXX_TABLE_FILE "protocols/handheld/m36_cmds.def"
#define MXX_TABLE_EVENTS
#include "mxx/mxx_cmd_table.inc"
#undef M3656_PREFIX
#undef M3656_TYPE
