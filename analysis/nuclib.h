#pragma once
// The nuclide library container: a little-endian byte image the caller owns.
//
//   header  u32 magic 0xBDDA, u32 version 0x1001, u32 entry bytes (sum of the
//           entry sizes, 0 = not compared), u32 check byte (XOR of every
//           entry byte, 0 = not compared), u32 entry count
//   entries back to back:
//           u32 marker 0xABCA (defined) or 0 (empty, always 144 bytes),
//           u32 nuclide id, f32 factor, u32 minimum main lines,
//           u32 main lines, u32 line count n, n x (f32 keV, f32 yield)
//
// A negative energy marks a required line, -6666 keV the neutron line, 0 an
// unused line. The compact form holds only defined entries with their own
// lines; the fixed form holds 100 slots of 144 bytes (15 lines each).
//
// Every function takes the length of the bytes it may read and never reads
// past it: a container whose entries claim more bytes than it holds is
// invalid.
#include <cstdint>

constexpr uint32_t NUCLIB_MAGIC = 0xBDDA;
constexpr uint32_t NUCLIB_VERSION = 0x1001;
constexpr uint32_t NUCLIB_ENTRY_MARKER = 0xABCA;
constexpr int NUCLIB_HEADER_SIZE = 20;
constexpr int NUCLIB_ENTRY_HEADER_SIZE = 24;
constexpr int NUCLIB_LINE_SIZE = 8;
constexpr int NUCLIB_SLOT_SIZE = 144;
constexpr int NUCLIB_SLOT_LINES = 15;
constexpr int NUCLIB_SLOTS = 100;
constexpr int NUCLIB_FIXED_SIZE = NUCLIB_HEADER_SIZE + NUCLIB_SLOTS * NUCLIB_SLOT_SIZE; // 14420

// Header field offsets.
constexpr int NUCLIB_OFF_MAGIC = 0;
constexpr int NUCLIB_OFF_VERSION = 4;
constexpr int NUCLIB_OFF_BYTES = 8;
constexpr int NUCLIB_OFF_CHECK = 12;
constexpr int NUCLIB_OFF_COUNT = 16;
// Entry field offsets.
constexpr int NUCLIB_E_MARKER = 0;
constexpr int NUCLIB_E_ID = 4;
constexpr int NUCLIB_E_FACTOR = 8;
constexpr int NUCLIB_E_MIN_MAIN = 12;
constexpr int NUCLIB_E_MAIN = 16;
constexpr int NUCLIB_E_LINES = 20;
constexpr int NUCLIB_E_FIRST_LINE = 24;

// Little-endian field access of the image.
uint32_t nuclib_get_u32(const unsigned char *p);
float nuclib_get_f32(const unsigned char *p);
void nuclib_put_u32(unsigned char *p, uint32_t v);
void nuclib_put_f32(unsigned char *p, float v);

// One entry as the identification reads it.
struct nuclib_entry {
    uint32_t marker;
    uint32_t id;
    float factor;
    uint32_t min_main_lines;
    uint32_t main_lines;
    uint32_t line_count;
    const unsigned char *lines; // line_count x (f32 energy, f32 yield)
};

// 1 when valid, 0 when invalid (also for a null container or a length below
// the header).
int nuclib_check_library(const unsigned char *lib, int length);

// Address of entry `index` inside the container, or null when the index is
// negative or that entry does not lie wholly within `length` bytes.
const unsigned char *get_nuclide(const unsigned char *lib, int length, int index);

// Reads the fields of the entry at `entry` (an address from get_nuclide).
void nuclib_read_entry(const unsigned char *entry, nuclib_entry *out);
// Energy and yield of line i of an entry read above (i < line_count).
float nuclib_line_energy(const nuclib_entry &e, uint32_t i);
float nuclib_line_yield(const nuclib_entry &e, uint32_t i);

// Compact (or any valid) form to the fixed form. `out` holds
// NUCLIB_FIXED_SIZE bytes. 0, or -1 when the input is invalid or would be
// read past `length`. The first 100 entries are kept and each keeps its
// first 15 lines.
int nuclib_uncompress(const unsigned char *in, int length, unsigned char *out);

// Fixed (or any valid) form to the compact form, written into `out` of
// `capacity` bytes; each defined entry keeps its lines before the first line
// of energy 0. 0 with *out_length the compact length, or -1 with
// *out_length 0 when the input is invalid or the output would not fit.
int nuclib_compress(const unsigned char *in, int length, unsigned char *out, int capacity,
                    int *out_length);
