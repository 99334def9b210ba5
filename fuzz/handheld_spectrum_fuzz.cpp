// Handheld spectrum event fuzz target: any payload builds a spectrum or
// nothing, never reading past the payload, with no more counts than came and
// at most 1024.
#include "protocols/handheld/handheld_events.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // A copy of exactly `size` bytes, so that a read past it is caught.
    const std::vector<unsigned char> payload(data, data + size);
    const QVariant v = handheld_build_spectrum(payload.data(), int(payload.size()), HANDHELD_DOSE_AT_28);
    if (size < size_t(HANDHELD_SPECTRUM_HEAD)) {
        if (v.isValid())
            std::abort();
        return 0;
    }
    const auto s = v.value<std::shared_ptr<Spectrum>>();
    if (!s)
        std::abort();
    const size_t counts = size_t(s->data().size());
    if (counts > size_t(HANDHELD_SPECTRUM_CHANNELS) || counts > (size - HANDHELD_SPECTRUM_HEAD) / 4)
        std::abort();
    if (s->type() > 6)
        std::abort();
    return 0;
}
