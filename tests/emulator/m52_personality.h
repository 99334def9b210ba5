#pragma once
// The handheld spectrometer M52 as the emulator plays it: M30's personality
// on M52's command and event tables, letter "L".

#include "tests/emulator/m30_personality.h"

namespace emu {

class M52Personality : public HandheldPersonality
{
public:
    explicit M52Personality(const M30Options &o);
};

} // namespace emu
