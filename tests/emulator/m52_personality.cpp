/*
 * Builds the shared handheld personality on M52's tables with letter 'L' and number "052".
 */
#include "tests/emulator/m52_personality.h"

#include "protocols/handheld/m52_comm.h"

namespace emu {

M52Personality::M52Personality(const M30Options &o) : HandheldPersonality(o, M52_commands, M52_events, 'L', "052")
{
}

} // namespace emu
