/*
 * Implements the M34 commands that need more than a table row: the pallet-hole query, which keeps
 * the caller's request intact unless a waited answer arrives, and the transmit-buffer download,
 * which hands three step functions to the shared handheld transfer loop. All plain command
 * functions come from expanding the table file with MXX_CMD_DEFINE; the probe functions serve
 * identification.
 */
#include "protocols/handheld/m34_comm.h"

#include "mxx/m17_comm.h"
#include "mxx/mxx_cmd_gen.h"
#include "mxx/mxx_ident.h"
#include "protocols/handheld/handheld_tx.h"

#include <cstring>

// Set before the include so each row of the .def file expands into a definition matching the
// declaration that m34_comm.h expands from the same table.
#define MXX_CMD MXX_CMD_DEFINE
#include "protocols/handheld/m34_cmds.def"

int M34_get_current_pallet_hole(int id, M34_pallet_hole_query *query, int wait)
{
    if (!query)
        return MXX_E_REQUEST;
    const MXX_cmd_def &row = M34_commands[M34_get_current_pallet_hole_row];
    // Request and answer apart, so that a failed or short answer leaves the
    // caller's request as it was.
    M34_pallet_hole_query request = *query, answer;
    std::memset(&answer, 0, sizeof answer);
    const int rc = MXX_cmd_send(id, row, row.word, &request, sizeof request, &answer, sizeof answer, nullptr,
                                nullptr, nullptr, wait);
    // Without wait, or on any nonzero result, the caller's buffer keeps the request.
    if (rc == 0 && wait)
        *query = answer;
    return rc;
}

namespace {

int tx_info(int id, handheld_tx_info *info) { return M34_tx_buff_info(id, 0, info, 1); }
int tx_prepare(int id, const handheld_tx_selection *selection, handheld_tx_prepared *prepared, int *)
{
    return M34_tx_buff_prepare(id, selection, prepared, 1);
}
int tx_get(int id, const handheld_tx_get *request, handheld_tx_chunk *chunk, int *, int *received)
{
    return handheld_tx_get_row(id, M34_commands[M34_tx_buff_get_row], request, chunk, nullptr, received);
}

const handheld_tx_steps kTxSteps = {tx_info, tx_prepare, tx_get, true, false};

} // namespace

int M34_tx_buff_download(int id, int a, unsigned b, int c, int d, int e, int f, int *out1, int *out2, int *out3,
                         void *buffer, int capacity, int *total)
{
    return handheld_tx_download(kTxSteps, id, a, b, c, d, e, f, out1, out2, out3, buffer, capacity, total);
}

int M34_probe(int id)
{
    return M17_get_serial(id, nullptr, 0);
}

int M34_test_probe(int id, const MXX_frame *frame, int *device_type, int)
{
    return MXX_test_letter(id, frame, device_type, MXX_TYPE_M34, 'E', 3);
}
