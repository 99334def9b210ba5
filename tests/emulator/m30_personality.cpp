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
    if (tx_answer(m_o, m_buffer_word, cmd.id, data, r))
        return r;
    auto it = m_stored.find(cmd.id);
    if (it != m_stored.end() && cmd.reply > 0) {
        std::copy_n(it->second.begin(), std::min(it->second.size(), r.data.size()), r.data.begin());
    }
    return r;
}

bool M30Personality::tx_answer(const M30Options &o, uint32_t buffer_word, unsigned id, const unsigned char *data,
                               Reply &r)
{
    switch (id) {
    case 8410: { // info: two words, the second repeated by every chunk request
        mxx_le::put_u32(r.data.data(), uint32_t(o.tx_bytes));
        mxx_le::put_u32(r.data.data() + 4, buffer_word);
        return true;
    }
    case 8411: { // prepare: three values derived from the selection
        const int32_t a = int32_t(mxx_le::get_u32(data)), b = int32_t(mxx_le::get_u32(data + 4));
        mxx_le::put_u32(r.data.data() + 4, uint32_t(a + 1));
        mxx_le::put_u32(r.data.data() + 8, uint32_t(b + 2));
        mxx_le::put_u32(r.data.data() + 12, uint32_t(o.tx_bytes));
        return true;
    }
    case 8412: { // one chunk at the requested offset
        const uint32_t offset = mxx_le::get_u32(data), word = mxx_le::get_u32(data + 4);
        if (word != buffer_word) {
            r.status = 3;
            r.data.clear();
            return true;
        }
        const uint32_t total = uint32_t(std::max(0, o.tx_bytes));
        const uint32_t left = offset < total ? total - offset : 0;
        const uint32_t len = std::min<uint32_t>(left, uint32_t(std::clamp(o.tx_chunk, 0, 8170)));
        r.data.assign(8 + len, 0);
        mxx_le::put_u32(r.data.data(), len > 0 && o.tx_claim >= 0 ? uint32_t(o.tx_claim) : len);
        for (uint32_t i = 0; i < len; ++i)
            r.data[8 + i] = tx_byte(offset + i);
        return true;
    }
    default:
        return false;
    }
}

void M30Personality::tick(const std::function<void(unsigned, const Bytes &)> &send)
{
    ++m_ticks;
    for (const MXX_event_def &ev : M30_events) {
        Bytes data = ev.kind == MXX_EV_SCALAR ? Bytes(4, 0) : pattern(ev.size, int(m_ticks));
        if (ev.kind == MXX_EV_SCALAR)
            mxx_le::put_u32(data.data(), m_ticks);
        send(ev.id, data);
    }
}

} // namespace emu
