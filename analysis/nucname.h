#pragma once
// Packed nuclide ids and their display texts.
//
// Bits of an id: 0-7 atomic number Z (or a special code), 8-16 mass number A
// (0 = none), 17-19 category (0 natural, 1 industrial, 2 medical, 3 special
// nuclear material, 4-7 none), 20 metastable, 21 "sh". Special codes of Z:
// 0 no element, 128 the unidentified pseudo-nuclide, 200-203 uranium grades.
#include <cstdint>

enum nuclide_category : uint32_t {
    NUCLIDE_NAT = 0,
    NUCLIDE_IND = 1,
    NUCLIDE_MED = 2,
    NUCLIDE_SNM = 3,
};

constexpr uint32_t NUCLIDE_UNIDENTIFIED = 128;
constexpr uint32_t NUCLIDE_FLAG_META = 1u << 20;
constexpr uint32_t NUCLIDE_FLAG_SH = 1u << 21;

// Packs an id; out-of-range fields are cut to their bit widths.
constexpr uint32_t nuclide_id(uint32_t z, uint32_t a, uint32_t category, bool meta = false,
                              bool sh = false)
{
    return (z & 0xFFu) | ((a & 0x1FFu) << 8) | ((category & 7u) << 17) |
           (meta ? NUCLIDE_FLAG_META : 0u) | (sh ? NUCLIDE_FLAG_SH : 0u);
}

// Sizes of the output buffers the two functions below need at least.
constexpr int NUCLIDE_NAME_SIZE = 20;
constexpr int NUCLIDE_TYPE_SIZE = 4;

// "Cs-137", "Tc-99m", "U-235msh", "Unidentified" (id 128), "" (id 0); a Z
// without a symbol gives "Undefined". `name` holds NUCLIDE_NAME_SIZE bytes.
void get_nuclide_name(int id, char *name);

// "NAT", "IND", "MED", "SNM", or "" for categories 4-7 and for id 128.
// `type` holds NUCLIDE_TYPE_SIZE bytes.
void get_nuclide_type(int id, char *type);
