/*
 * Qt-side M32 protocol: each method forwards one command or device-file transfer to the C command
 * layer on the bound handle and returns true when that function returned 0. Plain commands pass
 * wait 1. Table and file transfers take their chunk size and timeout from the M32_files
 * descriptors.
 */
#include "protocols/files/m32_protocol.h"

#include "mxx/m17_comm.h"
#include "protocols/files/m32_comm.h"

M32Protocol::M32Protocol() = default;

void M32Protocol::bind(int handle, QThread *)
{
    // The thread argument is dropped: the base is bound with nullptr.
    Protocol::bind(handle, nullptr);
}

// Payloads are never handled here; always false.
bool M32Protocol::receiveData(QVariant &) { return false; }

bool M32Protocol::getStatus(M32_status &status) { return M32_Get_Status(handle(), &status, 1) == 0; }
bool M32Protocol::getParams(M32_params &params) { return M32_Get_Params(handle(), &params, 1) == 0; }
bool M32Protocol::setParams(const M32_params &params) { return M32_Set_Params(handle(), &params, 1) == 0; }
bool M32Protocol::getModelRev(int *revision) { return M17_get_model_rev(handle(), revision, 1) == 0; }
bool M32Protocol::setModelRev(int revision) { return M17_set_model_rev(handle(), revision, 1) == 0; }
// record is a local copy, so its address can be passed as the one i32 the command sends.
bool M32Protocol::deleteRecord(int record) { return M32_Delete_Record(handle(), &record, 1) == 0; }
bool M32Protocol::resetTableRecord(int record) { return M32_Reset_TableRecord(handle(), &record, 1) == 0; }
bool M32Protocol::getHeadInfo(M32_head_info *info, int *status)
{
    return M32_Get_Head_Info(handle(), info, status, 1) == 0;
}
bool M32Protocol::setHeadInfo(M32_head_info *info, int *status)
{
    return M32_Set_Head_Info(handle(), info, status, 1) == 0;
}
bool M32Protocol::getHeadParams(M32_head_calib *calib, int head)
{
    return M32_Get_Head_Params(handle(), calib, head, 1) == 0;
}
bool M32Protocol::setHeadParams(M32_head_calib *calib, int head)
{
    return M32_Set_Head_Params(handle(), calib, head, 1) == 0;
}
bool M32Protocol::getConcLut(M32_conc_lut *lut, int table) { return M32_Get_Conc_Lut(handle(), lut, table, 1) == 0; }
bool M32Protocol::setConcLut(M32_conc_lut *lut, int table) { return M32_Set_Conc_Lut(handle(), lut, table, 1) == 0; }
bool M32Protocol::getIpWindows(char *buf, int len, int window)
{
    return M32_Get_Ip_Windows(handle(), buf, len, window) == 0;
}
bool M32Protocol::setIpWindows(char *buf, int len, int window)
{
    return M32_Set_Ip_Windows(handle(), buf, len, window) == 0;
}
bool M32Protocol::getIpWindowsLen(char *name, uint *len) { return M32_Get_Ip_Windows_Len(handle(), name, len, 1) == 0; }
bool M32Protocol::getSdRawSectors(uint *sectors) { return M32_Get_SD_Raw_Sectors(handle(), sectors, 1) == 0; }
bool M32Protocol::getSdRawData(uint first, uint count, char *buf, uint *got)
{
    // first and count become int for the command; buf must hold count sectors of 512 bytes, e.g. 4
    // sectors need 2048 bytes.
    return M32_Get_SD_Raw_Data(handle(), buf, got, int(first), int(count)) == 0;
}
bool M32Protocol::getGpsScanner(M32_gps_scanner_data *data) { return M32_Get_Gps_Scanner(handle(), data, 1) == 0; }
bool M32Protocol::recreateDataPartition() { return M32_Recreate_Data_Partition(handle(), 1) == 0; }

bool M32Protocol::readTableRecord(M32_record_table &table)
{
    const M23_file_def &d = M32_files[M32_FILE_TABLE];
    // Reads the descriptor's byte count into the record with both file arguments 0, asking back no
    // received count.
    return M23_file_read(handle(), d.file, &table, d.bytes, 0, 0, d.max_chunk, nullptr, d.timeout_ms, 1) == 0;
}

bool M32Protocol::getMeasFileInfo(char *name, int, int &size)
{
    uint32_t info = 0;
    const int rc = M23_file_info(handle(), name, &info, 1);
    // size is set whatever rc is; info starts at 0, so it reads 0 if the call left it untouched.
    size = int(info);
    return rc == 0;
}

bool M32Protocol::readMeasFile(char *name, char *buf, int len, int fileArg1, int fileArg2, int &got)
{
    const M23_file_def &d = M32_files[M32_FILE_MEAS_R];
    uint32_t n = 0;
    // A negative length is refused with the transfer error before anything is sent; n stays 0, so
    // got reports 0.
    const int rc = len < 0 ? M23_E_TRANSFER
                           : M23_file_read(handle(), name, buf, uint32_t(len), uint32_t(fileArg1), uint32_t(fileArg2),
                                           d.max_chunk, &n, d.timeout_ms, 1);
    got = int(n);
    return rc == 0;
}

bool M32Protocol::writeFile(const QString &name, int fileArg1, unsigned char *data, int len)
{
    const M23_file_def &d = M32_files[M32_FILE_WRITE];
    if (len < 0)
        return false;
    // The name travels as UTF-8; len is passed both as the data length and as the following
    // argument.
    return M23_file_write(handle(), name.toUtf8().constData(), data, uint32_t(len), uint32_t(fileArg1),
                          uint32_t(len), d.max_chunk, nullptr, d.timeout_ms, 1) == 0;
}
