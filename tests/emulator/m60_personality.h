#pragma once
// The DSP and stepper controller M60 as the emulator plays it: the mainboard
// at unit 2, DSP boards at units 3 and 4, stepper boards at 5 and 6. The ids
// both board kinds serve (8401 to 8403) reach the row of the board at the
// unit; a board kind that is not there refuses. Each tick sends the four
// events.

#include "tests/emulator/unit_personality.h"

namespace emu {

class M60Personality : public UnitPersonality
{
public:
    M60Personality(const CtrlOptions &o, const char *serial);
    void tick(const std::function<void(unsigned id, const Bytes &data)> &send) override;

    static bool is_dsp(unsigned unit) { return unit == 3 || unit == 4; }
    static bool is_stepper(unsigned unit) { return unit == 5 || unit == 6; }

protected:
    const MXX_cmd_def *pick(unsigned id, unsigned word, int request_size, int *score) const override;
    Reply reply(const MXX_cmd_def &cmd, unsigned unit, const unsigned char *data, int n) override;

private:
    uint32_t m_ticks = 0;
};

} // namespace emu
