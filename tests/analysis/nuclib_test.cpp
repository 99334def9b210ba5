// Nuclide ids and names, the library container and the built-in library.
#include "analysis/defnuclibu.h"
#include "analysis/nuclib.h"
#include "analysis/nucname.h"
#include "lib_builder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using lib_test::Entry;
using lib_test::get32;

namespace {

// Copies the text get_nuclide_name writes into a buffer of NUCLIDE_NAME_SIZE chars; the case
// "Unidentified-511msh" below is the longest name and so checks that it fits.
std::string name(uint32_t id)
{
    char buf[NUCLIDE_NAME_SIZE];
    get_nuclide_name(int(id), buf);
    return buf;
}

std::string type(uint32_t id)
{
    char buf[NUCLIDE_TYPE_SIZE];
    get_nuclide_type(int(id), buf);
    return buf;
}

const unsigned char *builtIn()
{
    return def_nuclide_lib_u.data();
}

// A length of -1 checks the whole vector; a smaller length makes the library see a shorter
// container without copying the bytes, which is how the truncation cases are built.
int check(const std::vector<uint8_t> &b, int length = -1)
{
    return nuclib_check_library(b.data(), length < 0 ? int(b.size()) : length);
}

} // namespace

TEST(NuclideName, TextsOfPackedIds)
{
    // Ids packed by hand: Z in bits 0-7, A in 8-16, category 17-19,
    // metastable bit 20, "sh" bit 21.
    const struct {
        uint32_t id;
        const char *name;
        const char *type;
    } cases[] = {
        {0x0, "", "NAT"},
        {0x80, "Unidentified", ""},
        {0x60080, "Unidentified", ""}, // category ignored for 128
        {0x96, "Undefined", "NAT"},    // Z 150
        {0x14632B, "Tc-99m", "MED"},
        {0x36EB5C, "U-235msh", "SNM"},
        {0x28937, "Cs-137", "IND"},
        {0x2813, "K-40", "NAT"},
        {0x20070, "Uub", "IND"},       // Z 112, no A
        {0x76, "Uuo", "NAT"},          // Z 118
        {0x77, "Undefined", "NAT"},    // Z 119
        {0x1FF80, "Unidentified-511", ""},
        {0x6EBC8, "NU-235", "SNM"},
        {0xCB, "HEU", "NAT"},
        {0xA0001, "H", ""},            // category 5
        {0x200237, "Cs-2sh", "NAT"}, // "sh" alone
        {0x3FFF80, "Unidentified-511msh", ""}, // longest text
    };
    // The id is streamed in hex so a failing row can be found in the table.
    for (const auto &c : cases) {
        EXPECT_EQ(name(c.id), c.name) << std::hex << c.id;
        EXPECT_EQ(type(c.id), c.type) << std::hex << c.id;
    }
    // nuclide_id packs the same fields: 43 | 99 << 8 (0x6300) | category 2 << 17 (0x40000) |
    // metastable << 20 (0x100000) gives 0x14632B. In the next call, Z 92 and A 235 with category 3
    // and both flag bits give 0x36EB5C.
    EXPECT_EQ(nuclide_id(43, 99, NUCLIDE_MED, true), 0x14632Bu);
    EXPECT_EQ(nuclide_id(92, 235, NUCLIDE_SNM, true, true), 0x36EB5Cu);
}

