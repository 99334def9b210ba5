#pragma once
// Records of the data-buffer file transfer (M23 and the models above it).

#include "mxx/mxx_le.h"

#include <cstddef>

enum {
    M23_NAME_SIZE = 21,       // device file name field of a file operation
    M23_CHUNK_HEADER = 8,     // offset and length in front of a chunk
    // Most data a reply frame carries, and most chunk data a request carries.
    M23_MAX_READ_CHUNK = 65523,
    M23_MAX_WRITE_CHUNK = 65534 - M23_CHUNK_HEADER
};

// Operation codes of command 8402.
enum {
    M23_OP_BUFFER_INFO = 1,
    M23_OP_FILE_INFO = 2,
    M23_OP_OPEN_READ = 3,
    M23_OP_COMMIT = 4
};

// Request of command 8402.
struct M23_file_op {
    le_u32 op;
    unsigned char name[M23_NAME_SIZE]; // bounded copy: no terminating zero at 21 bytes
    unsigned char reserved_0[3];
    le_u32 arg1;
    le_u32 arg2;
    unsigned char reserved_1[8];
};

// Reply of command 8402; each word is read by the operations named.
struct M23_file_op_reply {
    le_u32 file_info;      // file information: the file's length or size
    le_u32 read_size;      // open for reading: bytes the file holds
    le_u32 commit_value;   // commit: handed to the writer
    le_u32 write_chunk;    // buffer information: largest chunk of one 8403
    le_u32 read_chunk;     // open for reading: largest chunk of one 8404
    le_u32 buffer_size;    // buffer information: most data one write carries
    le_u32 buffer_second;  // buffer information: handed to the caller
};

// Request of commands 8403 (followed by the chunk) and 8404.
struct M23_chunk_header {
    le_u32 offset;
    le_u32 length;
};

// Status record: the reply of 8405 and the payload of event 9405.
struct M23_status_info {
    le_u32 word0;
    le_u32 word4;
};

static_assert(sizeof(M23_file_op) == 44, "M23_file_op is 44 bytes");
static_assert(offsetof(M23_file_op, name) == 4 && offsetof(M23_file_op, arg1) == 28 &&
                  offsetof(M23_file_op, arg2) == 32,
              "M23_file_op field offsets");
static_assert(sizeof(M23_file_op_reply) == 28, "M23_file_op_reply is 28 bytes");
static_assert(offsetof(M23_file_op_reply, read_size) == 4 && offsetof(M23_file_op_reply, commit_value) == 8 &&
                  offsetof(M23_file_op_reply, write_chunk) == 12 && offsetof(M23_file_op_reply, read_chunk) == 16 &&
                  offsetof(M23_file_op_reply, buffer_size) == 20 &&
                  offsetof(M23_file_op_reply, buffer_second) == 24,
              "M23_file_op_reply field offsets");
static_assert(sizeof(M23_chunk_header) == 8, "chunk header is 8 bytes");
static_assert(sizeof(M23_status_info) == 8 && offsetof(M23_status_info, word4) == 4, "M23_status_info is 8 bytes");
