/*
 * Lays out the byte images of the M30's records. Records the device alone defines are opaque
 * blocks known only by their size, while requests the protocol class fills field by field get
 * named little-endian fields packed with no gaps. The static_asserts at the end pin sizes and
 * offsets, so a field that moves or a width that changes fails the build. The spectrum image is
 * nested whole in the calibration upload request, so its layout fixes both.
 */
#pragma once
// Records of the handheld spectrometer M30. Those the device alone defines
// travel whole and only their sizes are known here; the requests that the
// protocol class builds field by field are laid out.

#include "mxx/mxx_le.h"
#include "protocols/handheld/handheld_records.h"

#include <cstddef>
#include <cstdint>

// The asserts below check that params, the nuclide library block and identify results come out at
// exactly their template argument in bytes.
struct M30_params : mxx_opaque<1398> {};
struct M30_status : mxx_opaque<372> {};
struct M30_date_time : mxx_opaque<24> {};
struct M30_versions : mxx_opaque<415> {};
struct M30_motion_sensor : mxx_opaque<44> {};
struct M30_wifi_ipv4_list : mxx_opaque<1653> {};
struct M30_wifi_ipv6_list : mxx_opaque<1837> {};
struct M30_usb_gadget_list : mxx_opaque<2117> {};
// The USB gadget and Ethernet lists share the size 2117 but stay separate types, so one cannot be
// passed where the other is expected.
struct M30_ethernet_list : mxx_opaque<2117> {};
struct M30_connect_code : mxx_opaque<255> {};
struct M30_check_calib : mxx_opaque<10> {};
struct M30_memory_usage : mxx_opaque<92> {};
struct M30_calibration_method_name : mxx_opaque<324> {};
struct M30_calibration_methods : mxx_opaque<1012> {};
struct M30_calib_spectrum : mxx_opaque<4270> {};
struct M30_nuclib_entry : mxx_opaque<14444> {}; // the whole library block
struct M30_expanded_spectrum_data : mxx_opaque<6124> {};
struct M30_core_info_entry : mxx_opaque<340> {};
struct M30_virtual_components : mxx_opaque<776> {};
struct M30_bt_inquiry_results : mxx_opaque<2308> {};
struct M30_meas_state : mxx_opaque<8> {};

// Records of the events the device sends on its own.
struct M30_keyboard_data : mxx_opaque<8> {};
struct M30_total_data : mxx_opaque<50> {};
struct M30_pulse_data : mxx_opaque<8220> {};
struct M30_progress_indication : mxx_opaque<20> {};
struct M30_message_event : mxx_opaque<259> {};
struct M30_identify_results : mxx_opaque<1383> {};
// Assay results; on-the-fly results are the same record (see
// handheld_events.h for how the two are told apart on their way).
struct M30_assay_results {
    // first plus the 674 bytes of rest make the 676 bytes asserted below.
    le_u16 first;
    unsigned char rest[674];
};

// A spectrum image: a 124-byte header with the channel count first, then
// 1024 32-bit counts.
struct M30_spectrum_data {
    le_u32 channels;
    le_u16 fwhm_centi;        // FWHM at Cs-137, hundredths
    le_u16 sequence;
    // Pads the header so that clock_time_ms starts at 106: 4 + 2 + 2 + 98.
    unsigned char reserved_0[98];
    // This and live_time_ms (114) are 8-byte values at offsets not divisible by 8; the asserted
    // offsets hold only because the le_ wrappers add no alignment padding.
    le_u64 clock_time_ms;
    le_u64 live_time_ms;
    // total ends at 124, where counts begin; 1024 counts of 4 bytes bring the record to 124 + 4096
    // = 4220.
    le_u16 total;
    le_i32 counts[1024];
};

struct M30_event_filter {
    le_i32 filter;
    unsigned char reserved[4];
};

struct M30_inhibition {
    le_u16 first;
    le_u16 second;
};

struct M30_delete_record {
    le_i32 first;
    le_i32 second;
    le_u16 third;
    le_u16 fourth;
};

struct M30_wifi_connect {
    le_u16 value;
    // Follows the 2-byte value directly, so the request is 257 bytes.
    unsigned char name[255];
};

struct M30_wifi_autoconnect {
    unsigned char name[64];
    // Comes after the 64-byte name, at offset 64, for 66 bytes in all.
    le_u16 value;
};

// The five texts of the address settings, in the order the caller gives them.
struct M30_ipv4 {
    unsigned char first[64];
    // Widths are 64, 16, 20, 20, 20: second starts at 64, fifth at 64 + 16 + 20 + 20 = 120, and
    // the total is 140.
    unsigned char second[16];
    unsigned char third[20];
    unsigned char fourth[20];
    unsigned char fifth[20];
};

