// Every request part and reply form of the command machinery against a
// scripted peer: the request bytes and words each sends (written by hand),
// and what each form makes of a reply.
#include "link_fixture.h"
#include "mxx/mxx_cmd_gen.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>

using namespace mxx_test;

namespace {

// Ten-byte record handed to T_prefix by pointer; the "record prefix" case expects only its first
// six bytes on the wire, "000102030405".
struct T_record10 {
    unsigned char b[10];
};
// Four-byte output record that T_clear and T_word fill from a reply.
struct T_record4 {
    unsigned char b[4];
};

// The same command list is expanded twice: once with the declaring macros, giving the T_
// functions' prototypes, then with the defining ones, giving their bodies.
#define MXX_CMD MXX_CMD_DECLARE
#define MXX_CMD_ARGS MXX_CMD_ARGS_DECLARE
#define MXX_CMD_WITH_STATUS MXX_CMD_WITH_STATUS_DECLARE
#include "tests/mxx/forms_cmds.def"

#define MXX_CMD MXX_CMD_DEFINE
#define MXX_CMD_ARGS MXX_CMD_ARGS_DEFINE
#define MXX_CMD_WITH_STATUS MXX_CMD_WITH_STATUS_DEFINE
#include "tests/mxx/forms_cmds.def"

std::string hex(const Bytes &b) { return velox_test::hexOf(b.data(), b.size()); }

// Turns hex text into Bytes; Answer::data is stored this way and converted only when the peer
// replies.
Bytes unhex(const std::string &s)
{
    const std::string b = velox_test::unhexOf(s);
    return Bytes(b.begin(), b.end());
}

// What the peer answers to a command id.
struct Answer {
    std::string data; // hex
    unsigned word = 0;
    // Status the peer puts in its reply; a nonzero status makes the command return MXX_REFUSED, as
    // the 7104 case (status 1) and the 7011 case (status 9) show.
    unsigned status = 0;
};

class CmdForms : public LinkFixture
{
protected:
    // The peer handler looks up the answer for the received id under the lock and replies at once;
    // an id with no entry gets a default Answer: empty data, word 0, status 0.
    void SetUp() override
    {
        LinkFixture::SetUp();
        // The handler receives the shared_ptr, so the answers table lives as long as the peer
        // does, even after this fixture's members are gone.
        ASSERT_TRUE(open(m_answers, [](ScriptedPeer &p, const Received &r, std::shared_ptr<Answers> &answers) {
            Answer a;
            {
                std::lock_guard<std::mutex> lock(answers->lock);
                auto it = answers->byId.find(r.id);
                if (it != answers->byId.end())
                    a = it->second;
            }
            // The reply id is the request id plus 1000, so a 7101 request is answered by frame
            // 8101.
            p.send(frame(r.id + 1000, a.word, unhex(a.data), a.status));
        }));
    }
    // Sets or replaces the answer for an id; ReplyFormsFillTheirOutputs relies on replacing,
    // changing the answer for 7103 and 7106 between calls.
    void answer(unsigned id, Answer a)
    {
        std::lock_guard<std::mutex> lock(m_answers->lock);
        m_answers->byId[id] = a;
    }

    // Shared with the peer, which may outlive this fixture's members.
    struct Answers {
        std::mutex lock;
        std::map<unsigned, Answer> byId;
    };
    std::shared_ptr<Answers> m_answers = std::make_shared<Answers>();
};

// One request case: call gets the link handle and returns what the command returned; result is the
// expected return; data is the hex body, or nullptr to check only its length; word is the word the
// peer must see.
struct RequestCase {
    const char *what;
    std::function<int(int)> call;
    int result;
    unsigned id;      // 0: nothing may be sent
    const char *data; // as the peer must receive it
    unsigned word;
};

} // namespace

