/*
 * Runs the device's three-step transmit-buffer transfer into a caller buffer. An info command
 * supplies buffer_word, a prepare command takes the six selection values and returns three
 * outputs, and chunk requests then repeat until one carries no data. The steps arrive as function
 * pointers and flags in handheld_tx_steps, so each model supplies its own commands. The running
 * offset is both the write position in the buffer and the value sent back in each chunk request.
 * handheld_tx_get_row sends one chunk request through an MXX command row.
 */
#include "protocols/handheld/handheld_tx.h"

#include "mxx/mxx_cmd_gen.h"
#include "mxx/mxx_comm.h"

#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <memory>

int handheld_tx_download(const handheld_tx_steps &steps, int conn, int a, unsigned b, int c, int d, int e, int f,
                         int *out1, int *out2, int *out3, void *buffer, int capacity, int *total)
{
    // Only info and prepare failures clear the outputs; a failed chunk returns with the prepare
    // outputs already filled.
    auto clear_outputs = [&] {
        for (int *o : {out1, out2, out3})
            if (o)
                *o = 0;
    };
    // With total_after_prepare set, total is untouched until prepare succeeds; otherwise it is 0
    // even if info fails.
    if (total && !steps.total_after_prepare)
        *total = 0;

    handheld_tx_info info;
    std::memset(&info, 0, sizeof info);
    int rc = steps.info(conn, &info);
    if (rc != 0) {
        clear_outputs();
        return rc;
    }

    handheld_tx_selection selection;
    std::memset(&selection, 0, sizeof selection);
    selection.a = a;
    selection.b = b;
    selection.c = c;
    selection.d = d;
    selection.e = e;
    selection.f = f;
    handheld_tx_prepared prepared;
    std::memset(&prepared, 0, sizeof prepared);
    int word = 0;
    rc = steps.prepare(conn, &selection, &prepared, &word);
    // With prepare_word_zero set, a nonzero word is a refusal even when the command itself
    // succeeded.
    if (rc == 0 && steps.prepare_word_zero && word != 0)
        rc = HANDHELD_TX_REFUSED;
    if (rc != 0) {
        clear_outputs();
        return rc;
    }
    if (out1)
        *out1 = prepared.out1;
    if (out2)
        *out2 = prepared.out2;
    if (out3)
        *out3 = prepared.out3;
    if (total)
        *total = 0;

    // One chunk is 8 KiB: on the heap, this runs on the GUI thread's stack.
    auto chunk = std::make_unique<handheld_tx_chunk>();
    handheld_tx_get request;
    uint32_t offset = 0;
    auto *out = static_cast<unsigned char *>(buffer);
    for (;;) {
        request.offset = offset;
        request.buffer_word = info.buffer_word;
        request.selection = b;
        std::memset(chunk.get(), 0, sizeof *chunk);
        // The -1 defaults mean a get step that sets neither value ends as MXX_NO_REPLY rather than
        // as a refusal.
        int status = -1, received = -1;
        rc = steps.get(conn, &request, chunk.get(), &status, &received);
        if (rc == 0 && status > 0)
            rc = HANDHELD_TX_REFUSED;
        if (rc == 0 && received < int(offsetof(handheld_tx_chunk, data)))
            rc = MXX_NO_REPLY;
        if (rc != 0)
            return rc;
        // The length field is trusted only as far as bytes arrived. For example, received 108
        // gives 100 data bytes, so a length of 8170 is cut to 100.
        uint32_t length = chunk->length;
        const uint32_t arrived = uint32_t(received) - uint32_t(offsetof(handheld_tx_chunk, data));
        if (length > arrived)
            length = arrived;
        // A chunk with no data is the only normal end of the loop.
        if (length == 0)
            break;
        // Checked as a subtraction so offset+length cannot wrap. With capacity 4096, offset 4000
        // and length 200, the check fails because 200 > 96; earlier chunks stay in the buffer and
        // total is not set.
        if (!out || capacity < 0 || offset > uint32_t(capacity) || length > uint32_t(capacity) - offset)
            return HANDHELD_TX_OVERFLOW;
        std::memcpy(out + offset, chunk->data, length);
        offset += length;
    }
    if (total)
        *total += int(offset);
    return 0;
}

int handheld_tx_get_row(int conn, const MXX_cmd_def &row, const handheld_tx_get *request, handheld_tx_chunk *chunk,
                        int *status, int *received)
{
    return MXX_cmd_send(conn, row, row.word, request, sizeof *request, chunk, sizeof *chunk, received, nullptr,
                        status, 1);
}
