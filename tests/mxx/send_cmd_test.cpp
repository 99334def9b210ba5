// MXX_send_cmd against a scripted peer over TCP loopback.
#include "link_fixture.h"
#include "mxx/mxx_cmd_gen.h"
#include "tests/support/test_support.h"

#include "comm/log.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <cstring>
#include <thread>

using namespace mxx_test;

namespace {

const unsigned CMD = 8203;
const unsigned REPLY = CMD + 1000;

// What the peer does with the n-th request of a row.
struct Answer {
    enum Kind { Nothing, Reply, Error, Busy } kind;
    unsigned status = 0;
    unsigned word = 0;
    Bytes data = {};
};

struct Row {
    const char *what;
    int tries;
    std::vector<Answer> answers; // per request; missing entries answer nothing
    int capacity;
    int flags;
    int result;
    size_t sends;
    int out_len;    // -7: untouched
    int out_word;   // -7: untouched
    int out_status; // -7: untouched
    Bytes copied;   // expected reply bytes (capacity bytes, 0xcc untouched)
};

void answer(ScriptedPeer &peer, const Received &r, const std::vector<Answer> &script, size_t index)
{
    if (r.id != CMD || index >= script.size())
        return;
    const Answer &a = script[index];
    switch (a.kind) {
    case Answer::Nothing:
        break;
    case Answer::Reply:
        peer.send(frame(REPLY, a.word, a.data, a.status));
        break;
    case Answer::Error:
        peer.send(frame(MXX_ID_ERROR, a.word, a.data, a.status));
        break;
    case Answer::Busy:
        peer.send(frame(MXX_ID_BUSY, a.word, a.data, a.status));
        break;
    }
}

void PrintTo(const Row &row, std::ostream *os) { *os << row.what; }

Bytes untouched(int n) { return Bytes(size_t(n), 0xcc); }

class SendCmd : public LinkFixture, public ::testing::WithParamInterface<Row>
{
};

TEST_P(SendCmd, ResultsTriesAndOutputs)
{
    const Row row = GetParam();
    struct Script {
        std::vector<Answer> answers;
        size_t count = 0;
    };
    ASSERT_TRUE(open(Script{row.answers}, [](ScriptedPeer &p, const Received &r, Script &s) {
        if (r.id == CMD)
            answer(p, r, s.answers, s.count++);
    }));
    MXX_set_cmd_num_try(id, row.tries);

    Bytes reply = untouched(row.capacity);
    int len = -7, word = -7, status = -7;
    const int rc = MXX_send_cmd_ex(id, CMD, 0, nullptr, 0, reply.data(), row.capacity, &len, &word, &status, 600,
                                   1, row.flags);
    EXPECT_EQ(rc, row.result);
    EXPECT_EQ(peer->waitReceived(row.sends, 2000), row.sends);
    EXPECT_EQ(len, row.out_len);
    EXPECT_EQ(word, row.out_word);
    EXPECT_EQ(status, row.out_status);
    EXPECT_EQ(reply, row.copied);
}

Bytes withTail(Bytes head, int capacity)
{
    head.resize(size_t(capacity), 0xcc);
    return head;
}

const Answer kOk4{Answer::Reply, 0, 41, {1, 2, 3, 4}};

INSTANTIATE_TEST_SUITE_P(
    Table, SendCmd,
    ::testing::Values(
        Row{"reply with data", 3, {kOk4}, 8, 0, 0, 1, 4, 41, 0, withTail({1, 2, 3, 4}, 8)},
        Row{"reply refused by status", 3, {{Answer::Reply, 3, 42, {9}}}, 8, 0, 1, 1, -7, 42, 3, untouched(8)},
        Row{"error frame, status 0", 3, {{Answer::Error, 0, 77}}, 8, 0, 1, 1, -7, 77, 0, untouched(8)},
        Row{"error frame, status 9", 3, {{Answer::Error, 9, 78}}, 8, 0, 1, 1, -7, 78, 9, untouched(8)},
        Row{"busy 0 on every try", 3, {{Answer::Busy, 0, 5}, {Answer::Busy, 0, 6}, {Answer::Busy, 0, 7}}, 8, 0,
            255, 3, -7, 7, 0, untouched(8)},
        Row{"busy 1 gives up at once", 3, {{Answer::Busy, 1, 5}}, 8, 0, 1, 1, -7, 5, 1, untouched(8)},
        Row{"busy 0 then reply", 3, {{Answer::Busy, 0, 5}, kOk4}, 8, 0, 0, 2, 4, 41, 0, withTail({1, 2, 3, 4}, 8)},
        Row{"silence on every try", 3, {}, 8, 0, 255, 3, -7, -7, -7, untouched(8)},
        Row{"silence then reply", 2, {{Answer::Nothing}, kOk4}, 8, 0, 0, 2, 4, 41, 0, withTail({1, 2, 3, 4}, 8)},
        Row{"one try only", 1, {}, 8, 0, 255, 1, -7, -7, -7, untouched(8)},
        Row{"reply longer than capacity", 3, {kOk4}, 3, 0, 0, 1, -7, 41, 0, untouched(3)},
        Row{"reply without data", 3, {{Answer::Reply, 0, 43}}, 8, 0, 0, 1, -7, 43, 0, untouched(8)},
        Row{"fixed record: short reply is no reply", 2, {kOk4, kOk4}, 8, MXX_REPLY_EXACT, 255, 2, -7, -7, -7,
            untouched(8)},
        Row{"fixed record: long reply is no reply", 1, {kOk4}, 3, MXX_REPLY_EXACT, 255, 1, -7, -7, -7,
            untouched(3)},
        Row{"fixed record: short then whole", 2, {{Answer::Reply, 0, 40, {1, 2}}, kOk4}, 4, MXX_REPLY_EXACT, 0, 2,
            4, 41, 0, Bytes{1, 2, 3, 4}},
        Row{"text shorter than its field", 1, {{Answer::Reply, 0, 44, {'V', '1', '.', '2'}}}, 8, MXX_REPLY_TEXT, 0,
            1, 4, 44, 0, withTail({'V', '1', '.', '2'}, 8)},
        Row{"text padded with zeros", 1, {{Answer::Reply, 0, 44, {'V', '1', 0, 0, 0}}}, 8, MXX_REPLY_TEXT, 0, 1, 5,
            44, 0, withTail({'V', '1', 0, 0, 0}, 8)},
        Row{"text: longer than its field is no reply", 1, {{Answer::Reply, 0, 44, Bytes(9, 'x')}}, 8,
            MXX_REPLY_TEXT, 255, 1, -7, -7, -7, untouched(8)},
        Row{"text: bytes that are not text are no reply, then the text", 2,
            {{Answer::Reply, 0, 45, {1, 0xb5, 40, 5, 6, 5}}, {Answer::Reply, 0, 46, {'A', 0, 0}}}, 8, MXX_REPLY_TEXT,
            0, 2, 3, 46, 0, withTail({'A', 0, 0}, 8)},
        Row{"text: refusal of any size", 1, {{Answer::Reply, 2, 47, Bytes(20, 0xff)}}, 8, MXX_REPLY_TEXT, 1, 1, -7,
            47, 2, untouched(8)}),
    [](const ::testing::TestParamInfo<Row> &info) { return "row" + std::to_string(info.index); });

TEST_F(LinkFixture, FrameOnTheWireAndWordRule)
{
    ASSERT_TRUE(open(nullptr));
    // Word 0 sends the time-out, cut to 16 bits: 180000 ms -> 48928.
    EXPECT_EQ(MXX_send_cmd(id, 8100, 0, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr, 180000, 0), 0);
    const Bytes data = {0x02, 0, 0, 0, 0, 0, 0x80, 0x3f};
    EXPECT_EQ(MXX_send_cmd(id, 8025, 0, data.data(), int(data.size()), nullptr, 0, nullptr, nullptr, nullptr, 1000,
                           0),
              0);
    EXPECT_EQ(MXX_send_cmd(id, 8007, 1, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr, 200, 0), 0);
    ASSERT_EQ(peer->waitReceived(3), 3u);
    const auto got = peer->received();
    EXPECT_EQ(got[0].raw, (Bytes{0x4b, 0x56, 0x45, 0x4c, 0xa4, 0x1f, 0x01, 0x00, 0x20, 0xbf, 0x00, 0x31, 0x00}));
    EXPECT_EQ(got[1].raw, (Bytes{0x4b, 0x56, 0x45, 0x4c, 0x59, 0x1f, 0x09, 0x00, 0xe8, 0x03, 0x00, 0xb0, 0x02, 0x00,
                                 0x00, 0x00, 0x00, 0x00, 0x80, 0x3f, 0xbd}));
    EXPECT_EQ(got[2].raw, (Bytes{0x4b, 0x56, 0x45, 0x4c, 0x47, 0x1f, 0x01, 0x00, 0x01, 0x00, 0x00, 0x4c, 0x00}));
}

TEST_F(LinkFixture, RequestLongerThanAFrameIsRefused)
{
    ASSERT_TRUE(open(nullptr));
    Bytes big(MXX_MAX_REQUEST + 1, 0x11);
    EXPECT_EQ(MXX_send_cmd(id, 8102, 0, big.data(), int(big.size()), nullptr, 0, nullptr, nullptr, nullptr, 100, 1),
              MXX_E_REQUEST);
    EXPECT_EQ(MXX_send_cmd(id, 8102, 0, nullptr, 5, nullptr, 0, nullptr, nullptr, nullptr, 100, 0), MXX_E_REQUEST);
    // The largest request goes out whole (length field 65535).
    Bytes most(MXX_MAX_REQUEST, 0x22);
    EXPECT_EQ(MXX_send_cmd(id, 8102, 0, most.data(), int(most.size()), nullptr, 0, nullptr, nullptr, nullptr, 100, 0),
              0);
    // The peer's parser, like ours, takes at most 65524 data bytes: nothing is
    // counted, but nothing was cut short either; the next frame arrives intact.
    EXPECT_EQ(MXX_send_cmd(id, 8001, 0, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr, 100, 0), 0);
    ASSERT_EQ(peer->waitReceived(1), 1u);
    EXPECT_EQ(peer->received()[0].id, 8001u);
}

TEST_F(LinkFixture, InvalidConnectionGivesMinusOne)
{
    ASSERT_TRUE(open(nullptr));
    EXPECT_EQ(MXX_send_cmd(id + 1000, CMD, 0, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr, 100, 0), -1);
    EXPECT_EQ(MXX_send_cmd(id + 1000, CMD, 0, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr, 100, 1), -1);
}

TEST_F(LinkFixture, ConnectionEndedMidCommand)
{
    ASSERT_TRUE(open([](ScriptedPeer &p, const Received &r) {
        if (r.id == CMD)
            p.closeClient();
    }));
    MXX_set_cmd_num_try(id, 3);
    const int rc = MXX_send_cmd(id, CMD, 0, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr, 2000, 1);
    EXPECT_TRUE(rc == -1 || rc == 255) << rc;
    EXPECT_TRUE(velox_test::waitFor([&] { return events.ended == 1; }));
    id = 0;
}

// A device that answers every request, but slower than the time-out: the
// answer to the resent request of one command must not become the answer to
// the next command with the same id.
TEST_F(LinkFixture, LateReplyIsNotTakenByTheNextCommand)
{
    ASSERT_TRUE(open(0, [](ScriptedPeer &p, const Received &r, int &n) {
        if (r.id != CMD)
            return;
        const int k = n++;
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        // Each answer carries the index asked for (first data byte of the request).
        p.send(frame(REPLY, 0, {r.data.at(0), uint8_t(k)}));
    }));
    MXX_set_cmd_num_try(id, 4);
    unsigned char want = 1;
    unsigned char got[2] = {};
    // 500 ms per try: the first try times out, the second gets the first
    // answer (at 700 ms); the answer to the resent request is still on its
    // way (at 1400 ms). The next command's own answer comes at 2100 ms, while
    // its third try waits (until 2200 ms).
    ASSERT_EQ(MXX_send_cmd(id, CMD, 0, &want, 1, got, 2, nullptr, nullptr, nullptr, 500, 1), 0);
    EXPECT_EQ(got[0], 1);
    want = 2;
    std::memset(got, 0, sizeof got);
    ASSERT_EQ(MXX_send_cmd(id, CMD, 0, &want, 1, got, 2, nullptr, nullptr, nullptr, 500, 1), 0);
    EXPECT_EQ(got[0], 2) << "took the late answer to an earlier request";
}

// A command sent without waiting is still answered; when that answer comes
// after the next request of the same id was written, it is the earlier
// command's, not the next one's.
TEST_F(LinkFixture, AnswerOfACommandSentWithoutWaitingIsNotTakenByTheNext)
{
    ASSERT_TRUE(open([](ScriptedPeer &p, const Received &r) {
        if (r.id != CMD)
            return;
        if (r.data.at(0) == 1) // the first answer is slow: the next request is written meanwhile
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        p.send(frame(REPLY, 0, {r.data.at(0), 0}));
    }));
    const MXX_cmd_def row = {"test_cmd", uint16_t(CMD), 0, 1, 2, 2000, MXX_CMD_UPTO};
    unsigned char want = 1;
    ASSERT_EQ(MXX_cmd_send(id, row, 0, &want, 1, nullptr, 0, nullptr, nullptr, nullptr, 0), 0);
    want = 2;
    unsigned char got[2] = {};
    ASSERT_EQ(MXX_cmd_send(id, row, 0, &want, 1, got, 2, nullptr, nullptr, nullptr, 1), 0);
    EXPECT_EQ(got[0], 2) << "took the answer of the command sent without waiting";
}

// The unit answers each request with the index it asked for (its first data
// byte), in order, but one answer is lost, one garbled (bad check) and one
// comes late, after the try's time-out. A command sent after such a fault
// must get its own answer, with one request, never the late answer of an
// earlier one; with one try only the faulty commands themselves fail.
struct FaultRow {
    const char *what;
    int tries;
    std::vector<int> results;    // per command, index 1..n
    std::vector<size_t> sends;   // requests the peer saw per index
};

void PrintTo(const FaultRow &row, std::ostream *os) { *os << row.what; }

class LostGarbledLate : public LinkFixture, public ::testing::WithParamInterface<FaultRow>
{
};

enum { TIMEOUT_MS = 500, LOST = 2, GARBLED = 4, LATE = 6, LATE_BY_MS = TIMEOUT_MS + 150 };

TEST_P(LostGarbledLate, EveryCommandGetsItsOwnAnswer)
{
    const FaultRow row = GetParam();
    using Asked = std::map<int, int>; // index -> requests so far
    ASSERT_TRUE(open(Asked{}, [](ScriptedPeer &p, const Received &r, Asked &asked) {
        if (r.id != CMD || r.data.empty())
            return;
        const int index = r.data[0];
        const int n = ++asked[index];
        Bytes reply = frame(REPLY, 0, {uint8_t(index), uint8_t(n)});
        if (n == 1 && index == LOST)
            return;
        if (n == 1 && index == GARBLED)
            reply.back() ^= 0x5a;
        if (n == 1 && index == LATE) // the unit is busy: later requests wait behind this one
            std::this_thread::sleep_for(std::chrono::milliseconds(LATE_BY_MS));
        p.send(reply);
    }));
    MXX_set_cmd_num_try(id, row.tries);

    for (int index = 1; index <= int(row.results.size()); ++index) {
        SCOPED_TRACE(index);
        const unsigned char want = uint8_t(index);
        unsigned char got[2] = {0, 0};
        const int rc =
            MXX_send_cmd_ex(id, CMD, 0, &want, 1, got, 2, nullptr, nullptr, nullptr, TIMEOUT_MS, 1, MXX_REPLY_EXACT);
        EXPECT_EQ(rc, row.results[size_t(index - 1)]);
        if (rc == 0) {
            EXPECT_EQ(got[0], index) << "the answer to another request";
        }
    }
    std::map<int, size_t> sends;
    for (const Received &r : peer->received())
        if (r.id == CMD)
            ++sends[r.data.at(0)];
    for (int index = 1; index <= int(row.sends.size()); ++index)
        EXPECT_EQ(sends[index], row.sends[size_t(index - 1)]) << "requests for index " << index;
}

INSTANTIATE_TEST_SUITE_P(
    Table, LostGarbledLate,
    ::testing::Values(FaultRow{"one try", 1, {0, 255, 0, 255, 0, 255, 0, 0}, {1, 1, 1, 1, 1, 1, 1, 1}},
                      FaultRow{"three tries", 3, {0, 0, 0, 0, 0, 0, 0, 0}, {1, 2, 1, 2, 1, 2, 1, 1}}),
    [](const ::testing::TestParamInfo<FaultRow> &info) { return "row" + std::to_string(info.index); });

// The radio modem's events 9001 (status, 6 bytes) and 9002 (air frame) carry
// the ids of the replies to 8001 (firmware text) and 8002 (clock record). An
// event right before or right after the reply, in the same read, must neither
// be taken for the reply nor push the reply out.
struct SharedIdRow {
    const char *what;
    unsigned cmd;
    int capacity;
    int flags;
    Bytes reply;
    Bytes event;
    bool event_first;
};

void PrintTo(const SharedIdRow &row, std::ostream *os) { *os << row.what; }

// One command of the row: answered with the row's reply and its length.
void expectTheReply(int id, const SharedIdRow &row)
{
    Bytes got(size_t(row.capacity), 0);
    int len = -1;
    ASSERT_EQ(MXX_send_cmd_ex(id, row.cmd, 0, nullptr, 0, got.data(), row.capacity, &len, nullptr, nullptr, 1000, 1,
                              row.flags),
              0);
    ASSERT_EQ(len, int(row.reply.size())) << "answered without the reply's length";
    got.resize(size_t(len));
    EXPECT_EQ(got, row.reply);
}

class EventSharingTheReplyId : public LinkFixture, public ::testing::WithParamInterface<SharedIdRow>
{
};

TEST_P(EventSharingTheReplyId, NeverTakenNorDisplacingTheReply)
{
    const SharedIdRow row = GetParam();
    ASSERT_TRUE(open(row, [](ScriptedPeer &p, const Received &r, SharedIdRow &row) {
        if (r.id != row.cmd)
            return;
        const Bytes reply = frame(row.cmd + 1000, 0, row.reply);
        const Bytes event = frame(row.cmd + 1000, 0, row.event);
        Bytes both = row.event_first ? event : reply;
        const Bytes &second = row.event_first ? reply : event;
        both.insert(both.end(), second.begin(), second.end());
        p.send(both);
    }));
    MXX_set_cmd_num_try(id, 3);
    const int calls = 30;
    for (int i = 0; i < calls; ++i)
        ASSERT_NO_FATAL_FAILURE(expectTheReply(id, row));
    EXPECT_EQ(peer->received().size(), size_t(calls)) << "a call was sent again";
}

const Bytes kStatus = {1, 0xb5, 40, 5, 6, 5};

const std::vector<SharedIdRow> kSharedIdRows = {
    {"firmware text, status after", 8001, 8, MXX_REPLY_TEXT, {'V', '1', '.', '0', '4', '.', '1', '7'}, kStatus,
     false},
    {"firmware text, status before", 8001, 8, MXX_REPLY_TEXT, {'V', '1', '.', '0', '4', '.', '1', '7'}, kStatus,
     true},
    {"short firmware text, offline status after", 8001, 8, MXX_REPLY_TEXT, {'V', '2'}, {0, 0xc4, 12, 5, 6, 0},
     false},
    {"clock record, air frame after", 8002, 24, MXX_REPLY_EXACT, Bytes(24, 7), Bytes(2224, 1), false},
    {"clock record, air frame before", 8002, 24, MXX_REPLY_EXACT, Bytes(24, 7), Bytes(2224, 1), true},
};

std::string rowName(const ::testing::TestParamInfo<SharedIdRow> &info) { return "row" + std::to_string(info.index); }

INSTANTIATE_TEST_SUITE_P(Table, EventSharingTheReplyId, ::testing::ValuesIn(kSharedIdRows), rowName);

// A link whose reader thread can be held inside a decoder while the next
// command starts.
class ReaderHeldInDecoder : public LinkFixture
{
protected:
    void TearDown() override
    {
        LinkFixture::TearDown(); // the reader thread, and with it the decoder, has ended
        g_peer = nullptr;
        g_entered = 0;
    }

