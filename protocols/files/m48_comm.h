#pragma once
// Command set of the file-transfer instrument M48.

#include "mxx/mxx_frame.h"

// The service set's serial-number request, twice, not waiting: the sum of
// the two results.
int M48_probe(int id);
// Identification test: see protocols/mdd_comm.h for the order in which tests run.
int M48_test_probe(int id, const MXX_frame *frame, int *device_type, int attempt);
