/*
 * A quadratic in energy, divided by 0.96, gives the NaI efficiency, which is zero outside 51 to
 * 2699 keV.
 */
#include "analysis/effi.h"

#include <cstdint>

float effi_nai3x3_steel(int energy)
{
    if (energy < 51 || energy > 2699)
        return 0.0f;
    const int32_t e2 = energy * energy; // at most 2699^2, well inside 32 bits
    return static_cast<float>((6e-8 * e2 - 1.57957e-4 * energy + 0.126544) / 0.96);
}
