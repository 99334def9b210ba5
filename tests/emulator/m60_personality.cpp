/*
 * Plays the controller M60 on the shared unit personality with letter 'O', registering five set
 * and get pairs for read-back. pick chooses the status and parameter rows 8401 to 8403 by the
 * board the address names; reply answers the move, count, write and name commands itself and
 * passes every other command to the shared handling; tick sends each M60 event with a counter in
 * its first word.
 */
#include "tests/emulator/m60_personality.h"

#include "mxx/mxx_le.h"
#include "protocols/controllers/m60_comm.h"

#include <algorithm>

namespace emu {

M60Personality::M60Personality(const CtrlOptions &o, const char *serial)
    : UnitPersonality(M60_commands, int(std::size(M60_commands)), o, serial, 'O')
{
    readBack("M60_set_params_dsp", "M60_get_params_dsp");
    readBack("M60_set_params_stepper", "M60_get_params_stepper");
    readBack("M60_set_params_mb", "M60_get_params_mb");
    readBack("M60_set_hv_dsp", "M60_get_hv_dsp");
    readBack("M60_set_gain_dsp", "M60_get_gain_dsp");
}

const MXX_cmd_def *M60Personality::pick(unsigned id, unsigned word, int request_size, int *score) const
{
    if (id < 8401 || id > 8403)
        return UnitPersonality::pick(id, word, request_size, score);
    // The board at the unit says which record: its size for a read, the
    // request's size for a write.
    const bool dsp = is_dsp(word), stepper = is_stepper(word);
    // 8403 leaves the reply size open (-1); only its request size is checked below.
    int reply = -1;
    if (id == 8401)
        reply = dsp ? int(sizeof(M60_status_dsp)) : int(sizeof(M60_status_stepper));
    else if (id == 8402)
        reply = dsp ? int(sizeof(M60_params_dsp)) : int(sizeof(M60_params_stepper));
    const MXX_cmd_def *c = MXX_cmd_match(M60_commands, id, word, request_size, reply, score);
    // An address naming neither board refuses all three ids, and a write must carry exactly the
    // parameter record of the board it reaches.
    const bool fits = c && (dsp || stepper) &&
                      (id != 8403 || request_size == int(dsp ? sizeof(M60_params_dsp) : sizeof(M60_params_stepper)));
    if (!fits && score)
        *score = 0;
    return fits ? c : nullptr;
}

Reply M60Personality::reply(const MXX_cmd_def &cmd, unsigned unit, const unsigned char *data, int n)
{
    Reply r;
    switch (cmd.id) {
    // The two words swap places: the request's word at offset 12 comes first, the one at offset 8
    // second.
    case 8418: { // the move answers third in the high half, the low half sent
        r.data.assign(8, 0);
        mxx_le::put_u32(r.data.data(), mxx_le::get_u32(data + 12));
        mxx_le::put_u32(r.data.data() + 4, mxx_le::get_u32(data + 8));
        return r;
    }
    case 8505: { // count: extra when given, else len; the data the reply holds
        const uint32_t len = mxx_le::get_u32(data), extra = mxx_le::get_u32(data + 4);
        // len 5000 with extra 0 gives count 5000, 4092 data bytes and a 4096-byte reply whose
        // first word still says 5000.
        const uint32_t count = extra ? extra : len;
        const uint32_t k = std::min<uint32_t>(count, 4092);
        r.data.assign(4 + k, 0);
        mxx_le::put_u32(r.data.data(), count);
        for (uint32_t i = 0; i < k; ++i)
            r.data[4 + i] = uint8_t(i * 3 + 1);
        return r;
    }
    case 8506: // the bytes written
        r.data.assign(4, 0);
        // The request's size less its 8-byte head.
        mxx_le::put_u32(r.data.data(), uint32_t(n - 8));
        return r;
    case 8509: // the name's size first
        r.data = pattern(64, 9, unit);
        // The first word is the size of the whole request.
        mxx_le::put_u32(r.data.data(), uint32_t(n));
        return r;
    default:
        return UnitPersonality::reply(cmd, unit, data, n);
    }
}

void M60Personality::tick(const std::function<void(unsigned, const Bytes &)> &send)
{
    ++m_ticks;
    for (const MXX_event_def &ev : M60_events) {
        // Each event's pattern is seeded with its id modulo 251; the first word carries the tick
        // count, starting at 1.
        Bytes data = pattern(ev.size, ev.id % 251, 0);
        mxx_le::put_u32(data.data(), m_ticks);
        send(ev.id, data);
    }
}

} // namespace emu
