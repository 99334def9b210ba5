/*
 * Defines the M22 commands from its table, and the probe and identification test that detect the
 * instrument.
 */
#include "protocols/files/m22_comm.h"

#include "mxx/m17_comm.h"
#include "mxx/mxx_cmd_gen.h"
#include "mxx/mxx_ident.h"

#define MXX_CMD MXX_CMD_DEFINE
#include "protocols/files/m22_cmds.def"

int M22_probe(int id)
{
    return M17_get_serial(id, nullptr, 0) + M17_get_serial(id, nullptr, 0);
}

int M22_test_probe(int id, const MXX_frame *frame, int *device_type, int)
{
    return MXX_test_letter(id, frame, device_type, MXX_TYPE_M22, '6', 0);
}
