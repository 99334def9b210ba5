// Frame parser throughput on the unit's measurement stream: 7741-byte frames
// (a 7728-byte record) fed in 4096-byte reads, as the reader thread does.
// The unit sends one such frame per second.
#include "mxx/m40_records.h"
#include "mxx/mxx_frame.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

namespace {

void count_frame(const MXX_frame *, int, void *context) { ++*static_cast<long *>(context); }

std::vector<unsigned char> recordStream(int frames, int record_size)
{
    std::vector<unsigned char> record(static_cast<size_t>(record_size));
    for (size_t i = 0; i < record.size(); ++i)
        record[i] = static_cast<unsigned char>(i * 31 + 7);
    std::vector<unsigned char> stream;
    std::vector<unsigned char> frame(MXX_MAX_FRAME);
    for (int f = 0; f < frames; ++f) {
        record[0] = static_cast<unsigned char>(f);
        int n = MXX_frame_build(frame.data(), int(frame.size()), 9000, 0, 0, record.data(), record_size);
        stream.insert(stream.end(), frame.begin(), frame.begin() + n);
    }
    return stream;
}

void parse_stream(benchmark::State &state, int record_size)
{
    const int frames = 64;
    const auto stream = recordStream(frames, record_size);
    auto frame = std::make_unique<MXX_frame>();
    MXX_parser parser{};
    long seen = 0;
    for (auto _ : state) {
        for (size_t at = 0; at < stream.size(); at += 4096) {
            size_t n = stream.size() - at < 4096 ? stream.size() - at : 4096;
            MXX_parse(&parser, frame.get(), stream.data() + at, int(n), count_frame, &seen);
        }
    }
    if (seen != long(state.iterations()) * frames)
        state.SkipWithError("frames lost");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(stream.size()));
    // Against one record a second, frames/s is also the margin over real time.
    state.counters["frames/s"] = benchmark::Counter(double(seen), benchmark::Counter::kIsRate);
}

void BM_ParseMeasurementRecords(benchmark::State &state) { parse_stream(state, int(sizeof(M40_spect16d))); }
void BM_ParseSmallReplies(benchmark::State &state) { parse_stream(state, 8); }

BENCHMARK(BM_ParseMeasurementRecords);
BENCHMARK(BM_ParseSmallReplies);

} // namespace