    // Holds the reader thread until the peer has seen one more request.
    static int holdUntilNextRequest(int, MXX_connection *, const MXX_frame *, void *)
    {
        ScriptedPeer *p = g_peer.load();
        const size_t seen = p ? p->received().size() : 0;
        ++g_entered;
        if (p)
            p->waitReceived(seen + 1, 5000);
        return 0;
    }
    static std::atomic<ScriptedPeer *> g_peer;
    static std::atomic<int> g_entered;
};

std::atomic<ScriptedPeer *> ReaderHeldInDecoder::g_peer{nullptr};
std::atomic<int> ReaderHeldInDecoder::g_entered{0};

// An event with a reply's id that comes while no command waits for it is
// sorted as an event. Its decoders may still be running when the next
// command with that id has written its request: the event must not become
// that command's answer.
class EventDecodedWhileTheNextCommandStarts : public ReaderHeldInDecoder,
                                              public ::testing::WithParamInterface<SharedIdRow>
{
};

TEST_P(EventDecodedWhileTheNextCommandStarts, IsNotItsAnswer)
{
    const SharedIdRow row = GetParam();
    ASSERT_TRUE(open(row, [](ScriptedPeer &p, const Received &r, SharedIdRow &row) {
        if (r.id == row.cmd)
            p.send(frame(row.cmd + 1000, 0, row.reply));
    }));
    g_peer = peer.get();
    ASSERT_EQ(MXX_hook_async_event(id, int(row.cmd + 1000), holdUntilNextRequest), 0);
    MXX_set_cmd_num_try(id, 1);
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        ASSERT_NO_FATAL_FAILURE(expectTheReply(id, row));
        // No command waits now: the event's decoder starts, and is still
        // running when the next command writes its request.
        peer->send(frame(row.cmd + 1000, 0, row.event));
        ASSERT_TRUE(velox_test::waitFor([&] { return g_entered == i + 1; }));
    }
    // Lets the decoder of the last event go.
    EXPECT_EQ(MXX_send_cmd(id, 8100, 0, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr, 100, 0), 0);
}

