#pragma once
// Records of the service command set.

#include "mxx/mxx_le.h"

#include <cstddef>

// Clock of a unit (commands 8002 and 8003).
struct M17_clock {
    le_i32 year;
    le_i32 month;
    le_i32 day;
    le_i32 hour;
    le_i32 minute;
    le_i32 second;
};

static_assert(sizeof(M17_clock) == 24, "M17_clock size");
static_assert(offsetof(M17_clock, second) == 20, "M17_clock.second");

enum {
    M17_SERIAL_SIZE = 8,     // ASCII; the first character is the model letter
    M17_FW_VERSION_SIZE = 8, // text
    M17_FLASH_PAGE_SIZE = 64
};
