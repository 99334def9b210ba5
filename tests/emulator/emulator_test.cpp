// Self-test of the instrument emulator over a plain socket and a pty, with
// frames built and parsed by the frame codec.
#include "mxx/m17_comm.h"
#include "mxx/m40_comm.h"
#include "mxx/m41_comm.h"
#include "mxx/mxx_frame.h"
#include "tests/emulator/emulator_process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

using velox_test::EmulatorProcess;
using Bytes = std::vector<unsigned char>;

namespace {

// One decoded frame from the emulator: id, word and status from its header, plus its data bytes.
struct Frame {
    unsigned id = 0, word = 0, status = 0;
    Bytes data;
};

// A raw link to the emulator: writes frames, collects the frames it sends.
class RawLink
{
public:
    // Uses the loopback TCP port when the emulator reported one, otherwise its pty set to raw mode
    // so frame bytes pass unchanged; a failed connect leaves m_fd at -1 and ok() false.
    explicit RawLink(const EmulatorProcess &emu)
    {
        if (emu.port() > 0) {
            m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(uint16_t(emu.port()));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(m_fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
                ::close(m_fd);
                m_fd = -1;
            }
        } else if (!emu.ptyPath().empty()) {
            m_fd = ::open(emu.ptyPath().c_str(), O_RDWR | O_NOCTTY);
            termios t{};
            tcgetattr(m_fd, &t);
            cfmakeraw(&t);
            tcsetattr(m_fd, TCSANOW, &t);
        }
        // The parser state is reset before the first MXX_parse call in next.
        MXX_parser_reset(&m_parser);
    }
    ~RawLink()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool ok() const { return m_fd >= 0; }

    void send(unsigned id, const Bytes &data, unsigned word = 1000)
    {
        Bytes f(MXX_HEADER_SIZE + 1 + data.size());
        const int n = MXX_frame_build(f.data(), int(f.size()), id, word, 0, data.data(), int(data.size()));
        // An ASSERT in a void method returns only from send; the failure is recorded and the test
        // body goes on.
        ASSERT_EQ(n, int(f.size()));
        ASSERT_EQ(::write(m_fd, f.data(), f.size()), ssize_t(f.size()));
    }

    // The next frame whose id is one of ids (others are skipped); false when
    // none came within the time-out or the link closed.
    bool next(std::initializer_list<unsigned> ids, Frame &out, int timeout_ms = 5000)
    {
        // The deadline is fixed once, so skipped frames and short reads do not stretch the total
        // wait.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            // Queued frames of other ids are discarded here, not kept for later calls.
            while (!m_frames.empty()) {
                Frame f = std::move(m_frames.front());
                m_frames.erase(m_frames.begin());
                for (unsigned id : ids)
                    if (f.id == id) {
                        out = std::move(f);
                        return true;
                    }
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  end - std::chrono::steady_clock::now())
                                  .count();
            // Checked only after the queue is emptied, so frames already parsed are still
            // delivered after the link closed or time ran out.
            if (left <= 0 || m_closed)
                return false;
            pollfd p{m_fd, POLLIN, 0};
            // A poll time-out or error loops back to recompute the time left; the loop ends once
            // that reaches zero.
            if (::poll(&p, 1, int(left)) <= 0)
                continue;
            unsigned char buf[65536];
            const ssize_t n = ::read(m_fd, buf, sizeof buf);
            // Zero or an error from read marks the link closed; the next pass returns false unless
            // a wanted frame is already queued.
            if (n <= 0) {
                m_closed = true;
                continue;
            }
            // The callback runs for each frame the parser completes from these bytes and copies it
            // out of m_rx into the queue of this link.
            MXX_parse(
                &m_parser, m_rx.get(), buf, int(n),
                [](const MXX_frame *fr, int, void *self) {
                    Frame f;
                    f.id = MXX_frame_id(fr);
                    f.word = MXX_frame_word(fr);
                    f.status = MXX_frame_status(fr);
                    f.data.assign(MXX_frame_data(fr), MXX_frame_data(fr) + MXX_frame_data_size(fr));
                    static_cast<RawLink *>(self)->m_frames.push_back(std::move(f));
                },
                this);
        }
    }

