// Frame parser fuzz target. The first input byte picks how the rest is cut
// into reads; every frame the parser hands out must be a checked, complete
// frame, and cutting the stream differently must not change what comes out.
#include "mxx/mxx_frame.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

struct Out {
    std::vector<unsigned char> bytes; // all frames, concatenated
    int frames = 0;
};

void check_and_keep(const MXX_frame *frame, int size, void *context)
{
    const unsigned char *raw = frame->raw;
    const int length = MXX_frame_length(frame);
    unsigned char x = 0;
    for (int i = 0; i < 11; ++i)
        x ^= raw[i];
    if (std::memcmp(raw, "KVEL", 4) != 0 || x != raw[11] || length > MXX_FRAME_ROOM ||
        size != MXX_HEADER_SIZE + length)
        std::abort();
    unsigned char d = 0;
    for (int i = 0; i < length; ++i)
        d ^= raw[MXX_HEADER_SIZE + i];
    if (d != 0)
        std::abort();
    Out *out = static_cast<Out *>(context);
    out->bytes.insert(out->bytes.end(), raw, raw + size);
    ++out->frames;
}

Out run(const uint8_t *data, size_t size, size_t step)
{
    static std::unique_ptr<MXX_frame> frame(new MXX_frame);
    MXX_parser parser;
    MXX_parser_reset(&parser);
    Out out;
    for (size_t at = 0; at < size; at += step) {
        size_t n = size - at < step ? size - at : step;
        MXX_parse(&parser, frame.get(), data + at, int(n), check_and_keep, &out);
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const size_t step = size_t(data[0] % 64) + 1;
    Out whole = run(data + 1, size - 1, size);
    Out cut = run(data + 1, size - 1, step);
    if (whole.frames != cut.frames || whole.bytes != cut.bytes)
        std::abort();
    return 0;
}
