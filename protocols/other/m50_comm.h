#pragma once
// Command set of the climate controller M50.

#include "mxx/mxx_frame.h"

// Serial-number request to unit address 1, sent without waiting.
int M50_probe(int id);

// Identification test: see mxx/mdd_comm.h for the order in which tests run.
int M50_test_probe(int id, const MXX_frame *frame, int *device_type, int attempt);
