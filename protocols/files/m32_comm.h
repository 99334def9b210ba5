#pragma once
// Command set of the instrument M32: plain commands (table m32_cmds.def,
// results of MXX_send_cmd) and device files through the M23 transfer, whose
// commands always wait (a trailing wait argument is not used); those return
// the M23 result, and M23_E_TRANSFER also when a fixed-size record came back
// shorter than the record or a length is negative.

#include "mxx/mxx_frame.h"
#include "protocols/files/m23_comm.h"
#include "mxx/mxx_cmd.h"
#include "protocols/files/m32_records.h"

// Descriptor tables made from the table: M32_commands[] and the <name>_row indexes.
#define MXX_MODEL M32
#define MXX_TABLE_FILE "protocols/files/m32_cmds.def"
#include "mxx/mxx_cmd_table.inc"

#define MXX_CMD MXX_CMD_DECLARE
#include "protocols/files/m32_cmds.def"

// The record number goes out as one i32.
int M32_Delete_Record(int conn, const int *record, int wait);
int M32_Reset_TableRecord(int conn, const int *record, int wait);

int M32_Get_Head_Params(int conn, M32_head_calib *calib, int head, int wait);
int M32_Set_Head_Params(int conn, const M32_head_calib *calib, int head, int wait);
int M32_Get_Conc_Lut(int conn, M32_conc_lut *lut, int table, int wait);
int M32_Set_Conc_Lut(int conn, const M32_conc_lut *lut, int table, int wait);
int M32_Get_Ip_Windows(int conn, char *buf, int len, int window);
int M32_Set_Ip_Windows(int conn, const char *buf, int len, int window);
// File information of the named file, and of "log/sd_raw" (its sectors).
int M32_Get_Ip_Windows_Len(int conn, const char *name, uint32_t *len, int wait);
int M32_Get_SD_Raw_Sectors(int conn, uint32_t *sectors, int wait);
// count sectors of 512 bytes from sector first; *got the bytes read.
int M32_Get_SD_Raw_Data(int conn, char *buf, uint32_t *got, int first, int count);

// The device files of the functions above and of the protocol class:
// transfers (bytes 0: the caller's), then file information operations.
enum {
    M32_FILE_HEAD_R, M32_FILE_HEAD_W, M32_FILE_LUT_R, M32_FILE_LUT_W, M32_FILE_WIN_R, M32_FILE_WIN_W,
    M32_FILE_SD_DATA, M32_FILE_TABLE, M32_FILE_MEAS_R, M32_FILE_WRITE, M32_FILE_WIN_LEN, M32_FILE_SD_SECTORS,
    M32_FILE_MEAS_INFO, M32_FILE_COUNT
};
extern const M23_file_def M32_files[M32_FILE_COUNT];

// The service set's serial-number request, not waiting.
int M32_probe(int id);
// Identification test: see protocols/mdd_comm.h for the order in which tests run.
int M32_test_probe(int id, const MXX_frame *frame, int *device_type, int attempt);
