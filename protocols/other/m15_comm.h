#pragma once
// Command set of the older meter M15.

#include "mxx/mxx_frame.h"

// Legacy identification request 1109, sent without waiting.
int M15_probe(int id);

// Identification test: see mxx/mdd_comm.h for the order in which tests run.
int M15_test_probe(int id, const MXX_frame *frame, int *device_type, int attempt);