struct M30_ipv6 {
    unsigned char first[64];
    unsigned char second[16];
    unsigned char third[64];
    // fourth starts at 64 + 16 + 64 = 144 and fifth at 152; 16 reserved bytes close the record at
    // 232.
    unsigned char fourth[8];
    unsigned char fifth[64];
    unsigned char reserved[16];
};

struct M30_nameservers {
    unsigned char second[20]; // the caller's second text comes first
    unsigned char first[32];
};

struct M30_calib_log {
    unsigned char reserved_0[4];
    le_i32 marker;            // -1
    // At offset 8; the 12 reserved bytes that follow put name at 24, and its 256 bytes bring the
    // record to 280.
    le_i32 value;
    unsigned char reserved_1[12];
    unsigned char name[256];
};

struct M30_calib_spect_selector {
    le_u16 first;
    unsigned char name[16];
    // At 18, after the 2-byte first and the 16-byte name; third ends the record at 22.
    le_u16 second;
    le_u16 third;
};

struct M30_calib_spect_upload {
    le_u16 first;
    unsigned char name[16];
    le_i32 second;
    // second sits at 18 as in the selector; these 28 bytes bring spectrum to 50, so the request is
    // 50 + 4220 = 4270, the same size as M30_calib_spectrum.
    unsigned char reserved[28];
    // Embedded whole, so any change to M30_spectrum_data changes this request's size and fails its
    // assert.
    M30_spectrum_data spectrum;
};

struct M30_core_depth {
    le_f32 depth;
    unsigned char reserved[64];
};

struct M30_cloud_assay_id {
    le_i32 first;
    le_i32 third;             // the caller's third value goes before its second
    le_i32 second;
    unsigned char reserved[252];
};

struct M30_bt_connect_request {
    le_i32 value;
    unsigned char address[32];
};

static_assert(sizeof(M30_params) == 1398 && sizeof(M30_nuclib_entry) == 14444, "M30 opaque records");
static_assert(sizeof(M30_assay_results) == 676 && sizeof(M30_identify_results) == 1383, "M30 event records");
static_assert(sizeof(M30_spectrum_data) == 4220, "M30_spectrum_data size");
static_assert(offsetof(M30_spectrum_data, clock_time_ms) == 106, "M30_spectrum_data.clock_time_ms");
static_assert(offsetof(M30_spectrum_data, live_time_ms) == 114, "M30_spectrum_data.live_time_ms");
static_assert(offsetof(M30_spectrum_data, counts) == 124, "M30_spectrum_data.counts");
static_assert(sizeof(M30_event_filter) == 8, "M30_event_filter size");
static_assert(sizeof(M30_inhibition) == 4, "M30_inhibition size");
static_assert(sizeof(M30_delete_record) == 12, "M30_delete_record size");
static_assert(offsetof(M30_delete_record, fourth) == 10, "M30_delete_record.fourth");
static_assert(sizeof(M30_wifi_connect) == 257, "M30_wifi_connect size");
static_assert(sizeof(M30_wifi_autoconnect) == 66, "M30_wifi_autoconnect size");
static_assert(offsetof(M30_wifi_autoconnect, value) == 64, "M30_wifi_autoconnect.value");
static_assert(sizeof(M30_ipv4) == 140, "M30_ipv4 size");
static_assert(offsetof(M30_ipv4, second) == 64 && offsetof(M30_ipv4, fifth) == 120, "M30_ipv4 fields");
static_assert(sizeof(M30_ipv6) == 232, "M30_ipv6 size");
static_assert(offsetof(M30_ipv6, fourth) == 144 && offsetof(M30_ipv6, fifth) == 152, "M30_ipv6 fields");
static_assert(sizeof(M30_nameservers) == 52, "M30_nameservers size");
static_assert(offsetof(M30_nameservers, first) == 20, "M30_nameservers.first");
static_assert(sizeof(M30_calib_log) == 280, "M30_calib_log size");
static_assert(offsetof(M30_calib_log, value) == 8 && offsetof(M30_calib_log, name) == 24, "M30_calib_log fields");
static_assert(sizeof(M30_calib_spect_selector) == 22, "M30_calib_spect_selector size");
static_assert(offsetof(M30_calib_spect_selector, second) == 18, "M30_calib_spect_selector.second");
static_assert(sizeof(M30_calib_spect_upload) == 4270, "M30_calib_spect_upload size");
static_assert(offsetof(M30_calib_spect_upload, second) == 18, "M30_calib_spect_upload.second");
static_assert(offsetof(M30_calib_spect_upload, spectrum) == 50, "M30_calib_spect_upload.spectrum");
static_assert(sizeof(M30_core_depth) == 68, "M30_core_depth size");
static_assert(sizeof(M30_cloud_assay_id) == 264, "M30_cloud_assay_id size");
static_assert(sizeof(M30_bt_connect_request) == 36, "M30_bt_connect_request size");
