/*
 * Defines M36's command functions from the shared table and adds the transmit-buffer transfer and
 * identification hooks. The transfer hands handheld_tx_download three steps: info and prepare call
 * the generated M36_tx_buff_info and M36_tx_buff_prepare, and get reads each row through the
 * table's tx_buff_get_row descriptor.
 */
#include "protocols/handheld/m36_comm.h"

#include "mxx/m17_comm.h"
#include "mxx/mxx_cmd_gen.h"
#include "mxx/mxx_ident.h"
#include "protocols/handheld/handheld_tx.h"

// The table needs this prefix and type to emit M36_ definitions; both are undefined afterwards, so
// another model can read the same table.
#define M3656_PREFIX M36
#define M3656_TYPE MXX_TYPE_M36
#define MXX_CMD MXX_CMD_DEFINE
#include "protocols/handheld/m36_cmds.def"
#undef M3656_PREFIX
#undef M3656_TYPE

namespace {

int tx_info(int id, handheld_tx_info *info) { return M36_tx_buff_info(id, 0, info, 1); }
int tx_prepare(int id, const handheld_tx_selection *selection, handheld_tx_prepared *prepared, int *)
{
    return M36_tx_buff_prepare(id, selection, prepared, 1);
}
int tx_get(int id, const handheld_tx_get *request, handheld_tx_chunk *chunk, int *, int *received)
{
    return handheld_tx_get_row(id, M36_commands[M36_tx_buff_get_row], request, chunk, nullptr, received);
}

const handheld_tx_steps kTxSteps = {tx_info, tx_prepare, tx_get, true, false};

} // namespace

int M36_tx_buff_download(int id, int a, unsigned b, int c, int d, int e, int f, int *out1, int *out2, int *out3,
                         void *buffer, int capacity, int *total)
{
    return handheld_tx_download(kTxSteps, id, a, b, c, d, e, f, out1, out2, out3, buffer, capacity, total);
}

int M36_probe(int id)
{
    return M17_get_serial(id, nullptr, 0);
}

int M36_test_probe(int id, const MXX_frame *frame, int *device_type, int)
{
    return MXX_test_letter(id, frame, device_type, MXX_TYPE_M36, 'F', 3);
}
