/*
 * Encodes and decodes the device link's frames: the accessors read header fields of a received
 * frame in place, MXX_frame_build writes a whole frame with both XOR checks into a caller buffer,
 * and MXX_parse assembles frames from a byte stream one byte at a time. The parser's progress
 * lives in MXX_parser and the partial frame in the caller's MXX_frame, so both must persist
 * between calls for one stream. Each frame that passes its checks goes to the sink, and the next
 * frame's bytes overwrite it in the same buffer.
 */
#include "mxx/mxx_frame.h"

#include "mxx/mxx_le.h"

#include <cstring>

namespace {
const unsigned char kSync[4] = {'K', 'V', 'E', 'L'};

unsigned char xor_bytes(const unsigned char *p, int n)
{
    unsigned char x = 0;
    for (int i = 0; i < n; ++i)
        x ^= p[i];
    return x;
}
} // namespace

uint16_t MXX_frame_id(const MXX_frame *frame) { return mxx_le::get_u16(frame->raw + 4); }
uint16_t MXX_frame_length(const MXX_frame *frame) { return mxx_le::get_u16(frame->raw + 6); }
uint16_t MXX_frame_word(const MXX_frame *frame) { return mxx_le::get_u16(frame->raw + 8); }
uint8_t MXX_frame_status(const MXX_frame *frame) { return frame->raw[10]; }

int MXX_frame_data_size(const MXX_frame *frame)
{
    int length = MXX_frame_length(frame);
    // A length field of 0 or 1 gives no data bytes; 5 gives 4, since the last byte is the check.
    return length > 0 ? length - 1 : 0;
}

const unsigned char *MXX_frame_data(const MXX_frame *frame) { return frame->raw + MXX_HEADER_SIZE; }

const unsigned char *MXX_frame_record(const MXX_frame *frame, int size)
{
    // Example: a length field of 5 carries 4 data bytes, so size 4 returns the data and size 5
    // returns nullptr.
    if (size < 0 || MXX_frame_data_size(frame) < size)
        return nullptr;
    return frame->raw + MXX_HEADER_SIZE;
}

int MXX_frame_build(unsigned char *out, int capacity, unsigned frame_id, unsigned word, unsigned status,
                    const void *data, int length)
{
    if (!out || length < 0 || length > MXX_MAX_REQUEST || (length > 0 && !data) ||
        capacity < MXX_HEADER_SIZE + 1 + length)
        return -1;
    std::memcpy(out, kSync, 4);
    mxx_le::put_u16(out + 4, uint16_t(frame_id));
    mxx_le::put_u16(out + 6, uint16_t(length + 1));
    mxx_le::put_u16(out + 8, uint16_t(word));
    out[10] = uint8_t(status);
    out[11] = xor_bytes(out, 11);
    if (length > 0)
        std::memcpy(out + MXX_HEADER_SIZE, data, size_t(length));
    // For length 0 this writes 0 at offset 12, so the smallest built frame is 13 bytes with a
    // length field of 1.
    out[MXX_HEADER_SIZE + length] = xor_bytes(out + MXX_HEADER_SIZE, length);
    return MXX_HEADER_SIZE + 1 + length;
}

void MXX_parser_reset(MXX_parser *parser) { std::memset(parser, 0, sizeof *parser); }

void MXX_parse(MXX_parser *p, MXX_frame *frame, const unsigned char *bytes, int length, MXX_frame_sink sink,
               void *context)
{
    unsigned char *raw = frame->raw;
    for (int i = 0; i < length; ++i) {
        const unsigned char b = bytes[i];
        if (p->pos < 4) {
            // A byte that breaks the sync word is not tried again as its start.
            if (b == kSync[p->pos]) {
                raw[p->pos++] = b;
                if (p->pos == 1)
                    p->expected = 0;
            } else {
                p->pos = 0;
            }
            continue;
        }
        if (p->pos < MXX_HEADER_SIZE) {
            raw[p->pos++] = b;
            if (p->pos < MXX_HEADER_SIZE)
                continue;
            const int len = mxx_le::get_u16(raw + 6);
            // Rejecting a length above MXX_FRAME_ROOM keeps the data and its check byte inside
            // raw; a rejected header is dropped and the search restarts at the next byte.
            if (xor_bytes(raw, 11) != raw[11] || len > MXX_FRAME_ROOM) {
                p->pos = 0;
                continue;
            }
            p->expected = len;
            p->count = 0;
            p->check = 0;
            if (len == 0) {
                p->pos = 0;
                sink(frame, MXX_HEADER_SIZE, context);
            }
            continue;
        }
        raw[p->pos++] = b;
        p->check ^= b;
        // Example: data 0x01, 0x02 and check byte 0x03 XOR to 0, so that frame passes.
        if (++p->count < p->expected)
            continue;
        // The data check byte makes the XOR over all data bytes zero.
        const bool ok = p->check == 0;
        p->pos = 0;
        if (ok)
            sink(frame, MXX_HEADER_SIZE + p->expected, context);
    }
}
