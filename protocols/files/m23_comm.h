#pragma once
// Data-buffer file transfer (M23): a named device file read and written in
// chunks. Command 8402 runs a file operation whose answer carries the
// operation's status in the frame's word (0 success); 8403 writes a chunk and
// 8404 reads one, each answer's word being the bytes the device took or
// delivered; 8405 asks for the 8-byte status record that the device also
// sends unasked as event 9405.
//
// Every output pointer may be null and is cleared first. The functions take
// no lock: callers that share a connection between threads serialise their
// transfers themselves.

#include "mxx/mxx_cmd.h"
#include "protocols/files/m23_records.h"

#include <cstdint>

// Descriptor tables made from the table: M23_commands[], M23_events[] and the <name>_row indexes.
#define MXX_MODEL M23
#define MXX_TABLE_FILE "protocols/files/m23_cmds.def"
#define MXX_TABLE_EVENTS
#include "mxx/mxx_cmd_table.inc"

enum {
    M23_E_OPERATION = -128,   // a file operation (8402) failed: link, time-out, refusal
    M23_E_TRANSFER = -1       // a chunk failed or moved nothing; info functions: any failure
};

// Operation 1 (250 ms): the data buffer's size (reply word 20) and second
// value (word 24). 0, or -1 when the command failed or its status is not 0.
int M23_data_buff_info(int conn, uint32_t *size, uint32_t *second);
// Operation 2 on the named file (5500 ms, always waiting): reply word 0.
// 0, or -1 when the command failed or its status is not 0.
int M23_file_info(int conn, const char *name, uint32_t *info, int wait);

// Opens the named file for reading (the two file arguments go to the
// device's handler of the file) and reads min(len, file size) bytes into buf
// in chunks of min(device limit, maxChunk). 0 with *got the bytes read;
// M23_E_OPERATION when the open failed, its non-zero status, or
// M23_E_TRANSFER when a chunk failed or delivered nothing (the bytes read so
// far stay in buf). Every command uses timeoutMs; the chunks use wait.
int M23_file_read(int conn, const char *name, void *buf, uint32_t len, uint32_t fileArg1, uint32_t fileArg2,
                  uint32_t maxChunk, uint32_t *got, int timeoutMs, int wait);

// Writes min(len, data buffer size) bytes of data into the device's data
// buffer in chunks, then commits them to the named file with the two file
// arguments. A zero-length write still commits (an empty file). Results as
// for M23_file_read; a failed commit gives M23_E_OPERATION, a refused one
// its status. A chunk that fails ends the transfer before the commit, so the
// file is left as it was. *out receives word 8 of the last operation reply.
int M23_file_write(int conn, const char *name, const void *data, uint32_t len, uint32_t fileArg1,
                   uint32_t fileArg2, uint32_t maxChunk, uint32_t *out, int timeoutMs, int wait);

// One device file a model reads or writes through the functions above: its
// function, file name, direction, bytes, time-out and chunk limit.
struct M23_file_def {
    const char *function;
    const char *file;      // nullptr: the caller names the file
    bool write;
    uint32_t bytes;        // 0: given by the caller
    int timeout_ms;
    uint32_t max_chunk;
};

// Command 8405 (1000 ms): the 8-byte status record into dst. Result of
// MXX_send_cmd.
int M23_get_status_info(int conn, void *dst, int wait);

// The answer to 8405 has the id and the size of event 9405, so the bytes
// cannot tell them apart; the order can. The frame layer takes a 9405 frame
// as the answer while an 8405 request waits, and spends the answers still
// owed to requests sent without waiting or left unanswered (one per request,
// within two time-outs); only the other 9405 frames reach the event decoder.
