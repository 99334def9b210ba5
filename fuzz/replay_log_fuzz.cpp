// The lines of a logged folder's "meas_log.csv" as the replay reads them:
// lines of either writer (unit, radio modem, log download), cut at most
// 64 KiB long as the replay cuts them. Every value must be a finite number
// and the field count that of the line.
#include "app/measurement_log.h"

#include <QByteArray>
#include <QList>

#include <cmath>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray all(reinterpret_cast<const char *>(data), int(size));
    for (const QByteArray &line : all.split('\n')) {
        MeasurementLog::ReplayLine r;
        const bool taken = MeasurementLog::readLine(line.left(64 * 1024), &r);
        const int fields = line.left(64 * 1024).count(';') + 1;
        if (taken != (fields >= 8) || (taken && r.fields != fields))
            std::abort();
        for (double v : {r.latitude, r.longitude, r.gpsAltitude, r.doseRate, r.barAltitude})
            if (!std::isfinite(v) || (!taken && v != 0))
                std::abort();
    }
    return 0;
}
