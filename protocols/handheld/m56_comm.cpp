/*
 * Recognizes M56 probe frames through the shared letter test (type 21, 'J').
 */
#include "protocols/handheld/m56_comm.h"

#include "mxx/mxx_ident.h"

int M56_test_probe(int id, const MXX_frame *frame, int *device_type, int)
{
    return MXX_test_letter(id, frame, device_type, 21, 'J', 3);
}
