#pragma once
// Byte images the spectrometer unit sends and receives. Each is the data part
// of one frame: little-endian, packed, read whole. Fields are le_* types (see
// mxx_le.h): read with .get() or by conversion, write with .set() or '='.
// Reserved bytes are carried unchanged.

#include "mxx/mxx_le.h"

#include <cstddef>
#include <cstdint>

// One detector's part of a measurement record.
struct M40_detector_block {
    le_u16 counts[1024];          // channel 0 first
    uint8_t reserved_2048[1704];
    le_u32 real_time_ms;          // clock time
    le_u32 live_time_ms;
    uint8_t reserved_3760[12];
    le_u32 total;
    uint8_t reserved_3776[4];
};

// The 168-byte header of a measurement record; the radio modem's air frame
// starts with the same header (mxx/m41_records.h).
#define M40_SPECT_HEADER_FIELDS \
    le_u32 record_id;                                                             \
    le_u32 group_id;                                                              \
    le_f32 battery_voltage_mv;                                                    \
    le_f32 battery_capacity;      /* % */                                         \
    uint8_t reserved_16[4];                                                       \
    uint8_t dc_input;             /* 0 or 1 */                                    \
    uint8_t charging;             /* 0 or 1 */                                    \
    uint8_t usb_connected;        /* 0 or 1 */                                    \
    uint8_t stabilized;                                                           \
    uint8_t reserved_24[20];                                                      \
    le_f32 hv[2];                 /* measured high voltage per detector, V */     \
    uint8_t reserved_52[8];                                                       \
    uint8_t hour;                                                                 \
    uint8_t minute;                                                               \
    uint8_t second;                                                               \
    uint8_t reserved_63;                                                          \
    le_u16 year;                                                                  \
    uint8_t month;                                                                \
    uint8_t day;                                                                  \
    uint8_t gps_status;           /* 3: position fix */                           \
    uint8_t reserved_69[11];                                                      \
    le_f64 latitude;              /* degrees */                                   \
    le_f64 longitude;             /* degrees */                                   \
    le_f32 altitude;              /* m */                                         \
    uint8_t reserved_100[4];                                                      \
    le_u32 time_value[3];         /* written as "%1:%2:%3" by the log download */ \
    uint8_t reserved_116[4];                                                      \
    le_f32 dose_rate;                                                             \
    le_i32 dose_rate_unit;        /* 0 nGy/h, otherwise nSv/h */                  \
    uint8_t radio_online;         /* 0 or 1 */                                    \
    int8_t radio_rssi;            /* dBm */                                       \
    uint8_t radio_lqi;                                                            \
    uint8_t reserved_131[5];                                                      \
    le_f32 temperature;           /* degrees Celsius */                           \
    le_f32 pressure;                                                              \
    le_f32 bar_altitude;          /* m */                                         \
    le_f32 fwhm[2];               /* % at the Cs-137 line, per detector */        \
    uint8_t reserved_156[2];                                                      \
    uint8_t logging;              /* 1 while the unit logs this group */          \
    uint8_t reserved_159;                                                         \
    le_u32 logging_time_s;                                                        \
    uint8_t reserved_164[4];

// Measurement record: data of event frame 9000 and body of a logged entry.
struct M40_spect16d {
    M40_SPECT_HEADER_FIELDS
    M40_detector_block det[2];
};

// One entry of the unit's measurement log.
struct M40_log_spect_entry {
    uint8_t reserved_0[8];
    M40_spect16d spect;
};

// Summary of the unit's logs.
struct M40_log_info {
    le_u32 state;                 // 0: logs not initialised
    le_u32 spect_entries;         // valid entry indexes 0 .. spect_entries - 1
    le_u32 reserved_8;
    le_u32 stab_entries_a;
    le_u32 stab_entries_b;
};

// Up to 20 measurement groups, from the group index given in the request;
// only the first count elements of each array are meaningful.
struct M40_log_group_info {
    le_u32 count;                 // 20: more may follow
    le_u32 reserved_4[20];
    le_u32 first_entry[20];
    le_u32 last_entry[20];
    uint8_t hour[20];
    uint8_t minute[20];
    uint8_t second[20];
    le_u16 year[20];
    uint8_t month[20];
    uint8_t day[20];
};

