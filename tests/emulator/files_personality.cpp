/*
 * Serves a file-transfer command set for the emulator: files live in a map by name, with the index
 * appended for a few log names, and other known names are made up deterministically from name and
 * arguments. fileOp opens a write buffer (op 1), reports a size (2), opens a file for reading (3)
 * or commits the buffer (4); writeChunk and readChunk then move data only at the expected next
 * offset, with options to fail a chosen chunk or shorten transfers. Other commands go to plain,
 * which keeps what a set sends for its get. tick advances a counter, refreshes model '8' status
 * and spectra and sends a 9405 event.
 */
#include "tests/emulator/files_personality.h"

#include "mxx/mxx_le.h"
#include "protocols/files/m23_comm.h"
#include "protocols/files/m32_comm.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace emu {

namespace {

// Files kept once per index (the first file argument).
bool perIndex(const std::string &name)
{
    // Only these three names get the index into their key.
    return name == "log/head_params" || name == "log/conc_lut" || name == "log/ip_windows";
}

std::string key(const std::string &name, uint32_t arg1)
{
    // key("log/conc_lut", 2) gives "log/conc_lut#2"; every other name ignores arg1.
    return perIndex(name) ? name + "#" + std::to_string(arg1) : name;
}

// A spectrum file: 32-byte header, then the channel values.
Bytes spectrum(uint16_t channels, uint16_t width, uint32_t seed)
{
    // 512 channels of width 2 give 32 + 1024 = 1056 bytes.
    Bytes b(32 + size_t(channels) * width, 0);
    mxx_le::put_u32(b.data() + 0, 1000 + seed);   // total
    mxx_le::put_u32(b.data() + 4, 7 + seed);      // pile-up
    mxx_le::put_u32(b.data() + 8, 900);           // live ms
    mxx_le::put_u32(b.data() + 12, 1000);         // clock ms
    mxx_le::put_u32(b.data() + 16, seed);         // sequence
    mxx_le::put_u16(b.data() + 24, channels);
    mxx_le::put_u16(b.data() + 26, width);
    mxx_le::put_u16(b.data() + 28, 65);           // FWHM
    for (uint32_t i = 0; i < channels; ++i) {
        // With seed 1, channel 2 holds 7 at width 2, or 70007 at width 4, where the added 70000
        // needs more than 16 bits.
        const uint32_t v = (i * 3 + seed) % 60000;
        if (width == 2)
            mxx_le::put_u16(b.data() + 32 + i * 2, uint16_t(v));
        else
            mxx_le::put_u32(b.data() + 32 + i * 4, v + 70000);
    }
    return b;
}

uint32_t u32(const unsigned char *p) { return mxx_le::get_u32(p); }

} // namespace

Bytes FilesPersonality::madeUp(const std::string &name, uint32_t arg1, uint32_t arg2, uint32_t size)
{
    // The same name, arguments and size give the same bytes on every run.
    uint32_t h = 0;
    for (char c : name)
        h = h * 31 + uint8_t(c);
    Bytes b(size);
    for (uint32_t i = 0; i < size; ++i)
        b[i] = uint8_t(i * 31 + arg1 * 7 + arg2 * 3 + h + (i >> 8));
    return b;
}

FilesPersonality::FilesPersonality(const FilesOptions &o) : m_o(o)
{
    // Only model '8' starts with stored files; other models rely on find's made-up content.
    if (o.model == '8') {
        Bytes status(88, 0);
        mxx_le::put_u32(status.data() + 0, 1);  // sequence
        mxx_le::put_u32(status.data() + 4, o.ident);
        mxx_le::put_u32(status.data() + 20, 1); // spectrum counter
        mxx_le::put_u32(status.data() + 24, 1); // stabilisation log records
        m_files["run/status"] = status;
        m_files["etc/params"] = madeUp("etc/params", 0, 0, 192);
        m_files["etc/mca_params"] = madeUp("etc/mca_params", 0, 0, 18);
        m_files["run/stab"] = Bytes{2, 0, 0, 0};
        Bytes info(16, 0);
        mxx_le::put_u32(info.data() + 0, 99); // the log's last position
        m_files["log/stab/info"] = info;
        m_files["run/spec/sec512"] = spectrum(512, 2, 1);
        m_files["run/spec/sec1024"] = spectrum(1024, 2, 1);
        m_files["run/spec/stab512"] = spectrum(512, 4, 1);
    }
}

bool FilesPersonality::knows(unsigned id) const
{
    return MXX_cmd_find(M23_commands, id) != nullptr || MXX_cmd_find(M32_commands, id) != nullptr;
}

const MXX_cmd_def *FilesPersonality::lookup(unsigned id, unsigned word, int request_size, int *score) const
{
    int model_score = 0;
    // The M23 match always runs and fills *score; for model 'D' an M32 match wins when there is no
    // M23 match or its score is strictly higher, so ties keep M23.
    const MXX_cmd_def *files = MXX_cmd_match(M23_commands, id, word, request_size, -1, score);
    if (m_o.model != 'D')
        return files;
    const MXX_cmd_def *plain = MXX_cmd_match(M32_commands, id, word, request_size, -1, &model_score);
    if (plain && (!files || model_score > *score)) {
        *score = model_score;
        return plain;
    }
    return files;
}

