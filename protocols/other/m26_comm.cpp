/*
 * Always reports device type 9. Only serial letter '8' matches, and then it sets six command
 * tries.
 */
#include "protocols/other/m26_comm.h"

#include "mxx/mxx_ident.h"
#include "mxx/mxx_comm.h"

int M26_test_probe(int id, const MXX_frame *frame, int *device_type, int)
{
    *device_type = 9;
    if (MXX_serial_letter(frame) != '8')
        return 0;
    MXX_set_cmd_num_try(id, 6);
    return 1;
}
