#pragma once
// The controllers' personalities by model name ("m50", "m51", "m55", "m60"),
// or nullptr for another name.

#include "tests/emulator/unit_personality.h"

#include <memory>
#include <string>

namespace emu {

std::unique_ptr<Personality> make_ctrl_personality(const std::string &model, const CtrlOptions &o,
                                                   const char *serial);
// The serial letter of such a model, or 0.
char ctrl_letter(const std::string &model);

} // namespace emu