    // The answer to id 8007 is 9007; busy and error frames also end the wait, and if nothing comes
    // within five seconds the returned Frame keeps id 0.
    Frame ask(unsigned id, const Bytes &data)
    {
        send(id, data);
        Frame f;
        next({id + 1000, MXX_ID_BUSY, MXX_ID_ERROR}, f);
        return f;
    }

    bool closed() const { return m_closed; }

private:
    int m_fd = -1;
    bool m_closed = false;
    MXX_parser m_parser;
    // The frame buffer that MXX_parse fills before each callback.
    std::unique_ptr<MXX_frame> m_rx{new MXX_frame};
    std::vector<Frame> m_frames;
};

// Each value becomes four little-endian bytes: i32s({2}) gives 02 00 00 00, and negatives follow
// from the unsigned conversion.
Bytes i32s(std::initializer_list<int32_t> values)
{
    Bytes b;
    for (int32_t v : values)
        for (int i = 0; i < 4; ++i)
            b.push_back(uint8_t(uint32_t(v) >> (8 * i)));
    return b;
}

// Sends the float's bit pattern as one 32-bit little-endian value.
Bytes f32(float v)
{
    uint32_t u;
    std::memcpy(&u, &v, 4);
    return i32s({int32_t(u)});
}

// A size mismatch fails the check, and only the shorter of the two lengths is copied.
template <typename T> T record(const Frame &f)
{
    T r;
    EXPECT_EQ(f.data.size(), sizeof r);
    std::memcpy(&r, f.data.data(), std::min(sizeof r, f.data.size()));
    return r;
}

// Two lowercase digits per byte, the form compared against the emulator's data= text.
std::string hex(const Bytes &b)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (unsigned char c : b)
        s += d[c >> 4], s += d[c & 15];
    return s;
}

// A request of the declared size for every command; sensible values where zeros would be refused.
Bytes request_for(const MXX_cmd_def &c)
{
    // Commands whose zero-filled request would be refused get fixed contents here; any other id
    // gets c.request zero bytes.
    static const std::map<unsigned, Bytes> special = {
        {8003, i32s({2023, 5, 17, 8, 9, 10})},
        {8025, [] { Bytes b = i32s({1}); Bytes v = f32(0.0f); b.insert(b.end(), v.begin(), v.end()); return b; }()},
    };
    auto it = special.find(c.id);
    return it != special.end() ? it->second : Bytes(size_t(c.request), 0);
}

void every_command_answers(const MXX_cmd_def *table, int count, const std::vector<std::string> &args)
{
    // Each call starts its own emulator, so nothing one table does carries into the next.
    EmulatorProcess emu(args);
    ASSERT_TRUE(emu.ok());
    RawLink link(emu);
    ASSERT_TRUE(link.ok());
    for (int i = 0; i < count; ++i) {
        const MXX_cmd_def &c = table[i];
        // Commands flagged MXX_CMD_NO_WAIT get no reply, so asking would only wait out the
        // time-out.
        if (c.flags & MXX_CMD_NO_WAIT)
            continue; // restart: no answer
        SCOPED_TRACE(c.name);
        const Bytes req = request_for(c);
        // The mark is taken before sending, so only this command's rx line is counted.
        const size_t mark = emu.lineCount();
        const Frame f = link.ask(c.id, req);
        // The reply id is the request id plus 1000, with status 0 and data of the declared reply
        // size.
        EXPECT_EQ(f.id, c.id + 1000u);
        EXPECT_EQ(f.status, 0u);
        EXPECT_EQ(int(f.data.size()), c.reply);
        // What it received is what was sent.
        emu.waitLine("rx " + std::to_string(c.id), mark);
        // waitLine above let the line arrive; received then drains again and exactly one line is
        // expected.
        const auto rx = emu.received(c.id, mark);
        ASSERT_EQ(rx.size(), 1u);
        EXPECT_EQ(rx[0], hex(req));
    }
}

} // namespace

TEST(Emulator, EveryUnitCommandAnswersWithItsDeclaredSize)
{
    // With no --model the default model answers both the M17 and the M40 tables, each in its own
    // emulator.
    every_command_answers(M17_commands, M17_command_count, {"--tcp", "0", "--stopped"});
    every_command_answers(M40_commands, M40_command_count, {"--tcp", "0", "--stopped"});
}

TEST(Emulator, EveryModemCommandAnswersWithItsDeclaredSize)
{
    every_command_answers(M41_commands, M41_command_count, {"--tcp", "0", "--model", "modem", "--stopped"});
}

