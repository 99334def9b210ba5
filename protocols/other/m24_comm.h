#pragma once
// Command set of the log instrument M24.

#include "mxx/mxx_frame.h"

// Identification test: see mxx/mdd_comm.h for the order in which tests run.
int M24_test_probe(int id, const MXX_frame *frame, int *device_type, int attempt);
