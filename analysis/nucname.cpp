/*
 * Turns packed nuclide ids into display texts. get_nuclide_name reads Z from bits 0-7 and A from
 * bits 8-16, maps Z through element_text (a symbol table for 0-118 and special codes above it),
 * then appends "-A" when A is non-zero and "m" and "sh" for the two flag bits. get_nuclide_type
 * picks a category text from bits 17-19, except for the unidentified code.
 */
#include "analysis/nucname.h"

#include <cstdio>
#include <cstring>

namespace {

// Element symbols by atomic number; 112 to 118 as the systematic
// placeholders of the periodic table.
const char *const kSymbols[119] = {
    "",    "H",   "He",  "Li",  "Be",  "B",   "C",   "N",   "O",   "F",   "Ne",  "Na",  "Mg",
    "Al",  "Si",  "P",   "S",   "Cl",  "Ar",  "K",   "Ca",  "Sc",  "Ti",  "V",   "Cr",  "Mn",
    "Fe",  "Co",  "Ni",  "Cu",  "Zn",  "Ga",  "Ge",  "As",  "Se",  "Br",  "Kr",  "Rb",  "Sr",
    "Y",   "Zr",  "Nb",  "Mo",  "Tc",  "Ru",  "Rh",  "Pd",  "Ag",  "Cd",  "In",  "Sn",  "Sb",
    "Te",  "I",   "Xe",  "Cs",  "Ba",  "La",  "Ce",  "Pr",  "Nd",  "Pm",  "Sm",  "Eu",  "Gd",
    "Tb",  "Dy",  "Ho",  "Er",  "Tm",  "Yb",  "Lu",  "Hf",  "Ta",  "W",   "Re",  "Os",  "Ir",
    "Pt",  "Au",  "Hg",  "Tl",  "Pb",  "Bi",  "Po",  "At",  "Rn",  "Fr",  "Ra",  "Ac",  "Th",
    "Pa",  "U",   "Np",  "Pu",  "Am",  "Cm",  "Bk",  "Cf",  "Es",  "Fm",  "Md",  "No",  "Lr",
    "Rf",  "Db",  "Sg",  "Bh",  "Hs",  "Mt",  "Ds",  "Rg",  "Uub", "Uut", "Uuq", "Uup", "Uuh",
    "Uus", "Uuo",
};

// Z comes from the low byte of an id, so it ranges over 0-255. Codes 119-127, 129-199 and 204-255
// all give "Undefined".
const char *element_text(unsigned z)
{
    if (z <= 118)
        return kSymbols[z];
    switch (z) {
    case 128: return "Unidentified";
    case 200: return "NU";
    case 201: return "DU";
    case 202: return "LEU";
    case 203: return "HEU";
    default: return "Undefined";
    }
}

} // namespace

void get_nuclide_name(int id, char *name)
{
    // The id is reinterpreted as unsigned so that masks and shifts of a negative id are plain bit
    // operations.
    const uint32_t v = static_cast<uint32_t>(id);
    // A is a 9-bit field (0-511), so "-511" plus its terminator always fits the 8-byte buffer.
    const unsigned a = (v >> 8) & 0x1FFu;
    char mass[8] = "";
    if (a != 0)
        snprintf(mass, sizeof mass, "-%u", a);
    // For nuclide_id(55, 137, 0) this gives "Cs" + "-137" = "Cs-137". The longest text is
    // "Unidentified-511msh": 19 characters plus the terminator, exactly NUCLIDE_NAME_SIZE.
    snprintf(name, NUCLIDE_NAME_SIZE, "%s%s%s%s", element_text(v & 0xFFu), mass,
             (v & NUCLIDE_FLAG_META) ? "m" : "", (v & NUCLIDE_FLAG_SH) ? "sh" : "");
}

void get_nuclide_type(int id, char *type)
{
    static const char *const kTypes[8] = {"NAT", "IND", "MED", "SNM", "", "", "", ""};
    const uint32_t v = static_cast<uint32_t>(id);
    // Code 128 gives "" whatever its category bits. The 3-bit index stays within the 8 entries,
    // and the longest text of 3 characters plus the terminator fits NUCLIDE_TYPE_SIZE.
    const char *text = (v & 0xFFu) == NUCLIDE_UNIDENTIFIED ? "" : kTypes[(v >> 17) & 7u];
    snprintf(type, NUCLIDE_TYPE_SIZE, "%s", text);
}
