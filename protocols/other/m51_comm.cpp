/*
 * Identification test for device type 24, keyed on serial letter 'K', last argument 1.
 */
#include "protocols/other/m51_comm.h"

#include "mxx/mxx_ident.h"

int M51_test_probe(int id, const MXX_frame *frame, int *device_type, int)
{
    return MXX_test_letter(id, frame, device_type, 24, 'K', 1);
}
