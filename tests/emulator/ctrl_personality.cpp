/*
 * Maps a controller model name to its personality object and to its serial letter. Both functions
 * accept the same four names, so a name for which ctrl_letter gives a letter also gives a
 * personality, and any other name gives nullptr or 0.
 */
#include "tests/emulator/ctrl_personality.h"

#include "tests/emulator/m50_personality.h"
#include "tests/emulator/m51_personality.h"
#include "tests/emulator/m55_personality.h"
#include "tests/emulator/m60_personality.h"

namespace emu {

std::unique_ptr<Personality> make_ctrl_personality(const std::string &model, const CtrlOptions &o,
                                                   const char *serial)
{
    if (model == "m50")
        return std::make_unique<M50Personality>(o, serial);
    if (model == "m51")
        return std::make_unique<M51Personality>(o, serial);
    if (model == "m55")
        return std::make_unique<M55Personality>(o, serial);
    if (model == "m60")
        return std::make_unique<M60Personality>(o, serial);
    return nullptr;
}

char ctrl_letter(const std::string &model)
{
    if (model == "m50" || model == "m51" || model == "m55")
        return 'K';
    if (model == "m60")
        return 'O';
    // Returning 0 lets callers use the letter as a test for "is a controller model".
    return 0;
}

} // namespace emu
