// Spectrum text file reader fuzz target. The first input byte picks the
// channel count; the reader must stay inside the text, always hand out that
// many counts, and only report lines in file order.
#include "analysis/spectrum_file.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const int channels = data[0] % 40;
    const QByteArray text(reinterpret_cast<const char *>(data + 1), int(size - 1));
    const SpectrumFileContent c = parseSpectrumText(text, channels);
    if (c.counts.size() != channels || c.countLines > channels)
        std::abort();
    // Parts are bits in file order: present ones form a run from the first.
    if ((c.parts & (c.parts + 1)) != 0)
        std::abort();
    return 0;
}