TEST(BuiltInLibrary, ImageHeaderAndSlots)
{
    // Asserted, not expected, because every offset below assumes a 20-byte header followed by 100
    // slots of 144 bytes (20 + 14400).
    ASSERT_EQ(def_nuclide_lib_u.size(), 14420u);
    EXPECT_EQ(nuclib_check_library(builtIn(), 14420), 1);
    const std::vector<uint8_t> b(def_nuclide_lib_u.begin(), def_nuclide_lib_u.end());
    const std::vector<uint8_t> header = {0xDA, 0xBD, 0, 0, 0x01, 0x10, 0, 0, 0, 0,
                                         0,    0,    0, 0, 0,    0,    100, 0, 0, 0};
    // Read little-endian, the header holds 0xBDDA at 0, 0x1001 at 4, zero in the entry-bytes and
    // check words at 8 and 12, and the count 100 at 16.
    EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + 20), header);

    // Slot 14, Cs-137: 662 keV = 0x44258000, 0.85 = 0x3F59999A,
    // 32 keV = 0x42000000, yield 1 = 0x3F800000.
    const size_t cs = 20 + 14 * 144;
    const std::vector<uint32_t> words = {0xABCA,     0x28937,    0x3F800000, 1,          1, 15,
                                         0x44258000, 0x3F59999A, 0x42000000, 0x3F800000, 0, 0};
    for (size_t i = 0; i < words.size(); ++i)
        EXPECT_EQ(get32(b, cs + 4 * i), words[i]) << "word " << i;
    // Only one line is filled, so the other 14 line pairs, 96 bytes after the 12 words, must all
    // be zero.
    for (size_t at = cs + 4 * words.size(); at < cs + 144; ++at)
        ASSERT_EQ(b[at], 0) << at;

    // Slot 26 is Xe-133, slot 27 and every later one all zero.
    EXPECT_EQ(get_nuclide(builtIn(), 14420, 26), builtIn() + 20 + 26 * 144);
    EXPECT_EQ(get32(b, 20 + 26 * 144 + 4), 0x28536u);
    // Empty slots are still handed out: in the fixed image get_nuclide only checks that the slot
    // lies inside the length.
    EXPECT_EQ(get_nuclide(builtIn(), 14420, 27), builtIn() + 20 + 27 * 144);
    for (size_t at = 20 + 27 * 144; at < b.size(); ++at)
        ASSERT_EQ(b[at], 0) << at;
    // Slot 99 ends at 20 + 100 x 144 = 14420, exactly the image length; slot 100 would start there
    // and is refused.
    EXPECT_EQ(get_nuclide(builtIn(), 14420, 99), builtIn() + 20 + 99 * 144);
    EXPECT_EQ(get_nuclide(builtIn(), 14420, 100), nullptr) << "past the image";
    EXPECT_EQ(get_nuclide(builtIn(), 14420, -1), nullptr);

    // A few slots as the table gives them: id, minimum, main lines, line 0.
    const struct {
        int slot;
        uint32_t id, minMain, main, firstEnergy;
    } slots[] = {
        {0, 0x2E258, 3, 5, 0x43938000},   // Ra-226, 295 keV
        {5, 0x2E85A, 3, 9, 0x429A0000},   // Th-232, 77 keV
        {9, 0x6EF5E, 2, 3, 0xC5D05000},   // Pu-239, -6666 keV
        {17, 0x14632B, 1, 1, 0x430D0000}, // Tc-99m, 141 keV
    };
    // Offsets +4, +12, +16 and +24 are the id, the minimum of main lines, the main lines and the
    // first line's energy.
    for (const auto &s : slots) {
        const size_t at = 20 + size_t(s.slot) * 144;
        EXPECT_EQ(get32(b, at + 4), s.id) << s.slot;
        EXPECT_EQ(get32(b, at + 12), s.minMain) << s.slot;
        EXPECT_EQ(get32(b, at + 16), s.main) << s.slot;
        EXPECT_EQ(get32(b, at + 24), s.firstEnergy) << s.slot;
    }
}

