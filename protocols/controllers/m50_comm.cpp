/*
 * Expands each M50 table entry into its command function and adds by hand the serial read, the
 * probe and the identification test.
 */
#include "protocols/controllers/m50_comm.h"

#include "mxx/mxx_cmd_gen.h"
#include "mxx/mxx_ident.h"
#include "protocols/controllers/unit_cmds.h"

#define MXX_CMD MXX_CMD_DEFINE
#define MXX_CMD_ARGS MXX_CMD_ARGS_DEFINE
#include "protocols/controllers/m50_cmds.def"

int M50_get_serial(int id, int unit, char *serial, int wait)
{
    return unit_get_serial(id, M50_commands[M50_get_serial_row], unit, serial, M50_SERIAL_SIZE, wait);
}

int M50_probe(int id)
{
    // The probe puts the descriptor's own word where other commands carry the unit address.
    const MXX_cmd_def &cmd = M50_commands[M50_probe_row];
    return unit_send_plain(id, cmd, cmd.word);
}

int M50_test_probe(int id, const MXX_frame *frame, int *device_type, int)
{
    return MXX_test_letter(id, frame, device_type, MXX_TYPE_M50, 'K', 0);
}
