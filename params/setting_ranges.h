#pragma once
// The numeric settings the settings dialog edits: the range each one's
// widget allows and the value a missing one takes. The settings file can be
// edited by hand, so whoever reads such a setting takes it through
// settingInRange() before it sizes a timer, a history or the window; the
// dialog's widgets get their ranges from the same constants.
#include <QVariant>

#include <algorithm>

template <typename T> struct SettingRange {
    T min;
    T max;
    T fallback; // absent, or not a number
};

namespace SettingRanges {

constexpr SettingRange<int> kScaleFactor{75, 500, 100};   // percent
constexpr SettingRange<int> kGraphHistory{180, 480, 300}; // records, one a second
constexpr SettingRange<double> kTrackRadius{1, 100, 2};   // metres

// The upload interval is edited in whole seconds and kept in milliseconds;
// the dialog and the timer share one range, so that the field shows the
// interval in use, the default included.
constexpr int kUploadIntervalMinSeconds = 5;
constexpr int kUploadIntervalMaxSeconds = 300;
constexpr int kUploadIntervalDefaultMs = 5000;
constexpr SettingRange<int> kUploadIntervalMs{kUploadIntervalMinSeconds * 1000,
                                              kUploadIntervalMaxSeconds * 1000,
                                              kUploadIntervalDefaultMs};
static_assert(kUploadIntervalMs.min <= kUploadIntervalDefaultMs &&
                  kUploadIntervalDefaultMs <= kUploadIntervalMs.max,
              "the default upload interval lies within the range");

} // namespace SettingRanges

// A stored value as its user takes it: a number outside the range gives the
// nearest end of it (an int setting drops a fraction); no value, text or NaN
// gives the fallback.
int settingInRange(const QVariant &stored, const SettingRange<int> &range);
double settingInRange(const QVariant &stored, const SettingRange<double> &range);
