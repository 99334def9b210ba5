#pragma once
// The motor drive M55 as the emulator plays it: parameters written are read
// back, the capture is a pattern of bytes, and each tick sends a status event.

#include "tests/emulator/unit_personality.h"

namespace emu {

class M55Personality : public UnitPersonality
{
public:
    M55Personality(const CtrlOptions &o, const char *serial);
    void tick(const std::function<void(unsigned id, const Bytes &data)> &send) override;

protected:
    Reply reply(const MXX_cmd_def &cmd, unsigned unit, const unsigned char *data, int n) override;

private:
    uint32_t m_ticks = 0;
};

} // namespace emu
