#pragma once
// Shared guard of the host-side calibrations: a computed setting is used
// only when it is a finite number that an int holds.

#include <climits>
#include <cmath>

// trunc(v) into *out; false (nothing written) when v is no number or does
// not fit an int.
inline bool other_calib_trunc(double v, int *out)
{
    if (!std::isfinite(v))
        return false;
    const double t = std::trunc(v);
    if (t < double(INT_MIN) || t > double(INT_MAX))
        return false;
    *out = int(t);
    return true;
}
