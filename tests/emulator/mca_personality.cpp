/*
 * Plays the MCA instruments M22 and M24. lookup takes its row from M22's table when the model is
 * '6' and from M24's otherwise, and answer builds the Reply from that row and the request. For
 * M24, 8403 appends chunks to m_buffer. 8402 then runs an operation that stores m_buffer into a
 * record or m_memory, or loads m_reading from a record or from memory. 8404 hands out slices of
 * m_reading, so a load has to come before the reads that follow it. M22 keeps each set under the
 * id of its get, and each tick sends one spectrum event.
 */
#include "tests/emulator/mca_personality.h"

#include "mxx/mxx_le.h"
#include "protocols/files/m22_comm.h"
#include "protocols/files/m24_comm.h"

#include <algorithm>
#include <cstdio>

namespace emu {

namespace {

// Byte i is i*7+seed cut to 8 bits, so seed 2 gives 2, 9, 16 and so on.
Bytes pattern(size_t n, unsigned seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = uint8_t(i * 7 + seed);
    return b;
}

} // namespace

McaPersonality::McaPersonality(const McaOptions &o) : m_o(o)
{
    // Ops 1, 2 and 4 load these records into m_reading; ops 3 and 5 overwrite the front of records
    // 2 and 4.
    m_records[1] = pattern(1032, 1); // status
    m_records[2] = pattern(1032, 2); // parameters
    m_records[4] = pattern(1030, 4); // analyser parameters
}

bool McaPersonality::knows(unsigned id) const
{
    // Checks both tables whatever the model, while lookup checks only the model's own table.
    return MXX_cmd_find(M22_commands, id) || MXX_cmd_find(M24_commands, id);
}

const MXX_cmd_def *McaPersonality::lookup(unsigned id, unsigned word, int request_size, int *score) const
{
    if (m_o.model == '6')
        return MXX_cmd_match(M22_commands, id, word, request_size, -1, score);
    return MXX_cmd_match(M24_commands, id, word, request_size, -1, score);
}

Reply McaPersonality::bufferOp(const unsigned char *data)
{
    Reply r;
    const uint32_t op = mxx_le::get_u32(data);
    const uint32_t a = mxx_le::get_u32(data + 4), b = mxx_le::get_u32(data + 8);
    std::printf("op %u %u %u len=%zu\n", op, a, b, op == 0 || op % 2 == 0 ? size_t(0) : m_buffer.size());
    switch (op) {
    case 0:
        m_buffer.clear();
        m_chunks = 0;
        // Op 0 empties the buffer, resets the chunk count and announces the capacity in the reply
        // word, cut to 16 bits.
        r.word = uint16_t(m_o.capacity);
        return r;
    case 3:
    case 5: { // what was written becomes the front of what the next read gives
        Bytes &rec = m_records[op - 1];
        // Only the overlap is copied: a 10-byte write changes the first 10 bytes of record 2 and
        // leaves its length at 1032.
        std::copy_n(m_buffer.begin(), std::min(m_buffer.size(), rec.size()), rec.begin());
        return r;
    }
    case 7:
        for (size_t i = 0; i < m_buffer.size(); ++i)
            m_memory[a + uint32_t(i)] = m_buffer[i];
        return r;
    case 6:
        m_reading.resize(b);
        // Op 6 reads b bytes from address a, using the bytes op 7 wrote and memoryByte for the
        // rest.
        for (uint32_t i = 0; i < b; ++i) {
            auto it = m_memory.find(a + i);
            m_reading[i] = it != m_memory.end() ? it->second : memoryByte(a + i);
        }
        r.word = uint16_t(b);
        return r;
    default:
        if (m_records.count(op)) {
            m_reading = m_records[op];
            r.word = uint16_t(m_reading.size());
            return r;
        }
        // An op with no record gets status 2 and no data.
        r.status = 2;
        return r;
    }
}

Reply McaPersonality::answer(const MXX_cmd_def &cmd, const unsigned char *data, int n)
{
    if (m_o.model == '7') {
        Reply r;
        if (cmd.id == 8402)
            return bufferOp(data);
        const uint32_t offset = mxx_le::get_u32(data), length = mxx_le::get_u32(data + 4);
        if (cmd.id == 8403) {
            // A chunk is taken only if it continues at the buffer's end. Only such chunks are
            // counted, and the one numbered fail_write_chunk takes nothing too.
            if (offset != m_buffer.size() || ++m_chunks == m_o.fail_write_chunk)
                return r; // takes nothing
            const uint32_t room = m_o.capacity > offset ? m_o.capacity - offset : 0;
            // Take is the least of the stated length, the payload after the 8-byte header, and the
            // room left. With capacity 32768 and offset 32760, a 100-byte chunk takes 8.
            const uint32_t take = std::min({length, uint32_t(n - 8), room});
            m_buffer.insert(m_buffer.end(), data + 8, data + 8 + take);
            r.word = uint16_t(take);
            return r;
        }
        if (cmd.id == 8404) {
            // An offset past m_reading gives zero bytes.
            const uint32_t left = offset < m_reading.size() ? uint32_t(m_reading.size()) - offset : 0;
            const uint32_t give = std::min(length, left);
            r.data.assign(m_reading.begin() + offset, m_reading.begin() + offset + give);
            r.word = uint16_t(give);
            return r;
        }
        return r; // 8401
    }
    // M22: sets are read back by their gets.
    static const std::pair<unsigned, unsigned> kReadBack[] = {{8302, 8301}, {8305, 8304}, {8314, 8313}};
    Reply r;
    for (const auto &[set, get] : kReadBack)
        if (cmd.id == set) {
            m_stored[get] = Bytes(data, data + n);
            return r;
        }
    r.data = pattern(size_t(std::max(0, int(cmd.reply))), cmd.id);
    if (cmd.id == 8309) {
        mxx_le::put_u32(r.data.data(), 5);
        mxx_le::put_u32(r.data.data() + 4, 7);
    }
    auto it = m_stored.find(cmd.id);
    if (it != m_stored.end())
        std::copy_n(it->second.begin(), std::min(it->second.size(), r.data.size()), r.data.begin());
    return r;
}

void McaPersonality::tick(const std::function<void(unsigned, const Bytes &)> &send)
{
    ++m_ticks;
    Bytes ev(1036 + 4, 0);
    mxx_le::put_u32(ev.data(), 1000 + m_ticks);
    mxx_le::put_u32(ev.data() + 4, 2000 + m_ticks);
    mxx_le::put_u32(ev.data() + 8, 3);
    for (int i = 0; i < 512; ++i)
        mxx_le::put_u16(ev.data() + 12 + i * 2, uint16_t(i + 1 + (i == 0 ? 60000 : 0)));
    send(m_o.model == '6' ? 8350 : 8601, ev);
}

} // namespace emu
