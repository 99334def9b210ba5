// An assay method folder: "assay.txt" and the standard spectra "k.spc",
// "u.spc" and "th.spc". Input: the four files' contents, cut by 0xff 0x00
// 0xff. A method that loads is then used on its own uranium standard.
#include "analysis/calc_assay.h"

#include "fuzz_files.h"

#include <cstdint>
#include <cstdlib>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QList<QByteArray> files = fuzz_files::pieces(data, size, 4);
    const char *const names[] = {"assay.txt", "k.spc", "u.spc", "th.spc"};
    for (int i = 0; i < 4; ++i)
        fuzz_files::write(names[i], files[i]);

    CalculateAssay assay;
    assay.setPath(fuzz_files::folder().path());
    if (assay.loadCalibration() != 0)
        return 0;
    auto sample = std::make_shared<AssaySpectrum>();
    if (assay.loadSpetrumFromFile(fuzz_files::folder().filePath("u.spc"), sample) != 0)
        std::abort(); // it loaded as a standard a moment ago
    assay.analyze(sample.get());
    return 0;
}
