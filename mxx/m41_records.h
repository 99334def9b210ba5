#pragma once
// Records of the radio modem: its link status (event 9001) and the air frame
// (event 9002) that carries the spectrometer unit's measurements.

#include "mxx/m40_records.h"
#include "mxx/mxx_le.h"

#include <cstddef>
#include <cstdint>

struct M41_status {
    uint8_t online;           // 0 or 1
    int8_t rssi;              // dBm
    uint8_t lqi;
    uint8_t main_channel;
    uint8_t backup_channel;
    uint8_t last_channel;     // channel last used
};

// Header of a measurement record, then one summed spectrum.
struct M41_frame {
    M40_SPECT_HEADER_FIELDS   // time_value[2] (offset 112) is shown as the DJI count
    le_u32 live_time_ms;
    le_u32 real_time_ms;      // clock time
    le_u16 counts[1024];      // channel 0 first
};

static_assert(sizeof(M41_status) == 6, "M41_status size");
static_assert(offsetof(M41_status, last_channel) == 5, "M41_status.last_channel");
static_assert(sizeof(M41_frame) == 2224, "M41_frame size");
static_assert(offsetof(M41_frame, latitude) == 80, "M41_frame.latitude");
static_assert(offsetof(M41_frame, time_value) == 104, "M41_frame.time_value");
static_assert(offsetof(M41_frame, logging) == 158, "M41_frame.logging");
static_assert(offsetof(M41_frame, live_time_ms) == 168, "M41_frame.live_time_ms");
static_assert(offsetof(M41_frame, real_time_ms) == 172, "M41_frame.real_time_ms");
static_assert(offsetof(M41_frame, counts) == 176, "M41_frame.counts");
