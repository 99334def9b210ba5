#include "tests/emulator/m30_personality.h"

#include "mxx/mxx_le.h"
#include "protocols/handheld/m30_cmds.h"

#include <algorithm>
#include <cstring>

namespace emu {

namespace {

// Commands whose request is read back by another: set id -> get id.
const std::pair<unsigned, unsigned> kReadBack[] = {
    {8301, 8302}, {8202, 8201}, {8003, 8002}, {8016, 8015}, {8018, 8017},
    {8205, 8204}, {8349, 8346}, {8481, 8480}, {8561, 8560},
};

Bytes pattern(int n, int seed)
{
    Bytes b(size_t(std::max(0, n)));
    for (size_t i = 0; i < b.size(); ++i)
        b[i] = uint8_t(i * 13 + size_t(seed));
    return b;
}

} // namespace

M30Personality::M30Personality(const M30Options &o) : m_o(o)
{
    for (const MXX_cmd_def &c : M30_commands)
        if (c.reply > 0)
            m_stored[c.id] = pattern(c.reply, int(c.id % 251));
    Bytes serial = {'C', '0', '3', '0'};
    m_stored[8007] = serial;
}

const MXX_cmd_def *M30Personality::lookup(unsigned id, unsigned word, int request_size, int *score) const
{
    return MXX_cmd_match(M30_commands, id, word, request_size, -1, score);
}

Reply M30Personality::answer(const MXX_cmd_def &cmd, const unsigned char *data, int n)
{
    Reply r;
    r.data.assign(size_t(std::max(0, int(cmd.reply))), 0);
    for (const auto &[set, get] : kReadBack)
        if (cmd.id == set) {
            m_stored[get] = Bytes(data, data + n);
            if (set == 8301 || set == 8018) // the reply to a read is what was written
                m_stored[get].resize(4);
            return r;
        }
    switch (cmd.id) {
    case 8410: { // info: two words, the second repeated by every chunk request
        mxx_le::put_u32(r.data.data(), uint32_t(m_o.tx_bytes));
        mxx_le::put_u32(r.data.data() + 4, m_buffer_word);
        return r;
    }
    case 8411: { // prepare: three values derived from the selection
        const int32_t a = int32_t(mxx_le::get_u32(data)), b = int32_t(mxx_le::get_u32(data + 4));
        mxx_le::put_u32(r.data.data() + 4, uint32_t(a + 1));
        mxx_le::put_u32(r.data.data() + 8, uint32_t(b + 2));
        mxx_le::put_u32(r.data.data() + 12, uint32_t(m_o.tx_bytes));
        return r;
    }
    case 8412: { // one chunk at the requested offset
        const uint32_t offset = mxx_le::get_u32(data), word = mxx_le::get_u32(data + 4);
        if (word != m_buffer_word) {
            r.status = 3;
            r.data.clear();
            return r;
        }
        const uint32_t total = uint32_t(std::max(0, m_o.tx_bytes));
        const uint32_t left = offset < total ? total - offset : 0;
        const uint32_t len = std::min<uint32_t>(left, uint32_t(std::clamp(m_o.tx_chunk, 0, 8170)));
        r.data.assign(8 + len, 0);
        mxx_le::put_u32(r.data.data(), len > 0 && m_o.tx_claim >= 0 ? uint32_t(m_o.tx_claim) : len);
        for (uint32_t i = 0; i < len; ++i)
            r.data[8 + i] = tx_byte(offset + i);
        return r;
    }
    default:
        break;
    }
    auto it = m_stored.find(cmd.id);
    if (it != m_stored.end() && cmd.reply > 0) {
        std::copy_n(it->second.begin(), std::min(it->second.size(), r.data.size()), r.data.begin());
    }
    return r;
}

void M30Personality::tick(const std::function<void(unsigned, const Bytes &)> &send)
{
    ++m_ticks;
    for (const MXX_event_def &ev : M30_events)
        send(ev.id, event_data(ev, m_ticks));
}

Bytes M30Personality::event_data(const MXX_event_def &ev, uint32_t tick)
{
    if (ev.kind == MXX_EV_SCALAR) {
        Bytes data(4, 0);
        mxx_le::put_u32(data.data(), tick);
        return data;
    }
    if (ev.kind == MXX_EV_SPECTRUM) {
        // Kinds 1 to 6 in turn, a full image of 1024 counts.
        Bytes data(size_t(HANDHELD_SPECTRUM_HEAD) + 4 * HANDHELD_SPECTRUM_CHANNELS, 0);
        unsigned char *d = data.data();
        mxx_le::put_u16(d, uint16_t((tick - 1) % 6 + 1));
        mxx_le::put_u32(d + 2, HANDHELD_SPECTRUM_CHANNELS);
        mxx_le::put_u16(d + 6, 815);
        mxx_le::put_u16(d + 8, uint16_t(tick));
        mxx_le::put_u64(d + 108, 1000ull * tick);
        mxx_le::put_u64(d + 116, 900ull * tick);
        for (uint32_t i = 0; i < HANDHELD_SPECTRUM_CHANNELS; ++i)
            mxx_le::put_u32(d + HANDHELD_SPECTRUM_HEAD + 4 * i, i + tick);
        return data;
    }
    Bytes data = pattern(ev.size, int(tick));
    if (ev.id == 10014 || ev.id == 10017) // assay results: a small first word
        mxx_le::put_u16(data.data(), uint16_t(tick % 1000));
    return data;
}

} // namespace emu
