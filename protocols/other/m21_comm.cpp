/*
 * Identification test for device type 10, keyed on serial letter 'A', last argument 3.
 */
#include "protocols/other/m21_comm.h"

#include "mxx/mxx_ident.h"

int M21_test_probe(int id, const MXX_frame *frame, int *device_type, int)
{
    return MXX_test_letter(id, frame, device_type, 10, 'A', 3);
}
