/*
 * Identifies the M16. M16_probe sends command 1001, and the test passes device type 2 and frame id
 * 2001 to MXX_test_frame_id.
 */
#include "protocols/other/m16_comm.h"

#include "mxx/mxx_ident.h"
#include "mxx/mxx_comm.h"

int M16_probe(int id)
{
    return MXX_send_cmd(id, 1001, 0, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr, 1000, 0);
}

int M16_test_probe(int, const MXX_frame *frame, int *device_type, int)
{
    return MXX_test_frame_id(frame, device_type, 2, 2001);
}