TEST(Emulator, SerialNumberFromTheCommandLineOverTcpAndPty)
{
    struct Case {
        std::vector<std::string> args;
        std::string serial;
    } cases[] = {{{"--tcp", "0"}, "H0000001"},
                 {{"--pty", "--model", "modem"}, "I0000001"},
                 {{"--pty", "--serial-letter", "V", "--serial-number", "42"}, "V0000042"}};
    for (const Case &c : cases) {
        EmulatorProcess emu(c.args);
        ASSERT_TRUE(emu.ok());
        RawLink link(emu);
        ASSERT_TRUE(link.ok());
        // An empty 8007 request; the reply data, read as text, is the serial, which depends on the
        // model and the serial options.
        const Frame f = link.ask(8007, {});
        EXPECT_EQ(std::string(f.data.begin(), f.data.end()), c.serial);
    }
}

TEST(Emulator, RefusesUnknownCommandsAndRequestsOfTheWrongSize)
{
    EmulatorProcess emu({"--tcp", "0", "--stopped"});
    RawLink link(emu);
    ASSERT_TRUE(link.ok());
    // Unknown id 1109 and a 4-byte request where 8 are declared both get the error frame; 8010 and
    // 8023 are accepted but answer with status 1.
    EXPECT_EQ(link.ask(1109, {}).id, unsigned(MXX_ID_ERROR));
    EXPECT_EQ(link.ask(8014, i32s({0})).id, unsigned(MXX_ID_ERROR)); // 4 of 8 bytes
    EXPECT_EQ(link.ask(8010, i32s({2})).status, 1u);                  // no detector 2
    EXPECT_EQ(link.ask(8023, i32s({0, 999})).status, 1u);             // no such entry
}

TEST(Emulator, InjectsFaultsOnRequest)
{
    // Each --fault option names a kind and a command id, followed by further numbers; the steps
    // below check each kind in turn.
    EmulatorProcess emu({"--tcp", "0", "--stopped", "--fault", "busy:8201:2", "--fault", "error:8022:1:5",
                         "--fault", "refuse:8012", "--fault", "silent:8009:1", "--fault", "size:8203:1:4",
                         "--fault", "bad-check:8008:1", "--fault", "late:8001:1:300", "--fault", "drop:8002"});
    RawLink link(emu);
    ASSERT_TRUE(link.ok());
    Frame f;
    link.send(8201, {});
    // The first 8201 is answered by a busy frame instead of 9201.
    ASSERT_TRUE(link.next({9201, MXX_ID_BUSY}, f));
    EXPECT_EQ(f.id, unsigned(MXX_ID_BUSY));
    EXPECT_EQ(f.status, 0u);
    EXPECT_EQ(link.ask(8201, {}).id, unsigned(MXX_ID_BUSY));
    // After two busy answers the third request is served with the full record.
    EXPECT_EQ(link.ask(8201, {}).data.size(), sizeof(M40_params)); // the third try is answered

    f = link.ask(8022, {});
    EXPECT_EQ(f.id, unsigned(MXX_ID_ERROR));
    EXPECT_EQ(f.status, 5u);
    // The error applies once; the second 8022 gets its normal reply.
    EXPECT_EQ(link.ask(8022, {}).id, 9022u);

    f = link.ask(8012, {});
    EXPECT_EQ(f.id, 9012u);
    EXPECT_EQ(f.status, 1u);

    link.send(8009, {});
    // One reply is swallowed, so 300 ms of waiting sees nothing, and the next request is answered.
    EXPECT_FALSE(link.next({9009}, f, 300));
    EXPECT_EQ(link.ask(8009, {}).id, 9009u);

    // The reply comes four bytes longer than the record.
    EXPECT_EQ(link.ask(8203, {}).data.size(), sizeof(M40_status) + 4);

    link.send(8008, {}); // its reply fails the data check and is dropped
    EXPECT_FALSE(link.next({9008}, f, 300));

    link.send(8001, {});
    // No reply within 100 ms, but one within the following three seconds.
    EXPECT_FALSE(link.next({9001}, f, 100));
    EXPECT_TRUE(link.next({9001}, f, 3000));

    link.send(8002, {});
    // Instead of answering, the emulator closes the connection and prints "client dropped".
    EXPECT_FALSE(link.next({9002}, f, 3000));
    EXPECT_TRUE(link.closed());
    EXPECT_FALSE(emu.waitLine("client dropped").empty());
}

