/*
 * Implements the M24 data-buffer commands on the generated table. Every access is one operation
 * request plus chunks. A read runs the operation first and then transfers the size its answer
 * announces. A write asks the capacity with operation 0, sends the chunks, then runs the operation
 * that uses them. The status, parameter and memory functions are fixed operation numbers over
 * these two paths.
 */
#include "protocols/files/m24_comm.h"

#include "mxx/m17_comm.h"
#include "mxx/mxx_cmd_gen.h"
#include "mxx/mxx_ident.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

// Expands each table entry into its command function definition.
#define MXX_CMD MXX_CMD_DEFINE
#include "protocols/files/m24_cmds.def"

int M24_data_buff_op(int conn, int op, int a, int b, const char *name, uint32_t *word, int wait)
{
    if (word)
        *word = 0;
    // Layout: op, a and b as little-endian words at 0, 4 and 8, the name in the 15 bytes from 12,
    // and byte 27 zero.
    unsigned char request[28];
    mxx_le::put_u32(request, uint32_t(op));
    mxx_le::put_u32(request + 4, uint32_t(a));
    mxx_le::put_u32(request + 8, uint32_t(b));
    MXX_put_text(request + 12, name, M24_NAME_SIZE);
    request[27] = 0;
    // status starts negative so it shows when no frame answered; only then is rc returned, and
    // *word stays cleared.
    int w = 0, status = -1;
    const MXX_cmd_def &cmd = M24_commands[M24_data_buff_op_row];
    const int rc = MXX_cmd_send(conn, cmd, cmd.word, request, sizeof request, nullptr, 0, nullptr, &w, &status, wait);
    if (status < 0) // no frame answered
        return rc;
    if (word)
        *word = uint32_t(w);
    return status;
}

int M24_data_buff_read(int conn, int op, int a, int b, const char *name, void *buf, int capacity, int wait)
{
    uint32_t size = 0;
    // The operation always waits because its answer gives the size to read; only the chunks use
    // the caller's wait.
    const int st = M24_data_buff_op(conn, op, a, b, name, &size, 1);
    if (st != 0)
        return st;
    // Example: M24_read_status passes capacity 1032; an announced size of 2000 fails before any
    // chunk, while 1032 is read in a single chunk.
    if (capacity < 0 || size > uint32_t(capacity) || (size > 0 && !buf))
        return M24_E_TRANSFER;
    auto *out = static_cast<unsigned char *>(buf);
    const MXX_cmd_def &cmd = M24_commands[M24_read_chunk_row];
    uint32_t offset = 0;
    while (offset < size) {
        unsigned char request[8];
        // A size of 40000 goes as chunks of 15360, 15360 and 9280.
        const uint32_t length = std::min<uint32_t>(size - offset, M24_CHUNK);
        mxx_le::put_u32(request, offset);
        mxx_le::put_u32(request + 4, length);
        int arrived = 0, got = 0;
        const int rc = MXX_cmd_send(conn, cmd, cmd.word, request, sizeof request, out + offset,
                                    int(std::min<uint32_t>(size - offset, M24_CHUNK)), &arrived, &got, nullptr, wait);
        // What counts is what both the word and the data say, and no more than asked.
        const uint32_t taken = std::min({uint32_t(got), uint32_t(std::max(0, arrived)), length});
        if (rc != 0 || taken == 0)
            return M24_E_TRANSFER;
        offset += taken;
    }
    return 0;
}

int M24_data_buff_write(int conn, int op, int a, int b, const char *name, const void *data, uint32_t len, int wait)
{
    uint32_t capacity = 0;
    // Operation 0 with an empty name only asks the capacity, and it must succeed before any chunk
    // is sent.
    int st = M24_data_buff_op(conn, 0, 0, 0, "", &capacity, 1);
    if (st != 0)
        return st;
    if (capacity < len || (len > 0 && !data))
        return M24_E_TRANSFER;
    std::unique_ptr<unsigned char[]> frame(new (std::nothrow) unsigned char[8 + M24_CHUNK]);
    if (!frame)
        return M24_E_TRANSFER;
    const auto *in = static_cast<const unsigned char *>(data);
    const MXX_cmd_def &cmd = M24_commands[M24_write_chunk_row];
    uint32_t offset = 0;
    while (offset < len) {
        const uint32_t length = std::min<uint32_t>(len - offset, M24_CHUNK);
        mxx_le::put_u32(frame.get(), offset);
        mxx_le::put_u32(frame.get() + 4, length);
        std::memcpy(frame.get() + 8, in + offset, length);
        int taken = 0;
        const int rc = MXX_cmd_send(conn, cmd, cmd.word, frame.get(), int(8 + length), nullptr, 0, nullptr, &taken,
                                    nullptr, wait);
        const uint32_t counted = std::min(uint32_t(taken), length);
        if (rc != 0 || counted == 0)
            return M24_E_TRANSFER;
        offset += counted;
    }
    // The final operation runs only after every chunk was taken, always waiting, and its status is
    // the result.
    return M24_data_buff_op(conn, op, a, b, name, nullptr, 1);
}

int M24_read_status(int conn, M24_status *status, int wait)
{
    return M24_data_buff_read(conn, 1, 0, 0, "", status, int(sizeof *status), wait);
}
int M24_read_params(int conn, M24_params *params, int wait)
{
    return M24_data_buff_read(conn, 2, 0, 0, "", params, int(sizeof *params), wait);
}
int M24_write_params(int conn, const M24_params *params, int wait)
{
    // Only the first 8 bytes of the 1032-byte record are sent.
    return M24_data_buff_write(conn, 3, 0, 0, "", params, M24_PARAMS_WRITTEN, wait);
}
int M24_read_mca_params(int conn, M24_mca_params *params, int wait)
{
    return M24_data_buff_read(conn, 4, 0, 0, "", params, int(sizeof *params), wait);
}
int M24_write_mca_params(int conn, const M24_mca_params *params, int wait)
{
    return M24_data_buff_write(conn, 5, 0, 0, "", params, M24_MCA_PARAMS_WRITTEN, wait);
}
int M24_read_mem(int conn, int addr, int len, void *buf, int wait)
{
    // A negative length is refused before it would become a huge unsigned size.
    if (len < 0)
        return M24_E_TRANSFER;
    // The address and length travel as the operation's a and b; the length also bounds what may be
    // read.
    return M24_data_buff_read(conn, 6, addr, len, "", buf, len, wait);
}
int M24_write_mem(int conn, int addr, int len, const void *data, int wait)
{
    if (len < 0)
        return M24_E_TRANSFER;
    return M24_data_buff_write(conn, 7, addr, len, "", data, uint32_t(len), wait);
}

int M24_probe(int id)
{
    return M17_get_serial(id, nullptr, 0) + M17_get_serial(id, nullptr, 0);
}

int M24_test_probe(int id, const MXX_frame *frame, int *device_type, int)
{
    // The attempt number is not used.
    return MXX_test_letter(id, frame, device_type, MXX_TYPE_M24, '7', 0);
}
