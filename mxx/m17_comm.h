#pragma once
// Command set of the service command set M17.

#include "mxx/mxx_frame.h"

// Serial-number request with time-out 100 ms, sent without waiting.
int M17_probe(int id);

// Identification test: see mxx/mdd_comm.h for the order in which tests run.
int M17_test_probe(int id, const MXX_frame *frame, int *device_type, int attempt);
