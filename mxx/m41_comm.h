#pragma once
// Command set of the radio modem M41 (table: mxx/m41_cmds.def). Results are
// those of MXX_send_cmd.

#include "mxx/m41_cmds.h"
#include "mxx/mxx_frame.h"

#define MXX_CMD MXX_CMD_DECLARE
#include "mxx/m41_cmds.def"

// Identification test: see protocols/mdd_comm.h for the order in which tests run.
int M41_test_probe(int id, const MXX_frame *frame, int *device_type, int attempt);
