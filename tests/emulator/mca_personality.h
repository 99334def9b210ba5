#pragma once
// The MCA instruments M22 and M24 as the emulator plays them. M22 reads back
// what is set; M24 moves its records and memory through a data buffer whose
// capacity it announces, prints every operation it runs on the buffer
// ("op OP A B len=N"), and refuses a chunk out of order. Each tick sends a
// spectrum event a few bytes longer than its record.

#include "tests/emulator/personality.h"

#include <map>

namespace emu {

struct McaOptions {
    char model = '6';            // '6' M22, '7' M24
    uint32_t capacity = 32768;   // M24's data buffer
    int fail_write_chunk = 0;    // > 0: that chunk of every write takes nothing
};

class McaPersonality : public Personality
{
public:
    explicit McaPersonality(const McaOptions &o);
    const MXX_cmd_def *lookup(unsigned id, unsigned word, int request_size, int *score) const override;
    Reply answer(const MXX_cmd_def &cmd, const unsigned char *data, int n) override;
    void tick(const std::function<void(unsigned id, const Bytes &data)> &send) override;
    char letter() const override { return m_o.model; }

    bool knows(unsigned id) const override;
    // The bytes of M24's memory at an address before anything is written.
    static uint8_t memoryByte(uint32_t address) { return uint8_t(address * 13 + 5); }

private:
    Reply bufferOp(const unsigned char *data);

    McaOptions m_o;
    std::map<unsigned, Bytes> m_stored; // M22: by the id of the command that reads it back
    std::map<uint32_t, Bytes> m_records; // M24: by the operation that reads it
    std::map<uint32_t, uint8_t> m_memory;
    Bytes m_buffer, m_reading;
    int m_chunks = 0;
    uint32_t m_ticks = 0;
};

} // namespace emu
