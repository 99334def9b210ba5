#pragma once
// Truncation of a double toward zero into an int that stays defined for any
// input: NaN gives 0, values beyond the int range are clamped.
#include <climits>
#include <cmath>

inline int truncToInt(double v)
{
    if (std::isnan(v))
        return 0;
    if (v >= double(INT_MAX))
        return INT_MAX;
    if (v <= double(INT_MIN))
        return INT_MIN;
    return int(v);
}
