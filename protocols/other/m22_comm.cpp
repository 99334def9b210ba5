/*
 * Identification test for device type 6, keyed on serial letter '6', last argument 0.
 */
#include "protocols/other/m22_comm.h"

#include "mxx/mxx_ident.h"

int M22_test_probe(int id, const MXX_frame *frame, int *device_type, int)
{
    return MXX_test_letter(id, frame, device_type, 6, '6', 0);
}
