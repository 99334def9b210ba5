#pragma once
// Device identification: the probe and test functions that the frame layer
// runs while a connection is not yet identified.
//
// MDD_probe sends, by attempt modulo 6: 0 M50_probe, 1 M17_probe,
// 2 M15_probe, 3 M16_probe, 4 and 5 nothing (result 0).
// MDD_test_probe runs the models' tests in this order until one recognises
// the frame: M51 M60 M58 M56 M52 M55 M50 M48 M41 M40 M38 M36 M34 M32 M30 M28
// M26 M24 M22 M21 M20 M18 M17 M16 M15. The device type then holds the code;
// otherwise 0. Tests that set a try count leave it behind even when they do
// not recognise the frame, so the count after identification is the one set
// last (1 for M51, 8 for M60, 6 for M26, 3 for every other model).

#include "mxx/mxx_frame.h"

int MDD_probe(int id, int attempt);
int MDD_test_probe(int id, const MXX_frame *frame, int *device_type, int attempt);
