#pragma once
// Nuclide library containers built byte by byte for the tests, independent
// of the library code under test.
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace lib_test {

struct Entry {
    uint32_t id;
    uint32_t minMain;
    uint32_t main;
    std::vector<std::pair<float, float>> lines; // keV, yield
    float factor = 1.0f;
};

inline void put32(std::vector<uint8_t> &b, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(uint8_t(v >> (8 * i)));
}

inline void putf(std::vector<uint8_t> &b, float f)
{
    uint32_t v;
    std::memcpy(&v, &f, 4);
    put32(b, v);
}

inline uint32_t get32(const std::vector<uint8_t> &b, size_t at)
{
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
           uint32_t(b[at + 3]) << 24;
}

inline void set32(std::vector<uint8_t> &b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = uint8_t(v >> (8 * i));
}

// Compact container; with `totals` the entry-byte and check-byte fields are
// filled, else left 0.
inline std::vector<uint8_t> compact(const std::vector<Entry> &entries, bool totals = true)
{
    std::vector<uint8_t> body;
    for (const Entry &e : entries) {
        put32(body, 0xABCA);
        put32(body, e.id);
        putf(body, e.factor);
        put32(body, e.minMain);
        put32(body, e.main);
        put32(body, uint32_t(e.lines.size()));
        for (const auto &l : e.lines) {
            putf(body, l.first);
            putf(body, l.second);
        }
    }
    uint8_t x = 0;
    for (uint8_t c : body)
        x ^= c;
    std::vector<uint8_t> out;
    put32(out, 0xBDDA);
    put32(out, 0x1001);
    put32(out, totals ? uint32_t(body.size()) : 0);
    put32(out, totals ? x : 0);
    put32(out, uint32_t(entries.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

} // namespace lib_test
