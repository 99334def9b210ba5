#include "protocols/handheld/m34_comm.h"

#include "mxx/mxx_ident.h"

int M34_test_probe(int id, const MXX_frame *frame, int *device_type, int)
{
    return MXX_test_letter(id, frame, device_type, 14, 'E', 3);
}
