/*
 * Identifies the M48: its test matches the frame's serial, and its probe sends two serial
 * requests.
 */
#include "protocols/files/m48_comm.h"

#include "mxx/m17_comm.h"
#include "mxx/mxx_ident.h"

int M48_test_probe(int, const MXX_frame *frame, int *device_type, int)
{
    *device_type = MXX_TYPE_M48;
    return MXX_serial_is(frame, "TRV-617C");
}

int M48_probe(int id)
{
    return M17_get_serial(id, nullptr, 0) + M17_get_serial(id, nullptr, 0);
}
