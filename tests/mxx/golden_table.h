/*
 * Checks a compiled table of command descriptors against a hand-written golden table, one test
 * case per golden row. descriptorNamed finds the descriptor whose name matches a row, and
 * expectRow (or a caller-supplied checker) compares them field by field. GOLDEN_TABLE_TEST_OF
 * declares a value-parameterised suite over the golden rows, named by each row's name. It also
 * declares a plain test that the two tables have the same number of entries and that every
 * descriptor name appears among the golden rows, so a descriptor with no row fails too.
 */
#pragma once
// One parameterised test per model: every row of a hand-written golden table
// against the compiled descriptor of the same name, and no descriptor left
// without a golden row.

#include "mxx/mxx_cmd.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>

namespace mxx_test {

// One expected descriptor; name is the key that descriptorNamed uses to find the compiled entry.
struct GoldenRow {
    const char *name;
    unsigned id;
    unsigned word;      // 0: the time-out goes into the frame's word
    int request;        // the fixed part of a variable request
    int reply;
    int timeout_ms;
    // Expected state of the MXX_CMD_VAR_REQUEST bit in the descriptor's flags; it defaults to
    // false, so rows for fixed requests can leave it out.
    bool variable = false;
};

// Google Test calls this to print a parameter in failure messages; only the name is printed, so
// output stays short.
inline void PrintTo(const GoldenRow &r, std::ostream *os) { *os << r.name; }

// Linear scan with strcmp, returning the first match or nullptr. N comes from the array type, so
// TABLE must be a real array, not a pointer.
template <int N> const MXX_cmd_def *descriptorNamed(const MXX_cmd_def (&table)[N], const char *name)
{
    for (const MXX_cmd_def &c : table)
        if (std::strcmp(c.name, name) == 0)
            return &c;
    return nullptr;
}

inline void expectRow(const GoldenRow &g, const MXX_cmd_def *c)
{
    // ASSERT_NE returns from this function only, not the whole test, so the field checks below
    // never dereference a null descriptor.
    ASSERT_NE(c, nullptr) << g.name << " is not in the table";
    EXPECT_EQ(c->id, g.id);
    EXPECT_EQ(c->word, g.word);
    EXPECT_EQ(c->request, g.request);
    EXPECT_EQ(c->reply, g.reply);
    EXPECT_EQ(c->timeout_ms, g.timeout_ms);
    // The flags are masked to the one bit and converted to bool, so other flag bits cannot affect
    // the comparison.
    EXPECT_EQ(bool(c->flags & MXX_CMD_VAR_REQUEST), g.variable);
}

} // namespace mxx_test

// MODEL: a name; TABLE: the compiled descriptors; GOLDEN: the hand-written
// rows of type ROW, each checked against its descriptor by EXPECT(row, descriptor).
#define GOLDEN_TABLE_TEST_OF(MODEL, TABLE, GOLDEN, ROW, EXPECT)                                                   \
    class MODEL##Table : public ::testing::TestWithParam<ROW>                                                     \
    {                                                                                                             \
    };                                                                                                            \
    TEST_P(MODEL##Table, DescriptorMatchesTheGoldenRow)                                                           \
    {                                                                                                             \
        EXPECT(GetParam(), mxx_test::descriptorNamed(TABLE, GetParam().name));                                    \
    }                                                                                                             \
    INSTANTIATE_TEST_SUITE_P(Golden, MODEL##Table, ::testing::ValuesIn(GOLDEN),                                   \
                             [](const auto &info) { return std::string(info.param.name); });                      \
    TEST(MODEL##Table, EveryDescriptorHasAGoldenRow)                                                              \
    {                                                                                                             \
        EXPECT_EQ(std::size(TABLE), std::size(GOLDEN));                                                           \
        for (const MXX_cmd_def &c : TABLE) {                                                                      \
            bool found = false;                                                                                   \
            for (const ROW &g : GOLDEN)                                                                           \
                found = found || std::strcmp(g.name, c.name) == 0;                                                \
            EXPECT_TRUE(found) << c.name;                                                                         \
        }                                                                                                         \
    }

// The common case, which uses GoldenRow and expectRow.
#define GOLDEN_TABLE_TEST(MODEL, TABLE, GOLDEN) \
    GOLDEN_TABLE_TEST_OF(MODEL, TABLE, GOLDEN, mxx_test::GoldenRow, mxx_test::expectRow)
