/*
 * Implements the M17 commands by pairing rows of the generated M17_commands table with
 * MXX_cmd_send, and adds the probe and the identification test used during device detection.
 */
#include "mxx/m17_comm.h"

#include "mxx/mxx_cmd_gen.h"
#include "mxx/mxx_comm.h"
#include "mxx/mxx_ident.h"

#include <cstring>

#define MXX_CMD MXX_CMD_DEFINE
#include "mxx/m17_cmds.def"

int M17_get_serial(int id, char *serial, int wait)
{
    const MXX_cmd_def &cmd = M17_commands[M17_get_serial_row];
    if (serial)
        std::memset(serial, 0, M17_SERIAL_SIZE + 1);
    return MXX_cmd_send(id, cmd, cmd.word, nullptr, 0, serial, serial ? cmd.reply : 0, nullptr, nullptr, nullptr,
                        wait);
}

int M17_restart(int id)
{
    const MXX_cmd_def &cmd = M17_commands[M17_restart_row];
    return MXX_cmd_send(id, cmd, cmd.word, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr, 0);
}

int M17_probe(int id)
{
    return MXX_send_cmd(id, MXX_CMD_SERIAL, 0, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr, 100, 0);
}

int M17_test_probe(int id, const MXX_frame *frame, int *device_type, int)
{
    *device_type = MXX_TYPE_M17;
    // Set before the frame id is checked, so the try count of 3 applies even when the test fails.
    MXX_set_cmd_num_try(id, 3);
    return MXX_frame_id(frame) == MXX_ID_SERIAL_REPLY;
}