Reply FilesPersonality::answer(const MXX_cmd_def &cmd, const unsigned char *data, int n)
{
    switch (cmd.id) {
    case 8402:
        return fileOp(data, n);
    case 8403:
        return writeChunk(data, n);
    case 8404:
        return readChunk(data, n);
    case 8405: {
        Reply r;
        r.data.assign(8, 0);
        // The low 16 bits of the tick count sit under 0xabcd, e.g. tick 3 gives 0xabcd0003; the
        // second word is 88 for model '8', else 1, as in the tick event.
        mxx_le::put_u32(r.data.data(), 0xabcd0000u | (m_ticks & 0xffff)); // marks an answer
        mxx_le::put_u32(r.data.data() + 4, m_o.model == '8' ? 88 : 1);
        return r;
    }
    default:
        return plain(cmd, data, n);
    }
}

bool FilesPersonality::find(const std::string &name, uint32_t arg1, uint32_t arg2, Bytes &content) const
{
    // Stored files, built in or committed, come before made-up content.
    auto it = m_files.find(key(name, arg1));
    if (it != m_files.end()) {
        content = it->second;
        return true;
    }
    if (name == "log/sd_raw")
        content = madeUp(name, arg1, 0, arg2 * 512u);
    else if (name == "log/stab/rec")
        content = madeUp(name, arg1, arg2, 2136);
    else if (name == "log/head_params")
        content = madeUp(name, arg1, 0, 396);
    else if (name == "log/conc_lut")
        content = madeUp(name, arg1, 0, 116);
    else if (name == "log/ip_windows")
        content = madeUp(name, arg1, 0, 300);
    else if (name == "log/info")
        content = madeUp(name, 0, 0, 120000);
    else if (name.rfind("meas/", 0) == 0)
        content = madeUp(name, arg1, arg2, 5000);
    else
        return false;
    return true;
}

void FilesPersonality::setStatusWord(int offset, uint32_t value)
{
    Bytes &s = m_files["run/status"];
    // The resize keeps the status 88 bytes long even after a shorter commit, so offsets up to 84
    // stay in range.
    s.resize(88, 0);
    mxx_le::put_u32(s.data() + offset, value);
}

Reply FilesPersonality::fileOp(const unsigned char *data, int n)
{
    Reply r;
    r.data.assign(28, 0);
    // Requests under 44 bytes get word 3 with 28 zero bytes.
    if (n < 44) {
        r.word = 3;
        return r;
    }
    const uint32_t op = u32(data);
    char name_buf[22] = {};
    // At most 21 name bytes from offset 4; the 22nd zero byte ends the string, and a shorter name
    // ends at its first zero.
    std::memcpy(name_buf, data + 4, 21);
    const std::string name = name_buf;
    const uint32_t arg1 = u32(data + 28), arg2 = u32(data + 32);
    auto put = [&r](int offset, uint32_t v) { mxx_le::put_u32(r.data.data() + offset, v); };
    // A transfer still under way when another starts.
    if ((op == 1 || op == 3) && (m_writing || (m_read_open && m_read_at < m_reading.size())))
        std::printf("interleave op %u\n", op);
    if (op == 4 && !m_writing)
        std::printf("interleave commit without buffer\n");
    switch (op) {
    // Starts an empty write buffer and closes any read; the reply carries the write chunk size at
    // 12, the buffer size at 20 and 0x5eed at 24.
    case 1:
        m_buffer.clear();
        m_writing = true;
        m_chunks = 0;
        m_read_open = false;
        put(12, m_o.write_chunk);
        put(20, m_o.buffer_size);
        put(24, 0x5eed);
        return r;
    case 2: {
        Bytes content;
        if (name == "log/sd_raw") {
            // The sector count is reported without building any content.
            put(0, 4096); // sectors
            return r;
        }
        if (!find(name, arg1, arg2, content)) {
            // Word 2 means the name is unknown; an unknown op gets word 1 below.
            r.word = 2;
            return r;
        }
        put(0, uint32_t(content.size()));
        return r;
    }
    case 3:
        m_writing = false;
        // Opening a read ends any write; the content stays in m_reading for readChunk.
        if (!find(name, arg1, arg2, m_reading)) {
            m_read_open = false;
            r.word = 2;
            return r;
        }
        m_read_open = true;
        m_read_at = 0;
        m_chunks = 0;
        put(4, uint32_t(m_reading.size()));
        put(16, m_o.read_chunk);
        std::printf("open %s %u %u size=%zu\n", name.c_str(), arg1, arg2, m_reading.size());
        return r;
    case 4: {
        m_writing = false;
        // "log/stab/clear" resets the stab info to 16 zero bytes instead of storing the buffer;
        // the buffer is not emptied, so another commit stores the same bytes again.
        if (name == "log/stab/clear") {
            Bytes &info = m_files["log/stab/info"];
            info.assign(16, 0);
        } else {
            m_files[key(name, arg1)] = m_buffer;
        }
        put(8, uint32_t(m_buffer.size()));
        std::printf("commit %s %u %u len=%zu\n", name.c_str(), arg1, arg2, m_buffer.size());
        return r;
    }
    default:
        r.word = 1;
        return r;
    }
}

