/*
 * Plays the motor drive M55 on the shared unit personality with letter 'K': parameters written are
 * read back, direct control 8311 echoes its request, and each tick sends status event 9001
 * carrying a counter.
 */
#include "tests/emulator/m55_personality.h"

#include "mxx/mxx_le.h"
#include "protocols/controllers/m55_comm.h"

#include <algorithm>

namespace emu {

M55Personality::M55Personality(const CtrlOptions &o, const char *serial)
    : UnitPersonality(M55_commands, int(std::size(M55_commands)), o, serial, 'K')
{
    readBack("M55_set_params", "M55_get_params");
}

Reply M55Personality::reply(const MXX_cmd_def &cmd, unsigned unit, const unsigned char *data, int n)
{
    if (cmd.id == 8311) { // direct control: the request comes back in the first 28 bytes
        Reply r;
        r.data = pattern(cmd.reply, 11, 0);
        // Only the first 28 request bytes, or fewer when the request is shorter, overwrite the
        // pattern; the rest of the reply keeps it.
        std::copy(data, data + std::min(n, 28), r.data.begin());
        return r;
    }
    return UnitPersonality::reply(cmd, unit, data, n);
}

void M55Personality::tick(const std::function<void(unsigned, const Bytes &)> &send)
{
    Bytes status = pattern(int(sizeof(M55_status_t)), 0, 0);
    // The counter is incremented before it is written, so the first status carries 1.
    mxx_le::put_u32(status.data(), ++m_ticks);
    send(9001, status);
}

} // namespace emu
