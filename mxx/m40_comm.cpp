/*
 * Hand-written M40 command functions that sit beside the ones generated from the table rows, and
 * the identification hooks, which reuse the service set's serial request.
 */
#include "mxx/m40_comm.h"

#include "mxx/m17_comm.h"
#include "mxx/mxx_cmd_gen.h"
#include "mxx/mxx_ident.h"

#define MXX_CMD MXX_CMD_DEFINE
#define MXX_CMD_WITH_STATUS MXX_CMD_WITH_STATUS_DEFINE
#include "mxx/m40_cmds.def"

int M40_loopback(int id, int n, void *out, int wait)
{
    const MXX_cmd_def &cmd = M40_commands[M40_loopback_row];
    unsigned char req[4];
    mxx_le::put_u32(req, uint32_t(n));
    // A negative n gives capacity 0, and a larger n is cut to MXX_FRAME_ROOM - 1.
    const int capacity = n < 0 ? 0 : n > MXX_FRAME_ROOM - 1 ? MXX_FRAME_ROOM - 1 : n;
    return MXX_cmd_send(id, cmd, cmd.word, req, sizeof req, out, out ? capacity : 0, nullptr, nullptr, nullptr, wait);
}

int M40_probe(int id)
{
    // A null buffer with capacity 0 and wait 0 sends the request only.
    return M17_get_serial(id, nullptr, 0);
}

int M40_test_probe(int id, const MXX_frame *frame, int *device_type, int)
{
    return MXX_test_letter(id, frame, device_type, MXX_TYPE_M40, 'H', 3);
}
