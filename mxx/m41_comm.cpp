/*
 * Generated M41 command functions and the modem's identification test by letter.
 */
#include "mxx/m41_comm.h"

#include "mxx/mxx_cmd_gen.h"
#include "mxx/mxx_ident.h"

#define MXX_CMD MXX_CMD_DEFINE
#include "mxx/m41_cmds.def"

int M41_test_probe(int id, const MXX_frame *frame, int *device_type, int)
{
    return MXX_test_letter(id, frame, device_type, MXX_TYPE_M41, 'I', 3);
}
