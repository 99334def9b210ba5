#pragma once
// The handheld spectrometers of M30's design as the emulator plays them (the
// model gives its command and event tables): what is set is read back, the
// transmit buffer holds a pattern of bytes handed out in chunks, and each
// tick sends every event of the model (see event_data).

#include "tests/emulator/personality.h"

#include <map>

namespace emu {

struct M30Options {
    int tx_bytes = 20000;   // bytes waiting in the transmit buffer
    int tx_chunk = 8170;    // data bytes per chunk
    long tx_claim = -1;     // >= 0: the length every chunk with data claims
};

class HandheldPersonality : public Personality
{
public:
    template <int C, int E>
    HandheldPersonality(const M30Options &o, const MXX_cmd_def (&commands)[C], const MXX_event_def (&events)[E],
                        char letter, const char *model_number)
        : HandheldPersonality(o, commands, C, events, E, letter, model_number)
    {
    }
    HandheldPersonality(const M30Options &o, const MXX_cmd_def *commands, int command_count,
                        const MXX_event_def *events, int event_count, char letter, const char *model_number);
    const MXX_cmd_def *lookup(unsigned id, unsigned word, int request_size, int *score) const override;
    Reply answer(const MXX_cmd_def &cmd, const unsigned char *data, int n) override;
    void tick(const std::function<void(unsigned id, const Bytes &data)> &send) override;
    char letter() const override { return m_letter; }

    // The answers of the transmit-buffer commands 8410 to 8412 (r holds a
    // zeroed reply of the row's size); false for any other id.
    static bool tx_answer(const M30Options &o, uint32_t buffer_word, unsigned id, const unsigned char *data,
                          Reply &r);
    // The byte at offset i of the transmit buffer.
    static unsigned char tx_byte(uint32_t i) { return uint8_t(i * 7u + 3u + (i >> 8)); }
    // What an event row of the family carries at a tick (1, 2 ...): scalars
    // the tick; spectra kinds 1 to 6 in turn with 1024 counts (channel i
    // holds i + tick), FWHM 8.15, sequence = tick, clock time 1000 ms and
    // live time 900 ms per tick; records bytes i * 13 + tick, but the assay
    // results' first u16 is tick % 1000.
    static Bytes event_data(const MXX_event_def &ev, uint32_t tick);

private:
    M30Options m_o;
    const MXX_cmd_def *m_commands;
    int m_command_count;
    const MXX_event_def *m_events;
    int m_event_count;
    char m_letter;
    std::map<unsigned, Bytes> m_stored; // by the id of the command that reads it back
    uint32_t m_buffer_word = 0x5eed0001;
    uint32_t m_ticks = 0;
};

class M30Personality : public HandheldPersonality
{
public:
    explicit M30Personality(const M30Options &o);
};

} // namespace emu
