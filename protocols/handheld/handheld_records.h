#pragma once
// Request and reply records that every handheld model shares: the
// transmit-buffer transfer and the small fixed requests. Little-endian byte
// images; every byte a record does not name is 0 when it is built.

#include "mxx/mxx_le.h"

#include <cstddef>
#include <cstdint>

// A text field of N bytes: UTF-8, cut at N bytes, zero-padded (no terminator
// when the text fills it). Fill it with mxx_le::put_text.
template <int N> struct handheld_text {
    unsigned char text[N];
};

// An i32 in an 8-byte field (the members whose small requests and replies
// are 8 bytes long): bytes 4 to 7 are 0 in a request and not read in a reply.
struct handheld_i32_padded {
    le_i32 value;
    unsigned char reserved[4];
};

struct handheld_int_pair {
    le_i32 first;
    le_i32 second;
};

// Reply of the transmit-buffer info command (8410).
struct handheld_tx_info {
    le_u32 first;
    le_u32 buffer_word;       // repeated by every chunk request
};

// Selection of the transmit-buffer prepare command (8411): the six values of
// the transfer in their argument order.
struct handheld_tx_selection {
    le_i32 a;
    le_u32 b;
    le_i32 c;
    le_i32 d;
    le_i32 e;
    le_i32 f;
    unsigned char reserved[44];
};

// Reply of the prepare command.
struct handheld_tx_prepared {
    unsigned char reserved_0[4];
    le_i32 out1;
    le_i32 out2;
    le_i32 out3;
    unsigned char reserved_1[52];
};

// Request of one chunk (8412).
struct handheld_tx_get {
    le_u32 offset;            // bytes received so far
    le_u32 buffer_word;
    le_u32 selection;         // the selection's second value
};

enum { HANDHELD_TX_CHUNK_DATA = 8170 };

// The spectrum event: a 126-byte head (the kind, then the spectrum image's
// 124-byte header), then at most 1024 32-bit counts.
enum { HANDHELD_SPECTRUM_HEAD = 126, HANDHELD_SPECTRUM_CHANNELS = 1024 };

// One chunk: its length, 4 further bytes, then the data.
struct handheld_tx_chunk {
    le_u32 length;
    unsigned char reserved[4];
    unsigned char data[HANDHELD_TX_CHUNK_DATA];
};

static_assert(sizeof(handheld_text<255>) == 255, "handheld_text size");
static_assert(sizeof(handheld_i32_padded) == 8, "handheld_i32_padded size");
static_assert(sizeof(handheld_int_pair) == 8, "handheld_int_pair size");
static_assert(sizeof(handheld_tx_info) == 8, "handheld_tx_info size");
static_assert(offsetof(handheld_tx_info, buffer_word) == 4, "handheld_tx_info.buffer_word");
static_assert(sizeof(handheld_tx_selection) == 68, "handheld_tx_selection size");
static_assert(offsetof(handheld_tx_selection, f) == 20, "handheld_tx_selection.f");
static_assert(sizeof(handheld_tx_prepared) == 68, "handheld_tx_prepared size");
static_assert(offsetof(handheld_tx_prepared, out1) == 4, "handheld_tx_prepared.out1");
static_assert(offsetof(handheld_tx_prepared, out3) == 12, "handheld_tx_prepared.out3");
static_assert(sizeof(handheld_tx_get) == 12, "handheld_tx_get size");
static_assert(sizeof(handheld_tx_chunk) == 8178, "handheld_tx_chunk size");
static_assert(offsetof(handheld_tx_chunk, data) == 8, "handheld_tx_chunk.data");
