#pragma once
// Records as the unit hands them to the cache, for the cache's benchmarks:
// Poisson counts over 1024 channels, the unit's usual values around them.
#include "data/cache/cache_record.h"

#include <QDateTime>
#include <QVector>

#include <cmath>
#include <random>

namespace bench_records {

// Counts of a unit's 1024 channels: Poisson draws around a falling
// background and a peak.
inline QVector<int> poissonSpectrum(std::mt19937 &random)
{
    QVector<int> counts(1024);
    for (int c = 0; c < counts.size(); ++c) {
        const double mean = 300 * std::exp(-c / 150.0) + 80 * std::exp(-(c - 487.0) * (c - 487.0) / 200.0) + 2;
        counts[c] = std::poisson_distribution<int>(mean)(random);
    }
    return counts;
}

// A record of the unit's, as the program is handed it.
inline CacheRecord unitRecord(int groupId, int id, const QDateTime &t, const QVector<int> &counts)
{
    CacheRecord r;
    r.groupId = groupId;
    r.id = id;
    r.spectData = counts;
    r.liveTime = 1000;
    r.clockTime = 1100;
    r.fwhmCs137 = 7.5f;
    r.latitude = 50.0876;
    r.longitude = 14.4212;
    r.altitude = 312.25f;
    r.barAltitude = 305.5f;
    r.doseRate = 95.25f;
    r.year = t.date().year();
    r.month = t.date().month();
    r.day = t.date().day();
    r.hour = t.time().hour();
    r.minute = t.time().minute();
    r.second = t.time().second();
    r.serial = "A123";
    return r;
}

} // namespace bench_records