TEST(Emulator, StartsWithLoggingOnWhenAsked)
{
    // Starts already logging; with two stored groups the first record belongs to group 3.
    EmulatorProcess emu({"--tcp", "0", "--cadence-ms", "20", "--log-groups", "2", "--logging"});
    RawLink link(emu);
    ASSERT_TRUE(link.ok());
    Frame f;
    ASSERT_TRUE(link.next({9000}, f));
    const M40_spect16d first = record<M40_spect16d>(f);
    EXPECT_EQ(first.logging, 1);
    EXPECT_EQ(first.group_id.get(), 3u); // a new group after the two stored ones
}

TEST(Emulator, StreamsRecordsAndLogsWhileLoggingIsOn)
{
    EmulatorProcess emu({"--tcp", "0", "--cadence-ms", "20", "--log-groups", "2"});
    RawLink link(emu);
    ASSERT_TRUE(link.ok());
    Frame f;
    ASSERT_TRUE(link.next({9000}, f));
    M40_spect16d first = record<M40_spect16d>(f);
    EXPECT_EQ(first.logging, 0);
    EXPECT_EQ(first.gps_status, 3);
    // The lambda sums detector 0's channel counts, which must equal the record's total.
    EXPECT_EQ(first.det[0].total.get(), [&] {
        uint32_t t = 0;
        for (auto &c : first.det[0].counts)
            t += c;
        return t;
    }());
    EXPECT_GT(first.det[0].total.get(), 100u);

    // Groups of 3 and 4 entries; a group names its first and last entry
    // counting from 1.
    M40_log_info info = record<M40_log_info>(link.ask(8022, {}));
    // Two stored groups of 3 and 4 entries make 7.
    EXPECT_EQ(info.spect_entries.get(), 7u);
    M40_log_group_info page = record<M40_log_group_info>(link.ask(8027, i32s({0})));
    ASSERT_EQ(page.count.get(), 2u);
    // The second group spans entries 4 to 7.
    EXPECT_EQ(page.first_entry[1].get(), 4u);
    EXPECT_EQ(page.last_entry[1].get(), 7u);
    // Entry index 3 counted from 0 is entry 4 counted from 1, the first entry of group 2.
    Frame entry = link.ask(8023, i32s({0, 3}));
    EXPECT_EQ(record<M40_log_spect_entry>(entry).spect.group_id.get(), 2u);

    // Value 1 switches logging on; the loop skips records streamed before it took effect.
    EXPECT_EQ(link.ask(8018, i32s({1})).status, 0u);
    M40_spect16d logged{};
    do
        ASSERT_TRUE(link.next({9000}, f));
    while ((logged = record<M40_spect16d>(f)).logging == 0);
    EXPECT_EQ(logged.group_id.get(), 3u);
    EXPECT_GT(logged.record_id.get(), first.record_id.get());
    // One more record before logging goes off, so at least two are logged and the count is at
    // least 7 + 2 = 9.
    ASSERT_TRUE(link.next({9000}, f));
    EXPECT_EQ(link.ask(8018, i32s({0})).status, 0u);

    info = record<M40_log_info>(link.ask(8022, {}));
    EXPECT_GE(info.spect_entries.get(), 9u);
    // Listing from group index 2 returns only the new group, starting at entry 8 just after the
    // seven older ones.
    page = record<M40_log_group_info>(link.ask(8027, i32s({2})));
    ASSERT_EQ(page.count.get(), 1u);
    EXPECT_EQ(page.first_entry[0].get(), 8u);
    EXPECT_EQ(page.last_entry[0].get(), info.spect_entries.get());
    // Index 7 from 0 is entry 8, the first logged record seen above.
    entry = link.ask(8023, i32s({0, 7}));
    EXPECT_EQ(record<M40_log_spect_entry>(entry).spect.record_id.get(), logged.record_id.get());

    // After 8025 with 1 and 1.0 the spectrum entries and groups are gone, while stab_entries_a
    // reads 4.
    Bytes clear = i32s({1});
    Bytes one = f32(1.0f);
    clear.insert(clear.end(), one.begin(), one.end());
    EXPECT_EQ(link.ask(8025, clear).status, 0u);
    info = record<M40_log_info>(link.ask(8022, {}));
    EXPECT_EQ(info.spect_entries.get(), 0u);
    EXPECT_EQ(info.stab_entries_a.get(), 4u);
    EXPECT_EQ(record<M40_log_group_info>(link.ask(8027, i32s({0}))).count.get(), 0u);
}

