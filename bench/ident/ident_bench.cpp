// Peak search plus identification of one 1024-channel spectrum, as the
// identification job runs them: built-in library, NaI efficiency, a 25-peak
// list. Reported as spectra per second; a band of the waterfall is one
// spectrum, and the unit sends one record per second.
#include "analysis/defnuclibu.h"
#include "analysis/ident.h"
#include "tests/analysis/spectrum_synth.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

const float kCalib[3] = {0.0f, 3.0f, 0.0f};

void searchAndIdentify(benchmark::State &state, const std::vector<int> &counts)
{
    peak_t peaks[IDENT_MAX_PEAKS];
    identify_results_t results;
    int found = 0, nuclides = 0;
    for (auto _ : state) {
        found = ZR_search_peaks(counts.data(), 1024, 220.0f, 7.0f, peaks, IDENT_MAX_PEAKS, kCalib,
                                0.0f, 0);
        nuclides = identify(peaks, found, def_nuclide_lib_u.data(), int(def_nuclide_lib_u.size()),
                            0.0f, &results, effi_nai3x3_steel, IDENT_LIMIT_UNIDENTIFIED);
        benchmark::DoNotOptimize(results);
    }
    state.counters["spectra/s"] = benchmark::Counter(double(state.iterations()),
                                                     benchmark::Counter::kIsRate);
    state.counters["peaks"] = found;
    state.counters["nuclides"] = nuclides;
}

// Cs-137, Co-60 and K-40 on an exponential background with Poisson noise.
void BM_SearchIdentifyNoisy(benchmark::State &state)
{
    static const std::vector<int> counts = synth::spectrum(
        {{662 / 3.0, 400}, {1173 / 3.0, 150}, {1332 / 3.0, 120}, {1460 / 3.0, 80}}, 2000, 100,
        7.0, 12345);
    searchAndIdentify(state, counts);
}
BENCHMARK(BM_SearchIdentifyNoisy);

// A low-count spectrum: the noise gives many candidate maxima to fit.
void BM_SearchIdentifyLowCounts(benchmark::State &state)
{
    static const std::vector<int> counts =
        synth::spectrum({{662 / 3.0, 20}, {1460 / 3.0, 5}}, 60, 3, 7.0, 99);
    searchAndIdentify(state, counts);
}
BENCHMARK(BM_SearchIdentifyLowCounts);

} // namespace