// One entry of a stabilisation log.
struct M40_log_stab_entry {
    uint8_t reserved_0[8];
    le_u32 entry_id;
    le_u16 hour;
    le_u16 minute;
    le_u16 second;
    le_u16 day;
    le_u16 month;
    le_u16 year;
    le_f32 fwhm;
    le_u32 result_code;
    le_u32 pattern_code;
    le_f32 selected_peak;
    le_f32 found_peak;
    le_f32 hv;
    le_f32 gain;
    le_u16 has_spectrum;          // non-zero when counts hold a spectrum
    uint8_t reserved_54[2];
    le_u32 counts[1500];
    uint8_t reserved_6056[1500];
    le_u32 real_time_ms;
    le_u32 live_time_ms;
    uint8_t reserved_7564[20];
};

// Parameter block, read and written as a whole. The comments give the keys
// under which the parameter page shows and stores each field.
struct M40_params {
    uint8_t reserved_0[68];       // written back as read
    le_i32 gps_enabled;           // GPSEnabled
    le_i32 gps_sys_time_sync;     // GPSTime_SysTimeSync
    le_i32 gps_time_zone;         // GPSTime_TimeZone
    le_i32 rf_enabled;            // Params.RFEnabled
    le_i32 rf_channel;            // Params.RFChannel
    le_i32 pan_id;                // Params.PAN_ID
    le_i32 pan_own_addr;          // Params.PAN_OwnAddr
    le_i32 pan_peer_addr;         // Params.PAN_PeerAddr
    le_i32 dr_dose_units;         // Params.DRDoseUnits
    le_f32 dr_calib_k;            // Params.DRCalibK
    le_f32 dr_calib_a;            // Params.DRCalibA
    le_f32 dr_calib_b;            // Params.DRCalibB
    le_f32 dr_calib_c;            // Params.DRCalibC
    le_f32 dr_overload_dr;        // Params.DROverloadDR
    le_i32 disp_orient;           // Params.DispOrient
    le_i32 fpga_type;             // Params.FPGAType
};

// Status block (command 8203), carried whole and not interpreted.
struct M40_status {
    uint8_t raw[264];
};

// Layout checks against the unit's tables.
#define M40_AT(type, field, offset) static_assert(offsetof(type, field) == (offset), #type "." #field)
static_assert(sizeof(M40_detector_block) == 3780, "M40_detector_block size");
M40_AT(M40_detector_block, counts, 0);
M40_AT(M40_detector_block, real_time_ms, 3752);
M40_AT(M40_detector_block, live_time_ms, 3756);
M40_AT(M40_detector_block, total, 3772);

static_assert(sizeof(M40_spect16d) == 7728, "M40_spect16d size");
M40_AT(M40_spect16d, group_id, 4);
M40_AT(M40_spect16d, battery_voltage_mv, 8);
M40_AT(M40_spect16d, battery_capacity, 12);
M40_AT(M40_spect16d, dc_input, 20);
M40_AT(M40_spect16d, charging, 21);
M40_AT(M40_spect16d, usb_connected, 22);
M40_AT(M40_spect16d, stabilized, 23);
M40_AT(M40_spect16d, hv, 44);
M40_AT(M40_spect16d, hour, 60);
M40_AT(M40_spect16d, minute, 61);
M40_AT(M40_spect16d, second, 62);
M40_AT(M40_spect16d, year, 64);
M40_AT(M40_spect16d, month, 66);
M40_AT(M40_spect16d, day, 67);
M40_AT(M40_spect16d, gps_status, 68);
M40_AT(M40_spect16d, latitude, 80);
M40_AT(M40_spect16d, longitude, 88);
M40_AT(M40_spect16d, altitude, 96);
M40_AT(M40_spect16d, time_value, 104);
M40_AT(M40_spect16d, dose_rate, 120);
M40_AT(M40_spect16d, dose_rate_unit, 124);
M40_AT(M40_spect16d, radio_online, 128);
M40_AT(M40_spect16d, radio_rssi, 129);
M40_AT(M40_spect16d, radio_lqi, 130);
M40_AT(M40_spect16d, temperature, 136);
M40_AT(M40_spect16d, pressure, 140);
M40_AT(M40_spect16d, bar_altitude, 144);
M40_AT(M40_spect16d, fwhm, 148);
M40_AT(M40_spect16d, logging, 158);
M40_AT(M40_spect16d, logging_time_s, 160);
M40_AT(M40_spect16d, det, 168);
static_assert(offsetof(M40_spect16d, det) + sizeof(M40_detector_block) == 3948, "detector 2 block");
static_assert(offsetof(M40_spect16d, det) + sizeof(M40_detector_block) +
                      offsetof(M40_detector_block, real_time_ms) == 7700, "detector 2 clock time");