TEST(Emulator, LoggingTimeGoesOnAcrossClients)
{
    // Logging switched on once the stream has run for more than a second;
    // the unit logs on while its client goes and a new one comes.
    EmulatorProcess emu({"--tcp", "0", "--cadence-ms", "100"});
    ASSERT_TRUE(emu.ok());
    uint32_t before = 0;
    {
        RawLink link(emu);
        ASSERT_TRUE(link.ok());
        Frame f;
        do
            ASSERT_TRUE(link.next({9000}, f));
        while (record<M40_spect16d>(f).record_id.get() < 15);
        EXPECT_EQ(link.ask(8018, i32s({1})).status, 0u);
        M40_spect16d r{};
        do
            ASSERT_TRUE(link.next({9000}, f));
        while ((r = record<M40_spect16d>(f)).logging == 0);
        before = r.logging_time_s.get();
    }
    // Waits for the emulator to report the first client gone, so the next link is a new client.
    ASSERT_FALSE(emu.waitLine("client closed").empty());

    RawLink again(emu);
    ASSERT_TRUE(again.ok());
    Frame f;
    ASSERT_TRUE(again.next({9000}, f));
    const M40_spect16d r = record<M40_spect16d>(f);
    EXPECT_EQ(r.logging, 1);
    // The time keeps counting while no client is connected; the 3600 bound catches an unsigned
    // value that wrapped below zero.
    EXPECT_GE(r.logging_time_s.get(), before);
    EXPECT_LT(r.logging_time_s.get(), 3600u) << "seconds since logging began, not below zero";
}

TEST(Emulator, RecordIdsJumpOnRequest)
{
    // The expected ids run 1, 2, then jump to 8, run to 10, then jump to 16.
    EmulatorProcess emu({"--tcp", "0", "--cadence-ms", "5", "--id-jump", "3", "--records", "6"});
    RawLink link(emu);
    ASSERT_TRUE(link.ok());
    std::vector<uint32_t> ids;
    Frame f;
    while (ids.size() < 6 && link.next({9000}, f))
        ids.push_back(record<M40_spect16d>(f).record_id);
    EXPECT_EQ(ids, (std::vector<uint32_t>{1, 2, 8, 9, 10, 16}));
}

TEST(Emulator, ModemSendsStatusBeforeEveryAirFrame)
{
    EmulatorProcess emu({"--pty", "--model", "modem", "--cadence-ms", "20", "--split", "500", "--junk"});
    RawLink link(emu);
    ASSERT_TRUE(link.ok());
    link.send(8007, {}); // a pty client shows itself by writing
    Frame f;
    ASSERT_TRUE(link.next({9007}, f));
    EXPECT_EQ(link.ask(8018, i32s({1})).status, 0u);
    int frames = 0;
    unsigned last = 9002;
    bool logged = false;
    // Status frames 9001 and air frames 9002 must alternate; last starts as 9002, so the first
    // must be a status.
    while (frames < 6 && link.next({9001, 9002}, f)) {
        EXPECT_NE(f.id, last); // strictly alternating, status first
        last = f.id;
        if (f.id == 9001) {
            EXPECT_EQ(f.data.size(), sizeof(M41_status));
        } else {
            EXPECT_EQ(f.data.size(), sizeof(M41_frame));
            // Reflects the last air frame seen.
            logged = record<M41_frame>(f).logging == 1;
            ++frames;
        }
    }
    EXPECT_EQ(frames, 6);
    EXPECT_TRUE(logged);
    // The service replies share the modem's event ids: only their size tells them apart.
    for (unsigned cmd : {8001u, 8002u}) {
        // Event frames of 6 bytes for 9001 and 2224 bytes for 9002 are skipped; the first other
        // size must be the service reply, 8 or 24 bytes.
        link.send(cmd, {});
        size_t size = 0;
        while (link.next({cmd + 1000}, f) && (size = f.data.size()) == (cmd == 8001 ? 6u : 2224u)) {
        }
        EXPECT_EQ(size, cmd == 8001 ? 8u : 24u);
    }
}