std::vector<SharedIdRow> eventAfterRows()
{
    std::vector<SharedIdRow> rows;
    for (const SharedIdRow &row : kSharedIdRows)
        if (!row.event_first)
            rows.push_back(row);
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Table, EventDecodedWhileTheNextCommandStarts, ::testing::ValuesIn(eventAfterRows()),
                         rowName);

// An error or busy frame that comes while no command waits (the late refusal
// of an earlier request) answers nobody. Its decoders may still be running
// when the next command has written its request: the frame must not end that
// command, nor reach its outputs. The peer leaves the request unanswered, so
// the command ends on its time-out whichever thread runs first.
struct StaleRow {
    const char *what;
    unsigned frame_id;
    unsigned status;
};

void PrintTo(const StaleRow &row, std::ostream *os) { *os << row.what; }

class RefusalDecodedWhileTheNextCommandStarts : public ReaderHeldInDecoder,
                                                public ::testing::WithParamInterface<StaleRow>
{
};

TEST_P(RefusalDecodedWhileTheNextCommandStarts, DoesNotEndIt)
{
    const StaleRow row = GetParam();
    ASSERT_TRUE(open([](ScriptedPeer &, const Received &) {}));
    g_peer = peer.get();
    ASSERT_EQ(MXX_hook_async_event(id, int(row.frame_id), holdUntilNextRequest), 0);
    MXX_set_cmd_num_try(id, 1);
    peer->send(frame(row.frame_id, 0x5a5a, {}, row.status));
    ASSERT_TRUE(velox_test::waitFor([&] { return g_entered == 1; }));
    int word = -7, status = -7;
    EXPECT_EQ(MXX_send_cmd(id, CMD, 0, nullptr, 0, nullptr, 0, nullptr, &word, &status, 150, 1), MXX_NO_REPLY);
    EXPECT_EQ(word, -7) << "the stale frame reached the command";
    EXPECT_EQ(status, -7);
}

