/*
 * Identification test for device type 26, keyed on serial letter 'O', last argument 8.
 */
#include "protocols/other/m60_comm.h"

#include "mxx/mxx_ident.h"

int M60_test_probe(int id, const MXX_frame *frame, int *device_type, int)
{
    return MXX_test_letter(id, frame, device_type, 26, 'O', 8);
}
