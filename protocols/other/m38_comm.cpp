/*
 * Identification test for device type 16, keyed on serial letter 'M', last argument 3.
 */
#include "protocols/other/m38_comm.h"

#include "mxx/mxx_ident.h"

int M38_test_probe(int id, const MXX_frame *frame, int *device_type, int)
{
    return MXX_test_letter(id, frame, device_type, 16, 'M', 3);
}
