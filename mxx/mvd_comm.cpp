/*
 * Probe request and reply test of the legacy identification pair.
 */
#include "mxx/mvd_comm.h"

#include "mxx/mxx_comm.h"
#include "mxx/mxx_le.h"

int MVD_probe(int id)
{
    return MXX_send_cmd(id, 47788, 0, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr, 1000, 0);
}

int MVD_test_probe(int, const MXX_frame *frame, int *device_type)
{
    *device_type = MXX_TYPE_MVD;
    // device_type is set before the check, so it is written even when the frame does not match.
    return MXX_frame_id(frame) == 48788 && MXX_frame_length(frame) == 5 &&
           mxx_le::get_u32(MXX_frame_data(frame)) == 1;
}
