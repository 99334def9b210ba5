/*
 * Defines the M20 commands from its table, plus the hand-built ones the table cannot spell: the
 * note and file reads, whose answers are an i32 count followed by data, and the memory-usage
 * request. read_answer sends a request into a stack buffer of M20_READ_REPLY bytes and hands what
 * arrived to M20_take_read_reply. The memory request takes its answer apart with
 * M20_take_memory_usage. The senders that take a table row let M21 reuse both shapes with its own
 * table.
 */
#include "protocols/files/m20_comm.h"

#include "mxx/m17_comm.h"
#include "mxx/mxx_cmd_gen.h"
#include "mxx/mxx_ident.h"

#include <algorithm>
#include <cstring>

#define MXX_CMD MXX_CMD_DEFINE
#define MXX_CMD_ARGS MXX_CMD_ARGS_DEFINE
#include "protocols/files/m20_cmds.def"

void M20_take_read_reply(const unsigned char *reply, int arrived, void *dst, int room, int *got)
{
    const int n = arrived >= 4 ? int(int32_t(mxx_le::get_u32(reply))) : 0;
    int copied = 0;
    if (n > 0 && dst) {
        // Example: arrived 10 and n 100 with room 3996 copy min(100, 6, 3996, 3996) = 6 bytes, and
        // *got is 6; n of -2 copies nothing, and *got is -2.
        copied = std::min({n, arrived - 4, int(M20_READ_MAX), std::max(0, room)});
        std::memcpy(dst, reply + 4, size_t(std::max(0, copied)));
    }
    if (got)
        *got = n > 0 ? copied : n;
}

void M20_take_memory_usage(const unsigned char *reply, int arrived, uint32_t *used, char *map, uint64_t len)
{
    if (used && arrived >= 4)
        *used = mxx_le::get_u32(reply);
    if (!map || len == 0)
        return;
    uint64_t k = 0;
    const uint64_t text = arrived > 4 ? uint64_t(arrived - 4) : 0;
    // Stops at len, at the end of what arrived or at a zero byte; a zero at reply[14] leaves k at
    // 10, and map[10] through map[len-1] are zero-filled.
    for (; k < len && k < text && reply[4 + k]; ++k)
        map[k] = char(reply[4 + k]);
    std::memset(map + k, 0, size_t(len - k));
}

namespace {

// Sends a read-answer command of the table with the packed request.
int read_answer(int conn, const MXX_cmd_def &cmd, const unsigned char *request, int n, void *dst, int room, int *got,
                int wait)
{
    unsigned char reply[M20_READ_REPLY];
    int arrived = 0;
    const int rc = MXX_cmd_send(conn, cmd, cmd.word, request, n, reply, sizeof reply, &arrived, nullptr, nullptr,
                                wait);
    // Without waiting, passing 0 makes n 0, so dst stays untouched and *got becomes 0.
    if (rc == 0)
        M20_take_read_reply(reply, wait ? arrived : 0, dst, room, got);
    return rc;
}

} // namespace

int M20_Get_Note(int conn, int a, void *dst, int b, int c, int *got, int wait)
{
    unsigned char request[12];
    mxx_le::put_u32(request, uint32_t(a));
    mxx_le::put_u32(request + 4, uint32_t(b));
    mxx_le::put_u32(request + 8, uint32_t(c));
    return read_answer(conn, M20_commands[M20_Get_Note_row], request, sizeof request, dst, M20_READ_MAX, got, wait);
}

int M20_send_read_file(const MXX_cmd_def &cmd, int conn, const char *name, void *dst, int offset, int length,
                       int *got, int wait)
{
    unsigned char request[40];
    // Request layout: the 32-byte name, then offset at byte 32 and length at byte 36.
    MXX_put_text(request, name, M20_NAME_SIZE);
    mxx_le::put_u32(request + 32, uint32_t(offset));
    mxx_le::put_u32(request + 36, uint32_t(length));
    // room is length, so a read never writes more into dst than was asked for.
    return read_answer(conn, cmd, request, sizeof request, dst, length, got, wait);
}

int M20_send_memory_usage(const MXX_cmd_def &cmd, int conn, uint32_t *used, char *map, uint64_t len, int wait)
{
    unsigned char reply[M20_MEMORY_REPLY];
    int arrived = 0;
    const int rc = MXX_cmd_send(conn, cmd, cmd.word, nullptr, 0, reply, sizeof reply, &arrived, nullptr, nullptr, wait);
    if (rc == 0 && wait)
        M20_take_memory_usage(reply, arrived, used, map, len);
    return rc;
}

int M20_Read_File(int conn, const char *name, void *dst, int offset, int length, int *got, int wait)
{
    return M20_send_read_file(M20_commands[M20_Read_File_row], conn, name, dst, offset, length, got, wait);
}

int M20_Memory_Usage(int conn, uint32_t *used, char *map, uint64_t len, int wait)
{
    return M20_send_memory_usage(M20_commands[M20_Memory_Usage_row], conn, used, map, len, wait);
}

int M20_probe(int id)
{
    return M17_get_serial(id, nullptr, 0);
}

int M20_test_probe(int id, const MXX_frame *frame, int *device_type, int)
{
    return MXX_test_letter(id, frame, device_type, MXX_TYPE_M20, '5', 0);
}
