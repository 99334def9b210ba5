#pragma once
// Records of the DSP and stepper controller M60: byte images its boards
// define, carried whole (only their sizes are known here).

#include "mxx/mxx_le.h"

struct M60_status_mb : mxx_opaque<84> {};
struct M60_status_dsp : mxx_opaque<208> {};
struct M60_status_stepper : mxx_opaque<100> {};
struct M60_status_steppers : mxx_opaque<104> {};
struct M60_params_mb : mxx_opaque<228> {};
struct M60_params_dsp : mxx_opaque<296> {};
struct M60_params_stepper : mxx_opaque<20> {};
struct M60_spect_event : mxx_opaque<9116> {};
struct M60_serial : mxx_opaque<8> {};
