/*
 * Answers unit-addressed commands from a table of rows: lookup keeps the frame's word as the unit
 * and picks the best-scoring row, and answer, which follows for that same frame, counts frames per
 * unit, may stay silent, then builds the reply. Set rows linked by readBack store their request
 * bytes per unit, and the matching get row later answers those bytes. Other rows answer a pattern
 * or a counted sequence. State shared across calls is the last word, the per-unit frame counts and
 * the stored bytes.
 */
#include "tests/emulator/unit_personality.h"

#include "mxx/mxx_le.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace emu {

UnitPersonality::UnitPersonality(const MXX_cmd_def *table, int rows, const CtrlOptions &o, const char *serial,
                                 char letter)
    : m_table(table), m_rows(rows), m_o(o), m_serial(serial ? serial : ""), m_letter(letter)
{
    // The serial is padded with zeros or cut to exactly eight bytes, which is what reply 8007
    // sends.
    m_serial.resize(8, '\0');
}

Bytes UnitPersonality::pattern(int n, unsigned seed, unsigned unit)
{
    // A negative size gives an empty pattern, and with fewer than two bytes the unit address is
    // left out; e.g. seed 3 gives 3, 16, 29, ... before the first two bytes are overwritten.
    Bytes b(size_t(std::max(0, n)));
    for (size_t i = 0; i < b.size(); ++i)
        b[i] = uint8_t(i * 13 + seed);
    if (b.size() >= 2)
        mxx_le::put_u16(b.data(), uint16_t(unit));
    return b;
}

const MXX_cmd_def *UnitPersonality::lookup(unsigned id, unsigned word, int request_size, int *score) const
{
    m_word = word;
    return pick(id, word, request_size, score);
}

const MXX_cmd_def *UnitPersonality::pick(unsigned id, unsigned word, int request_size, int *score) const
{
    const MXX_cmd_def *best = nullptr;
    int best_score = 0;
    for (int i = 0; i < m_rows; ++i) {
        const int s = MXX_cmd_score(m_table[i], id, word, request_size);
        // Only a positive score wins, and on a tie the earlier row is kept; with no match the
        // result is null and the score 0.
        if (s > best_score)
            best = &m_table[i], best_score = s;
    }
    if (score)
        *score = best_score;
    return best;
}

void UnitPersonality::readBack(const char *set, const char *get)
{
    // If either name is missing from the table, nothing is linked.
    const MXX_cmd_def *s = row(set), *g = row(get);
    if (s && g)
        m_read_back[s] = g;
}

const MXX_cmd_def *UnitPersonality::row(const char *name) const
{
    for (int i = 0; i < m_rows; ++i)
        if (std::strcmp(m_table[i].name, name) == 0)
            return &m_table[i];
    return nullptr;
}

Reply UnitPersonality::answer(const MXX_cmd_def &cmd, const unsigned char *data, int n)
{
    const unsigned unit = m_word;
    // seen counts the frames before this one: with after 2 and count 3, this unit's frames 2, 3
    // and 4 (from 0) go unanswered.
    const int seen = m_frames[unit]++;
    for (const CtrlOptions::Silence &s : m_o.silent)
        if (s.unit == unit && seen >= s.after && seen < s.after + s.count) {
            std::printf("silent unit %u\n", unit);
            Reply r;
            r.send = false;
            return r;
        }
    return reply(cmd, unit, data, n);
}

Reply UnitPersonality::reply(const MXX_cmd_def &cmd, unsigned unit, const unsigned char *data, int n)
{
    Reply r;
    if (cmd.id == 8007) { // the serial number, also to the identification's probe
        r.data.assign(m_serial.begin(), m_serial.end());
        return r;
    }
    if (cmd.id == 8001) {
        const char fw[] = "V2.01.07";
        r.data.assign(fw, fw + 8);
        return r;
    }
    if (cmd.id == 8021) { // restarts without a word
        r.send = false;
        return r;
    }
    auto set = m_read_back.find(&cmd);
    if (set != m_read_back.end()) {
        // Keyed by get row and unit, so each unit reads back only what was set on it; the set
        // itself gets an empty reply.
        m_stored[{set->second, unit}] = Bytes(data, data + n);
        return r;
    }
    if (cmd.flags & MXX_CMD_VAR_REPLY) { // first, len: len bytes of a pattern from first
        // Short requests read as zero and len is capped at 4096; e.g. first 10, len 3 gives 71,
        // 78, 85.
        const uint32_t first = n >= 4 ? mxx_le::get_u32(data) : 0;
        const int len = n >= 8 ? int(std::min<uint32_t>(mxx_le::get_u32(data + 4), 4096)) : 0;
        r.data.resize(size_t(len));
        for (int i = 0; i < len; ++i)
            r.data[size_t(i)] = uint8_t((first + uint32_t(i)) * 7u + 1u);
        return r;
    }
    auto stored = m_stored.find({&cmd, unit});
    if (stored != m_stored.end())
        r.data = stored->second;
    else
        r.data = pattern(cmd.reply, cmd.id % 251, unit);
    // Stored bytes longer or shorter than the row's reply size are cut or zero-padded to it.
    r.data.resize(size_t(std::max(0, int(cmd.reply))), 0);
    return r;
}

} // namespace emu
