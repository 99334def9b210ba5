/*
 * Plays the log instruments M20 and M21. The constructor seeds a file store with seven named files
 * whose bytes depend only on the name. answer dispatches on the command id: a parameter or state
 * write is kept under the id of the get that reads it back; file commands write, delete, read and
 * size entries in the store; note pieces, memory and 8212 have fixed answers; every other command
 * gets a byte pattern. tick sends event 9302 carrying a running counter.
 */
#include "tests/emulator/log_personality.h"

#include "mxx/mxx_le.h"
#include "protocols/files/m20_comm.h"
#include "protocols/files/m21_comm.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace emu {

namespace {

// Byte i is i * 11 + seed, cut to 8 bits; seed 3 gives 3, 14, 25 ...
Bytes pattern(size_t n, unsigned seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = uint8_t(i * 11 + seed);
    return b;
}

// The 33rd byte stays zero, so a name that fills all 32 bytes still ends; a shorter name stops at
// its first zero.
std::string nameAt(const unsigned char *p)
{
    char name[33] = {};
    std::memcpy(name, p, 32);
    return name;
}

} // namespace

// The hash h = h * 131 + byte wraps in unsigned arithmetic and seeds the pattern, so a name always
// yields the same bytes; "ab" gives 97 * 131 + 98 = 12805.
Bytes LogPersonality::fileBytes(const std::string &name, size_t size)
{
    unsigned h = 0;
    for (char c : name)
        h = h * 131 + uint8_t(c);
    return pattern(size, h);
}

LogPersonality::LogPersonality(char letter) : m_letter(letter)
{
    const std::pair<const char *, size_t> files[] = {
        {"meas/meas0007.dat", 4063}, {"meas/meas0008.dat", 4050}, {"meas/meas0009.dat", 5000},
        {"meas/meas0003.dat", 4063}, {"notes/rec0007.wav", 900},  {"aux/aux0007.dat", 300},
        {"big.bin", 1000},
    };
    for (const auto &[name, size] : files)
        m_files[name] = fileBytes(name, size);
}

// True for ids of either table, whatever the letter.
bool LogPersonality::knows(unsigned id) const
{
    return MXX_cmd_find(M20_commands, id) || MXX_cmd_find(M21_commands, id);
}

const MXX_cmd_def *LogPersonality::lookup(unsigned id, unsigned word, int request_size, int *score) const
{
    // '5' uses the M20 table; any other letter uses M21.
    if (m_letter == '5')
        return MXX_cmd_match(M20_commands, id, word, request_size, -1, score);
    return MXX_cmd_match(M21_commands, id, word, request_size, -1, score);
}

Reply LogPersonality::answer(const MXX_cmd_def &cmd, const unsigned char *data, int n)
{
    Reply r;
    // A refusal is status 1 with no data.
    auto refuse = [&r] {
        r.status = 1;
        r.data.clear();
        return r;
    };
    switch (cmd.id) {
    case 8202: // parameters: the prefix written comes back in front of the rest
    case 8023: // state
        // The answer itself is an empty success; a later get copies these bytes over the front of
        // its pattern reply (see the end of this method).
        m_stored[cmd.id == 8202 ? 8201u : 8024u] = Bytes(data, data + n);
        return r;
    case 8210: { // write (mode 4: delete)
        // Request layout: the name in bytes 0 to 31, the mode at 32, the length at 36, the content
        // from 40 on; the length is only printed.
        const std::string name = nameAt(data);
        const int32_t mode = int32_t(mxx_le::get_u32(data + 32));
        const uint32_t len = mxx_le::get_u32(data + 36);
        std::printf("file write %s mode=%d len=%u\n", name.c_str(), mode, len);
        if (mode == 4) {
            // Deleting a name not in the store is refused.
            if (!m_files.erase(name))
                return refuse();
            return r;
        }
        // Any other mode replaces the whole file with every byte after offset 40.
        m_files[name] = Bytes(data + 40, data + n);
        return r;
    }
    case 8211: { // read: i32 length, then the bytes
        auto it = m_files.find(nameAt(data));
        if (it == m_files.end())
            return refuse();
        const uint32_t offset = mxx_le::get_u32(data + 32), length = mxx_le::get_u32(data + 36);
        const uint32_t size = uint32_t(it->second.size());
        // The count is capped by the request, by what is left after the offset and by 3996, and is
        // 0 at or past the end; size 4063, offset 3996, length 4000 gives 67.
        const uint32_t k = offset < size ? std::min({length, size - offset, 3996u}) : 0;
        r.data.assign(4, 0);
        mxx_le::put_u32(r.data.data(), k);
        r.data.insert(r.data.end(), it->second.begin() + offset, it->second.begin() + offset + k);
        return r;
    }
    case 8209:
        // For M21 the 40-byte answer carries the file's size in its first word; a missing file is
        // refused.
        if (m_letter == 'A') { // file information: the size first
            auto it = m_files.find(nameAt(data));
            if (it == m_files.end())
                return refuse();
            r.data.assign(40, 0);
            mxx_le::put_u32(r.data.data(), uint32_t(it->second.size()));
            return r;
        }
        return r; // M20: delete entry
    case 8208: { // note piece: c bytes from b
        // The count c is capped at 3996 and the bytes are the pattern seeded with b.
        const uint32_t b = mxx_le::get_u32(data + 4), c = std::min(mxx_le::get_u32(data + 8), 3996u);
        r.data.assign(4, 0);
        mxx_le::put_u32(r.data.data(), c);
        const Bytes note = pattern(c, b);
        r.data.insert(r.data.end(), note.begin(), note.end());
        return r;
    }
    case 8016: { // memory: used, then a text that ends before the answer does
        r.data = pattern(2048, 1);
        mxx_le::put_u32(r.data.data(), 12345);
        // The letters A to Z run through offsets 4 to 103 and a zero at 104 ends the text, well
        // inside the 2048 bytes.
        for (int i = 0; i < 100; ++i)
            r.data[size_t(4 + i)] = uint8_t('A' + i % 26);
        r.data[104] = 0;
        return r;
    }
    case 8212:
        r.data.assign(4, 0);
        mxx_le::put_u32(r.data.data(), 42);
        return r;
    default:
        break;
    }
    // A negative reply size in the row gives an empty answer; bytes stored by a set are copied
    // over the front, no further than the reply's size.
    r.data = pattern(size_t(std::max(0, int(cmd.reply))), cmd.id);
    auto it = m_stored.find(cmd.id);
    if (it != m_stored.end())
        std::copy_n(it->second.begin(), std::min(it->second.size(), r.data.size()), r.data.begin());
    return r;
}

void LogPersonality::tick(const std::function<void(unsigned, const Bytes &)> &send)
{
    ++m_ticks;
    // The record is 16 bytes for M20 and 20 for M21, and its first word is the tick count,
    // starting at 1.
    Bytes live = pattern(m_letter == '5' ? 12 + 4 : 16 + 4, m_ticks);
    mxx_le::put_u32(live.data(), m_ticks);
    send(9302, live);
}

} // namespace emu
