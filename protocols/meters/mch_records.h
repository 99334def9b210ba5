#pragma once
// The message record of the text channel, the same in both directions.

#include "mxx/mxx_le.h"

#include <cstddef>

enum {
    MCH_FRAME_ID = 48878,       // commands and events alike
    MCH_TEXT_SIZE = 4092
};

struct MCH_message {
    le_i32 length;              // text bytes; -1: the text ends at its first zero byte
    unsigned char text[MCH_TEXT_SIZE]; // UTF-8, no terminator when the length is given
};

static_assert(sizeof(MCH_message) == 4096 && offsetof(MCH_message, text) == 4, "MCH_message layout");
