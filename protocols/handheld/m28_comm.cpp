#include "protocols/handheld/m28_comm.h"

#include "mxx/mxx_ident.h"

int M28_test_probe(int id, const MXX_frame *frame, int *device_type, int)
{
    return MXX_test_letter(id, frame, device_type, 11, 'B', 3);
}
