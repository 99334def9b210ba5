#pragma once
// Command set of the spectrometer unit M40.

#include "mxx/mxx_frame.h"
#include "mxx/m40_records.h"

// Identification test: see mxx/mdd_comm.h for the order in which tests run.
int M40_test_probe(int id, const MXX_frame *frame, int *device_type, int attempt);
