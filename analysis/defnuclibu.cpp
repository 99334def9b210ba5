/*
 * Builds, at compile time, a fixed-size little-endian byte image of a nuclide line library and
 * exposes it as def_nuclide_lib_u. Each of the 27 kSlots entries gives a nuclide id, two counts
 * and up to NUCLIB_SLOT_LINES energy and yield pairs; build writes a header and then one entry per
 * slot in array order, turning each float into its single-precision bits with f32_bits and each
 * word into four bytes with put. The header's byte-count and check fields are written as 0, and
 * the bytes after the last slot stay zero.
 */
#include "analysis/defnuclibu.h"

#include "analysis/nucname.h"

namespace {

// IEEE-754 single-precision bits of a float, at compile time (the values
// here are normal numbers or zero).
constexpr uint32_t f32_bits(float f)
{
    // Handled apart because the halving and doubling loops below would never end on zero.
    if (f == 0.0f)
        return 0;
    double v = f; // exact
    uint32_t sign = 0;
    // A negative value is encoded by its magnitude plus the sign bit, e.g. -609 as 609 with bit 31
    // set.
    if (v < 0) {
        sign = 0x80000000u;
        v = -v;
    }
    int exponent = 0;
    // Worked value: 1460 halves ten times to 1.42578125, so the exponent is 10, the biased field
    // 137 and the mantissa 0.42578125 * 2^23 = 3571712, giving 0x44B68000.
    while (v >= 2.0) {
        v /= 2.0;
        ++exponent;
    }
    while (v < 1.0) {
        v *= 2.0;
        --exponent;
    }
    // v in [1, 2) holds exactly the float's 24 significant bits.
    const uint32_t mantissa = static_cast<uint32_t>((v - 1.0) * 8388608.0);
    return sign | (static_cast<uint32_t>(exponent + 127) << 23) | mantissa;
}

struct Line {
    float energy;
    float yield;
};

struct Slot {
    uint32_t id;
    uint32_t minMain;
    uint32_t main;
    // Lines left out of a slot's initializer are zero, which f32_bits writes as all-zero bits.
    Line lines[NUCLIB_SLOT_LINES];
};

// Atomic numbers of the elements named in kSlots, passed to nuclide_id.
constexpr uint32_t Z_RA = 88, Z_EU = 63, Z_U = 92, Z_TH = 90, Z_PU = 94, Z_GA = 31, Z_I = 53,
                   Z_BA = 56, Z_TL = 81, Z_CS = 55, Z_K = 19, Z_CO = 27, Z_TC = 43, Z_AM = 95,
                   Z_IR = 77, Z_IN = 49, Z_NA = 11, Z_KR = 36, Z_CR = 24, Z_CD = 48, Z_XE = 54;

// Uranium 235 and thorium 232 have two slots each and plutonium 239 three; each slot becomes its
// own entry in this order.
constexpr Slot kSlots[] = {
    {nuclide_id(Z_RA, 226, NUCLIDE_IND), 3, 5,
     {{295, 0.2f}, {352, 0.37f}, {-609, 0.46f}, {1120, 0.15f}, {1760, 0.16f}, {2204, 0.05f},
      {768, 0.01f}, {77, 0.01f}, {1238, 0.01f}, {186, 0.03f}}},
    {nuclide_id(Z_EU, 152, NUCLIDE_IND), 3, 7,
     {{40, 0.57f}, {-121, 0.284f}, {245, 0.08f}, {344, 0.26f}, {778, 0.964f}, {867, 0.04f},
      {964, 0.14f}, {1112, 0.13f}, {1408, 0.21f}}},
    {nuclide_id(Z_U, 235, NUCLIDE_SNM), 2, 4,
     {{1001, 0.005f}, {766, 0.09f}, {-185, 0.55f}, {93, 0.05f}, {143, 0.05f}}},
    {nuclide_id(Z_U, 233, NUCLIDE_SNM), 2, 2,
     {{440, 0.01f}, {725, 0.01f}, {584, 0.09f}, {677, 0.05f}}},
    {nuclide_id(Z_U, 235, NUCLIDE_SNM), 2, 2, {{185, 0.55f}, {143, 0.11f}, {93, 0.05f}}},
    {nuclide_id(Z_TH, 232, NUCLIDE_IND), 3, 9,
     {{77, 0.2f}, {239, 0.45f}, {338, 0.11f}, {2615, 0.64f}, {911, 0.28f}, {583, 0.17f},
      {967, 0.22f}, {510, 0.1f}, {2103, 0.05f}, {92, 0.1f}, {727, 0}, {1593, 0}, {209, 0}}},
    {nuclide_id(Z_TH, 232, NUCLIDE_IND), 1, 1,
     {{2615, 0.64f}, {239, 0.45f}, {338, 0.11f}, {77, 0.2f}, {911, 0.28f}, {583, 0.17f},
      {967, 0.22f}, {510, 0.1f}, {2103, 0.05f}, {92, 0.1f}, {727, 0}, {1593, 0}, {209, 0}}},
    {nuclide_id(Z_PU, 239, NUCLIDE_SNM), 3, 7,
     {{59, 0.01f}, {380, 0.01f}, {208, 0.09f}, {96, 0.05f}, {418, 0.01f}, {340, 0.01f},
      {662, 0.01f}, {119, 0.01f}, {162, 0.01f}, {320, 0.01f}}},
    {nuclide_id(Z_PU, 239, NUCLIDE_SNM), 2, 5,
     {{-59, 0.01f}, {380, 0.01f}, {119, 0.01f}, {418, 0.01f}, {206, 0.01f}}},
    {nuclide_id(Z_PU, 239, NUCLIDE_SNM), 2, 3, {{-6666, 0}, {59, 0.01f}, {662, 0.01f}}},
    {nuclide_id(Z_GA, 67, NUCLIDE_MED), 3, 4,
     {{93, 0.36f}, {184, 0.2f}, {300, 0.16f}, {393, 0.04f}, {494, 0.01f}, {888, 0.01f}}},
    {nuclide_id(Z_I, 131, NUCLIDE_MED), 2, 3,
     {{-364, 0.81f}, {722, 0.02f}, {637, 0.07f}, {80, 0.03f}}},
    {nuclide_id(Z_BA, 133, NUCLIDE_IND), 2, 4,
     {{81, 0.36f}, {302, 0.18f}, {-356, 0.69f}, {280, 0.07f}, {31, 0.01f}, {160, 0.06f},
      {150, 0.06f}, {383, 0.09f}}},
    {nuclide_id(Z_TL, 201, NUCLIDE_MED), 2, 2, {{70, 0.5f}, {167, 1}, {135, 0.25f}}},
    {nuclide_id(Z_CS, 137, NUCLIDE_IND), 1, 1, {{662, 0.85f}, {32, 1}}},
    {nuclide_id(Z_K, 40, NUCLIDE_NAT), 1, 1, {{1460, 1}}},
    {nuclide_id(Z_CO, 60, NUCLIDE_IND), 2, 2, {{1173, 1}, {1332, 1}}},
    {nuclide_id(Z_TC, 99, NUCLIDE_MED, true), 1, 1, {{141, 1}}},
    {nuclide_id(Z_CO, 57, NUCLIDE_IND), 1, 1, {{125, 0.85f}, {90, 0.05f}}},
    {nuclide_id(Z_AM, 241, NUCLIDE_IND), 1, 1, {{60, 0.36f}, {30, 0.08f}}},
    {nuclide_id(Z_IR, 192, NUCLIDE_IND), 2, 2, {{314, 0.83f}, {468, 0.48f}, {606, 0.08f}}},
    {nuclide_id(Z_IN, 111, NUCLIDE_MED), 2, 2, {{171, 0.9f}, {245, 0.94f}}},
    {nuclide_id(Z_NA, 22, NUCLIDE_IND), 2, 2, {{511, 1.8f}, {1274, 1}}},
    {nuclide_id(Z_KR, 85, NUCLIDE_MED), 1, 1, {{514, 1}, {184, 0.01f}}},
    {nuclide_id(Z_CR, 51, NUCLIDE_MED), 1, 1, {{320, 0.1f}}},
    {nuclide_id(Z_CD, 109, NUCLIDE_IND), 2, 2, {{88, 0.99f}, {22, 0.037f}}},
    {nuclide_id(Z_XE, 133, NUCLIDE_IND), 2, 2, {{80, 0.36f}, {31, 0.38f}}},
};
// Guards the number of entries build writes; adding or removing a slot makes this fail until the
// count is changed.
static_assert(sizeof kSlots / sizeof kSlots[0] == 27, "27 defined slots");

constexpr void put(std::array<unsigned char, NUCLIB_FIXED_SIZE> &a, int at, uint32_t v)
{
    // Least significant byte first: 0x3F800000 becomes 00 00 80 3F at at to at + 3.
    a[at] = static_cast<unsigned char>(v);
    a[at + 1] = static_cast<unsigned char>(v >> 8);
    a[at + 2] = static_cast<unsigned char>(v >> 16);
    a[at + 3] = static_cast<unsigned char>(v >> 24);
}

constexpr std::array<unsigned char, NUCLIB_FIXED_SIZE> build()
{
    // Value-initialised, so every byte not written below is 0.
    std::array<unsigned char, NUCLIB_FIXED_SIZE> a{};
    put(a, NUCLIB_OFF_MAGIC, NUCLIB_MAGIC);
    put(a, NUCLIB_OFF_VERSION, NUCLIB_VERSION);
    put(a, NUCLIB_OFF_BYTES, 0);
    put(a, NUCLIB_OFF_CHECK, 0);
    // The count field is NUCLIB_SLOTS, not the number of defined slots.
    put(a, NUCLIB_OFF_COUNT, NUCLIB_SLOTS);
    int at = NUCLIB_HEADER_SIZE;
    for (const Slot &s : kSlots) {
        put(a, at + NUCLIB_E_MARKER, NUCLIB_ENTRY_MARKER);
        put(a, at + NUCLIB_E_ID, s.id);
        // Every entry gets a factor of 1.0, whose bits are 0x3F800000.
        put(a, at + NUCLIB_E_FACTOR, f32_bits(1.0f));
        put(a, at + NUCLIB_E_MIN_MAIN, s.minMain);
        put(a, at + NUCLIB_E_MAIN, s.main);
        // The line count is NUCLIB_SLOT_LINES however many lines the slot's initializer lists.
        put(a, at + NUCLIB_E_LINES, NUCLIB_SLOT_LINES);
        for (int i = 0; i < NUCLIB_SLOT_LINES; ++i) {
            // Line i lies i * NUCLIB_LINE_SIZE bytes past the entry's first line, energy first and
            // yield four bytes later.
            const int line = at + NUCLIB_E_FIRST_LINE + i * NUCLIB_LINE_SIZE;
            put(a, line, f32_bits(s.lines[i].energy));
            put(a, line + 4, f32_bits(s.lines[i].yield));
        }
        at += NUCLIB_SLOT_SIZE;
    }
    return a; // the remaining 73 slots stay empty (all zero)
}

} // namespace

// Being constexpr makes build run during compilation; the exported array is initialised from this
// constant.
constexpr std::array<unsigned char, NUCLIB_FIXED_SIZE> kImage = build();
const std::array<unsigned char, NUCLIB_FIXED_SIZE> def_nuclide_lib_u = kImage;
