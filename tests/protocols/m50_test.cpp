// The climate unit M50: its compiled table against the list written by hand,
// every command against the emulator, the parameter records of four sizes
// that share two ids, and the worker object that polls the units' status on
// its own thread: the groups a poll reads, a unit that stops answering and
// comes back, the lock held per group, and stopping the worker mid-poll.
#include "protocols/controllers/m50_comm.h"
#include "protocols/controllers/m50_protocol.h"
#include "tests/protocols/ctrl_link.h"
#include "tests/protocols/m50_golden.h"

#include <QSignalSpy>
#include <QThread>
#include <gtest/gtest.h>

#include <algorithm>

using ctrl_test::Args;
using ctrl_test::DeviceLink;
using ctrl_test::Link;
using unit_test::kCaller;

UNIT_GOLDEN_TABLE_TEST(M50, M50_commands, m50_test::kM50)

namespace {

int m50Probe(int id, int) { return M50_probe(id); }

#define MXX_CMD CTRL_COMMAND
#define MXX_CMD_ARGS CTRL_COMMAND
const ctrl_test::Command kCommands[] = {
#include "protocols/controllers/m50_cmds.def"
};

unsigned unitOf(const void *record) { return mxx_le::get_u16(static_cast<const unsigned char *>(record)); }

// The addresses of the status records a spy caught, in order.
template <typename T> std::vector<unsigned> units(const QSignalSpy &spy)
{
    std::vector<unsigned> u;
    for (const QList<QVariant> &args : spy)
        u.push_back(unitOf(args.at(0).value<T>().bytes));
    return u;
}

int countOf(const std::vector<unsigned> &v, unsigned unit) { return int(std::count(v.begin(), v.end(), unit)); }

// A device object with an M50 protocol bound to a worker thread.
struct PollLink : DeviceLink<M50Protocol> {
    explicit PollLink(std::vector<std::string> args) : DeviceLink<M50Protocol>("m50", std::move(args))
    {
        worker.start();
        if (ok)
            protocol->bind(device->connId(), &worker); // again, now with the worker
        MXX_set_cmd_num_try(device->connId(), 1);
    }
    ~PollLink() { stop(); }
    bool stop()
    {
        worker.requestInterruption();
        worker.quit();
        return worker.wait(10000);
    }
    QThread worker;
};

} // namespace

TEST(M50Emulator, EveryCommandGoesToItsUnitAndIsAnswered)
{
    Link link("m50", m50Probe, M50_test_probe, 22);
    ASSERT_TRUE(link.ok);
    ctrl_test::expectEveryCommand(
        link, kCommands, m50_test::kM50,
        [](const unit_test::UnitRow &g) { return unsigned(g.unit == kCaller ? Args::kInt : g.unit); },
        // Unit 7 is no panel, heater or evaporator: the parameters have a test of their own.
        [](const unit_test::UnitRow &g) { return !(g.unit == kCaller && (g.id == 8201 || g.id == 8202)); });
}

TEST(M50Protocol, ParameterRecordsOfFourSizesReachTheirUnits)
{
    DeviceLink<M50Protocol> link("m50");
    ASSERT_TRUE(link.ok);
    MXX_set_cmd_num_try(link.device->connId(), 1);
    M50Protocol &p = *link.protocol;
    M50_hmi_params hmi, hmi_back;
    M50_heater_params heat, heat_back;
    M50_evap_params evap, evap_back;
    M50_cond_params cond, cond_back;
    auto fill = [](auto &r, int seed) {
        for (size_t i = 0; i < sizeof r.bytes; ++i)
            r.bytes[i] = uint8_t(i * 5 + seed);
    };
    fill(hmi, 1), fill(heat, 2), fill(evap, 3), fill(cond, 4);
    ASSERT_TRUE(p.setParamsHmi(0x101, hmi));
    ASSERT_TRUE(p.setParamsHeat(0x202, heat));
    ASSERT_TRUE(p.setParamsEvap(0x303, evap));
    ASSERT_TRUE(p.setParamsCond(cond));
    ASSERT_TRUE(p.getParamsHmi(0x101, hmi_back));
    ASSERT_TRUE(p.getParamsHeat(0x202, heat_back));
    ASSERT_TRUE(p.getParamsEvap(0x303, evap_back));
    ASSERT_TRUE(p.getParamsCond(cond_back));
    EXPECT_EQ(std::memcmp(&hmi, &hmi_back, sizeof hmi), 0);
    EXPECT_EQ(std::memcmp(&heat, &heat_back, sizeof heat), 0);
    EXPECT_EQ(std::memcmp(&evap, &evap_back, sizeof evap), 0);
    EXPECT_EQ(std::memcmp(&cond, &cond_back, sizeof cond), 0);
    const auto words = link.emu->words(8202);
    EXPECT_EQ(words, (std::vector<unsigned>{0x101, 0x202, 0x303, 5}));
    // A record of another unit kind is refused by the unit addressed.
    EXPECT_FALSE(p.setParamsHeat(0x101, heat));
    EXPECT_FALSE(p.getParamsEvap(0x202, evap_back));
}

