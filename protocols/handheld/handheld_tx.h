#pragma once
// The transmit-buffer transfer of the handheld family: info (8410), prepare
// (8411), then chunks (8412) until one of length 0. The models differ in
// their three command functions and in two rules, given by the steps.

#include "mxx/mxx_cmd.h"
#include "protocols/handheld/handheld_records.h"

// One model's three commands, each waiting for its answer. get stores the
// answering frame's status byte where the model has one (left -1 otherwise)
// and the data bytes taken into the chunk (left -1 when none); prepare stores
// the answering frame's word where the model reads it.
struct handheld_tx_steps {
    int (*info)(int conn, handheld_tx_info *info);
    int (*prepare)(int conn, const handheld_tx_selection *selection, handheld_tx_prepared *prepared, int *word);
    int (*get)(int conn, const handheld_tx_get *request, handheld_tx_chunk *chunk, int *status, int *received);
    bool total_after_prepare;  // total is cleared only once prepare succeeded
    bool prepare_word_zero;    // a non-zero word in the prepare answer fails
};

enum {
    HANDHELD_TX_OVERFLOW = -5, // the data would not fit the caller's buffer
    HANDHELD_TX_REFUSED = 1    // a chunk answered with a non-zero status
};

// Runs the transfer into buffer (capacity bytes). 0 on success with *total
// the bytes received; otherwise the failing step's result (or the codes
// above). out1..out3 receive the prepare answer's three values (0 when info
// or prepare failed; kept when a chunk failed); total ends at 0 on failure.
// A chunk length above the data that arrived with it is taken as that much;
// an answer too short to hold a length fails with MXX_NO_REPLY. Every output
// pointer may be null.
int handheld_tx_download(const handheld_tx_steps &steps, int conn, int a, unsigned b, int c, int d, int e, int f,
                         int *out1, int *out2, int *out3, void *buffer, int capacity, int *total);

// A chunk request sent as the model's row declares it, telling how many data
// bytes arrived (a get step for handheld_tx_steps). status may be null for a
// model whose chunks carry no status byte.
int handheld_tx_get_row(int conn, const MXX_cmd_def &row, const handheld_tx_get *request, handheld_tx_chunk *chunk,
                        int *status, int *received);

// Defines <MODEL>_tx_buff_download on the model's three generated commands
// (<MODEL>_tx_buff_info, _prepare, _get and its table row), for the models
// whose transfer follows the plain rules. Use in the model's _comm.cpp.
#define HANDHELD_TX_DOWNLOAD_DEFINE(MODEL)                                                                        \
    namespace {                                                                                                   \
    int MODEL##_tx_info(int id, handheld_tx_info *info) { return MODEL##_tx_buff_info(id, 0, info, 1); }          \
    int MODEL##_tx_prepare(int id, const handheld_tx_selection *selection, handheld_tx_prepared *prepared, int *) \
    {                                                                                                             \
        return MODEL##_tx_buff_prepare(id, selection, prepared, 1);                                               \
    }                                                                                                             \
    /* The chunk command as its row sends it, also telling how many bytes arrived. */                           \
    int MODEL##_tx_get(int id, const handheld_tx_get *request, handheld_tx_chunk *chunk, int *status,            \
                       int *received)                                                                             \
    {                                                                                                             \
        const MXX_cmd_def &cmd = MODEL##_commands[MODEL##_tx_buff_get_row];                                       \
        return MXX_cmd_send(id, cmd, cmd.word, request, sizeof *request, chunk, sizeof *chunk, received, nullptr, \
                            status, 1);                                                                           \
    }                                                                                                             \
    const handheld_tx_steps MODEL##_tx_steps = {MODEL##_tx_info, MODEL##_tx_prepare, MODEL##_tx_get, false,       \
                                                false};                                                           \
    }                                                                                                             \
    int MODEL##_tx_buff_download(int id, int a, unsigned b, int c, int d, int e, int f, int *out1, int *out2,     \
                                 int *out3, void *buffer, int capacity, int *total)                               \
    {                                                                                                             \
        return handheld_tx_download(MODEL##_tx_steps, id, a, b, c, d, e, f, out1, out2, out3, buffer, capacity,   \
                                    total);                                                                       \
    }
