/*
 * Identifies the M15. M15_probe sends command 1109, and the test passes device type 1 and frame id
 * 2109 to MXX_test_frame_id.
 */
#include "protocols/other/m15_comm.h"

#include "mxx/mxx_ident.h"
#include "mxx/mxx_comm.h"

int M15_probe(int id)
{
    return MXX_send_cmd(id, 1109, 0, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr, 1000, 0);
}

int M15_test_probe(int, const MXX_frame *frame, int *device_type, int)
{
    return MXX_test_frame_id(frame, device_type, 1, 2109);
}
