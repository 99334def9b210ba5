/*
 * Builds the handheld members from a fixed list of models. Each model pairs a command table, an
 * event table, (set, get) read-back pairs and a spectrum-layout flag. The name functions rebuild
 * the list on every call and match by name. A MemberPersonality seeds each command that has a
 * reply with a pattern and stores a set into its get's slot. It passes transmit-buffer commands to
 * the M30's tx_answer with its own buffer word, and otherwise copies stored bytes into a zeroed
 * reply. tick sends every declared event, built from the tick count.
 */
#include "tests/emulator/member_personality.h"

#include "mxx/mxx_le.h"
#include "protocols/handheld/m28_comm.h"
#include "protocols/handheld/m34_comm.h"
#include "protocols/handheld/m36_comm.h"
#include "protocols/handheld/m56_comm.h"

#include <algorithm>
#include <cstring>

namespace emu {

namespace {

// Byte i is i*13+seed cut to 8 bits; a negative n gives an empty vector.
Bytes pattern(int n, int seed)
{
    Bytes b(size_t(std::max(0, n)));
    for (size_t i = 0; i < b.size(); ++i)
        b[i] = uint8_t(i * 13 + size_t(seed));
    return b;
}

void put_f32(unsigned char *p, float v)
{
    // The float's bits are copied into an integer so they can be written little-endian.
    uint32_t u;
    std::memcpy(&u, &v, 4);
    mxx_le::put_u32(p, u);
}

template <size_t C, size_t E>
MemberModel model(const char *name, char letter, const MXX_cmd_def (&commands)[C], const MXX_event_def (&events)[E],
                  std::vector<std::pair<unsigned, unsigned>> read_back, bool m28)
{
    return MemberModel{name, letter, commands, C, events, E, std::move(read_back), m28};
}

std::vector<MemberModel> models()
{
    // M36 and M56 share these pairs, while M34 and M28 list their own.
    const std::vector<std::pair<unsigned, unsigned>> m3656 = {
        {8202, 8201}, {8003, 8002}, {8016, 8015}, {8349, 8346}, {8481, 8480}};
    return {
        model("m34", 'E', M34_commands, M34_events,
              {{8301, 8302}, {8202, 8201}, {8003, 8002}, {8016, 8015}, {8018, 8017}, {8205, 8204}, {8349, 8346},
               {8481, 8480}, {8546, 8553}},
              false),
        model("m28", 'B', M28_commands, M28_events,
              {{8301, 8302}, {8202, 8201}, {8003, 8002}, {8013, 8012}, {8016, 8015}, {8018, 8017}, {8205, 8204},
               {8465, 8466}},
              true),
        model("m36", 'F', M36_commands, M36_events, m3656, false),
        model("m56", 'J', M56_commands, M56_events, m3656, false),
    };
}

} // namespace

bool is_member_model(const std::string &name)
{
    for (const MemberModel &m : models())
        if (name == m.name)
            return true;
    return false;
}

char member_letter(const std::string &name)
{
    for (const MemberModel &m : models())
        if (name == m.name)
            return m.letter;
    // An unknown name gives 0 here, false from is_member_model and null from
    // make_member_personality.
    return 0;
}

std::unique_ptr<Personality> make_member_personality(const std::string &name, const MemberOptions &o)
{
    for (const MemberModel &m : models())
        if (name == m.name)
            return std::make_unique<MemberPersonality>(m, o);
    return nullptr;
}

MemberPersonality::MemberPersonality(const MemberModel &model, const MemberOptions &o) : m_model(model), m_o(o)
{
    for (size_t i = 0; i < m_model.command_count; ++i) {
        const MXX_cmd_def &c = m_model.commands[i];
        // Each command with a positive reply size starts with a pattern seeded by id mod 251, so a
        // get answers before any set.
        if (c.reply > 0)
            m_stored[c.id] = pattern(c.reply, int(c.id % 251));
    }
    Bytes serial(8, 0);
    serial[0] = uint8_t(m_model.letter);
    // 8007 answers 8 bytes: the model letter, then zeros. This replaces any pattern seeded for it.
    m_stored[8007] = serial;
}

const MXX_cmd_def *MemberPersonality::lookup(unsigned id, unsigned word, int request_size, int *score) const
{
    // The highest MXX_cmd_score wins and earlier rows win ties. A best score of 0 returns null,
    // and score may be null.
    const MXX_cmd_def *best = nullptr;
    int best_score = 0;
    for (size_t i = 0; i < m_model.command_count; ++i) {
        const int s = MXX_cmd_score(m_model.commands[i], id, word, request_size);
        if (s > best_score)
            best = &m_model.commands[i], best_score = s;
    }
    if (score)
        *score = best_score;
    return best;
}

bool MemberPersonality::knows(unsigned id) const
{
    for (size_t i = 0; i < m_model.command_count; ++i)
        if (m_model.commands[i].id == id)
            return true;
    return false;
}

Reply MemberPersonality::answer(const MXX_cmd_def &cmd, const unsigned char *data, int n)
{
    Reply r;
    // The reply starts as zeros of the row's reply size; a negative size gives empty data.
    r.data.assign(size_t(std::max(0, int(cmd.reply))), 0);
    for (const auto &[set, get] : m_model.read_back)
        if (cmd.id == set) {
            Bytes &stored = m_stored[get];
            // The stored slot keeps the get's earlier length: a 4-byte set into an 8-byte slot
            // leaves 4 zero bytes after it, and a longer set is cut.
            const size_t size = stored.size();
            stored.assign(data, data + n);
            stored.resize(size, 0); // the read answers its own size
            return r;
        }
    switch (cmd.id) {
    case 8410:
    case 8412:
        // Transmit-buffer commands use the M30 logic with this member's buffer word; 8411 then has
        // its word replaced by prepare_word.
        M30Personality::tx_answer(m_o.tx, m_buffer_word, cmd.id, data, r);
        return r;
    case 8411:
        M30Personality::tx_answer(m_o.tx, m_buffer_word, cmd.id, data, r);
        r.word = uint16_t(m_o.prepare_word);
        return r;
    case 8554: // M34's pallet-hole query: the request back, the hole's status at 12
        // This applies only to M34 with at least 8 request bytes: the request is echoed and bytes
        // 12 to 15 get first*10+second, so words 3 and 2 give 32. Other cases fall through to the
        // stored bytes.
        if (m_model.letter == 'E' && n >= 8) {
            std::copy_n(data, std::min<int>(n, int(r.data.size())), r.data.begin());
            mxx_le::put_u32(r.data.data() + 12, mxx_le::get_u32(data) * 10u + mxx_le::get_u32(data + 4));
            return r;
        }
        break;
    default:
        break;
    }
    auto it = m_stored.find(cmd.id);
    // Stored bytes fill the zeroed reply only for rows with a positive reply size.
    if (it != m_stored.end() && cmd.reply > 0)
        std::copy_n(it->second.begin(), std::min(it->second.size(), r.data.size()), r.data.begin());
    return r;
}

Bytes MemberPersonality::spectrum_event(bool m28_layout, unsigned id, uint32_t t)
{
    const int n = 1024;
    if (m28_layout) {
        // In the M28 layout, a 228-byte header precedes 1024 32-bit channels, and the word at 8 is
        // 5000+t only for event 10008.
        Bytes b(228 + 4 * n, 0);
        mxx_le::put_u32(b.data(), n);
        mxx_le::put_u16(b.data() + 4, 815);
        mxx_le::put_u16(b.data() + 6, uint16_t(t));
        mxx_le::put_u32(b.data() + 8, id == 10008 ? 5000u + t : 0u);
        put_f32(b.data() + 12, 1.5f);
        put_f32(b.data() + 26, 7.0f);
        mxx_le::put_u32(b.data() + 110, 1000u * t);
        mxx_le::put_u32(b.data() + 114, 990u * t);
        for (int i = 0; i < n; ++i)
            mxx_le::put_u32(b.data() + 228 + 4 * i, uint32_t(i) + t);
        return b;
    }
    // The other layout has a 126-byte header starting with kind 1, and its times at 108 and 116
    // are written as 64-bit.
    Bytes b(126 + 4 * n, 0);
    mxx_le::put_u16(b.data(), 1);
    mxx_le::put_u32(b.data() + 2, n);
    mxx_le::put_u16(b.data() + 6, 815);
    mxx_le::put_u16(b.data() + 8, uint16_t(t));
    put_f32(b.data() + 14, 1.5f); // the members' dose
    put_f32(b.data() + 28, 7.0f); // and dose-rate sum
    mxx_le::put_u64(b.data() + 108, 1000u * t);
    mxx_le::put_u64(b.data() + 116, 990u * t);
    for (int i = 0; i < n; ++i)
        mxx_le::put_u32(b.data() + 126 + 4 * i, uint32_t(i) + t);
    return b;
}

void MemberPersonality::tick(const std::function<void(unsigned, const Bytes &)> &send)
{
    ++m_ticks;
    for (size_t i = 0; i < m_model.event_count; ++i) {
        const MXX_event_def &ev = m_model.events[i];
        Bytes data;
        // Spectra use the model's layout. Scalars send the tick as one 32-bit word, and any other
        // kind sends a pattern of its size seeded by the tick.
        if (ev.kind == MXX_EV_SPECTRUM) {
            data = spectrum_event(m_model.m28_spectrum, ev.id, m_ticks);
        } else if (ev.kind == MXX_EV_SCALAR) {
            data.assign(4, 0);
            mxx_le::put_u32(data.data(), m_ticks);
        } else {
            data = pattern(ev.size, int(m_ticks));
        }
        send(ev.id, data);
    }
}

} // namespace emu
