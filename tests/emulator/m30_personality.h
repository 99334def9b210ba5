#pragma once
// The handheld spectrometer M30 as the emulator plays it: what is set is read
// back, the transmit buffer holds a pattern of bytes handed out in chunks,
// and each tick sends a status event and a 20 Hz total.

#include "tests/emulator/personality.h"

#include <map>

namespace emu {

struct M30Options {
    int tx_bytes = 20000;   // bytes waiting in the transmit buffer
    int tx_chunk = 8170;    // data bytes per chunk
    long tx_claim = -1;     // >= 0: the length every chunk with data claims
};

class M30Personality : public Personality
{
public:
    explicit M30Personality(const M30Options &o);
    const MXX_cmd_def *lookup(unsigned id, unsigned word, int request_size, int *score) const override;
    Reply answer(const MXX_cmd_def &cmd, const unsigned char *data, int n) override;
    void tick(const std::function<void(unsigned id, const Bytes &data)> &send) override;
    char letter() const override { return 'C'; }

    // The answers of the transmit-buffer commands 8410 to 8412 (r holds a
    // zeroed reply of the row's size); false for any other id.
    static bool tx_answer(const M30Options &o, uint32_t buffer_word, unsigned id, const unsigned char *data,
                          Reply &r);
    // The byte at offset i of the transmit buffer.
    static unsigned char tx_byte(uint32_t i) { return uint8_t(i * 7u + 3u + (i >> 8)); }

private:
    M30Options m_o;
    std::map<unsigned, Bytes> m_stored; // by the id of the command that reads it back
    uint32_t m_buffer_word = 0x5eed0001;
    uint32_t m_ticks = 0;
};

} // namespace emu
