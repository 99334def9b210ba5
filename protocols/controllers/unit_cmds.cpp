/*
 * Three command shapes built on the generic sender for unit-addressed controllers: each puts the
 * unit, or the caller's word, into the frame's word and returns the sender's result unchanged.
 */
#include "protocols/controllers/unit_cmds.h"

#include "mxx/mxx_cmd_gen.h"
#include "mxx/mxx_comm.h"

#include <cstring>

int unit_get_serial(int id, const MXX_cmd_def &cmd, int unit, char *serial, int room, int wait)
{
    // Cleared first so that a reply shorter than the buffer leaves zero bytes behind it.
    if (serial && room > 0)
        std::memset(serial, 0, size_t(room));
    return MXX_cmd_send(id, cmd, unsigned(unit), nullptr, 0, serial, serial ? cmd.reply : 0, nullptr, nullptr,
                        nullptr, wait);
}

int unit_read_block(int id, const MXX_cmd_def &cmd, int unit, int first, int len, void *out, int wait)
{
    unsigned char request[8];
    mxx_le::put_u32(request, uint32_t(first));
    mxx_le::put_u32(request + 4, uint32_t(len));
    // The request always carries len as given, but the reply room is clamped; a null out or a
    // negative len gives 0, and then the exact-length flag is dropped.
    const int capacity = !out || len < 0 ? 0 : len > MXX_MAX_REQUEST ? MXX_MAX_REQUEST : len;
    return MXX_send_cmd_ex(id, cmd.id, unsigned(unit), request, sizeof request, out, capacity, nullptr, nullptr,
                           nullptr, cmd.timeout_ms, wait, (capacity > 0 ? MXX_REPLY_EXACT : 0) | MXX_REPLY_UNIT);
}

int unit_send_plain(int id, const MXX_cmd_def &cmd, unsigned word)
{
    return MXX_cmd_send(id, cmd, word, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr, 0);
}
