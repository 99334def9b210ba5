// The spectrum events of the handheld members as a device may send them: the
// first byte picks the layout (M34, M36, M28's 10002 or 10008), the rest is
// the event's data. Decoded data become a Spectrum as the classes will post it.
#include "protocols/handheld/member_spectrum.h"
#include "protocols/handheld/member_spectrum_qt.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const unsigned char *payload = data + 1;
    const int length = int(size - 1);
    handheld_spectrum s;
    int rc = 0;
    switch (data[0] % 4) {
    case 0:
        rc = M34_spectrum_decode(payload, length, &s);
        break;
    case 1:
        rc = M36_spectrum_decode(payload, length, &s);
        break;
    case 2:
        rc = M28_spectrum_decode(payload, length, 10002, &s);
        break;
    default:
        rc = M28_spectrum_decode(payload, length, 10008, &s);
        break;
    }
    if (rc != 0)
        return 0;
    // Never more counts than arrived.
    const int header = data[0] % 4 < 2 ? HANDHELD_SPECTRUM_HEADER : M28_SPECTRUM_HEADER;
    if (s.counts.size() > size_t(length - header) / 4)
        std::abort();
    auto spectrum = handheld_make_spectrum(s);
    if (spectrum->size() != s.counts.size())
        std::abort();
    return 0;
}
