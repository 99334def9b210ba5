/*
 * Plays a handheld spectrometer from whatever command and event tables it is given. The
 * constructor fills a store, keyed by command id, with a pattern for each row that has a reply and
 * puts the serial answer under 8007. answer stores the request of each set listed in kReadBack
 * under the id of its get, hands the transmit-buffer commands to tx_answer, and otherwise copies
 * the stored bytes into a zeroed reply of the row's size. tick sends every event of the table,
 * built by event_data from a counter. M30Personality binds the M30 tables with letter 'C'.
 */
#include "tests/emulator/m30_personality.h"

#include "mxx/mxx_le.h"
#include "protocols/handheld/m30_comm.h"

#include <algorithm>
#include <cstring>

namespace emu {

namespace {

// Commands whose request is read back by another: set id -> get id.
const std::pair<unsigned, unsigned> kReadBack[] = {
    {8301, 8302}, {8202, 8201}, {8003, 8002}, {8016, 8015}, {8018, 8017},
    {8205, 8204}, {8349, 8346}, {8481, 8480}, {8561, 8560},
};

// Byte i is i * 13 + seed, cut to 8 bits; a negative size gives no bytes.
Bytes pattern(int n, int seed)
{
    Bytes b(size_t(std::max(0, n)));
    for (size_t i = 0; i < b.size(); ++i)
        b[i] = uint8_t(i * 13 + size_t(seed));
    return b;
}

} // namespace

HandheldPersonality::HandheldPersonality(const M30Options &o, const MXX_cmd_def *commands, int command_count,
                                         const MXX_event_def *events, int event_count, char letter,
                                         const char *model_number)
    : m_o(o), m_commands(commands), m_command_count(command_count), m_events(events), m_event_count(event_count),
      m_letter(letter)
{
    // Each row's pattern is seeded with its id modulo 251.
    for (int i = 0; i < m_command_count; ++i)
        if (m_commands[i].reply > 0)
            m_stored[m_commands[i].id] = pattern(m_commands[i].reply, int(m_commands[i].id % 251));
    // The model's own serial-number answer: its letter and number.
    Bytes serial = {uint8_t(letter), uint8_t(model_number[0]), uint8_t(model_number[1]), uint8_t(model_number[2])};
    // For M30 the four bytes are 'C', '0', '3', '0'; a longer reply row leaves the rest zero.
    m_stored[8007] = serial;
}

const MXX_cmd_def *HandheldPersonality::lookup(unsigned id, unsigned word, int request_size, int *score) const
{
    const MXX_cmd_def *best = nullptr;
    int best_score = 0;
    for (int i = 0; i < m_command_count; ++i) {
        const int s = MXX_cmd_score(m_commands[i], id, word, request_size);
        // Only a strictly higher score replaces the best, so on a tie the earlier row wins; when
        // every score is 0 the result is null and the score 0.
        if (s > best_score)
            best = &m_commands[i], best_score = s;
    }
    if (score)
        *score = best_score;
    return best;
}

Reply HandheldPersonality::answer(const MXX_cmd_def &cmd, const unsigned char *data, int n)
{
    Reply r;
    // Every answer starts zeroed at the row's reply size, and a negative size counts as 0.
    r.data.assign(size_t(std::max(0, int(cmd.reply))), 0);
    for (const auto &[set, get] : kReadBack)
        if (cmd.id == set) {
            // The whole request replaces the get's stored bytes; for 8301 and 8018 only the first
            // 4 bytes are kept, so the rest of that get's reply stays zero.
            m_stored[get] = Bytes(data, data + n);
            if (set == 8301 || set == 8018) // the reply to a read is what was written
                m_stored[get].resize(4);
            return r;
        }
    // The transmit-buffer commands come before the store, so their answers are never the stored
    // pattern.
    if (tx_answer(m_o, m_buffer_word, cmd.id, data, r))
        return r;
    auto it = m_stored.find(cmd.id);
    if (it != m_stored.end() && cmd.reply > 0) {
        std::copy_n(it->second.begin(), std::min(it->second.size(), r.data.size()), r.data.begin());
    }
    return r;
}

bool HandheldPersonality::tx_answer(const M30Options &o, uint32_t buffer_word, unsigned id, const unsigned char *data,
                                    Reply &r)
{
    switch (id) {
    case 8410: { // info: two words, the second repeated by every chunk request
        // The second word is the buffer word that every 8412 request must repeat.
        mxx_le::put_u32(r.data.data(), uint32_t(o.tx_bytes));
        mxx_le::put_u32(r.data.data() + 4, buffer_word);
        return true;
    }
    case 8411: { // prepare: three values derived from the selection
        const int32_t a = int32_t(mxx_le::get_u32(data)), b = int32_t(mxx_le::get_u32(data + 4));
        // The first word stays zero; a selection of 5 and 7 gives 6 and 9, then the buffer's size.
        mxx_le::put_u32(r.data.data() + 4, uint32_t(a + 1));
        mxx_le::put_u32(r.data.data() + 8, uint32_t(b + 2));
        mxx_le::put_u32(r.data.data() + 12, uint32_t(o.tx_bytes));
        return true;
    }
    case 8412: { // one chunk at the requested offset
        const uint32_t offset = mxx_le::get_u32(data), word = mxx_le::get_u32(data + 4);
        // A chunk request with another buffer word fails with status 3 and no data.
        if (word != buffer_word) {
            r.status = 3;
            r.data.clear();
            return true;
        }
        const uint32_t total = uint32_t(std::max(0, o.tx_bytes));
        const uint32_t left = offset < total ? total - offset : 0;
        // With 20000 bytes and chunks of 8170, offsets 0 and 8170 each get 8170 bytes, 16340 gets
        // 3660 and 20000 or more gets none; the chunk size is kept between 0 and 8170.
        const uint32_t len = std::min<uint32_t>(left, uint32_t(std::clamp(o.tx_chunk, 0, 8170)));
        r.data.assign(8 + len, 0);
        // The first word is the claimed length only when the chunk has data and tx_claim is set;
        // the second word stays zero and the data start at offset 8.
        mxx_le::put_u32(r.data.data(), len > 0 && o.tx_claim >= 0 ? uint32_t(o.tx_claim) : len);
        for (uint32_t i = 0; i < len; ++i)
            r.data[8 + i] = tx_byte(offset + i);
        return true;
    }
    default:
        return false;
    }
}

void HandheldPersonality::tick(const std::function<void(unsigned, const Bytes &)> &send)
{
    // The counter is incremented first, so the first tick is 1.
    ++m_ticks;
    for (int i = 0; i < m_event_count; ++i)
        send(m_events[i].id, event_data(m_events[i], m_ticks));
}

Bytes HandheldPersonality::event_data(const MXX_event_def &ev, uint32_t tick)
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
        // The kind cycles 1 to 6; tick 7 gives kind 1 again.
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
    // A record is pattern bytes i * 13 + tick of the row's size.
    Bytes data = pattern(ev.size, int(tick));
    if (ev.id == 10014 || ev.id == 10017) // assay results: a small first word
        mxx_le::put_u16(data.data(), uint16_t(tick % 1000));
    return data;
}

// The template constructor takes the table sizes from the arrays.
M30Personality::M30Personality(const M30Options &o) : HandheldPersonality(o, M30_commands, M30_events, 'C', "030")
{
}

} // namespace emu
