#pragma once
// The meters M15 and M16, the log instrument M18, the FPGA probe M38, the
// instrument M58 and the text channel as the emulator plays them (--model
// m15 ... mch). Each answers from its own command table; what is set is read
// back where the model has a reading for it.

#include "tests/emulator/m30_personality.h"
#include "tests/emulator/personality.h"

#include <memory>
#include <string>

namespace emu {

struct OtherOptions {
    M30Options tx;          // m58: the transmit buffer, as the handheld M30's
    int fail_piece = -1;    // m38: coefficient piece (index) that is refused
};

// Whether name is one of these models.
bool is_other_model(const std::string &name);
// The first serial-number character the model answers with.
char other_model_letter(const std::string &name);
std::unique_ptr<Personality> make_other_personality(const std::string &name, const OtherOptions &o);

} // namespace emu
