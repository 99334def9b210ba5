#pragma once
// The climate unit M50 as the emulator plays it: every address answers the
// status requests; the parameter commands 8201 and 8202 reach the unit kind
// that the low byte of the address names (1 panel, 2 heater, 3 evaporator;
// the condenser is unit 5), and another address refuses them. A restart is
// acknowledged.

#include "tests/emulator/unit_personality.h"

namespace emu {

class M50Personality : public UnitPersonality
{
public:
    M50Personality(const CtrlOptions &o, const char *serial);

protected:
    const MXX_cmd_def *pick(unsigned id, unsigned word, int request_size, int *score) const override;
    Reply reply(const MXX_cmd_def &cmd, unsigned unit, const unsigned char *data, int n) override;
};

} // namespace emu
