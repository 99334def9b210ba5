#pragma once
// "KVEL" frames of the device link: encoder and byte parser.
//
// On the wire (little-endian):
//   0  "KVEL"        4  frame id (u16)   6  length (u16) = data bytes + 1, 0 = no data
//   8  word (u16)    10 status (u8)      11 header check = XOR of bytes 0..10
//   12 data          12 + n  data check = XOR of the data bytes
// A frame with n data bytes is 13 + n bytes long.

#include <cstdint>

enum {
    MXX_HEADER_SIZE = 12,
    MXX_FRAME_ROOM = 65524,                          // room after the header of a received frame
    MXX_MAX_REQUEST = 65534,                         // most data bytes a frame can carry
    MXX_MAX_FRAME = MXX_HEADER_SIZE + MXX_MAX_REQUEST + 1,
    MXX_ID_BUSY = 0x3001,                            // device busy; status 0: try again
    MXX_ID_ERROR = 0x3002,                           // device rejected the command
    MXX_ID_DISCOVERY_REPLY = 8600,
    MXX_REPLY_OFFSET = 1000                          // reply id = command id + 1000
};

// A received frame exactly as it arrived: header, data, data check.
struct MXX_frame {
    unsigned char raw[MXX_HEADER_SIZE + MXX_FRAME_ROOM];
};

uint16_t MXX_frame_id(const MXX_frame *frame);
uint16_t MXX_frame_length(const MXX_frame *frame);  // the length field
uint16_t MXX_frame_word(const MXX_frame *frame);
uint8_t MXX_frame_status(const MXX_frame *frame);
int MXX_frame_data_size(const MXX_frame *frame);    // data bytes, without the check byte
const unsigned char *MXX_frame_data(const MXX_frame *frame);

// The first size data bytes of the frame, or nullptr when fewer arrived: an
// event decoder copies its record only from a frame that carries all of it.
const unsigned char *MXX_frame_record(const MXX_frame *frame, int size);

// Writes a frame with the given id, word and data into out (capacity bytes).
// Returns the frame size (13 + length), or -1 when length is negative, above
// MXX_MAX_REQUEST, data is missing for a non-zero length, or out is too small.
int MXX_frame_build(unsigned char *out, int capacity, unsigned frame_id, unsigned word, unsigned status,
                    const void *data, int length);

// Parser state of one byte stream; zero-initialised (or MXX_parser_reset) to start.
struct MXX_parser {
    int pos;      // bytes of the current frame received; 0 while searching the sync word
    int expected; // length field of the current frame
    int count;    // data bytes received (check byte included)
    unsigned char check;
};

void MXX_parser_reset(MXX_parser *parser);

// Called for every complete, checked frame; size = 12 + length field.
typedef void (*MXX_frame_sink)(const MXX_frame *frame, int size, void *context);

// Feeds bytes in order; the frame being assembled is kept in *frame between
// calls. Bad sync, header check, length (above MXX_FRAME_ROOM) or data check
// drop the frame and the search restarts with the next byte.
void MXX_parse(MXX_parser *parser, MXX_frame *frame, const unsigned char *bytes, int length, MXX_frame_sink sink,
               void *context);
