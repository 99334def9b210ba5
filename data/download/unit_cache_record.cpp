/*
 * Builds a cache record from a measurement the unit sent: fromHeader copies the header fields both
 * record types share (group and record ids, the first FWHM value, position, altitudes, dose rate
 * and its unit, time) and the serial, then each overload fills in the spectrum and times.
 */
#include "data/download/unit_cache_record.h"

#include "mxx/m40_records.h"
#include "mxx/m41_records.h"

#include <iterator>

namespace {

// The measurement header both records start with.
template <typename Measurement>
CacheRecord fromHeader(const Measurement &m, const QString &serial)
{
    CacheRecord record;
    record.groupId = int(m.group_id.get());
    record.id = int(m.record_id.get());
    record.fwhmCs137 = m.fwhm[0].get();
    record.latitude = m.latitude.get();
    record.longitude = m.longitude.get();
    record.altitude = m.altitude.get();
    record.barAltitude = m.bar_altitude.get();
    record.doseRate = m.dose_rate.get();
    record.doseRateUnits = m.dose_rate_unit.get();
    record.year = m.year.get();
    record.month = m.month;
    record.day = m.day;
    record.hour = m.hour;
    record.minute = m.minute;
    record.second = m.second;
    record.serial = serial;
    return record;
}

} // namespace

CacheRecord unitCacheRecord(const M40_spect16d &entry, const QString &serial)
{
    CacheRecord record = fromHeader(entry, serial);
    const M40_detector_block &a = entry.det[0];
    const M40_detector_block &b = entry.det[1];
    // The channel count comes from the first detector's counts array, and each channel is the sum
    // of both detectors.
    record.spectData.resize(int(std::size(a.counts)));
    for (int c = 0; c < record.spectData.size(); ++c)
        record.spectData[c] = int(a.counts[c].get()) + int(b.counts[c].get());
    // Cast to qulonglong before adding, so both sums are taken in 64 bits: for example, 30000 ms
    // and 30000 ms give 60000.
    record.liveTime = qulonglong(a.live_time_ms.get()) + b.live_time_ms.get();
    record.clockTime = qulonglong(a.real_time_ms.get()) + b.real_time_ms.get();
    return record;
}

CacheRecord unitCacheRecord(const M41_frame &frame, const QString &serial)
{
    CacheRecord record = fromHeader(frame, serial);
    // An air frame already carries one summed spectrum, so channels and times are copied as they
    // are.
    record.spectData.resize(int(std::size(frame.counts)));
    for (int c = 0; c < record.spectData.size(); ++c)
        record.spectData[c] = frame.counts[c].get();
    record.liveTime = frame.live_time_ms.get();
    record.clockTime = frame.real_time_ms.get();
    return record;
}
