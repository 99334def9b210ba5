// The files of a logged measurement folder that replay reads: the
// background ("meas_bg.txt") and the spectra ("spect_NNNNNN.spc"). Input:
// the two files' contents, cut by 0xff 0x00 0xff.
#include "app/measurement_log.h"

#include "fuzz_files.h"

#include <QVector>

#include <cmath>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QList<QByteArray> files = fuzz_files::pieces(data, size, 2);

    QVector<double> bg;
    if (!MeasurementLog::loadBgFile(fuzz_files::write("meas_bg.txt", files[0]), bg))
        std::abort();
    if (bg.size() != 1024)
        std::abort();
    for (double v : bg)
        if (!std::isfinite(v))
            std::abort();

    QList<int> counts;
    MeasurementLog::loadSpect(fuzz_files::write("spect_000001.spc", files[1]), counts);
    if (counts.size() != 1024)
        std::abort();
    return 0;
}
