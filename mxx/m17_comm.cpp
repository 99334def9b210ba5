#include "mxx/m17_comm.h"

#include "mxx/mxx_ident.h"
#include "mxx/mxx_comm.h"

int M17_probe(int id)
{
    return MXX_send_cmd(id, MXX_CMD_SERIAL, 0, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr, 100, 0);
}

int M17_test_probe(int id, const MXX_frame *frame, int *device_type, int)
{
    *device_type = 3;
    MXX_set_cmd_num_try(id, 3);
    return MXX_frame_id(frame) == MXX_ID_SERIAL_REPLY;
}