INSTANTIATE_TEST_SUITE_P(Table, RefusalDecodedWhileTheNextCommandStarts,
                         ::testing::Values(StaleRow{"error frame", MXX_ID_ERROR, 0},
                                           StaleRow{"busy frame, give up", MXX_ID_BUSY, 1},
                                           StaleRow{"busy frame, try again", MXX_ID_BUSY, 0}),
                         [](const ::testing::TestParamInfo<StaleRow> &info) {
                             return "row" + std::to_string(info.index);
                         });

// A try count and a hook set before the transport opened are kept.
std::mutex g_gate_lock;
std::condition_variable g_gate_cv;
bool g_gate_open = true;

int holdReaderAtStart(const char *, int, const char *text)
{
    if (std::strstr(text, "Comm thread started")) {
        std::unique_lock<std::mutex> lock(g_gate_lock);
        g_gate_cv.wait(lock, [] { return g_gate_open; });
    }
    return 1;
}

std::atomic<int> g_early_events{0};
int earlyDecoder(int, MXX_connection *, const MXX_frame *, void *)
{
    ++g_early_events;
    return 0;
}

TEST(LinkBeforeOpen, TryCountAndHooksSetBeforeTheTransportOpenedAreKept)
{
    ASSERT_EQ(comm_init(), 0);
    ScriptedPeer peer(nullptr);
    LinkEvents events;
    {
        std::lock_guard<std::mutex> lock(g_gate_lock);
        g_gate_open = false;
    }
    log_redirect(holdReaderAtStart); // the reader thread waits before it opens the link
    int id = 0;
    ASSERT_EQ(MXX_connect(peer.connString().c_str(), &id, onConnected, onError, onEnded, nullptr, helloTest, &events),
              0);
    EXPECT_EQ(MXX_get_conn_state_id(id), COMM_STATE_CONNECTING);
    MXX_set_cmd_num_try(id, 5);
    EXPECT_EQ(MXX_hook_async_event(id, 9123, earlyDecoder), 0);
    {
        std::lock_guard<std::mutex> lock(g_gate_lock);
        g_gate_open = true;
    }
    g_gate_cv.notify_all();
    ASSERT_TRUE(peer.waitClient());
    peer.send(frame(HELLO_ID, 0));
    ASSERT_EQ(MXX_wait_connected(id, 5000), 0);
    log_redirect(nullptr);
    EXPECT_EQ(MXX_get_cmd_num_try(id), 5);
    peer.send(frame(9123, 0, {1}));
    EXPECT_TRUE(velox_test::waitFor([] { return g_early_events == 1; }));
    MXX_disconnect(id);
}

} // namespace
