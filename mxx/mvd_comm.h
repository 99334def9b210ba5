#pragma once
// Legacy identification pair; no connection uses it.

#include "mxx/mxx_frame.h"

// Sends command 47788 without data and without waiting (word and time-out 1000 ms).
int MVD_probe(int id);
// Writes 255; recognises frame 48788 with length field 5 whose first four data
// bytes, little-endian, hold 1.
int MVD_test_probe(int id, const MXX_frame *frame, int *device_type);