TEST(M50Protocol, TextsFlashAndUnbinding)
{
    DeviceLink<M50Protocol> link("m50", {"--stopped", "--silent-unit", "9:0:1000"});
    ASSERT_TRUE(link.ok);
    M50Protocol &p = *link.protocol;
    EXPECT_EQ(p.getFwVersion(0x104), "V2.01.07"); // 8 characters, whole
    EXPECT_EQ(p.getFwVersion(9), "");
    int result = -1;
    ASSERT_TRUE(p.eraseExtFlash(0x104, result));
    EXPECT_EQ(result & 0xffff, 0x104); // this emulator's replies begin with the unit
    EXPECT_TRUE(p.restart(0x104));
    M50_error_log log;
    ASSERT_TRUE(p.getErrorLog(0x204, log));
    EXPECT_EQ(unitOf(log.bytes), 0x204u);

    // Bound without a worker: the status requests go nowhere.
    p.bind(link.device->connId(), nullptr);
    QSignalSpy cond(&p, &M50Protocol::statusCondData);
    EXPECT_FALSE(p.readStatusCond());
    EXPECT_FALSE(p.readStatusHHE(0x300));

    p.unbind();
    EXPECT_FALSE(p.isBound());
    M50_cond_status st;
    EXPECT_FALSE(p.getStatusCond(st));
    EXPECT_EQ(p.getFwVersion(0x104), "");
    QCoreApplication::processEvents();
    EXPECT_EQ(cond.count(), 0);
}

TEST(M50Poll, SubnetSelectsTheGroups)
{
    PollLink link({"--stopped"});
    ASSERT_TRUE(link.ok);
    M50Protocol &p = *link.protocol;
    struct Case {
        int subnet;
        std::vector<unsigned> groups;
    } cases[] = {
        {0x100, {0x104, 0x304}},
        {0x200, {0x204, 0x304}},
        {0x300, {0x104, 0x204, 0x304}},
        {0x004, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.subnet);
        QSignalSpy hmi(&p, &M50Protocol::statusHmiData), heater(&p, &M50Protocol::statusHeaterData),
            evap(&p, &M50Protocol::statusEvapData), cond(&p, &M50Protocol::statusCondData);
        ASSERT_TRUE(p.readStatusHHE(c.subnet));
        ASSERT_TRUE(p.readStatusCond()); // queued behind the poll: its end
        ASSERT_TRUE(velox_test::waitFor([&] { return cond.count() == 1; }));
        EXPECT_EQ(units<M50_hmi_status>(hmi), c.groups);
        EXPECT_EQ(units<M50_heater_status>(heater), c.groups);
        EXPECT_EQ(units<M50_evap_status>(evap), c.groups);
        EXPECT_EQ(unitOf(cond.at(0).at(0).value<M50_cond_status>().bytes), 5u);
    }
    // Single reads.
    QSignalSpy heater(&p, &M50Protocol::statusHeaterData);
    ASSERT_TRUE(p.readStatusHeater(0x222));
    ASSERT_TRUE(velox_test::waitFor([&] { return heater.count() == 1; }));
    EXPECT_EQ(units<M50_heater_status>(heater), std::vector<unsigned>{0x222});
}

