#pragma once
// The built-in nuclide library: a fixed-form container (100 slots of 144
// bytes, entry bytes and check byte 0) with 27 defined slots.
#include "analysis/nuclib.h"

#include <array>

extern const std::array<unsigned char, NUCLIB_FIXED_SIZE> def_nuclide_lib_u;
