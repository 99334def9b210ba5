#pragma once
// Command set of the radio modem M41.

#include "mxx/mxx_frame.h"

// Identification test: see mxx/mdd_comm.h for the order in which tests run.
int M41_test_probe(int id, const MXX_frame *frame, int *device_type, int attempt);
