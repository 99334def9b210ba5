// Compiled command descriptors and event rows of M15, M16, M18, M38, M58 and
// the text channel against their lists, written by hand.
#include "protocols/meters/m15_comm.h"
#include "protocols/meters/m16_comm.h"
#include "protocols/meters/m18_comm.h"
#include "protocols/meters/m38_comm.h"
#include "protocols/meters/m58_comm.h"
#include "protocols/meters/mch_comm.h"
#include "tests/protocols/m15_m16_golden.h"
#include "tests/protocols/m18_golden.h"
#include "tests/protocols/m38_golden.h"
#include "tests/protocols/m58_mch_golden.h"

#include <gtest/gtest.h>

GOLDEN_TABLE_TEST(M15, M15_commands, meters_test::kM15)
GOLDEN_TABLE_TEST(M16, M16_commands, meters_test::kM16)
GOLDEN_TABLE_TEST(M18, M18_commands, m18_test::kM18)
GOLDEN_TABLE_TEST(M38, M38_commands, m38_test::kM38)
GOLDEN_TABLE_TEST(M58, M58_commands, m58_test::kM58)
GOLDEN_TABLE_TEST(MCH, MCH_commands, m58_test::kMCH)

TEST(MCHTable, MessageGoesWithoutWaitingUpToTheWholeRecord)
{
    EXPECT_TRUE(MCH_commands[0].flags & MXX_CMD_NO_WAIT);
    EXPECT_EQ(MCH_commands[0].request_max, 4096);
}

TEST(M18Models, NamesOfTheFamily)
{
    const struct {
        int model;
        const char *name;
    } cases[] = {{0, "HX-410"}, {1, "HX-415"}, {2, "HX-510"}, {3, "HX-520"}, {4, "HX-411"}, {5, ""},
                 {6, "PV-63"},  {7, "PV-68"},  {8, "PV-51"},  {9, "PV-52"},  {10, "NC-63"}, {11, "NC-65"},
                 {12, ""},      {15, ""},      {16, "PV-53"}, {17, ""},      {-1, ""}};
    for (const auto &c : cases)
        EXPECT_STREQ(M18_model_name(c.model), c.name) << c.model;
}

TEST(M18Models, FeatureMasks)
{
    // Every model's mask as the bits it has; a request is met when all its bits are.
    const unsigned masks[] = {0x00, 0x9B, 0x9E, 0xBB, 0x0A, 0x00, 0x9E, 0xCA, 0x00, 0x0A, 0x9B, 0x9B, 0x00, 0x00};
    for (int model = 0; model < int(std::size(masks)); ++model)
        for (unsigned bit = 1; bit <= 0x80; bit <<= 1)
            EXPECT_EQ(M18_model_has_feature(model, bit), (masks[model] & bit) != 0) << model << " " << bit;
    const struct {
        int model;
        unsigned feats;
        bool has;
    } cases[] = {
        {7, 0x40, true},  {1, 0x40, false}, {3, 0x21, true}, {4, 0x0A, true}, {4, 0x0B, false},
        {8, 0x00, true},  {1, 0x100, true}, {16, 0x01, false}, {-1, 0x02, false}, {2, 0x96, true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(M18_model_has_feature(c.model, c.feats), c.has) << c.model << " " << c.feats;
}

namespace {

struct EventRow {
    unsigned id;
    int size;        // least data bytes (records: the record)
    int device_type;
    int kind;
};

template <int N> void expectEvents(const MXX_event_def (&table)[N], std::initializer_list<EventRow> golden)
{
    ASSERT_EQ(size_t(N), golden.size());
    int i = 0;
    for (const EventRow &g : golden) {
        SCOPED_TRACE(g.id);
        EXPECT_EQ(table[i].id, g.id);
        EXPECT_EQ(table[i].size, g.size);
        EXPECT_EQ(table[i].device_type, g.device_type);
        EXPECT_EQ(table[i].kind, g.kind);
        ++i;
    }
}

} // namespace

TEST(OtherEvents, RowsMatchTheFrameLayouts)
{
    // M15: a 552-byte spectrum, two events taken without effect.
    expectEvents(M15_events, {{2020, 552, 1, MXX_EV_SPECTRUM}, {2030, 0, 1, MXX_EV_NOOP}, {2105, 0, 1, MXX_EV_NOOP}});
    // M16: a spectrum of at least its 22-byte head, the 4-byte counters.
    expectEvents(M16_events, {{2020, 22, 2, MXX_EV_SPECTRUM}, {2031, 4, 2, MXX_EV_RECORD}});
    // M38: two spectra in one measurement, the 256 channels ending at 3036 + 512.
    // M58: four records copied whole; the text channel's message by value.
    expectEvents(M58_events, {{10001, 1132, 20, MXX_EV_RECORD},
                              {10005, 18960, 20, MXX_EV_RECORD},
                              {10002, 3792, 20, MXX_EV_RECORD},
                              {10009, 1383, 20, MXX_EV_RECORD}});
    expectEvents(MCH_events, {{48878, 4096, 254, MXX_EV_VALUE}});
    expectEvents(M38_events, {{9000, 3548, 16, MXX_EV_SPECTRUM}, {9001, 0, 16, MXX_EV_NOOP}});
}
