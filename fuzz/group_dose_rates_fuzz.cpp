// The dose rates of a group's "meas_log.csv" as the assay reads them: any
// bytes as the log. Every rate taken must be a finite number, and the unit
// named in the header no longer than a line.
#include "analysis/log_folder.h"

#include "fuzz_files.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString path = fuzz_files::write(
        "meas_log.csv", QByteArray(reinterpret_cast<const char *>(data), int(size)));
    QString unit;
    const QHash<quint32, double> rates = LogFolder::readDoseRates(path, &unit);
    if (unit.size() > LogFolder::kMaxLineBytes)
        std::abort();
    for (double rate : rates)
        if (!std::isfinite(rate))
            std::abort();
    return 0;
}
