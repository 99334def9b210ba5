/*
 * Reads, validates and converts nuclide library byte images between the compact form and the fixed
 * 100-slot form. All field access goes through the little-endian accessors below, so results do
 * not depend on host byte order. entry_size is the single bounds check: the validator, the index
 * lookup and both converters walk entries one after another from NUCLIB_HEADER_SIZE through it.
 * Each converter validates its input, writes a fresh header, copies entries and then validates its
 * own output; no state is kept between calls.
 */
#include "analysis/nuclib.h"

#include <cstring>

// Byte 0 is the least significant, whatever the host order.
uint32_t nuclib_get_u32(const unsigned char *p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

float nuclib_get_f32(const unsigned char *p)
{
    // The bytes are assembled as an integer first to fix the order, then their bit pattern is
    // copied into the float.
    const uint32_t bits = nuclib_get_u32(p);
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

void nuclib_put_u32(unsigned char *p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

void nuclib_put_f32(unsigned char *p, float v)
{
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    nuclib_put_u32(p, bits);
}

namespace {

// Size of the entry at `offset`, or -1 when it is malformed or does not lie
// wholly within `length` bytes.
long long entry_size(const unsigned char *lib, long long length, long long offset)
{
    // The marker must lie within `length` before it is read.
    if (offset + 4 > length)
        return -1;
    const uint32_t marker = nuclib_get_u32(lib + offset + NUCLIB_E_MARKER);
    long long size;
    if (marker == 0) {
        size = NUCLIB_SLOT_SIZE;
    } else if (marker == NUCLIB_ENTRY_MARKER) {
        // The header must be in range before its line count is read; the size is computed in 64
        // bits, so a count up to 2^32-1 cannot overflow. For n = 15: 24 + 15 * 8 = 144, exactly
        // one slot.
        if (offset + NUCLIB_ENTRY_HEADER_SIZE > length)
            return -1;
        const uint32_t n = nuclib_get_u32(lib + offset + NUCLIB_E_LINES);
        size = NUCLIB_ENTRY_HEADER_SIZE + static_cast<long long>(n) * NUCLIB_LINE_SIZE;
    } else {
        // Any marker other than 0 or NUCLIB_ENTRY_MARKER makes the container invalid.
        return -1;
    }
    return offset + size <= length ? size : -1;
}

bool header_ok(const unsigned char *lib, int length)
{
    return lib && length >= NUCLIB_HEADER_SIZE &&
           nuclib_get_u32(lib + NUCLIB_OFF_MAGIC) == NUCLIB_MAGIC &&
           nuclib_get_u32(lib + NUCLIB_OFF_VERSION) == NUCLIB_VERSION;
}

} // namespace

int nuclib_check_library(const unsigned char *lib, int length)
{
    if (!header_ok(lib, length))
        return 0;
    const uint32_t bytes = nuclib_get_u32(lib + NUCLIB_OFF_BYTES);
    const uint32_t check = nuclib_get_u32(lib + NUCLIB_OFF_CHECK);
    const uint32_t count = nuclib_get_u32(lib + NUCLIB_OFF_COUNT);
    // An empty container is valid only with a byte field of 0; its check field is not compared.
    if (count == 0)
        return bytes == 0 ? 1 : 0;
    long long offset = NUCLIB_HEADER_SIZE;
    unsigned char x = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const long long size = entry_size(lib, length, offset);
        if (size < 0)
            return 0;
        // The check byte covers every entry byte, empty entries included.
        for (long long k = 0; k < size; ++k)
            x ^= lib[offset + k];
        offset += size;
    }
    const long long total = offset - NUCLIB_HEADER_SIZE;
    // A zero byte or check field means not compared, so a freshly written header with zeros
    // passes.
    if (bytes != 0 && bytes != total)
        return 0;
    if (check != 0 && check != x)
        return 0;
    return 1;
}

const unsigned char *get_nuclide(const unsigned char *lib, int length, int index)
{
    if (!lib || index < 0 || length < NUCLIB_HEADER_SIZE)
        return nullptr;
    long long offset = NUCLIB_HEADER_SIZE;
    // Every entry up to and including `index` is bounds-checked, because reaching an entry's
    // offset needs the sizes of all before it.
    for (int i = 0; i <= index; ++i) {
        const long long size = entry_size(lib, length, offset);
        if (size < 0)
            return nullptr;
        if (i == index)
            break;
        offset += size;
    }
    return lib + offset;
}

void nuclib_read_entry(const unsigned char *entry, nuclib_entry *out)
{
    out->marker = nuclib_get_u32(entry + NUCLIB_E_MARKER);
    out->id = nuclib_get_u32(entry + NUCLIB_E_ID);
    out->factor = nuclib_get_f32(entry + NUCLIB_E_FACTOR);
    out->min_main_lines = nuclib_get_u32(entry + NUCLIB_E_MIN_MAIN);
    out->main_lines = nuclib_get_u32(entry + NUCLIB_E_MAIN);
    // An empty entry's fields carry no meaning: it has no lines.
    out->line_count =
        out->marker == NUCLIB_ENTRY_MARKER ? nuclib_get_u32(entry + NUCLIB_E_LINES) : 0;
    // Set for empty entries too; their line_count of 0 keeps it unread.
    out->lines = entry + NUCLIB_E_FIRST_LINE;
}

float nuclib_line_energy(const nuclib_entry &e, uint32_t i)
{
    // No bound is checked here; the caller keeps i below line_count.
    return nuclib_get_f32(e.lines + i * NUCLIB_LINE_SIZE);
}

float nuclib_line_yield(const nuclib_entry &e, uint32_t i)
{
    return nuclib_get_f32(e.lines + i * NUCLIB_LINE_SIZE + 4);
}

int nuclib_uncompress(const unsigned char *in, int length, unsigned char *out)
{
    if (!out || !nuclib_check_library(in, length))
        return -1;
    // Slots left untouched stay all zero and so read back as empty 144-byte entries.
    std::memset(out, 0, NUCLIB_FIXED_SIZE);
    nuclib_put_u32(out + NUCLIB_OFF_MAGIC, NUCLIB_MAGIC);
    nuclib_put_u32(out + NUCLIB_OFF_VERSION, NUCLIB_VERSION);
    nuclib_put_u32(out + NUCLIB_OFF_BYTES, NUCLIB_SLOTS * NUCLIB_SLOT_SIZE);
    nuclib_put_u32(out + NUCLIB_OFF_CHECK, 0);
    nuclib_put_u32(out + NUCLIB_OFF_COUNT, NUCLIB_SLOTS);
    const uint32_t count = nuclib_get_u32(in + NUCLIB_OFF_COUNT);
    long long offset = NUCLIB_HEADER_SIZE;
    // Entries past the hundredth are dropped.
    for (uint32_t i = 0; i < count && i < uint32_t(NUCLIB_SLOTS); ++i) {
        const long long size = entry_size(in, length, offset);
        if (size < 0)
            return -1;
        unsigned char *slot = out + NUCLIB_HEADER_SIZE + i * NUCLIB_SLOT_SIZE;
        // An empty entry stays an all-zero slot.
        if (nuclib_get_u32(in + offset) == NUCLIB_ENTRY_MARKER) {
            // An entry of more than 15 lines is cut to 144 bytes; a shorter one leaves the rest of
            // its slot zero.
            std::memcpy(slot, in + offset, size < NUCLIB_SLOT_SIZE ? size : NUCLIB_SLOT_SIZE);
            nuclib_put_u32(slot + NUCLIB_E_LINES, NUCLIB_SLOT_LINES);
        }
        offset += size;
    }
    // The rebuilt image is validated as a whole before success is reported.
    return nuclib_check_library(out, NUCLIB_FIXED_SIZE) ? 0 : -1;
}

int nuclib_compress(const unsigned char *in, int length, unsigned char *out, int capacity,
                    int *out_length)
{
    if (out_length)
        *out_length = 0;
    if (!out || capacity < NUCLIB_HEADER_SIZE || !nuclib_check_library(in, length))
        return -1;
    nuclib_put_u32(out + NUCLIB_OFF_MAGIC, NUCLIB_MAGIC);
    nuclib_put_u32(out + NUCLIB_OFF_VERSION, NUCLIB_VERSION);
    // The byte and check fields stay 0 (not compared); the byte field is filled in once the total
    // is known.
    nuclib_put_u32(out + NUCLIB_OFF_BYTES, 0);
    nuclib_put_u32(out + NUCLIB_OFF_CHECK, 0);
    nuclib_put_u32(out + NUCLIB_OFF_COUNT, 0);
    const uint32_t count = nuclib_get_u32(in + NUCLIB_OFF_COUNT);
    long long offset = NUCLIB_HEADER_SIZE;
    long long pos = NUCLIB_HEADER_SIZE;
    uint32_t written = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const long long size = entry_size(in, length, offset);
        if (size < 0)
            return -1;
        if (nuclib_get_u32(in + offset) == NUCLIB_ENTRY_MARKER) {
            nuclib_entry e;
            nuclib_read_entry(in + offset, &e);
            // Lines before the first unused one, at most a slot's 15; a slot
            // of fewer lines keeps all it has.
            const uint32_t limit = e.line_count < uint32_t(NUCLIB_SLOT_LINES)
                                       ? e.line_count
                                       : uint32_t(NUCLIB_SLOT_LINES);
            uint32_t k = 0;
            // Scanning stops at the first energy of 0, even when later lines are non-zero. A slot
            // whose first 4 lines have energies copies 24 + 4 * 8 = 56 bytes.
            while (k < limit && nuclib_line_energy(e, k) != 0.0f)
                ++k;
            const long long copy = NUCLIB_ENTRY_HEADER_SIZE + k * NUCLIB_LINE_SIZE;
            // Nothing is written past `capacity`; a partial output is reported as a failure.
            if (pos + copy > capacity)
                return -1;
            std::memcpy(out + pos, in + offset, copy);
            // The copied line count is replaced by the kept count so entry_size walks the compact
            // image correctly.
            nuclib_put_u32(out + pos + NUCLIB_E_LINES, k);
            pos += copy;
            ++written;
        }
        offset += size;
    }
    nuclib_put_u32(out + NUCLIB_OFF_COUNT, written);
    nuclib_put_u32(out + NUCLIB_OFF_BYTES, uint32_t(pos - NUCLIB_HEADER_SIZE));
    // The compact image is validated over exactly the bytes written.
    if (!nuclib_check_library(out, int(pos)))
        return -1;
    if (out_length)
        *out_length = int(pos);
    return 0;
}
