#pragma once
// Descriptor tables of the M56 command set, made from the table M36 and M56
// share (m36_cmds.def).

#include "mxx/mxx_cmd.h"
#include "protocols/handheld/m36_records.h"

#define M3656_PREFIX M56
#define M3656_TYPE 21
#define MXX_MODEL M56
#define MXX_TABLE_FILE "protocols/handheld/m36_cmds.def"
#define MXX_TABLE_EVENTS
#include "mxx/mxx_cmd_table.inc"
#undef M3656_PREFIX
#undef M3656_TYPE
