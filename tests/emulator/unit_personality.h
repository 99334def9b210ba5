#pragma once
// Base of the unit-addressed controllers the emulator plays (M50, M51, M55,
// M60): the frame's word is the unit a command is for. A set command is read
// back by its get command at the same unit; other reads answer a pattern that
// starts with the unit address (u16), so a test sees which unit answered; the
// serial-number request answers the emulator's serial; a restart answers
// nothing; a unit can be made to fall silent for a while.

#include "tests/emulator/personality.h"

#include <map>
#include <string>
#include <utility>

namespace emu {

struct CtrlOptions {
    // After `after` frames to `unit` were answered, the next `count` frames to
    // it go unanswered; then it answers again.
    struct Silence {
        unsigned unit = 0;
        int after = 0;
        int count = 0;
    };
    std::vector<Silence> silent;
};

class UnitPersonality : public Personality
{
public:
    UnitPersonality(const MXX_cmd_def *table, int rows, const CtrlOptions &o, const char *serial, char letter);

    const MXX_cmd_def *lookup(unsigned id, unsigned word, int request_size, int *score) const override;
    Reply answer(const MXX_cmd_def &cmd, const unsigned char *data, int n) override;
    void tick(const std::function<void(unsigned id, const Bytes &data)> &) override {}
    char letter() const override { return m_letter; }

    // n bytes i * 13 + seed, the first two the unit address.
    static Bytes pattern(int n, unsigned seed, unsigned unit);

protected:
    // The row for a frame; by default the best match of the table.
    virtual const MXX_cmd_def *pick(unsigned id, unsigned word, int request_size, int *score) const;
    // The answer of a row at a unit; by default as described above.
    virtual Reply reply(const MXX_cmd_def &cmd, unsigned unit, const unsigned char *data, int n);
    // Requests to row `set` are read back by row `get`.
    void readBack(const char *set, const char *get);
    const MXX_cmd_def *row(const char *name) const;
    const MXX_cmd_def *table() const { return m_table; }
    int rows() const { return m_rows; }

private:
    const MXX_cmd_def *m_table;
    int m_rows;
    CtrlOptions m_o;
    std::string m_serial;
    char m_letter;
    // lookup sees each frame right before answer: the unit of that frame.
    mutable unsigned m_word = 0;
    std::map<const MXX_cmd_def *, const MXX_cmd_def *> m_read_back; // set row -> get row
    std::map<std::pair<const MXX_cmd_def *, unsigned>, Bytes> m_stored; // (get row, unit)
    std::map<unsigned, int> m_frames;                                  // per unit
};

} // namespace emu
