/*
 * Plays the meters and other single-table models. TablePersonality picks a row by scoring its
 * table. A set from the read-back list stores its request under the get's id and answers empty.
 * Other commands reply with stored bytes or a pattern of the row's size, which the subclass's
 * answer_model may then edit. Each subclass seeds its stored readings in its constructor and
 * overrides tick to send its events. It may also keep state across commands, such as M16's
 * parameter block, M18's library, M38's coefficients or the text channel's pending echoes.
 * make_other_personality picks the subclass by --model name.
 */
#include "tests/emulator/other_personalities.h"

#include "mxx/mxx_le.h"
#include "protocols/meters/m15_comm.h"
#include "protocols/meters/m16_comm.h"
#include "protocols/meters/m18_comm.h"
#include "protocols/meters/m38_comm.h"
#include "protocols/meters/m58_comm.h"
#include "protocols/meters/mch_comm.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

namespace emu {

namespace {

// Byte i is i*11+seed cut to 8 bits.
Bytes pattern(size_t n, unsigned seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = uint8_t(i * 11 + seed);
    return b;
}

void put16(Bytes &b, size_t at, unsigned v) { mxx_le::put_u16(b.data() + at, uint16_t(v)); }
void put32(Bytes &b, size_t at, uint32_t v) { mxx_le::put_u32(b.data() + at, v); }

// A model answering from its table: a reply of the row's size, filled with a
// pattern unless the model says otherwise.
class TablePersonality : public Personality
{
public:
    // read_back: (set id, get id) pairs; a set command's request is what the get command answers.
    TablePersonality(const MXX_cmd_def *table, int rows, char letter,
                     std::vector<std::pair<unsigned, unsigned>> read_back = {})
        : m_table(table), m_rows(rows), m_letter(letter), m_read_back(std::move(read_back))
    {
    }
    // The highest MXX_cmd_score wins, earlier rows win ties, and null is returned when every score
    // is 0. score is always written, so it has to point to an int.
    const MXX_cmd_def *lookup(unsigned id, unsigned word, int request_size, int *score) const override
    {
        const MXX_cmd_def *best = nullptr;
        int best_score = 0;
        for (int i = 0; i < m_rows; ++i) {
            const int s = MXX_cmd_score(m_table[i], id, word, request_size);
            if (s > best_score)
                best = &m_table[i], best_score = s;
        }
        *score = best_score;
        return best;
    }
    Reply answer(const MXX_cmd_def &cmd, const unsigned char *data, int n) override
    {
        Reply r;
        // A set answers empty and never reaches answer_model.
        for (const auto &[set, get] : m_read_back)
            if (cmd.id == set) {
                store(get, Bytes(data, data + n));
                return r;
            }
        // Stored bytes are used whole, at their own length. Otherwise a pattern is made only for a
        // fixed reply size from 1 to 65534, and variable or out-of-range replies stay empty for
        // answer_model.
        auto it = m_stored.find(cmd.id);
        if (it != m_stored.end())
            r.data = it->second;
        else if (cmd.reply > 0 && cmd.reply <= 65534 && !(cmd.flags & MXX_CMD_VAR_REPLY))
            r.data = pattern(size_t(cmd.reply), cmd.id % 251);
        // This is called last, on the reply as built, so a model can replace its data or set its
        // status or send.
        answer_model(cmd, data, n, r);
        return r;
    }
    void tick(const std::function<void(unsigned, const Bytes &)> &) override {}
    char letter() const override { return m_letter; }

protected:
    virtual void answer_model(const MXX_cmd_def &cmd, const unsigned char *data, int n, Reply &r) = 0;
    // What a later command with id `get` reads back.
    void store(unsigned get, Bytes b) { m_stored[get] = std::move(b); }
    uint32_t m_ticks = 0;

private:
    const MXX_cmd_def *m_table;
    int m_rows;
    char m_letter;
    std::vector<std::pair<unsigned, unsigned>> m_read_back;
    std::map<unsigned, Bytes> m_stored;
};

class M15Personality : public TablePersonality
{
public:
    // A 1022 request becomes what 1013 answers.
    M15Personality() : TablePersonality(M15_commands, M15_command_count, 'H', {{1022, 1013}})
    {
        Bytes t(10, 0);
        put16(t, 0, 253); // 25.3 degrees
        store(1115, t);
        Bytes v(8, 0);
        put16(v, 0, 1);
        put16(v, 2, 0xfffe); // -2
        put16(v, 4, 300);
        put16(v, 6, 0x8000);
        store(1113, v);
        store(1109, Bytes{0xe8, 0x03}); // 1000
    }
    void tick(const std::function<void(unsigned, const Bytes &)> &send) override
    {
        ++m_ticks;
        // The 552-byte event holds the tick at 4 and words at 16, 20 and 24. From byte 40 come 256
        // 16-bit channels of 3i, except the last, which holds 65535.
        Bytes s(552, 0);
        put32(s, 4, m_ticks);
        put32(s, 16, 0xfffffff6u); // live time -10
        put32(s, 20, 2000);
        put32(s, 24, 77777);
        for (unsigned i = 0; i < 256; ++i)
            put16(s, 40 + 2 * i, i == 255 ? 65535 : i * 3);
        send(2020, s);
        send(2030, Bytes(8, 1));
    }

private:
    void answer_model(const MXX_cmd_def &cmd, const unsigned char *data, int n, Reply &r) override
    {
        // 1001 answers a fixed 8-character text in place of the table's pattern.
        if (cmd.id == 1001)
            r.data = {'M', '1', '5', 'V', '2', '.', '0', '1'};
        else if (cmd.id == 1104) // the button test answers its request reversed
            r.data.assign(std::reverse_iterator<const unsigned char *>(data + n),
                          std::reverse_iterator<const unsigned char *>(data));
    }
};

class M16Personality : public TablePersonality
{
public:
    M16Personality() : TablePersonality(M16_commands, M16_command_count, 'H')
    {
        // Stored values are little-endian: e8 03 is 1000 and 00 20 is 8192.
        store(1010, Bytes{0xe8, 0x03});                   // 1000: 969.6 V
        store(1017, Bytes{0xfd, 0x00});                   // 253: 25.3 degrees
        store(1018, Bytes{0x00, 0x04, 0x00, 0x04, 0x00, 0x02}); // 1024, 1024, 512
        store(1008, Bytes{0x00, 0x04});                   // 1024: 607.5 mV
        store(1003, Bytes{0x00, 0x20});                   // 8192
        store(1005, Bytes{0x00, 0x00, 0x02, 0x00});       // 131072
        store(1001, Bytes{'M', '1', '6', 'V', '1', '.', '0', '7'});
    }
    void tick(const std::function<void(unsigned, const Bytes &)> &send) override
    {
        ++m_ticks;
        const unsigned n = 16;
        // The event has a 22-byte header, with the channel count at 12, followed by 16 channels of
        // 1000+i.
        Bytes s(22 + 2 * n, 0);
        put32(s, 0, 5000);
        put32(s, 4, 6000);
        put32(s, 8, 1234);
        put16(s, 12, n);
        put16(s, 14, 250);
        put16(s, 20, 0xffff); // sequence -1
        for (unsigned i = 0; i < n; ++i)
            put16(s, 22 + 2 * i, 1000 + i);
        send(2020, s);
        send(2031, Bytes{1, 2, 3, 4});
    }

private:
    void answer_model(const MXX_cmd_def &cmd, const unsigned char *data, int n, Reply &r) override
    {
        switch (cmd.id) {
        case 1021: // the whole block
            // 1021 replaces the block with the request at the request's length, and stores nothing
            // itself.
            m_params.assign(data, data + n);
            break;
        case 1022: // its second half again, from byte 64 on
            // Up to 64 request bytes overwrite the block from byte 64 on, and the result becomes
            // what 1012 answers.
            std::copy_n(data, std::min(n, 64), m_params.begin() + 64);
            store(1012, m_params);
            break;
        case 1027: // the table's checksum: the sum of its bytes
        {
            // The sum skips the first two request bytes and is answered as a little-endian 16-bit
            // value, so bytes 5 and 7 after them give 0c 00.
            unsigned sum = 0;
            for (int i = 2; i < n; ++i)
                sum += data[i];
            r.data = {uint8_t(sum), uint8_t(sum >> 8)};
            break;
        }
        case 1002:
            // 1002 answers the request's length in one byte.
            r.data = {uint8_t(n)};
            break;
        default:
            break;
        }
    }
    Bytes m_params = Bytes(128, 0);
};

class M18Personality : public TablePersonality
{
public:
    // An 8005 request becomes what 8004 answers.
    M18Personality() : TablePersonality(M18_commands, M18_command_count, '2', {{8005, 8004}}) {}

private:
    void answer_model(const MXX_cmd_def &cmd, const unsigned char *data, int n, Reply &r) override
    {
        switch (cmd.id) {
        case 8024: // an identification entry, or with a third number its spectrum
            // The second request word picks the size: 0 gives 1484 bytes and anything else gives
            // 2100.
            r.data = pattern(mxx_le::get_u32(data + 4) == 0 ? 1484 : 2100, 24);
            break;
        case 8016: {
            r.data = pattern(2048, 16);
            r.data[0] = 0xf6; // -10
            break;
        }
        case 8009: case 8011: case 8014: case 8017: case 8023: case 8032:
            // These ids answer 8 bytes: the id minus 8000, then all ones.
            r.data.assign(8, 0);
            put32(r.data, 0, cmd.id - 8000);
            put32(r.data, 4, uint32_t(-1));
            break;
        case 8029: // the library's bytes, read back by 8030
            // 8029 skips its first 4 request bytes and keeps the rest for 8030 to answer whole.
            m_lib.assign(data + 4, data + n);
            break;
        case 8030:
            r.data = m_lib;
            break;
        default:
            break;
        }
    }
    Bytes m_lib;
};

class M38Personality : public TablePersonality
{
public:
    // fail_piece is the piece index that is refused; since an index read from 16 bits is never
    // negative, -1 refuses none.
    explicit M38Personality(int fail_piece)
        : TablePersonality(M38_commands, M38_command_count, 'M', {{8014, 8013}, {8016, 8015}, {8202, 8201}}),
          m_fail(fail_piece), m_coeffs(M38_COEFFS_SIZE, 0)
    {
        // The coefficients start as a fixed byte pattern, so reads before any write return known
        // bytes.
        for (size_t i = 0; i < m_coeffs.size(); ++i)
            m_coeffs[i] = uint8_t(i * 5 + (i >> 8));
    }
    void tick(const std::function<void(unsigned, const Bytes &)> &send) override
    {
        ++m_ticks;
        // The event is filled with 0xee, then overwritten with the tick at 0, the float's bits at
        // 4, words at 8, 12 and 28, 1024 channels of i+1 from byte 36, and 256 channels of 2i+1 at
        // M38_SPECT256_OFFSET.
        Bytes s(M38_EVENT_SIZE + 8, 0xee);
        put32(s, 0, m_ticks);
        const float fwhm = 7.5f;
        uint32_t bits;
        std::memcpy(&bits, &fwhm, 4);
        put32(s, 4, bits);
        put32(s, 8, 3000);
        put32(s, 12, 2900);
        put32(s, 28, 4242);
        for (unsigned i = 0; i < 1024; ++i)
            put16(s, 36 + 2 * i, i + 1);
        for (unsigned i = 0; i < 256; ++i)
            put16(s, M38_SPECT256_OFFSET + 2 * i, 2 * i + 1);
        send(9000, s);
        send(9001, Bytes(16, 0));
    }

private:
    void answer_model(const MXX_cmd_def &cmd, const unsigned char *data, int n, Reply &r) override
    {
        switch (cmd.id) {
        case 8110:
        case 8111: {
            // 8110 writes and 8111 reads len bytes of piece index, starting at
            // index*M38_COEFFS_PIECE.
            const unsigned index = mxx_le::get_u16(data), len = mxx_le::get_u16(data + 2);
            const size_t at = size_t(index) * M38_COEFFS_PIECE;
            // Status 1 with no data is given for the refused piece, for a range past the
            // coefficients, or for a write whose payload after the 4-byte header is not exactly
            // len.
            if (int(index) == m_fail || at + len > m_coeffs.size() || (cmd.id == 8110 && int(len) + 4 != n)) {
                r.status = 1;
                r.data.clear();
            } else if (cmd.id == 8110) {
                std::copy(data + 4, data + n, m_coeffs.begin() + long(at));
            } else {
                r.data.assign(m_coeffs.begin() + long(at), m_coeffs.begin() + long(at + len));
            }
            break;
        }
        case 8108: // flash bytes: the address's low byte plus the position
            // 8108 answers as many bytes as the second word, each the first word plus its position
            // cut to 8 bits: 0x1234 and 3 give 34 35 36.
            r.data.resize(mxx_le::get_u16(data + 2));
            for (size_t i = 0; i < r.data.size(); ++i)
                r.data[i] = uint8_t(mxx_le::get_u16(data) + i);
            break;
        default:
            break;
        }
    }
    int m_fail;
    Bytes m_coeffs;
};

class M58Personality : public TablePersonality
{
public:
    explicit M58Personality(const M30Options &o) : TablePersonality(M58_commands, M58_command_count, 'G', {{8202, 8201}}), m_o(o) {}
    void tick(const std::function<void(unsigned, const Bytes &)> &send) override
    {
        ++m_ticks;
        for (const MXX_event_def &ev : M58_events)
            send(ev.id, pattern(size_t(ev.size), m_ticks));
    }

private:
    void answer_model(const MXX_cmd_def &cmd, const unsigned char *data, int, Reply &r) override
    {
        switch (cmd.id) {
        case 8210:
            // 8210 reports the transmit size and this model's buffer word, which 8212 requires
            // back.
            put32(r.data, 0, uint32_t(m_o.tx_bytes));
            put32(r.data, 4, kBufferWord);
            break;
        case 8211:
            std::fill(r.data.begin(), r.data.end(), 0);
            // 8211 zeroes its reply and answers the two request words plus 1 and plus 2, then the
            // transmit size.
            put32(r.data, 4, mxx_le::get_u32(data) + 1);
            put32(r.data, 8, mxx_le::get_u32(data + 4) + 2);
            put32(r.data, 12, uint32_t(m_o.tx_bytes));
            break;
        case 8212: {
            const uint32_t offset = mxx_le::get_u32(data);
            // A read naming another buffer word gets status 3 and no data.
            if (mxx_le::get_u32(data + 4) != kBufferWord) {
                r.status = 3;
                r.data.clear();
                break;
            }
            const uint32_t total = uint32_t(std::max(0, m_o.tx_bytes));
            const uint32_t left = offset < total ? total - offset : 0;
            // The chunk is the smaller of what is left and tx_chunk clamped to 0..8170. With 1000
            // bytes, offset 900 and a chunk of 512, 100 bytes go out.
            const uint32_t len = std::min<uint32_t>(left, uint32_t(std::clamp(m_o.tx_chunk, 0, 8170)));
            r.data.assign(8 + len, 0);
            // The length word is tx_claim instead when tx_claim is not negative and the chunk is
            // not empty. The bytes come from tx_byte by absolute offset.
            put32(r.data, 0, len > 0 && m_o.tx_claim >= 0 ? uint32_t(m_o.tx_claim) : len);
            for (uint32_t i = 0; i < len; ++i)
                r.data[8 + i] = M30Personality::tx_byte(offset + i);
            break;
        }
        default:
            break;
        }
    }
    static constexpr uint32_t kBufferWord = 0x5eed0058;
    M30Options m_o;
};

class MCHPersonality : public TablePersonality
{
public:
    MCHPersonality() : TablePersonality(MCH_commands, MCH_command_count, 'H') {}
    // A message received is answered on the next tick: "echo: " and its text.
    void tick(const std::function<void(unsigned, const Bytes &)> &send) override
    {
        // Echoes queued by answer_model go out on the next tick in arrival order, and then the
        // queue empties.
        for (const Bytes &m : m_pending)
            send(MCH_FRAME_ID, m);
        m_pending.clear();
    }

private:
    void answer_model(const MXX_cmd_def &, const unsigned char *data, int n, Reply &r) override
    {
        r.send = false; // messages are not answered
        // Requests under 4 bytes queue nothing.
        if (n < 4)
            return;
        const int32_t length = int32_t(mxx_le::get_u32(data));
        // A negative length word takes every byte after it; otherwise at most that many are taken,
        // so length 3 with 10 bytes sent takes 3.
        const int text = length < 0 ? n - 4 : std::min(n - 4, int(length));
        static const char kEcho[] = "echo: ";
        Bytes m(4, 0);
        m.insert(m.end(), kEcho, kEcho + 6);
        m.insert(m.end(), data + 4, data + 4 + text);
        // The length word counts "echo: " and the text, but not itself.
        put32(m, 0, uint32_t(m.size() - 4));
        m_pending.push_back(m);
    }
    std::vector<Bytes> m_pending;
};

} // namespace

bool is_other_model(const std::string &name)
{
    return name == "m15" || name == "m16" || name == "m18" || name == "m38" || name == "m58" || name == "mch";
}

char other_model_letter(const std::string &name)
{
    if (name == "m18")
        return '2';
    if (name == "m38")
        return 'M';
    if (name == "m58")
        return 'G';
    // Any name not listed, unknown ones included, gives 'H'.
    return 'H';
}

std::unique_ptr<Personality> make_other_personality(const std::string &name, const OtherOptions &o)
{
    if (name == "m15")
        return std::make_unique<M15Personality>();
    if (name == "m16")
        return std::make_unique<M16Personality>();
    if (name == "m18")
        return std::make_unique<M18Personality>();
    if (name == "m38")
        return std::make_unique<M38Personality>(o.fail_piece);
    if (name == "m58")
        return std::make_unique<M58Personality>(o.tx);
    if (name == "mch")
        return std::make_unique<MCHPersonality>();
    // Unknown names give null.
    return nullptr;
}

} // namespace emu
