/*
 * Carries out device file transfers over the M23 command set. Every file operation goes through
 * file_op, which sends a zeroed request and checks the reply's status word and length. A read
 * opens the file, then pulls chunks with 8404 until the announced size is reached. A write asks
 * the buffer information, pushes chunks with 8403, then commits with another operation. Each chunk
 * loop advances only by the bytes the answer confirms, so a zero count ends the transfer instead
 * of looping.
 */
#include "protocols/files/m23_comm.h"

#include "comm/comm.h"
#include "mxx/mxx_cmd_gen.h"
#include "mxx/mxx_comm.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

namespace {

// Descriptor of a table row by its index; r must be one of the generated _row values.
const MXX_cmd_def &row(int r) { return M23_commands[r]; }

// One file operation, always waiting. The reply record is cleared first.
// M23_E_OPERATION when the command failed; otherwise the operation's status
// (the answer's word); a successful answer without its whole record failed.
int file_op(int conn, int r, int timeout_ms, uint32_t op, const char *name, uint32_t arg1, uint32_t arg2,
            M23_file_op_reply *reply)
{
    M23_file_op request;
    // Zeroed first so the reserved bytes and the unused name bytes go out as zeros.
    std::memset(&request, 0, sizeof request);
    request.op = op;
    mxx_le::put_text(request.name, M23_NAME_SIZE, name);
    request.arg1 = arg1;
    request.arg2 = arg2;
    // Cleared so that the words an operation does not fill read as zero.
    std::memset(static_cast<void *>(reply), 0, sizeof *reply);
    int length = 0, word = 0;
    const MXX_cmd_def &c = row(r);
    const int rc = MXX_send_cmd(conn, c.id, c.word, &request, sizeof request, reply, sizeof *reply, &length, &word,
                                nullptr, timeout_ms, 1);
    if (rc != 0)
        return M23_E_OPERATION;
    if (word != 0)
        return word;
    // A status of 0 with a shorter reply counts as failure, since callers read words up to byte
    // 24.
    return length == int(sizeof *reply) ? 0 : M23_E_OPERATION;
}

uint32_t smallest(uint32_t a, uint32_t b, uint32_t c) { return std::min(a, std::min(b, c)); }

} // namespace

int M23_data_buff_info(int conn, uint32_t *size, uint32_t *second)
{
    if (size)
        *size = 0;
    if (second)
        *second = 0;
    M23_file_op_reply reply;
    // This operation uses its own row's time-out; the transfers below pass the caller's time-out
    // with the operation row instead.
    if (file_op(conn, M23_data_buff_info_row, row(M23_data_buff_info_row).timeout_ms, M23_OP_BUFFER_INFO, nullptr,
                0, 0, &reply) != 0)
        return M23_E_TRANSFER;
    if (size)
        *size = reply.buffer_size;
    if (second)
        *second = reply.buffer_second;
    return 0;
}

int M23_file_info(int conn, const char *name, uint32_t *info, int)
{
    if (info)
        *info = 0;
    M23_file_op_reply reply;
    if (file_op(conn, M23_file_info_row, row(M23_file_info_row).timeout_ms, M23_OP_FILE_INFO, name, 0, 0,
                &reply) != 0)
        return M23_E_TRANSFER;
    if (info)
        *info = reply.file_info;
    return 0;
}

