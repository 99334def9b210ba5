#include "protocols/handheld/m36_comm.h"

#include "mxx/mxx_ident.h"

int M36_test_probe(int id, const MXX_frame *frame, int *device_type, int)
{
    return MXX_test_letter(id, frame, device_type, 15, 'F', 3);
}
