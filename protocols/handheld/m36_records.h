/*
 * Lays out the records of the pair. The two requests built field by field are real structs, with
 * static_asserts pinning their sizes and offsets. M3656_RECORDS stamps out every other record once
 * per prefix: opaque blocks sized by the device, plus the M30 request layouts. Both prefixes
 * therefore get separate but identically sized types, while calib_log and store_1s_request are
 * shared by alias.
 */
#pragma once
// Records of the handheld spectrometers M36 and M56, one design under two
// prefixes. The records the device alone defines are only sized; the
// requests built field by field are laid out.

#include "mxx/mxx_le.h"
#include "protocols/handheld/handheld_records.h"
#include "protocols/handheld/m30_records.h"

#include <cstddef>

// The calibration-log entry (8320): 284 bytes, the name at 28.
struct M36_calib_log {
    // Bytes no field names; these four place marker at offset 4.
    unsigned char reserved_0[4];
    le_i32 marker;            // -1
    // At offset 8, after reserved_0 and marker, as the assert below checks.
    le_i32 value;
    // Sixteen reserved bytes bring name to offset 28: 4 + 4 + 4 + 16.
    unsigned char reserved_1[16];
    // With 256 bytes of name the entry is 28 + 256 = 284 bytes, the asserted size.
    unsigned char name[256];
};

// The one-second spectrum store request (8570).
struct M36_store_1s_request {
    le_u16 value;             // low 16 bits of the caller's int
    // Two bytes of value and 64 reserved make the asserted 66.
    unsigned char reserved[64];
};

// Every record of one model of the pair.
#define M3656_RECORDS(P)                                                                                          \
    struct P##_params : mxx_opaque<522> {};                                                                       \
    struct P##_status_data : mxx_opaque<200> {};                                                                  \
    struct P##_versions : mxx_opaque<383> {};                                                                     \
    struct P##_memory_usage : mxx_opaque<112> {};                                                                 \
    struct P##_calibration_methods : mxx_opaque<1598> {};                                                         \
    struct P##_total_data : mxx_opaque<62> {};                                                                    \
    struct P##_connman_data : mxx_opaque<638> {};                                                                 \
    struct P##_effi_lookup_table : mxx_opaque<12004> {};                                                          \
    struct P##_date_time : mxx_opaque<24> {};                                                                     \
    struct P##_wifi_ipv4_list : mxx_opaque<1653> {};                                                              \
    struct P##_wifi_ipv6_list : mxx_opaque<1837> {};                                                              \
    struct P##_usb_gadget_list : mxx_opaque<2117> {};                                                             \
    struct P##_ethernet_list : mxx_opaque<2117> {};                                                               \
    struct P##_check_calib : mxx_opaque<10> {};                                                                   \
    struct P##_calibration_method_name : mxx_opaque<324> {};                                                      \
    struct P##_calib_spectrum : mxx_opaque<4270> {};                                                              \
    struct P##_nuclib_entry : mxx_opaque<14444> {};                                                               \
    struct P##_expanded_spectrum_data : mxx_opaque<6124> {};                                                      \
    struct P##_pulse_data : mxx_opaque<8220> {};                                                                  \
    struct P##_progress_indication : mxx_opaque<20> {};                                                           \
    struct P##_assay_results : mxx_opaque<676> {};                                                                \
    struct P##_identify_results : mxx_opaque<1383> {};                                                            \
    struct P##_meas_state : mxx_opaque<8> {};                                                                     \
    struct P##_spectrum_data : M30_spectrum_data {};                                                              \
    using P##_event_filter = M30_event_filter;                                                                    \
    using P##_delete_record = M30_delete_record;                                                                  \
    using P##_wifi_connect = M30_wifi_connect;                                                                    \
    using P##_wifi_autoconnect = M30_wifi_autoconnect;                                                            \
    using P##_ipv4 = M30_ipv4;                                                                                    \
    using P##_ipv6 = M30_ipv6;                                                                                    \
    using P##_nameservers = M30_nameservers;                                                                      \
    using P##_calib_spect_selector = M30_calib_spect_selector;                                                    \
    using P##_calib_spect_upload = M30_calib_spect_upload;

// Each expansion makes its own types, so M36_params and M56_params are distinct though equal in
// size. The spectrum record derives from M30_spectrum_data rather than aliasing it, which gives
// each prefix a type whose metatype can be declared apart from M30's.
M3656_RECORDS(M36)
M3656_RECORDS(M56)

using M56_calib_log = M36_calib_log;
using M56_store_1s_request = M36_store_1s_request;

// These sample the macro's output across both prefixes; a size edited in M3656_RECORDS moves M36
// and M56 together, so a check on either prefix covers both.
static_assert(sizeof(M36_params) == 522 && sizeof(M36_status_data) == 200, "M36 opaque records");
static_assert(sizeof(M56_effi_lookup_table) == 12004, "M56_effi_lookup_table size");
// The hand-laid requests are pinned in size and offsets, so a changed reserved array shows at
// compile time rather than on the wire.
static_assert(sizeof(M36_calib_log) == 284, "M36_calib_log size");
static_assert(offsetof(M36_calib_log, value) == 8 && offsetof(M36_calib_log, name) == 28, "M36_calib_log fields");
static_assert(sizeof(M36_store_1s_request) == 66, "M36_store_1s_request size");
