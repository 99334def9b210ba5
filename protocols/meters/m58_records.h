#pragma once
// Records of the instrument M58: byte images the device alone defines,
// carried whole, and the delete request the protocol class builds. The
// transmit-buffer records are the handheld family's.

#include "mxx/mxx_le.h"
#include "protocols/handheld/handheld_records.h"

#include <cstddef>

struct M58_params : mxx_opaque<1112> {};
struct M58_status : mxx_opaque<1132> {};
struct M58_versions : mxx_opaque<224> {};
struct M58_memory_usage : mxx_opaque<52> {};
struct M58_spectrum : mxx_opaque<3792> {};
struct M58_spectra : mxx_opaque<18960> {};
struct M58_identify_results : mxx_opaque<1383> {};

// Request of command 8220.
struct M58_delete_request {
    le_i32 first;
    le_i32 second;
    le_u16 third;
    le_u16 fourth;
};

static_assert(sizeof(M58_params) == 1112 && sizeof(M58_status) == 1132, "M58 record sizes");
static_assert(sizeof(M58_versions) == 224 && sizeof(M58_memory_usage) == 52, "M58 record sizes");
static_assert(sizeof(M58_spectrum) == 3792 && sizeof(M58_spectra) == 18960, "M58 record sizes");
static_assert(sizeof(M58_identify_results) == 1383, "M58 record sizes");
static_assert(sizeof(M58_delete_request) == 12 && offsetof(M58_delete_request, third) == 8 &&
                  offsetof(M58_delete_request, fourth) == 10,
              "M58_delete_request layout");
