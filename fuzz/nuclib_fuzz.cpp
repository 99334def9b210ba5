// Nuclide library container reader fuzz target: the check, the entry
// lookup, both conversions and an identification against the bytes must stay
// inside them (the input is copied to a buffer of exactly its size); what
// the check refuses no conversion takes, and what it accepts converts to a
// valid compact form and identifies within the result's bounds.
#include "analysis/ident.h"
#include "analysis/nuclib.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 64000)
        return 0;
    const std::vector<unsigned char> lib(data, data + size);
    const int length = int(size);
    const int valid = nuclib_check_library(lib.data(), length);
    for (int i = 0; i < 200; ++i) {
        const unsigned char *e = get_nuclide(lib.data(), length, i);
        if (!e)
            break;
        if (e < lib.data() || e + 4 > lib.data() + size)
            std::abort();
    }
    std::vector<unsigned char> fixed(NUCLIB_FIXED_SIZE);
    const int u = nuclib_uncompress(lib.data(), length, fixed.data());
    std::vector<unsigned char> compact(size + NUCLIB_FIXED_SIZE);
    int clen = 0;
    const int c = nuclib_compress(lib.data(), length, compact.data(), int(compact.size()), &clen);
    if (!valid && (u == 0 || c == 0))
        std::abort();
    if (c == 0 && !nuclib_check_library(compact.data(), clen))
        std::abort();

    if (!valid)
        return 0; // identify only prints "Wrong nuclide table!" then
    peak_t peaks[4] = {};
    const float energies[4] = {59, 662, 1173, 1332};
    for (int i = 0; i < 4; ++i) {
        peaks[i].energy = energies[i];
        peaks[i].center = energies[i] / 3;
        peaks[i].area = 100 * (i + 1);
    }
    identify_results_t r;
    const int n = identify(peaks, 4, lib.data(), length, 0, &r, effi_nai3x3_steel, 1);
    if (n < 0 || n > IDENT_MAX_NUCLIDES || r.nuclide_count > IDENT_MAX_NUCLIDES)
        std::abort();
    return 0;
}
