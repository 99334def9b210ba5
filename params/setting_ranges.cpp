#include "params/setting_ranges.h"

#include <cmath>

namespace {

// A number Qt reads too large for a double (1e400) is still a huge number.
bool storedNumber(const QVariant &stored, double *value)
{
    bool ok = false;
    *value = stored.toDouble(&ok);
    return (ok || std::isinf(*value)) && !std::isnan(*value);
}

} // namespace

double settingInRange(const QVariant &stored, const SettingRange<double> &range)
{
    double v = 0;
    if (!storedNumber(stored, &v))
        return range.fallback;
    return std::clamp(v, range.min, range.max);
}

int settingInRange(const QVariant &stored, const SettingRange<int> &range)
{
    return int(settingInRange(stored, SettingRange<double>{double(range.min), double(range.max),
                                                           double(range.fallback)}));
}
