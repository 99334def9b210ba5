/*
 * Identifies the M50. M50_probe sends MXX_CMD_SERIAL to unit 1, and the test matches serial letter
 * 'K' as device type 22.
 */
#include "protocols/other/m50_comm.h"

#include "mxx/mxx_ident.h"
#include "mxx/mxx_comm.h"

int M50_probe(int id)
{
    return MXX_send_cmd(id, MXX_CMD_SERIAL, 1, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr, 200, 0);
}

int M50_test_probe(int id, const MXX_frame *frame, int *device_type, int)
{
    return MXX_test_letter(id, frame, device_type, 22, 'K', 0);
}
