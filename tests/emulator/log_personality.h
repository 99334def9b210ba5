#pragma once
// The log instruments M20 and M21 as the emulator plays them: what is set is
// read back, named files are written whole and read in answers of at most
// 3996 bytes, and each tick sends a live record (event 9302) a little longer
// than the record.

#include "tests/emulator/personality.h"

#include <map>
#include <string>

namespace emu {

class LogPersonality : public Personality
{
public:
    explicit LogPersonality(char letter); // '5' M20, 'A' M21
    const MXX_cmd_def *lookup(unsigned id, unsigned word, int request_size, int *score) const override;
    Reply answer(const MXX_cmd_def &cmd, const unsigned char *data, int n) override;
    void tick(const std::function<void(unsigned id, const Bytes &data)> &send) override;
    char letter() const override { return m_letter; }

    bool knows(unsigned id) const override;
    // The bytes of the files the instrument starts with.
    static Bytes fileBytes(const std::string &name, size_t size);

private:
    char m_letter;
    std::map<std::string, Bytes> m_files;
    std::map<unsigned, Bytes> m_stored; // by the id of the command that reads it back
    uint32_t m_ticks = 0;
};

} // namespace emu
