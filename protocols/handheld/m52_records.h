/*
 * Fixes the byte sizes of the M52 handheld's records. Each record of its own is an opaque block of
 * a stated size, and the spectrum record reuses M30's layout. The requests are aliases of M30's
 * request types. The asserts at the end stop the build if any checked size drifts.
 */
#pragma once
// Records of the handheld spectrometer M52. The device's own records are
// M52's types (M30's sizes but for the parameter block, the calibration
// methods, the assay and identification results); the requests the protocol
// class builds have M30's layouts.

#include "protocols/handheld/m30_records.h"

// The template argument is the record's size in bytes, and the asserts below check this one
// against 2146.
struct M52_params : mxx_opaque<2146> {};
struct M52_status : mxx_opaque<372> {};
struct M52_date_time : mxx_opaque<24> {};
struct M52_versions : mxx_opaque<415> {};
struct M52_motion_sensor : mxx_opaque<44> {};
struct M52_wifi_ipv4_list : mxx_opaque<1653> {};
struct M52_wifi_ipv6_list : mxx_opaque<1837> {};
struct M52_usb_gadget_list : mxx_opaque<2117> {};
struct M52_connect_code : mxx_opaque<255> {};
struct M52_check_calib : mxx_opaque<10> {};
struct M52_memory_usage : mxx_opaque<92> {};
struct M52_calibration_method_name : mxx_opaque<324> {};
struct M52_calibration_methods : mxx_opaque<1154> {};
struct M52_calib_spectrum : mxx_opaque<4270> {};
struct M52_nuclib_entry : mxx_opaque<14444> {}; // the whole library block
struct M52_expanded_spectrum_data : mxx_opaque<6124> {};
struct M52_core_info_entry : mxx_opaque<340> {};
struct M52_virtual_components : mxx_opaque<776> {};
struct M52_bt_inquiry_results : mxx_opaque<2308> {};
struct M52_meas_state : mxx_opaque<8> {};
// Derives with no members of its own, so the size is M30_spectrum_data's, pinned at 4220 by the
// last assert.
struct M52_spectrum_data : M30_spectrum_data {};

struct M52_keyboard_data : mxx_opaque<8> {};
struct M52_total_data : mxx_opaque<50> {};
struct M52_pulse_data : mxx_opaque<8220> {};
struct M52_progress_indication : mxx_opaque<20> {};
struct M52_message_event : mxx_opaque<259> {};
struct M52_identify_results : mxx_opaque<1463> {};
// Spelled out instead of opaque so the leading 16-bit little-endian value can be read directly; 2
// + 686 gives the 688 bytes asserted below.
struct M52_assay_results {
    le_u16 first;
    unsigned char rest[686];
};

using M52_event_filter = M30_event_filter;
using M52_inhibition = M30_inhibition;
using M52_delete_record = M30_delete_record;
using M52_wifi_connect = M30_wifi_connect;
using M52_wifi_autoconnect = M30_wifi_autoconnect;
using M52_ipv4 = M30_ipv4;
using M52_ipv6 = M30_ipv6;
using M52_nameservers = M30_nameservers;
using M52_calib_log = M30_calib_log;
using M52_calib_spect_selector = M30_calib_spect_selector;
using M52_calib_spect_upload = M30_calib_spect_upload;
using M52_core_depth = M30_core_depth;
using M52_cloud_assay_id = M30_cloud_assay_id;
using M52_bt_connect_request = M30_bt_connect_request;

// A build break here means a record no longer matches the byte count the device's records take.
static_assert(sizeof(M52_params) == 2146 && sizeof(M52_calibration_methods) == 1154, "M52 records");
static_assert(sizeof(M52_assay_results) == 688 && sizeof(M52_identify_results) == 1463, "M52 event records");
static_assert(sizeof(M52_spectrum_data) == 4220, "M52_spectrum_data size");
