#pragma once
// The handheld members M34, M28, M36 and M56 as the emulator plays them, on
// the pattern of the M30: what is set is read back, the transmit buffer holds
// a pattern of bytes handed out in chunks, and each tick sends every event
// the member declares (spectra in the member's own layout, 1024 channels).

#include "tests/emulator/m30_personality.h"
#include "tests/emulator/personality.h"

#include <map>
#include <memory>
#include <string>
#include <utility>

namespace emu {

struct MemberOptions {
    M30Options tx;           // transmit buffer as the M30's
    unsigned prepare_word = 0; // the word of every prepare answer
};

// One member's tables and habits.
struct MemberModel {
    const char *name;        // "m34" ...
    char letter;
    const MXX_cmd_def *commands;
    size_t command_count;
    const MXX_event_def *events;
    size_t event_count;
    std::vector<std::pair<unsigned, unsigned>> read_back; // set id -> get id
    bool m28_spectrum;       // M28's own spectrum layout, else M30's with the floats swapped
};

class MemberPersonality : public Personality
{
public:
    MemberPersonality(const MemberModel &model, const MemberOptions &o);
    const MXX_cmd_def *lookup(unsigned id, unsigned word, int request_size, int *score) const override;
    Reply answer(const MXX_cmd_def &cmd, const unsigned char *data, int n) override;
    void tick(const std::function<void(unsigned id, const Bytes &data)> &send) override;
    char letter() const override { return m_model.letter; }
    bool knows(unsigned id) const override;

    // The spectrum event data of tick t: kind 1 (M30's layout) and 1024
    // channels, channel i counting i + t; dose 1.5, dose-rate sum 7.0.
    static Bytes spectrum_event(bool m28_layout, unsigned id, uint32_t t);

private:
    MemberModel m_model;
    MemberOptions m_o;
    std::map<unsigned, Bytes> m_stored; // by the id of the command that reads it back
    uint32_t m_buffer_word = 0x5eed0001;
    uint32_t m_ticks = 0;
};

// The member of that --model name ("m34", "m28", "m36", "m56"), or null.
std::unique_ptr<Personality> make_member_personality(const std::string &name, const MemberOptions &o);
bool is_member_model(const std::string &name);
// The first character of that member's serial number.
char member_letter(const std::string &name);

} // namespace emu
