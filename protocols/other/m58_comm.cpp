/*
 * Always reports device type 20 and sets three command tries. It matches serial letter 'G' except
 * for one excluded serial string.
 */
#include "protocols/other/m58_comm.h"

#include "mxx/mxx_ident.h"
#include "mxx/mxx_comm.h"

int M58_test_probe(int id, const MXX_frame *frame, int *device_type, int)
{
    *device_type = 20;
    MXX_set_cmd_num_try(id, 3);
    return MXX_serial_letter(frame) == 'G' && !MXX_serial_is(frame, "TRV-617C");
}