static_assert(offsetof(M40_spect16d, det) + sizeof(M40_detector_block) +
                      offsetof(M40_detector_block, total) == 7720, "detector 2 total");

static_assert(sizeof(M40_log_spect_entry) == 7736, "M40_log_spect_entry size");
M40_AT(M40_log_spect_entry, spect, 8);

static_assert(sizeof(M40_log_info) == 20, "M40_log_info size");
M40_AT(M40_log_info, spect_entries, 4);
M40_AT(M40_log_info, stab_entries_a, 12);
M40_AT(M40_log_info, stab_entries_b, 16);

static_assert(sizeof(M40_log_group_info) == 384, "M40_log_group_info size");
M40_AT(M40_log_group_info, first_entry, 84);
M40_AT(M40_log_group_info, last_entry, 164);
M40_AT(M40_log_group_info, hour, 244);
M40_AT(M40_log_group_info, minute, 264);
M40_AT(M40_log_group_info, second, 284);
M40_AT(M40_log_group_info, year, 304);
M40_AT(M40_log_group_info, month, 344);
M40_AT(M40_log_group_info, day, 364);

static_assert(sizeof(M40_log_stab_entry) == 7584, "M40_log_stab_entry size");
M40_AT(M40_log_stab_entry, entry_id, 8);
M40_AT(M40_log_stab_entry, hour, 12);
M40_AT(M40_log_stab_entry, minute, 14);
M40_AT(M40_log_stab_entry, second, 16);
M40_AT(M40_log_stab_entry, day, 18);
M40_AT(M40_log_stab_entry, month, 20);
M40_AT(M40_log_stab_entry, year, 22);
M40_AT(M40_log_stab_entry, fwhm, 24);
M40_AT(M40_log_stab_entry, result_code, 28);
M40_AT(M40_log_stab_entry, pattern_code, 32);
M40_AT(M40_log_stab_entry, selected_peak, 36);
M40_AT(M40_log_stab_entry, found_peak, 40);
M40_AT(M40_log_stab_entry, hv, 44);
M40_AT(M40_log_stab_entry, gain, 48);
M40_AT(M40_log_stab_entry, has_spectrum, 52);
M40_AT(M40_log_stab_entry, counts, 56);
M40_AT(M40_log_stab_entry, real_time_ms, 7556);
M40_AT(M40_log_stab_entry, live_time_ms, 7560);

static_assert(sizeof(M40_params) == 132, "M40_params size");
M40_AT(M40_params, gps_enabled, 68);
M40_AT(M40_params, gps_sys_time_sync, 72);
M40_AT(M40_params, gps_time_zone, 76);
M40_AT(M40_params, rf_enabled, 80);
M40_AT(M40_params, rf_channel, 84);
M40_AT(M40_params, pan_id, 88);
M40_AT(M40_params, pan_own_addr, 92);
M40_AT(M40_params, pan_peer_addr, 96);
M40_AT(M40_params, dr_dose_units, 100);
M40_AT(M40_params, dr_calib_k, 104);
M40_AT(M40_params, dr_calib_a, 108);
M40_AT(M40_params, dr_calib_b, 112);
M40_AT(M40_params, dr_calib_c, 116);
M40_AT(M40_params, dr_overload_dr, 120);
M40_AT(M40_params, disp_orient, 124);
M40_AT(M40_params, fpga_type, 128);

static_assert(sizeof(M40_status) == 264, "M40_status size");
#undef M40_AT