int M23_file_read(int conn, const char *name, void *buf, uint32_t len, uint32_t fileArg1, uint32_t fileArg2,
                  uint32_t maxChunk, uint32_t *got, int timeoutMs, int wait)
{
    if (got)
        *got = 0;
    M23_file_op_reply reply;
    const int rc = file_op(conn, M23_file_op_row, timeoutMs, M23_OP_OPEN_READ, name, fileArg1, fileArg2, &reply);
    if (rc != 0)
        return rc;
    // Example: len 100000 and a file of 70000 bytes read 70000; with read_chunk 4096 and maxChunk
    // 8192 the chunk is 4096, giving 17 full chunks and one of 368 bytes.
    const uint32_t amount = std::min<uint32_t>(len, reply.read_size);
    const uint32_t chunk = smallest(reply.read_chunk, maxChunk, M23_MAX_READ_CHUNK);
    // An empty file or a len of 0 succeeds before buf is checked, so buf may be null then.
    if (amount == 0)
        return 0;
    if (!buf)
        return M23_E_TRANSFER;
    auto *out = static_cast<unsigned char *>(buf);
    const MXX_cmd_def &c = row(M23_read_chunk_row);
    uint32_t offset = 0;
    while (offset < amount) {
        M23_chunk_header header;
        header.offset = offset;
        header.length = std::min(chunk, amount - offset);
        // The answer may fill the room left in the caller's buffer; what
        // counts is the smaller of the answer's word and the bytes that came,
        // and never more than was asked.
        const int room = int(std::min<uint32_t>(len - offset, M23_MAX_READ_CHUNK));
        int arrived = 0, word = 0;
        if (MXX_send_cmd(conn, c.id, c.word, &header, sizeof header, out + offset, room, &arrived, &word, nullptr,
                         timeoutMs, wait) != 0)
            return M23_E_TRANSFER;
        // When the device sends fewer bytes than requested, the offset advances only by that many
        // and the next request starts from there.
        const uint32_t taken = std::min({uint32_t(word), uint32_t(std::max(0, arrived)), uint32_t(header.length)});
        if (taken == 0)
            return M23_E_TRANSFER;
        offset += taken;
    }
    if (got)
        *got = offset;
    return 0;
}

int M23_file_write(int conn, const char *name, const void *data, uint32_t len, uint32_t fileArg1,
                   uint32_t fileArg2, uint32_t maxChunk, uint32_t *out, int timeoutMs, int wait)
{
    if (out)
        *out = 0;
    M23_file_op_reply info;
    int rc = file_op(conn, M23_file_op_row, timeoutMs, M23_OP_BUFFER_INFO, nullptr, 0, 0, &info);
    if (rc != 0)
        return rc;
    // Data beyond the device's buffer are not sent.
    const uint32_t amount = std::min<uint32_t>(len, info.buffer_size);
    const uint32_t chunk = smallest(info.write_chunk, maxChunk, M23_MAX_WRITE_CHUNK);
    if (amount > 0 && !data)
        return M23_E_TRANSFER;
    // One frame buffer is reused for every chunk: the 8-byte header followed by up to chunk data
    // bytes.
    std::unique_ptr<unsigned char[]> frame(new (std::nothrow) unsigned char[chunk + M23_CHUNK_HEADER]);
    if (!frame)
        return M23_E_TRANSFER;
    const auto *in = static_cast<const unsigned char *>(data);
    const MXX_cmd_def &c = row(M23_write_chunk_row);
    uint32_t offset = 0;
    while (offset < amount) {
        const uint32_t length = std::min(chunk, amount - offset);
        M23_chunk_header header;
        header.offset = offset;
        header.length = length;
        std::memcpy(frame.get(), &header, sizeof header);
        std::memcpy(frame.get() + M23_CHUNK_HEADER, in + offset, length);
        int word = 0;
        if (MXX_send_cmd(conn, c.id, c.word, frame.get(), int(length + M23_CHUNK_HEADER), nullptr, 0, nullptr,
                         &word, nullptr, timeoutMs, wait) != 0)
            return M23_E_TRANSFER;
        // A device that claims more than it was sent took the chunk.
        const uint32_t taken = std::min(uint32_t(word), length);
        if (taken == 0)
            return M23_E_TRANSFER;
        // A partial take resends the rest from the new offset. Example: chunk 1000 and the device
        // takes 600, so the next frame starts at offset 600.
        offset += taken;
    }
    M23_file_op_reply commit;
    rc = file_op(conn, M23_file_op_row, timeoutMs, M23_OP_COMMIT, name, fileArg1, fileArg2, &commit);
    if (out)
        *out = rc == M23_E_OPERATION ? uint32_t(info.commit_value) : uint32_t(commit.commit_value);
    return rc;
}

int M23_get_status_info(int conn, void *dst, int wait)
{
    // The answer has the id and size of event 9405: the frame layer keeps an
    // awaited, late or unwaited answer away from the event decoder.
    const MXX_cmd_def &c = row(M23_get_status_info_row);
    // The reply room is the table's reply size only when dst is given; a null dst offers no room.
    return MXX_cmd_send(conn, c, c.word, nullptr, 0, dst, dst ? c.reply : 0, nullptr, nullptr, nullptr, wait);
}
