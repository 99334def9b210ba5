#pragma once
// Shapes of command that the unit-addressed controllers (M50, M51, M60)
// share and that their table rows cannot spell: each takes the row of the
// model's table and the unit address for the frame's word.

#include "mxx/mxx_cmd.h"

// The serial number into a buffer of `room` bytes (at least the row's reply
// size) cleared first; without a buffer the reply is not kept.
int unit_get_serial(int id, const MXX_cmd_def &cmd, int unit, char *serial, int room, int wait);
// Request: i32 first, i32 len; the reply must carry exactly len bytes (len
// clamped to 0 .. what a frame carries). Without out nothing is kept.
int unit_read_block(int id, const MXX_cmd_def &cmd, int unit, int first, int len, void *out, int wait);
// The row's command without data, not waiting.
int unit_send_plain(int id, const MXX_cmd_def &cmd, unsigned word);
