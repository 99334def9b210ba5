/*
 * Expands each M51 table entry into its command function and adds by hand the serial read, two
 * block reads, restart, probe and identification test, each using a row of M51_commands.
 */
#include "protocols/controllers/m51_comm.h"

#include "mxx/mxx_cmd_gen.h"
#include "mxx/mxx_ident.h"
#include "protocols/controllers/unit_cmds.h"

#define MXX_CMD MXX_CMD_DEFINE
#include "protocols/controllers/m51_cmds.def"

int M51_get_serial(int id, int unit, char *serial, int wait)
{
    // The size passed is M51_SERIAL_SIZE + 1, which is 9 bytes, one more than the M50 serial read
    // passes.
    return unit_get_serial(id, M51_commands[M51_get_serial_row], unit, serial, M51_SERIAL_SIZE + 1, wait);
}

int M51_get_framebuffer_data(int id, int unit, int offset, int len, void *out, int wait)
{
    return unit_read_block(id, M51_commands[M51_get_framebuffer_data_row], unit, offset, len, out, wait);
}

int M51_dump_mem(int id, int unit, int address, int len, void *out, int wait)
{
    return unit_read_block(id, M51_commands[M51_dump_mem_row], unit, address, len, out, wait);
}

int M51_restart(int id, int unit)
{
    // The unit goes where the probe puts the descriptor's word.
    return unit_send_plain(id, M51_commands[M51_restart_row], unsigned(unit));
}

int M51_probe(int id)
{
    const MXX_cmd_def &cmd = M51_commands[M51_probe_row];
    return unit_send_plain(id, cmd, cmd.word);
}

int M51_test_probe(int id, const MXX_frame *frame, int *device_type, int)
{
    return MXX_test_letter(id, frame, device_type, MXX_TYPE_M51, 'K', 1);
}
