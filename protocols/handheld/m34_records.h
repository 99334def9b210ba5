#pragma once
// Records of the handheld spectrometer M34. Where M34 shares M30's layout the
// M34 name is M30's record; the records M34 alone has are only sized (the
// device defines them), except the requests built field by field.

#include "mxx/mxx_le.h"
#include "protocols/handheld/handheld_records.h"
#include "protocols/handheld/m30_records.h"

#include <cstddef>

struct M34_params : mxx_opaque<708> {};
struct M34_status : mxx_opaque<364> {};
struct M34_total_data : mxx_opaque<42> {};
struct M34_connman_data : mxx_opaque<638> {};
struct M34_pallet_entry : mxx_opaque<116> {};
struct M34_hole_state : mxx_opaque<1000> {};
struct M34_serial_number : mxx_opaque<8> {};

struct M34_date_time : mxx_opaque<24> {};
struct M34_versions : mxx_opaque<415> {};
struct M34_motion_sensor : mxx_opaque<44> {};
struct M34_wifi_ipv4_list : mxx_opaque<1653> {};
struct M34_wifi_ipv6_list : mxx_opaque<1837> {};
struct M34_usb_gadget_list : mxx_opaque<2117> {};
struct M34_check_calib : mxx_opaque<10> {};
struct M34_memory_usage : mxx_opaque<92> {};
struct M34_calibration_method_name : mxx_opaque<324> {};
struct M34_calibration_methods : mxx_opaque<1012> {};
struct M34_calib_spectrum : mxx_opaque<4270> {};
struct M34_nuclib_entry : mxx_opaque<14444> {}; // the whole library block
struct M34_keyboard_data : mxx_opaque<8> {};
struct M34_pulse_data : mxx_opaque<8220> {};
struct M34_progress_indication : mxx_opaque<20> {};
struct M34_assay_results : mxx_opaque<676> {};
struct M34_identify_results : mxx_opaque<1383> {};
struct M34_message_event : mxx_opaque<259> {};

// Request layouts M34 shares with M30.
struct M34_spectrum_data : M30_spectrum_data {}; // M30's layout under a type (and meta-type) of its own
using M34_inhibition = M30_inhibition;
using M34_delete_record = M30_delete_record;
using M34_wifi_connect = M30_wifi_connect;
using M34_wifi_autoconnect = M30_wifi_autoconnect;
using M34_ipv4 = M30_ipv4;
using M34_ipv6 = M30_ipv6;
using M34_nameservers = M30_nameservers;
using M34_calib_log = M30_calib_log;
using M34_calib_spect_selector = M30_calib_spect_selector;
using M34_calib_spect_upload = M30_calib_spect_upload;

// The current hole (8545).
struct M34_current_hole {
    le_i32 first;
    le_i32 second;
    le_f32 depth;
    unsigned char reserved[28];
};

// The pallet-hole query (8554): one buffer for the request and the answer,
// whose i32 at 12 is the hole's status.
struct M34_pallet_hole_query {
    le_i32 first;
    le_i32 second;
    unsigned char reserved_0[4];
    le_i32 status;
    unsigned char reserved_1[24];
};

static_assert(sizeof(M34_params) == 708 && sizeof(M34_status) == 364, "M34 opaque records");
static_assert(sizeof(M34_pallet_entry) == 116 && sizeof(M34_hole_state) == 1000, "M34 pallet and hole records");
static_assert(sizeof(M34_current_hole) == 40, "M34_current_hole size");
static_assert(offsetof(M34_current_hole, depth) == 8, "M34_current_hole.depth");
static_assert(sizeof(M34_pallet_hole_query) == 40, "M34_pallet_hole_query size");
static_assert(offsetof(M34_pallet_hole_query, status) == 12, "M34_pallet_hole_query.status");
