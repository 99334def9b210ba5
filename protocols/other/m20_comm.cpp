/*
 * Identification test for device type 5, keyed on serial letter '5', last argument 0.
 */
#include "protocols/other/m20_comm.h"

#include "mxx/mxx_ident.h"

int M20_test_probe(int id, const MXX_frame *frame, int *device_type, int)
{
    return MXX_test_letter(id, frame, device_type, 5, '5', 0);
}
