#include "protocols/handheld/m56_protocol.h"

#define M3656_PREFIX M56
#define M3656_TYPE 21
#define M3656_CLASS M56Protocol
#include "protocols/handheld/m3656_protocol_impl.inc"
#undef M3656_PREFIX
#undef M3656_TYPE
#undef M3656_CLASS
