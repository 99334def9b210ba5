/*
 * Implements the M58 command functions and adapts three of them to the shared handheld transfer.
 * tx_info, tx_prepare and tx_get fill the step table kTxSteps, which handheld_tx_download calls in
 * that order. Probing reuses the M17 serial-number request.
 */
#include "protocols/meters/m58_comm.h"

#include "mxx/m17_comm.h"
#include "mxx/mxx_cmd_gen.h"
#include "mxx/mxx_comm.h"
#include "mxx/mxx_ident.h"
#include "protocols/handheld/handheld_tx.h"

#define MXX_CMD MXX_CMD_DEFINE
#include "protocols/meters/m58_cmds.def"

namespace {

int tx_info(int id, handheld_tx_info *info) { return M58_tx_buff_info(id, 0, info, 1); }
// The last argument is ignored.
int tx_prepare(int id, const handheld_tx_selection *selection, handheld_tx_prepared *prepared, int *)
{
    return M58_tx_buff_prepare(id, selection, prepared, 1);
}
// M58_tx_buff_get as its row sends it, also telling how many bytes arrived.
int tx_get(int id, const handheld_tx_get *request, handheld_tx_chunk *chunk, int *status, int *received)
{
    const MXX_cmd_def &cmd = M58_commands[M58_tx_buff_get_row];
    // The request and chunk sizes come from the structs, so a shorter chunk shows only in
    // received.
    return MXX_cmd_send(id, cmd, cmd.word, request, sizeof *request, chunk, sizeof *chunk, received, nullptr, status,
                        1);
}

const handheld_tx_steps kTxSteps = {tx_info, tx_prepare, tx_get, false, false};

} // namespace

int M58_tx_buff_download(int id, int a, unsigned b, int c, int d, int e, int f, int *out1, int *out2, int *out3,
                         void *buffer, int capacity, int *total)
{
    return handheld_tx_download(kTxSteps, id, a, b, c, d, e, f, out1, out2, out3, buffer, capacity, total);
}

int M58_probe(int id) { return M17_get_serial(id, nullptr, 0); }

int M58_test_probe(int id, const MXX_frame *frame, int *device_type, int)
{
    *device_type = MXX_TYPE_M58;
    // The command retry count becomes 3 on each test, whether the frame matches or not.
    MXX_set_cmd_num_try(id, 3);
    // A serial letter 'G' matches unless the serial is the one excluded by name.
    return MXX_serial_letter(frame) == 'G' && !MXX_serial_is(frame, "TRV-617C");
}
