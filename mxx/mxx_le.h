#pragma once
// Little-endian field types for device records. Every record is a packed byte
// image; these types have alignment 1 and no padding, so a struct made of them
// has exactly the layout its fields spell out, whatever the host. Values are
// read and written byte by byte, never through host struct packing.

#include <cstdint>
#include <cstring>

namespace mxx_le {

inline uint16_t get_u16(const unsigned char *p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t get_u32(const unsigned char *p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint64_t get_u64(const unsigned char *p) { return uint64_t(get_u32(p)) | (uint64_t(get_u32(p + 4)) << 32); }
inline void put_u16(unsigned char *p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void put_u32(unsigned char *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}
inline void put_u64(unsigned char *p, uint64_t v)
{
    put_u32(p, uint32_t(v));
    put_u32(p + 4, uint32_t(v >> 32));
}

// One field of N bytes holding a value of type T, stored little-endian.
template <typename T, int N> struct field {
    unsigned char b[N];

    T get() const
    {
        if constexpr (N == 2) {
            uint16_t v = get_u16(b);
            T t;
            std::memcpy(&t, &v, 2);
            return t;
        } else if constexpr (N == 4) {
            uint32_t v = get_u32(b);
            T t;
            std::memcpy(&t, &v, 4);
            return t;
        } else {
            uint64_t v = get_u64(b);
            T t;
            std::memcpy(&t, &v, 8);
            return t;
        }
    }
    void set(T t)
    {
        if constexpr (N == 2) {
            uint16_t v;
            std::memcpy(&v, &t, 2);
            put_u16(b, v);
        } else if constexpr (N == 4) {
            uint32_t v;
            std::memcpy(&v, &t, 4);
            put_u32(b, v);
        } else {
            uint64_t v;
            std::memcpy(&v, &t, 8);
            put_u64(b, v);
        }
    }
    operator T() const { return get(); }
    field &operator=(T t)
    {
        set(t);
        return *this;
    }
    static_assert(sizeof(T) == N, "field size must match its value type");
};

} // namespace mxx_le

using le_u16 = mxx_le::field<uint16_t, 2>;
using le_u32 = mxx_le::field<uint32_t, 4>;
using le_i32 = mxx_le::field<int32_t, 4>;
using le_f32 = mxx_le::field<float, 4>;
using le_f64 = mxx_le::field<double, 8>;

static_assert(sizeof(le_u16) == 2 && alignof(le_u16) == 1, "le_u16 must be a plain byte image");
static_assert(sizeof(le_f64) == 8 && alignof(le_f64) == 1, "le_f64 must be a plain byte image");

using le_i16 = mxx_le::field<int16_t, 2>;
using le_u64 = mxx_le::field<uint64_t, 8>;
using le_i64 = mxx_le::field<int64_t, 8>;

static_assert(sizeof(le_i64) == 8 && alignof(le_i64) == 1, "le_i64 must be a plain byte image");

namespace mxx_le {

// Fills a fixed-size text field of a record: the first `length` bytes of
// `text` (UTF-8, or any bytes), cut at the field's size even inside a
// multi-byte character, the rest of the field zero. A negative length takes
// the text up to its first zero byte. Returns the bytes copied.
inline int put_text(unsigned char *field, int size, const char *text, int length = -1)
{
    if (!field || size <= 0)
        return 0;
    int n = 0;
    if (text) {
        if (length < 0)
            while (n < size && text[n])
                ++n;
        else
            n = length < size ? length : size;
        std::memcpy(field, text, size_t(n));
    }
    std::memset(field + n, 0, size_t(size - n));
    return n;
}

} // namespace mxx_le

// A record that the device alone defines and this layer passes through whole:
// only its size is known.
template <int N> struct mxx_opaque {
    unsigned char bytes[N];
};
