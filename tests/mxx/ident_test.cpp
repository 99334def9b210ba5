// Identification: the probe schedule against a silent unit, and every serial
// letter and legacy probe to its device type and try count.
#include "comm/comm.h"
#include "protocols/mdd_comm.h"
#include "mxx/mxx_comm.h"
#include "scripted_peer.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace mxx_test;

namespace {

struct Outcome {
    std::atomic<int> type{-1};
    std::atomic<int> tries{-1};
    std::atomic<int> ended{0};
};

void connected(int id, MXX_connection *, int type, void *user)
{
    auto *o = static_cast<Outcome *>(user);
    o->tries = MXX_get_cmd_num_try(id);
    o->type = type;
}
void ended(int, MXX_connection *, void *user) { ++static_cast<Outcome *>(user)->ended; }

struct Unit {
    const char *what;
    Bytes serial;       // answer to 8007 (empty: no answer)
    unsigned legacy_id; // answer to the legacy probes: 2109 or 2001 (0: none)
    int type;
    int tries;
};

void PrintTo(const Unit &u, std::ostream *os) { *os << u.what; }

class Identify : public ::testing::TestWithParam<Unit>
{
protected:
    void SetUp() override { ASSERT_EQ(comm_init(), 0); }
};

Bytes serial(const char *s) { return Bytes(s, s + 8); }

TEST_P(Identify, TypeAndTryCount)
{
    const Unit u = GetParam();
    ScriptedPeer peer(u, [](ScriptedPeer &p, const Received &r, Unit &u) {
        if (r.id == 8007 && !u.serial.empty())
            p.send(frame(9007, 0, u.serial));
        if ((r.id == 1109 && u.legacy_id == 2109) || (r.id == 1001 && u.legacy_id == 2001))
            p.send(frame(u.legacy_id, 0));
    });
    Outcome o;
    int id = 0;
    ASSERT_EQ(MXX_connect(peer.connString().c_str(), &id, connected, nullptr, ended, MDD_probe, MDD_test_probe, &o),
              0);
    ASSERT_EQ(MXX_wait_connected(id, 10000), 0);
    EXPECT_EQ(o.type, u.type);
    EXPECT_EQ(o.tries, u.tries);
    MXX_disconnect(id);
    EXPECT_EQ(o.ended, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Models, Identify,
    ::testing::Values(Unit{"K is M51, never M55 or M50", serial("K0000001"), 0, 24, 1},
                      Unit{"O M60", serial("O0000001"), 0, 26, 8}, Unit{"G M58", serial("G0000001"), 0, 20, 3},
                      Unit{"J M56", serial("J0000001"), 0, 21, 3}, Unit{"L M52", serial("L0000001"), 0, 23, 3},
                      Unit{"TRV-617C M48", serial("TRV-617C"), 0, 72, 3},
                      Unit{"I M41", serial("I0000001"), 0, 18, 3}, Unit{"H M40", serial("H0000001"), 0, 17, 3},
                      Unit{"M M38", serial("M0000001"), 0, 16, 3}, Unit{"F M36", serial("F0000001"), 0, 15, 3},
                      Unit{"E M34", serial("E0000001"), 0, 14, 3}, Unit{"D M32", serial("D0000001"), 0, 13, 3},
                      Unit{"C M30", serial("C0000001"), 0, 12, 3}, Unit{"B M28", serial("B0000001"), 0, 11, 3},
                      Unit{"8 M26", serial("80000001"), 0, 9, 6}, Unit{"7 M24", serial("70000001"), 0, 8, 3},
                      Unit{"6 M22", serial("60000001"), 0, 6, 3}, Unit{"A M21", serial("A0000001"), 0, 10, 3},
                      Unit{"5 M20", serial("50000001"), 0, 5, 3}, Unit{"2 M18", serial("20000001"), 0, 4, 3},
                      Unit{"unknown letter M17", serial("Z0000001"), 0, 3, 3},
                      Unit{"2001 M16", {}, 2001, 2, 3}, Unit{"2109 M15", {}, 2109, 1, 3}),
    [](const ::testing::TestParamInfo<Unit> &info) { return "unit" + std::to_string(info.index); });

// What the main window takes for the spectrometer unit and the radio modem:
// their own codes 17 and 18, and also 14 and 15 (M34 and M36).
TEST(IdentifyTests, UnitAndModemAsTheWindowTellsThem)
{
    for (int type = -1; type <= 256; ++type) {
        SCOPED_TRACE(type);
        EXPECT_EQ(MXX_is_unit_type(type), type == 17 || type == 14);
        EXPECT_EQ(MXX_is_modem_type(type), type == 18 || type == 15);
    }
}

// A serial-number reply without data identifies only as M17: no letter is
// read from bytes that never arrived.
TEST(IdentifyTests, EmptySerialReplyIsM17)
{
    auto frameBytes = frame(9007, 0, {});
    MXX_frame f{};
    std::copy(frameBytes.begin(), frameBytes.end(), f.raw);
    f.raw[12] = 'K'; // a stale byte where a letter would be
    int type = -1;
    EXPECT_EQ(MDD_test_probe(0, &f, &type, 0), 1);
    EXPECT_EQ(type, 3);
    auto other = frame(9000, 0, {'H'});
    std::copy(other.begin(), other.end(), f.raw);
    EXPECT_EQ(MDD_test_probe(0, &f, &type, 0), 0);
    EXPECT_EQ(type, 0);
}

TEST(IdentifyTests, ProbeCadenceAndGivingUp)
{
    ASSERT_EQ(comm_init(), 0);
    ScriptedPeer peer(nullptr); // never answers
    Outcome o;
    int id = 0;
    // The disconnected callback holds the ending connection until the waiter
    // has its answer, so the waiter is answered while the connection is
    // still there.
    static std::atomic<bool> waiter_done{false};
    auto ended_after_waiter = [](int, MXX_connection *, void *user) {
        velox_test::waitFor([] { return waiter_done.load(); }, std::chrono::seconds(5));
        ++static_cast<Outcome *>(user)->ended;
    };
    ASSERT_EQ(MXX_connect(peer.connString().c_str(), &id, connected, nullptr, ended_after_waiter, MDD_probe,
                          MDD_test_probe, &o),
              0);
    // Waiters wake when identification gives up, and are told the
    // connection ended, never that a device is there.
    EXPECT_EQ(MXX_wait_connected(id, 10000), -3);
    waiter_done = true;
    ASSERT_TRUE(velox_test::waitFor([&] { return o.ended == 1; }));
    EXPECT_EQ(o.type, -1) << "never connected";
    const auto got = peer.received();
    std::vector<std::pair<unsigned, unsigned>> ids;
    for (const auto &r : got)
        ids.push_back({r.id, r.word});
    EXPECT_EQ(ids, (std::vector<std::pair<unsigned, unsigned>>{
                       {8007, 1}, {8007, 1}, {8007, 100}, {1109, 1000}, {1001, 1000}}));
}

TEST(IdentifyTests, AnsweredFirstProbeStopsTheSchedule)
{
    ASSERT_EQ(comm_init(), 0);
    ScriptedPeer peer([](ScriptedPeer &p, const Received &r) {
        if (r.id == 8007)
            p.send(frame(9007, 0, serial("H1234567")));
    });
    Outcome o;
    int id = 0;
    ASSERT_EQ(MXX_connect(peer.connString().c_str(), &id, connected, nullptr, ended, MDD_probe, MDD_test_probe, &o),
              0);
    ASSERT_EQ(MXX_wait_connected(id, 10000), 0);
    // Several idle periods later no further probe has gone out.
    std::this_thread::sleep_for(std::chrono::milliseconds(5 * MXX_WAIT_PERIOD_MS));
    EXPECT_EQ(peer.received().size(), 1u);
    MXX_disconnect(id);
}

} // namespace
