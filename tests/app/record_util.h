/*
 * fillHeader zeroes a record of either type, then sets the shared header from RecordFields plus a
 * time stamp that is the same in every record, so every field it does not name stays 0. unitRecord
 * and modemFrame build on it and add counts and times.
 */
#pragma once
// Unit records and radio-modem frames built in code for the pipeline and
// measurement-log tests.
#include "mxx/m40_records.h"
#include "mxx/m41_records.h"

#include <cstring>
#include <memory>

namespace app_test {

// The shared header fields, as a test sets them.
struct RecordFields {
    // The defaults give a logging record with id 1 in group 1; a test overrides single fields.
    quint32 id = 1;
    quint32 group = 1;
    bool logging = true;
    int gps = 3;
    double latitude = 49.195123;
    double longitude = 16.6;
    float altitude = 310.46f;
    float barAltitude = 300.5f;
    float doseRate = 85.25f;
    int doseUnit = 0;
    float fwhm[2] = {7.0f, 7.4f};
};

template <typename Record>
void fillHeader(Record &r, const RecordFields &f)
{
    // Zeroing first also clears padding, so two records built from equal fields are equal byte for
    // byte.
    std::memset(static_cast<void *>(&r), 0, sizeof r);
    r.record_id = f.id;
    r.group_id = f.group;
    // The flag is stored as 1 or 0.
    r.logging = f.logging ? 1 : 0;
    r.gps_status = uint8_t(f.gps);
    r.latitude = f.latitude;
    r.longitude = f.longitude;
    r.altitude = f.altitude;
    r.bar_altitude = f.barAltitude;
    r.dose_rate = f.doseRate;
    r.dose_rate_unit = f.doseUnit;
    r.fwhm[0] = f.fwhm[0];
    r.fwhm[1] = f.fwhm[1];
    r.day = 5;
    r.month = 3;
    r.year = uint16_t(2024);
    r.hour = 7;
    r.minute = 4;
    r.second = 9;
    r.stabilized = 1;
}

// Detector 1 counts c % 7, detector 2 counts 1 in every channel.
inline std::shared_ptr<M40_spect16d> unitRecord(const RecordFields &f = RecordFields())
{
    auto r = std::make_shared<M40_spect16d>();
    fillHeader(*r, f);
    for (int c = 0; c < 1024; ++c) {
        r->det[0].counts[c] = uint16_t(c % 7);
        r->det[1].counts[c] = uint16_t(1);
    }
    // Live times stay below real times, as in a measured spectrum.
    r->det[0].live_time_ms = 990u;
    r->det[1].live_time_ms = 980u;
    r->det[0].real_time_ms = 1000u;
    r->det[1].real_time_ms = 1001u;
    r->det[0].total = 3066u;
    r->det[1].total = 1024u;
    return r;
}

// Counts c % 5.
inline std::shared_ptr<M41_frame> modemFrame(const RecordFields &f = RecordFields())
{
    auto r = std::make_shared<M41_frame>();
    fillHeader(*r, f);
    for (int c = 0; c < 1024; ++c)
        r->counts[c] = uint16_t(c % 5);
    // The frame carries a single spectrum, with a live time of 995 under a real time of 1000.
    r->live_time_ms = 995u;
    r->real_time_ms = 1000u;
    return r;
}

} // namespace app_test
