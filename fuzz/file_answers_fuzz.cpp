// Answers of the file and MCA instruments that a decoder or a command
// function takes apart: M20/M21 read and memory answers, M22 spectrum events
// and M26 spectrum files. The first input byte picks the reader and a room;
// nothing may be read or written outside the data and the room.
#include "protocols/files/m20_comm.h"
#include "protocols/files/m22_protocol.h"
#include "protocols/files/m26_spectrum.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0 || size > 70000)
        return 0;
    const int pick = data[0] & 3;
    const int room = data[0] >> 2; // 0..63
    const std::vector<unsigned char> bytes(data + 1, data + size);
    const int n = int(bytes.size());
    switch (pick) {
    case 0: {
        std::vector<unsigned char> dst(size_t(room) + 1, 0xa5);
        int got = 0;
        M20_take_read_reply(bytes.data(), n, dst.data(), room, &got);
        if (got > room || dst[size_t(room)] != 0xa5)
            std::abort();
        break;
    }
    case 1: {
        std::vector<char> map(size_t(room) + 1, 'z');
        uint32_t used = 0;
        M20_take_memory_usage(bytes.data(), n, &used, map.data(), uint64_t(room));
        if (map[size_t(room)] != 'z')
            std::abort();
        break;
    }
    case 2: {
        const QVariant v = M22_build_spectrum(bytes.data(), n);
        if (v.isValid() && v.value<std::shared_ptr<Spectrum>>()->channels() != 512)
            std::abort();
        break;
    }
    default: {
        const auto s = M26Spectrum::fromFile(bytes.data(), uint32_t(n), room & 1);
        if (s && (s->channels() < 0 || 32 + s->channels() * 2 > n))
            std::abort();
        break;
    }
    }
    return 0;
}
