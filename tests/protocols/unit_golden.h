#pragma once
// Golden tables of the unit-addressed controllers: like tests/mxx/golden_table.h
// with a unit column, either a fixed unit address (0: the word carries the
// time-out) or kCaller, the unit argument of the call.

#include "mxx/mxx_cmd.h"
#include "tests/mxx/golden_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>

namespace unit_test {

constexpr int kCaller = -1;

struct UnitRow {
    const char *name;
    unsigned id;
    int unit;
    int request;  // the fixed part of a variable request
    int reply;
    int timeout_ms;
    bool variable = false;
};

inline void PrintTo(const UnitRow &r, std::ostream *os) { *os << r.name; }

template <int N> const UnitRow *rowNamed(const UnitRow (&rows)[N], const char *name)
{
    for (const UnitRow &g : rows)
        if (std::strcmp(g.name, name) == 0)
            return &g;
    return nullptr;
}

inline void expectUnitRow(const UnitRow &g, const MXX_cmd_def *c)
{
    ASSERT_NE(c, nullptr) << g.name << " is not in the table";
    EXPECT_EQ(c->id, g.id);
    EXPECT_EQ(bool(c->flags & MXX_CMD_CALLER_UNIT), g.unit == kCaller);
    EXPECT_EQ(int(c->word), g.unit == kCaller ? 0 : g.unit);
    EXPECT_EQ(c->request, g.request);
    EXPECT_EQ(c->reply, g.reply);
    EXPECT_EQ(c->timeout_ms, g.timeout_ms);
    EXPECT_EQ(bool(c->flags & MXX_CMD_VAR_REQUEST), g.variable);
}

} // namespace unit_test

#define UNIT_GOLDEN_TABLE_TEST(MODEL, TABLE, GOLDEN) \
    GOLDEN_TABLE_TEST_OF(MODEL, TABLE, GOLDEN, unit_test::UnitRow, unit_test::expectUnitRow)
