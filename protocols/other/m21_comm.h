#pragma once
// Command set of the assay instrument M21.

#include "mxx/mxx_frame.h"

// Identification test: see mxx/mdd_comm.h for the order in which tests run.
int M21_test_probe(int id, const MXX_frame *frame, int *device_type, int attempt);
