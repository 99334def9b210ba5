#pragma once
// A model the emulator can play besides the spectrometer unit and the radio
// modem: its command table (looked up before the service set's), its answers,
// its state and the events it sends on its own.

#include "mxx/mxx_cmd.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace emu {

using Bytes = std::vector<unsigned char>;

// An answer to one command.
struct Reply {
    bool send = true;
    uint8_t status = 0;
    uint16_t word = 0;
    Bytes data;
};

class Personality
{
public:
    virtual ~Personality() = default;
    // The model's best row for a received command frame (see MXX_cmd_match).
    virtual const MXX_cmd_def *lookup(unsigned id, unsigned word, int request_size, int *score) const = 0;
    virtual Reply answer(const MXX_cmd_def &cmd, const unsigned char *data, int n) = 0;
    // One tick of the measurement cadence: the events to send (id, data).
    virtual void tick(const std::function<void(unsigned id, const Bytes &data)> &send) = 0;
    // Whether the model has a command of this id (of any request size).
    virtual bool knows(unsigned) const { return false; }
    // The service set's serial-number text of this model.
    virtual char letter() const = 0;
};

} // namespace emu
