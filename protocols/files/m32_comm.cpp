/*
 * Implements the M32 commands in one of two ways: as plain commands generated from m32_cmds.def,
 * or as device-file transfers through the M23 layer driven by the M32_files table. read_file and
 * write_file take the path, chunk limit and timeout from the table row and always wait. A read can
 * either require the whole length or accept a shorter file and report its size through got.
 * Lengths given as int are checked for sign and 32-bit range before the transfer.
 */
#include "protocols/files/m32_comm.h"

#include "mxx/m17_comm.h"
#include "mxx/mxx_cmd_gen.h"
#include "mxx/mxx_ident.h"

#define MXX_CMD MXX_CMD_DEFINE
#include "protocols/files/m32_cmds.def"

// The file information operations take 5500 ms in the M23 layer.
const M23_file_def M32_files[M32_FILE_COUNT] = {
    {"M32_Get_Head_Params", "log/head_params", false, 396, 5000, 1048575},
    {"M32_Set_Head_Params", "log/head_params", true, 396, 5000, 1048575},
    {"M32_Get_Conc_Lut", "log/conc_lut", false, 116, 2000, 1048575},
    {"M32_Set_Conc_Lut", "log/conc_lut", true, 116, 2000, 1048575},
    {"M32_Get_Ip_Windows", "log/ip_windows", false, 0, 2000, 1048575},
    {"M32_Set_Ip_Windows", "log/ip_windows", true, 0, 2000, 1048575},
    {"M32_Get_SD_Raw_Data", "log/sd_raw", false, 0, 2000, 1048575},
    {"M32Protocol::readTableRecord", "log/info", false, 120000, 200, 65535},
    {"M32Protocol::readMeasFile", nullptr, false, 0, 5000, 196608},
    {"M32Protocol::writeFile", nullptr, true, 0, 2000, 1048575},
    {"M32_Get_Ip_Windows_Len", nullptr, false, 0, 5500, 0},
    {"M32_Get_SD_Raw_Sectors", "log/sd_raw", false, 0, 5500, 0},
    {"M32Protocol::getMeasFileInfo", nullptr, false, 0, 5500, 0},
};

namespace {

int send_record_number(int conn, int r, const int *record, int wait)
{
    // A null record pointer is refused with MXX_E_REQUEST before anything is sent.
    if (!record)
        return MXX_E_REQUEST;
    unsigned char request[4];
    // The record number goes as one little-endian 32-bit word, the only request data of the
    // command.
    mxx_le::put_u32(request, uint32_t(*record));
    return MXX_cmd_send(conn, M32_commands[r], 0, request, 4, nullptr, 0, nullptr, nullptr, nullptr, wait);
}

int read_file(int f, int conn, void *buf, uint32_t len, uint32_t arg1, uint32_t arg2, bool whole,
              uint32_t *got = nullptr)
{
    const M23_file_def &d = M32_files[f];
    uint32_t n = 0;
    const int rc = M23_file_read(conn, d.file, buf, len, arg1, arg2, d.max_chunk, &n, d.timeout_ms, 1);
    // got is set even on failure, to 0, so a caller can read it without checking the result first.
    if (got)
        *got = rc == 0 ? n : 0;
    if (rc != 0)
        return rc;
    // With whole set, a file shorter than len is M23_E_TRANSFER; without it, a shorter file still
    // counts as success.
    return whole && n != len ? M23_E_TRANSFER : 0;
}

int write_file(int f, int conn, const void *data, uint32_t len, uint32_t arg1, uint32_t arg2)
{
    const M23_file_def &d = M32_files[f];
    return M23_file_write(conn, d.file, data, len, arg1, arg2, d.max_chunk, nullptr, d.timeout_ms, 1);
}

} // namespace

int M32_Delete_Record(int conn, const int *record, int wait)
{
    return send_record_number(conn, M32_Delete_Record_row, record, wait);
}

int M32_Reset_TableRecord(int conn, const int *record, int wait)
{
    return send_record_number(conn, M32_Reset_TableRecord_row, record, wait);
}

int M32_Get_Head_Params(int conn, M32_head_calib *calib, int head, int)
{
    return read_file(M32_FILE_HEAD_R, conn, calib, sizeof *calib, uint32_t(head), 0, true);
}
int M32_Set_Head_Params(int conn, const M32_head_calib *calib, int head, int)
{
    return write_file(M32_FILE_HEAD_W, conn, calib, sizeof *calib, uint32_t(head), 0);
}
int M32_Get_Conc_Lut(int conn, M32_conc_lut *lut, int table, int)
{
    return read_file(M32_FILE_LUT_R, conn, lut, sizeof *lut, uint32_t(table), 0, true);
}
int M32_Set_Conc_Lut(int conn, const M32_conc_lut *lut, int table, int)
{
    return write_file(M32_FILE_LUT_W, conn, lut, sizeof *lut, uint32_t(table), 0);
}
int M32_Get_Ip_Windows(int conn, char *buf, int len, int window)
{
    // A negative length is refused before it could become a huge unsigned size.
    if (len < 0)
        return M23_E_TRANSFER;
    return read_file(M32_FILE_WIN_R, conn, buf, uint32_t(len), uint32_t(window), 0, false);
}
int M32_Set_Ip_Windows(int conn, const char *buf, int len, int window)
{
    if (len < 0)
        return M23_E_TRANSFER;
    // The length is passed both as the byte count and as the second file argument.
    return write_file(M32_FILE_WIN_W, conn, buf, uint32_t(len), uint32_t(window), uint32_t(len));
}
int M32_Get_Ip_Windows_Len(int conn, const char *name, uint32_t *len, int wait)
{
    return M23_file_info(conn, name, len, wait);
}
int M32_Get_SD_Raw_Sectors(int conn, uint32_t *sectors, int wait)
{
    // The sector count comes from the file information of the path in the M32_FILE_SD_SECTORS row.
    return M23_file_info(conn, M32_files[M32_FILE_SD_SECTORS].file, sectors, wait);
}
int M32_Get_SD_Raw_Data(int conn, char *buf, uint32_t *got, int first, int count)
{
    if (got)
        *got = 0;
    // Checked in 64 bits: 8388607 sectors of 512 bytes fit in 32 bits, while 8388608 would wrap to
    // 0 and is refused.
    if (count < 0 || uint64_t(count) * 512u > 0xffffffffu)
        return M23_E_TRANSFER;
    // first and count are passed as the two file arguments, while the byte length asked for is
    // count * 512.
    return read_file(M32_FILE_SD_DATA, conn, buf, uint32_t(count) * 512u, uint32_t(first), uint32_t(count), false, got);
}

int M32_probe(int id)
{
    return M17_get_serial(id, nullptr, 0);
}

int M32_test_probe(int id, const MXX_frame *frame, int *device_type, int)
{
    return MXX_test_letter(id, frame, device_type, MXX_TYPE_M32, 'D', 3);
}
