/*
 * Expands M28's command table into function definitions and wraps the accumulated-spectrum start
 * so that a second of -1 is filled from the parameter block. It also binds the shared
 * transmit-buffer transfer to M28's own steps, and reuses the shared serial request and letter
 * test for probing.
 */
#include "protocols/handheld/m28_comm.h"

#include "mxx/m17_comm.h"
#include "mxx/mxx_cmd_gen.h"
#include "mxx/mxx_ident.h"
#include "protocols/handheld/handheld_tx.h"

#include <cstring>
#include <memory>

// With MXX_CMD set to the define form, the include below turns each table entry into a function
// body.
#define MXX_CMD MXX_CMD_DEFINE
#include "protocols/handheld/m28_cmds.def"

int M28_start_accumulated(int id, int first, int second, int wait)
{
    M28_acc_spectrum_start request;
    std::memset(&request, 0, sizeof request);
    request.value = uint32_t(second);
    // The cast keeps the low 16 bits: 70000 is sent as 4464.
    request.first = uint16_t(first);
    if (second == -1) {
        auto params = std::make_unique<M28_params>();
        std::memset(params.get(), 0, sizeof *params);
        // The block's first two bytes, read little-endian, replace the -1 that the cast above
        // stored as 0xFFFFFFFF.
        request.value = M28_get_params(id, params.get(), 1) == 0 ? mxx_le::get_u16(params->bytes) : 0u;
    }
    return M28_start_accumulated_spectrum(id, &request, wait);
}

namespace {

int tx_info(int id, handheld_tx_info *info) { return M28_tx_buff_info(id, 0, info, 1); }
int tx_prepare(int id, const handheld_tx_selection *selection, handheld_tx_prepared *prepared, int *word)
{
    return M28_tx_buff_prepare(id, selection, prepared, word, 1);
}
int tx_get(int id, const handheld_tx_get *request, handheld_tx_chunk *chunk, int *, int *received)
{
    return handheld_tx_get_row(id, M28_commands[M28_tx_buff_get_row], request, chunk, nullptr, received);
}

// The flags fill total_after_prepare and prepare_word_zero, in that order.
const handheld_tx_steps kTxSteps = {tx_info, tx_prepare, tx_get, true, true};

} // namespace

int M28_tx_buff_download(int id, int a, unsigned b, int c, int d, int e, int f, int *out1, int *out2, int *out3,
                         void *buffer, int capacity, int *total)
{
    return handheld_tx_download(kTxSteps, id, a, b, c, d, e, f, out1, out2, out3, buffer, capacity, total);
}

int M28_probe(int id)
{
    return M17_get_serial(id, nullptr, 0);
}

int M28_test_probe(int id, const MXX_frame *frame, int *device_type, int)
{
    return MXX_test_letter(id, frame, device_type, MXX_TYPE_M28, 'B', 3);
}