TEST(LibraryCheck, ValidAndMalformedContainers)
{
    const std::vector<Entry> two = {{0x28937, 1, 1, {{662, 0.85f}}},
                                    {0x2813, 1, 1, {{1460, 1}, {0, 0}}}};
    // In the compact form an entry takes 24 bytes plus 8 per line, so the one-line entry is 32
    // bytes and the two-line one is 40.
    const std::vector<uint8_t> good = lib_test::compact(two);
    ASSERT_EQ(good.size(), 20u + 32 + 40);

    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
        int length; // -1: all of them
        int valid;
    };
    // Each call copies good and overwrites one 32-bit word, so each case spoils exactly one header
    // or entry field.
    auto with = [&](size_t at, uint32_t v) {
        std::vector<uint8_t> b = good;
        lib_test::set32(b, at, v);
        return b;
    };
    // Flips one bit of a byte inside the first entry's fixed 24 bytes.
    auto flipped = [](std::vector<uint8_t> b, size_t at) {
        b[at] ^= 0x40;
        return b;
    };
    // With the check word left at 0, the flipped byte below goes unnoticed and the container still
    // passes.
    const std::vector<uint8_t> noTotals = lib_test::compact(two, false);
    // Mirrors one fixed-format slot: the count is 1, the entry-bytes word stays 0 and 144 zero
    // bytes follow. It is accepted whole and refused one byte short.
    std::vector<uint8_t> emptyEntry = lib_test::compact({});
    lib_test::set32(emptyEntry, 16, 1);
    emptyEntry.resize(20 + 144, 0);
    const std::vector<Case> cases = {
        {"valid", good, -1, 1},
        {"wrong magic", with(0, 0xBDDB), -1, 0},
        {"wrong version", with(4, 0x1002), -1, 0},
        {"entry bytes mismatch", with(8, 71), -1, 0},
        {"check byte mismatch", with(12, get32(good, 12) ^ 1), -1, 0},
        {"entry byte flipped, check byte set", flipped(good, 20 + 10), -1, 0},
        {"entry byte flipped, no check byte", flipped(noTotals, 20 + 10), -1, 1},
        {"unknown marker", with(20, 0xABCB), -1, 0},
        {"count 0, entry bytes 0", lib_test::compact({}), -1, 1},
        {"count 0, entry bytes 5", [] {
             // The header claims 5 entry bytes, but with no entries none follow.
             auto b = lib_test::compact({});
             lib_test::set32(b, 8, 5);
             return b;
         }(), -1, 0},
        {"one byte short", good, int(good.size()) - 1, 0},
        {"count claims a third entry", with(16, 3), -1, 0},
        {"line count past the end", with(20 + 20, 0xFFFFFFFF), -1, 0},
        {"header only", good, 19, 0},
        {"empty entry of 144 bytes", emptyEntry, -1, 1},
        {"empty entry cut short", emptyEntry, 20 + 143, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(check(c.bytes, c.length), c.valid) << c.what;
    // A null buffer is refused whatever length is given.
    EXPECT_EQ(nuclib_check_library(nullptr, 100), 0);
    // An entry that does not fit is not handed out either.
    EXPECT_EQ(get_nuclide(good.data(), int(good.size()) - 1, 1), nullptr);
    // Entry 1 starts after the first entry's 24 + 1 x 8 bytes.
    EXPECT_EQ(get_nuclide(good.data(), int(good.size()), 1), good.data() + 20 + 32);
}

TEST(LibraryConversion, CompressBuiltInAndBack)
{
    std::vector<uint8_t> compact(NUCLIB_FIXED_SIZE);
    int length = -1;
    // 27 entries (slots 0 to 26) with 120 kept lines give 20 + 648 + 960 = 1628 bytes.
    ASSERT_EQ(nuclib_compress(builtIn(), 14420, compact.data(), int(compact.size()), &length), 0);
    // 27 entries with 120 lines before their first zero energy in all:
    // 27 x 24 + 120 x 8 bytes after the header.
    EXPECT_EQ(length, 20 + 27 * 24 + 120 * 8);
    compact.resize(size_t(length));
    EXPECT_EQ(get32(compact, 16), 27u);
    // The entry-bytes word is the length minus the 20-byte header, 1608; the check word stays 0.
    EXPECT_EQ(get32(compact, 8), uint32_t(27 * 24 + 120 * 8));
    EXPECT_EQ(get32(compact, 12), 0u);
    // Slot 5 (Th-232) keeps its 13 lines, the yield-0 ones included.
    const unsigned char *th = get_nuclide(compact.data(), length, 5);
    ASSERT_NE(th, nullptr);
    EXPECT_EQ(nuclib_get_u32(th + 20), 13u);
    EXPECT_EQ(nuclib_get_f32(th + 24 + 12 * 8), 209.0f);
    EXPECT_EQ(nuclib_get_f32(th + 24 + 12 * 8 + 4), 0.0f);

    // Filled with 0xEE so that any byte uncompress fails to write breaks the comparison below.
    std::vector<uint8_t> fixed(NUCLIB_FIXED_SIZE, 0xEE);
    ASSERT_EQ(nuclib_uncompress(compact.data(), length, fixed.data()), 0);
    // The fixed output records 100 x 144 entry bytes and 100 entries. The built-in header has 0 in
    // that word, so the comparison starts at byte 20.
    EXPECT_EQ(get32(fixed, 8), 14400u);
    EXPECT_EQ(get32(fixed, 16), 100u);
    // Every slot comes back as in the built-in image.
    EXPECT_TRUE(std::equal(fixed.begin() + 20, fixed.end(), def_nuclide_lib_u.begin() + 20));

    // Too small an output, or a damaged input: -1 and length 0.
    length = 5;
    // 500 bytes cannot hold the 1628-byte result. The length was set to 5 first, so resetting it
    // to 0 shows it was written on failure.
    EXPECT_EQ(nuclib_compress(builtIn(), 14420, compact.data(), 500, &length), -1);
    EXPECT_EQ(length, 0);
    // The image one byte short fails its check, so compression refuses it.
    EXPECT_EQ(nuclib_compress(builtIn(), 14419, compact.data(), 14420, &length), -1);
}

TEST(LibraryConversion, UncompressKeepsFirstHundredEntriesAndFifteenLines)
{
    std::vector<Entry> entries;
    // Ids 1..120 let each output slot be matched to its input entry.
    for (uint32_t i = 0; i < 120; ++i)
        entries.push_back({i + 1, 1, 1, {{float(100 + i), 0.5f}}});
    // The first entry has 20 lines.
    entries[0].lines.clear();
    for (int l = 0; l < 20; ++l)
        entries[0].lines.push_back({float(10 + l), 0.1f});
    const std::vector<uint8_t> in = lib_test::compact(entries);
    std::vector<uint8_t> out(NUCLIB_FIXED_SIZE);
    ASSERT_EQ(nuclib_uncompress(in.data(), int(in.size()), out.data()), 0);
    EXPECT_EQ(get32(out, 16), 100u);
    for (int slot = 0; slot < 100; ++slot) {
        const size_t at = 20 + size_t(slot) * 144;
        ASSERT_EQ(get32(out, at), 0xABCAu) << slot;
        ASSERT_EQ(get32(out, at + 4), uint32_t(slot + 1)) << slot;
        // Every slot reports 15 lines, even one-line entries, and the 20-line first entry is cut
        // to 15.
        ASSERT_EQ(get32(out, at + 20), 15u) << slot;
    }
    // Lines 0..14 of the first entry, nothing of lines 15..19.
    EXPECT_EQ(nuclib_get_f32(out.data() + 20 + 24 + 14 * 8), 24.0f);
    // A short entry's unused lines stay zero.
    EXPECT_EQ(nuclib_get_f32(out.data() + 20 + 144 + 24), 101.0f);
    // Slot 1's second line, at +24 + 8, stays zero after its single line.
    EXPECT_EQ(nuclib_get_f32(out.data() + 20 + 144 + 24 + 8), 0.0f);

    // Truncated or invalid input: -1.
    EXPECT_EQ(nuclib_uncompress(in.data(), int(in.size()) - 1, out.data()), -1);
    std::vector<uint8_t> bad = in;
    bad[0] = 0;
    // A zeroed magic byte makes the input invalid.
    EXPECT_EQ(nuclib_uncompress(bad.data(), int(bad.size()), out.data()), -1);
}