TEST_F(CmdForms, RequestPartsSendTheirBytesAndWords)
{
    const unsigned char ten[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    T_record10 record;
    std::memcpy(record.b, ten, 10);
    const unsigned char flash[257] = {0xa5, 0x5a};
    // Worked examples: 0x1ff as u8 sends "ff"; -2 as i16 is "feff" and 65535 as u16 is "ffff";
    // T_var(h, 3, "abc", 3) sends u16 3, length 3, then "abc"; T_flash sends the address 0x0102 as
    // "0201", the length as "0200", then the data. Cases whose length is -1 or above the limit
    // return -2 and send nothing.
    const RequestCase cases[] = {
        {"u8 takes the low byte", [](int h) { return T_u8(h, 0x1ff, 1); }, 0, 7001, "ff", 1000},
        {"i16 and u16; time-out above 65535 ms in the word", [](int h) { return T_i16(h, -2, 65535, 1); }, 0, 7002,
         "feffffff", 14464},
        {"record prefix", [&](int h) { return T_prefix(h, &record, 1); }, 0, 7003, "000102030405", 1000},
        {"record prefix of no record", [](int h) { return T_prefix(h, nullptr, 1); }, MXX_E_REQUEST, 0, "", 0},
        {"variable part with its length field", [](int h) { return T_var(h, 3, "abc", 3, 1); }, 0, 7004,
         "03000300616263", 2000},
        {"variable part empty", [](int h) { return T_var(h, 3, nullptr, 0, 1); }, 0, 7004, "03000000", 2000},
        {"variable part at its limit", [](int h) { return T_var(h, 1, "abcd", 4, 1); }, 0, 7004,
         "0100040061626364", 2000},
        {"variable part above its limit: its error, nothing sent", [](int h) { return T_var(h, 1, "abcde", 5, 1); },
         -2, 0, "", 0},
        {"negative length: its error, nothing sent", [](int h) { return T_var(h, 1, "a", -1, 1); }, -2, 0, "", 0},
        {"32-bit length field, zeros after the variable part", [](int h) { return T_var32(h, "xy", 2, 1); }, 0,
         7005, "0200000078790000", 2000},
        {"zero-terminated text", [](int h) { return T_textz(h, 1, "ab", 1); }, 0, 7006, "01616200", 100},
        {"zero-terminated text cut to its room", [](int h) { return T_textz(h, 2, "abcdefgh", 1); }, 0, 7006,
         "02616263646500", 100},
        {"zero-terminated text, none given", [](int h) { return T_textz(h, 0, nullptr, 1); }, 0, 7006, "0000", 100},
        {"arguments in another order than the wire's", [](int h) { return T_order(h, 1, 2, 3, 1); }, 0, 7007,
         "010000000300000002000000", 2000},
        {"data first in the arguments, last on the wire", [&](int h) { return T_flash(h, flash, 0x0102, 2, 1); }, 0,
         7008, "02010200a55a", 2000},
        {"256 bytes: the limit", [&](int h) { return T_flash(h, flash, 0, 256, 1) == 0 ? 0 : -99; }, 0, 7008,
         nullptr, 2000},
        {"257 bytes: refused unsent", [&](int h) { return T_flash(h, flash, 0, 257, 1); }, -2, 0, "", 0},
        {"unit address from the caller", [](int h) { return T_unit(h, 3, 7, 1); }, 0, 7009, "07000000", 3},
        {"fixed unit address", [](int h) { return T_fixed(h, 1); }, 0, 7010, "", 5},
        {"a row with a status form: plain", [](int h) { return T_go(h, -2, 1); }, 0, 7011, "feffffff", 700},
        {"a row with a status form: with it", [](int h) { int st = -1; return T_go_status(h, -2, &st, 1) + st; }, 0,
         7011, "feffffff", 700},
    };
    // Counting the frames received before each call lets every case look only at the frame its own
    // call produced.
    for (const RequestCase &c : cases) {
        SCOPED_TRACE(c.what);
        const size_t before = peer->received().size();
        EXPECT_EQ(c.call(id), c.result);
        // For a refused call the received count must be unchanged right after the call returns.
        if (c.id == 0) {
            EXPECT_EQ(peer->received().size(), before);
            continue;
        }
        // The frame may still be in flight when the call returns, so this waits until exactly one
        // more frame has arrived.
        ASSERT_EQ(peer->waitReceived(before + 1), before + 1);
        const Received r = peer->received().back();
        EXPECT_EQ(r.id, c.id);
        EXPECT_EQ(r.word, c.word);
        // With no data given, only the length is checked: the 256-byte case sends 2 + 2 + 256 =
        // 260 bytes.
        if (c.data)
            EXPECT_EQ(hex(r.data), c.data);
        else
            EXPECT_EQ(r.data.size(), 260u);
    }
}

TEST_F(CmdForms, ReplyFormsFillTheirOutputs)
{
    // The same two bytes "feff" read as int16 give -2, and read as uint16 (7102) give 65534.
    answer(7101, {"feff"});
    int16_t i16 = 0;
    EXPECT_EQ(T_get_i16(id, &i16, 1), 0);
    EXPECT_EQ(i16, -2);

    answer(7102, {"feff"});
    uint16_t u16 = 0;
    EXPECT_EQ(T_get_u16(id, &u16, 1), 0);
    EXPECT_EQ(u16, 65534);

    answer(7103, {"05000000faffffff"});
    int x = 0, y = 0;
    EXPECT_EQ(T_two(id, &x, &y, 1), 0);
    EXPECT_EQ(x, 5);
    EXPECT_EQ(y, -6);
    // Three bytes cannot fill two 32-bit outputs (8 bytes), so the call returns MXX_NO_REPLY and
    // both outputs keep 77.
    answer(7103, {"050000"}); // too short: neither is touched
    x = y = 77;
    EXPECT_EQ(T_two(id, &x, &y, 1), MXX_NO_REPLY);
    EXPECT_EQ(x, 77);
    EXPECT_EQ(y, 77);

    // Cleared before sending: a refused read leaves zeros, not stale bytes.
    answer(7104, {"", 0, 1});
    T_record4 rec;
    std::memset(rec.b, 0xcc, 4);
    EXPECT_EQ(T_clear(id, &rec, 1), MXX_REFUSED);
    EXPECT_EQ(hex(Bytes(rec.b, rec.b + 4)), "00000000");

    // The status form of a row hands back the answer's status byte.
    answer(7011, {"", 0, 9});
    int status = -1;
    EXPECT_EQ(T_go_status(id, 1, &status, 1), MXX_REFUSED);
    EXPECT_EQ(status, 9);
    // The plain form of the same row returns MXX_REFUSED as well, only without handing back the
    // status.
    EXPECT_EQ(T_go(id, 1, 1), MXX_REFUSED);

    // The four reply bytes fill the record, and the reply's word goes into the word output.
    answer(7105, {"01020304", 0x1234});
    int word = 0;
    EXPECT_EQ(T_word(id, &rec, &word, 1), 0);
    EXPECT_EQ(hex(Bytes(rec.b, rec.b + 4)), "01020304");
    EXPECT_EQ(word, 0x1234);

    // Capacity chosen by the caller, length received reported.
    answer(7106, {"0102030405"});
    unsigned char buf[100];
    int got = -1;
    std::memset(buf, 0xcc, sizeof buf);
    // Room is 10 and 5 bytes arrive: all 5 are copied, got is 5, and byte 5 keeps 0xcc, so nothing
    // is written past the received length.
    EXPECT_EQ(T_cap(id, buf, 10, &got, 1), 0);
    EXPECT_EQ(got, 5);
    EXPECT_EQ(hex(Bytes(buf, buf + 6)), "0102030405cc");
    got = -1;
    std::memset(buf, 0xcc, sizeof buf);
    EXPECT_EQ(T_cap(id, buf, 3, &got, 1), 0); // longer than the room: not taken
    EXPECT_EQ(got, 0);
    EXPECT_EQ(buf[0], 0xcc);
    answer(7106, {std::string(2 * 80, 'a')}); // 80 bytes, above the row's 64
    got = -1;
    EXPECT_EQ(T_cap(id, buf, 100, &got, 1), 0);
    EXPECT_EQ(got, 0);
    EXPECT_EQ(buf[0], 0xcc);
    // Exactly 64 bytes is within the row's limit: all are taken, buf[63] is 0xbb and buf[64] is
    // untouched.
    answer(7106, {std::string(2 * 64, 'b')});
    EXPECT_EQ(T_cap(id, buf, 100, &got, 1), 0);
    EXPECT_EQ(got, 64);
    EXPECT_EQ(buf[63], 0xbb);
    EXPECT_EQ(buf[64], 0xcc);

    answer(7107, {"aabb"});
    std::memset(buf, 0, sizeof buf);
    // The request is checked as well: it carries 8 first and then 9, so the arguments go on the
    // wire in another order than they are passed.
    EXPECT_EQ(T_read(id, 9, 8, buf, 2, 1), 0);
    EXPECT_EQ(hex(Bytes(buf, buf + 2)), "aabb");
    EXPECT_EQ(hex(peer->received().back().data), "08000900");
}

// put_text fills a 5-byte field: a short text is padded with zeros, a text that fills the field
// gets no terminator, and a longer one is cut.
TEST(TextField, CutsAtTheFieldAndPadsWithZeros)
{
    struct Case {
        const char *what;
        std::string text;
        int length; // -1: up to the first zero byte
        const char *field;
    } cases[] = {
        {"short text padded", "ab", -1, "6162000000"},
        {"exactly the field, no terminator", "abcde", -1, "6162636465"},
        {"longer text cut", "abcdefg", -1, "6162636465"},
        {"a two-byte character split at the end", "abcd\xc3\xa9", 6, "61626364c3"},
        {"length given", "abcdef", 2, "6162000000"},
    };
    // Each field is prefilled with 0xcc, so any byte put_text left unwritten would show up in the
    // hex.
    for (const Case &c : cases) {
        unsigned char field[5];
        std::memset(field, 0xcc, sizeof field);
        mxx_le::put_text(field, 5, c.text.data(), c.length);
        EXPECT_EQ(hex(Bytes(field, field + 5)), c.field) << c.what;
    }
}

// The three little-endian field types must pack into 2 + 8 + 8 = 18 bytes with no padding, which
// the static_assert checks at compile time.
TEST(RecordFields, SignedAnd64BitFieldsAreLittleEndian)
{
    struct {
        le_i16 a;
        le_i64 b;
        le_u64 c;
    } r;
    static_assert(sizeof r == 18, "packed byte image");
    r.a = int16_t(-2);
    r.b = int64_t(-3);
    r.c = uint64_t(0x0102030405060708ull);
    // Two's complement little-endian: -2 is "feff" and -3 is "fd" followed by seven "ff" bytes;
    // the unsigned value appears with its bytes reversed.
    EXPECT_EQ(velox_test::hexOf(&r, sizeof r), "feff" "fdffffffffffffff" "0807060504030201");
    EXPECT_EQ(r.a.get(), -2);
    EXPECT_EQ(r.b.get(), -3);
    EXPECT_EQ(r.c.get(), 0x0102030405060708ull);
}