TEST(M50Poll, UnitThatStopsAnsweringAndComesBack)
{
    // Unit 0x204 answers two polls (6 requests), then three go unanswered.
    PollLink link({"--stopped", "--silent-unit", "516:6:9"});
    ASSERT_TRUE(link.ok);
    M50Protocol &p = *link.protocol;
    QSignalSpy hmi(&p, &M50Protocol::statusHmiData), evap(&p, &M50Protocol::statusEvapData);
    std::vector<std::vector<unsigned>> rounds;
    for (int r = 0; r < 7; ++r) {
        const int before = hmi.count();
        ASSERT_TRUE(p.readStatusHHE(0x300));
        // Each poll ends with the evaporator at 0x304, which always answers.
        ASSERT_TRUE(velox_test::waitFor([&] { return countOf(units<M50_evap_status>(evap), 0x304) == r + 1; }));
        std::vector<unsigned> seen;
        for (int i = before; i < hmi.count(); ++i)
            seen.push_back(unitOf(hmi.at(i).at(0).value<M50_hmi_status>().bytes));
        rounds.push_back(seen);
    }
    const std::vector<unsigned> all = {0x104, 0x204, 0x304}, without = {0x104, 0x304};
    EXPECT_EQ(rounds, (std::vector<std::vector<unsigned>>{all, all, without, without, without, all, all}));
}

TEST(M50Poll, LockIsHeldPerGroupAndLetGoBetweenGroups)
{
    // 0x204 never answers: its group holds the lock for three time-outs.
    PollLink link({"--stopped", "--silent-unit", "516:0:1000"});
    ASSERT_TRUE(link.ok);
    M50Protocol &p = *link.protocol;
    link.setMark();
    ASSERT_TRUE(p.readStatusHHE(0x300));
    // Once the worker asks 0x204 for its panel status, a locked command of
    // the protocol waits for the group's end: it goes out after the group's
    // last request, never between its requests.
    ASSERT_FALSE(link.emu->waitLine("rx 8301 word=516", link.mark).empty());
    M50_cond_status st;
    EXPECT_TRUE(p.getStatusCond(st));
    size_t evap_204 = 0, cond = 0;
    ASSERT_FALSE(link.emu->waitLine("rx 8304 word=516", link.mark, std::chrono::seconds(10), &evap_204).empty());
    ASSERT_FALSE(link.emu->waitLine("rx 8303 word=5", link.mark, std::chrono::seconds(10), &cond).empty());
    EXPECT_GT(cond, evap_204);
    // The poll goes on with the next group.
    EXPECT_FALSE(link.emu->waitLine("rx 8304 word=772", link.mark).empty());
}

namespace {

struct StopCase {
    const char *name;
    std::function<void(PollLink &)> before_stop; // while the poll waits
};

class M50Stop : public ::testing::TestWithParam<StopCase>
{
};

} // namespace

TEST_P(M50Stop, StoppingTheWorkerWhileAPollWaits)
{
    PollLink link({"--stopped", "--silent-unit", "516:0:1000"});
    ASSERT_TRUE(link.ok);
    link.setMark();
    ASSERT_TRUE(link.protocol->readStatusHHE(0x200));
    ASSERT_TRUE(link.protocol->readStatusCond()); // queued behind the poll
    // The worker waits for 0x204, which does not answer.
    ASSERT_FALSE(link.emu->waitLine("rx 8301 word=516", link.mark).empty());
    GetParam().before_stop(link);
    ASSERT_TRUE(link.stop()); // ends once the read in flight is done
    EXPECT_TRUE(link.worker.isFinished());
    // Nothing more is asked; the poll did not go on to its last group, and
    // the queued read was not made.
    const size_t stopped_at = link.emu->lineCount();
    velox_test::waitFor([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_TRUE(link.emu->linesWith("rx 830", stopped_at).empty());
    EXPECT_TRUE(link.emu->linesWith("rx 8301 word=772", link.mark).empty());
    EXPECT_TRUE(link.emu->linesWith("rx 8303", link.mark).empty());
}

INSTANTIATE_TEST_SUITE_P(
    M50Poll, M50Stop,
    ::testing::Values(StopCase{"Stopped", [](PollLink &) {}},
                      // The worker is let go (deleted on its thread once its slot returns).
                      StopCase{"UnboundFirst", [](PollLink &l) { l.protocol->unbind(); }},
                      // The connection ends under the read in flight.
                      StopCase{"ConnectionEndedFirst", [](PollLink &l) { l.device->disconnect(); }}),
    [](const auto &info) { return std::string(info.param.name); });
