#pragma once
// Command set of the older meter M16.

#include "mxx/mxx_frame.h"

// Legacy identification request 1001, sent without waiting.
int M16_probe(int id);

// Identification test: see mxx/mdd_comm.h for the order in which tests run.
int M16_test_probe(int id, const MXX_frame *frame, int *device_type, int attempt);
