/*
 * Defines the M21 commands from its table plus the file-info request. File reads and memory usage
 * go through M20's shared helpers with M21's rows.
 */
#include "protocols/files/m21_comm.h"

#include "mxx/m17_comm.h"
#include "mxx/mxx_cmd_gen.h"
#include "mxx/mxx_ident.h"
#include "protocols/files/m20_comm.h"

#define MXX_CMD MXX_CMD_DEFINE
#define MXX_CMD_ARGS MXX_CMD_ARGS_DEFINE
#include "protocols/files/m21_cmds.def"

int M21_File_Info(int conn, const char *name, int *info, int wait)
{
    // Zeroed so that the 8 bytes after the 32-byte name go out as zero.
    unsigned char request[40] = {};
    MXX_put_text(request, name, M20_NAME_SIZE);
    unsigned char reply[40];
    int arrived = 0;
    const MXX_cmd_def &cmd = M21_commands[M21_File_Info_row];
    const int rc = MXX_cmd_send(conn, cmd, cmd.word, request, sizeof request, reply, sizeof reply, &arrived, nullptr,
                                nullptr, wait);
    // *info changes only on success, with waiting, when at least 4 bytes came back; otherwise it
    // keeps its value.
    if (rc == 0 && wait && arrived >= 4 && info)
        *info = int(int32_t(mxx_le::get_u32(reply)));
    return rc;
}

int M21_Read_File(int conn, const char *name, void *dst, int offset, int length, int *got, int wait)
{
    return M20_send_read_file(M21_commands[M21_Read_File_row], conn, name, dst, offset, length, got, wait);
}

int M21_Memory_Usage(int conn, uint32_t *used, char *map, uint64_t len, int wait)
{
    return M20_send_memory_usage(M21_commands[M21_Memory_Usage_row], conn, used, map, len, wait);
}

int M21_probe(int id)
{
    return M17_get_serial(id, nullptr, 0);
}

int M21_test_probe(int id, const MXX_frame *frame, int *device_type, int)
{
    // The letter test for type M21; attempt plays no part.
    return MXX_test_letter(id, frame, device_type, MXX_TYPE_M21, 'A', 3);
}
