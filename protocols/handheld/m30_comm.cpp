/*
 * Expands M30's command table into function definitions, builds M30_tx_buff_download from the
 * plain-rule macro, and gives the serial probe and letter test M30's type.
 */
#include "protocols/handheld/m30_comm.h"

#include "mxx/m17_comm.h"
#include "mxx/mxx_cmd_gen.h"
#include "mxx/mxx_ident.h"
#include "protocols/handheld/handheld_tx.h"

#define MXX_CMD MXX_CMD_DEFINE
#include "protocols/handheld/m30_cmds.def"

HANDHELD_TX_DOWNLOAD_DEFINE(M30)

int M30_probe(int id)
{
    return M17_get_serial(id, nullptr, 0);
}

int M30_test_probe(int id, const MXX_frame *frame, int *device_type, int)
{
    return MXX_test_letter(id, frame, device_type, MXX_TYPE_M30, 'C', 3);
}