Reply FilesPersonality::writeChunk(const unsigned char *data, int n)
{
    Reply r;
    const uint32_t offset = u32(data), length = u32(data + 4);
    // Chunks must come in order: the offset has to equal the bytes buffered so far, else word 0
    // takes nothing.
    if (!m_writing || offset != m_buffer.size()) {
        std::printf("interleave chunk write at %u\n", offset);
        return r; // word 0: nothing taken
    }
    // The counter still advances on the failing chunk, so with fail_write_chunk 2 the retry counts
    // as 3 and is accepted.
    if (++m_chunks == m_o.fail_write_chunk) {
        std::printf("chunk %d fails\n", m_chunks);
        return r;
    }
    // Limited by the bytes after the 8-byte header, then short_write, then room left: buffer 1000,
    // offset 900, length 200 takes 100.
    uint32_t take = std::min<uint32_t>(length, uint32_t(n - 8));
    if (m_o.short_write)
        take = std::min(take, m_o.short_write);
    // At or past the buffer size take is set to 0 first, so the wrapped unsigned difference below
    // cannot raise it.
    if (offset >= m_o.buffer_size)
        take = 0;
    take = std::min(take, m_o.buffer_size - offset);
    m_buffer.insert(m_buffer.end(), data + 8, data + 8 + take);
    // The word carries the count taken, which tells the writer where the next chunk starts.
    r.word = uint16_t(take);
    return r;
}

Reply FilesPersonality::readChunk(const unsigned char *data, int)
{
    Reply r;
    const uint32_t offset = u32(data), length = u32(data + 4);
    if (!m_read_open || offset != m_read_at) {
        std::printf("interleave chunk read at %u\n", offset);
        return r;
    }
    if (++m_chunks == m_o.fail_read_chunk) {
        std::printf("chunk %d fails\n", m_chunks);
        return r;
    }
    // At or past the end left is 0, so the reply is empty with word 0.
    const uint32_t left = offset < m_reading.size() ? uint32_t(m_reading.size()) - offset : 0;
    // The smallest of length, bytes left and read_chunk: a 5000-byte file read at 4096 with
    // read_chunk 4096 gives 904.
    uint32_t give = std::min(std::min(length, left), m_o.read_chunk);
    if (m_o.short_read)
        give = std::min(give, m_o.short_read);
    r.data.assign(m_reading.begin() + offset, m_reading.begin() + offset + give);
    r.word = uint16_t(give);
    m_read_at += give;
    return r;
}

Reply FilesPersonality::plain(const MXX_cmd_def &cmd, const unsigned char *data, int n)
{
    // A set is read back by its get: params 8202 -> 8201, head info 8521 -> 8520.
    static const std::pair<unsigned, unsigned> kReadBack[] = {{8202, 8201}, {8521, 8520}};
    Reply r;
    for (const auto &[set, get] : kReadBack)
        if (cmd.id == set) {
            // A set stores its data under the get id and answers empty; later gets return exactly
            // those bytes.
            m_plain[get] = Bytes(data, data + n);
            return r;
        }
    auto it = m_plain.find(cmd.id);
    // Otherwise a made-up reply of the declared size, empty if that size is negative.
    r.data = it != m_plain.end() ? it->second : madeUp(cmd.name, cmd.id, 0, uint32_t(std::max(0, int(cmd.reply))));
    return r;
}

void FilesPersonality::tick(const std::function<void(unsigned, const Bytes &)> &send)
{
    // The counter is 1 on the first call.
    ++m_ticks;
    Bytes ev(8, 0);
    mxx_le::put_u32(ev.data(), m_ticks);
    if (m_o.model == '8') {
        // New status and spectra every tick, a log record every other one.
        setStatusWord(0, m_ticks + 1);
        // For tick t the sequence and spectrum counter become t + 1 and the log record count 1 +
        // (t + 1) / 2: tick 1 gives 2, 2, 2 and tick 2 gives 3, 3, 2.
        setStatusWord(20, m_ticks + 1);
        setStatusWord(24, 1 + (m_ticks + 1) / 2);
        // Only the 512-channel spectrum is rebuilt, seeded with t + 1.
        m_files["run/spec/sec512"] = spectrum(512, 2, m_ticks + 1);
        mxx_le::put_u32(ev.data() + 4, 88);
    } else {
        mxx_le::put_u32(ev.data() + 4, 1);
    }
    // The event holds the tick count and then 88 for model '8' or 1 otherwise.
    send(9405, ev);
}

} // namespace emu
