#pragma once
// Records of the motor drive M55. The status, parameter and direct-control
// reply records belong to the drive and travel whole; the direct-control
// request is built here field by field.

#include "mxx/mxx_le.h"

#include <cstddef>

struct M55_status_t : mxx_opaque<248> {};
struct M55_params_t : mxx_opaque<300> {};
struct M55_direct_ctrl_rsp_t : mxx_opaque<56> {};

// Direct control request: form 0 carries three values at 4, 8 and 12; form 1
// carries two, the second at 16 and the first at 20.
struct M55_direct_ctrl_req_t {
    le_u16 form;
    unsigned char reserved_0[2];
    le_f32 value[5];
    le_u16 arg;
    unsigned char reserved_1[2];
};

static_assert(sizeof(M55_status_t) == 248, "M55_status_t");
static_assert(sizeof(M55_params_t) == 300, "M55_params_t");
static_assert(sizeof(M55_direct_ctrl_rsp_t) == 56, "M55_direct_ctrl_rsp_t");
static_assert(sizeof(M55_direct_ctrl_req_t) == 28, "M55_direct_ctrl_req_t");
static_assert(offsetof(M55_direct_ctrl_req_t, value) == 4, "M55_direct_ctrl_req_t.value");
static_assert(offsetof(M55_direct_ctrl_req_t, arg) == 24, "M55_direct_ctrl_req_t.arg");
