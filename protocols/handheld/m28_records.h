#pragma once
// Records of the handheld spectrometer M28. The records the device alone
// defines are only sized; the requests built field by field are laid out.

#include "mxx/mxx_le.h"
#include "protocols/handheld/handheld_records.h"
#include "protocols/handheld/m30_records.h"

#include <cstddef>

struct M28_params : mxx_opaque<1408> {};
struct M28_status : mxx_opaque<356> {};
struct M28_versions : mxx_opaque<447> {};
struct M28_memory_usage : mxx_opaque<88> {};
struct M28_date_time : mxx_opaque<24> {};    // time (8002, 8003) and date (8012, 8013)
struct M28_total_data : mxx_opaque<42> {};
struct M28_connman_data : mxx_opaque<638> {};
struct M28_cs_calib_data : mxx_opaque<12> {};
struct M28_ident_metadata_entry : mxx_opaque<82> {};
struct M28_users_entry : mxx_opaque<108> {};
struct M28_list_files : mxx_opaque<1348> {};
struct M28_serial_number : mxx_opaque<8> {};

struct M28_motion_sensor : mxx_opaque<44> {};
struct M28_wifi_ipv4_list : mxx_opaque<1653> {};
struct M28_wifi_ipv6_list : mxx_opaque<1837> {};
struct M28_usb_gadget_list : mxx_opaque<2117> {};
struct M28_check_calib : mxx_opaque<10> {};
struct M28_keyboard_data : mxx_opaque<8> {};
struct M28_pulse_data : mxx_opaque<8220> {};
struct M28_progress_indication : mxx_opaque<20> {};

// A name only: no M28 command or event carries it.
struct M28_spectrum_data : M30_spectrum_data {}; // a type (and meta-type) of its own

// Request layouts M28 shares with M30.
using M28_inhibition = M30_inhibition;
using M28_delete_record = M30_delete_record;
using M28_wifi_connect = M30_wifi_connect;
using M28_wifi_autoconnect = M30_wifi_autoconnect;
using M28_ipv4 = M30_ipv4;
using M28_ipv6 = M30_ipv6;
using M28_nameservers = M30_nameservers;
using M28_calib_log = M30_calib_log;

// Start of the accumulated spectrum (8307).
struct M28_acc_spectrum_start {
    le_u32 value;             // the second argument, or the parameter block's first u16
    le_u16 first;             // the first argument, low 16 bits
};

static_assert(sizeof(M28_params) == 1408 && sizeof(M28_status) == 356, "M28 opaque records");
static_assert(sizeof(M28_list_files) == 1348 && sizeof(M28_users_entry) == 108, "M28 file and user records");
static_assert(sizeof(M28_acc_spectrum_start) == 6, "M28_acc_spectrum_start size");
static_assert(offsetof(M28_acc_spectrum_start, first) == 4, "M28_acc_spectrum_start.first");
