#pragma once
// The air-conditioning controller M51 as the emulator plays it: every unit
// address answers; what is set is read back at the same unit.

#include "tests/emulator/unit_personality.h"

namespace emu {

class M51Personality : public UnitPersonality
{
public:
    M51Personality(const CtrlOptions &o, const char *serial);
};

} // namespace emu
