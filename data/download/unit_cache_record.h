#pragma once
// The cache record of a measurement the unit sent: an entry of its log
// (two detectors, summed here) or the radio modem's air frame (one summed
// spectrum). Both start with the same measurement header. The serial is
// the unit's; how the record is to be stored is the caller's to set.
#include "data/cache/cache_record.h"

#include <QString>

struct M40_spect16d;
struct M41_frame;

CacheRecord unitCacheRecord(const M40_spect16d &entry, const QString &serial);
CacheRecord unitCacheRecord(const M41_frame &frame, const QString &serial);
