#include "protocols/handheld/m36_protocol.h"

#define M3656_PREFIX M36
#define M3656_TYPE 15
#define M3656_CLASS M36Protocol
#include "protocols/handheld/m3656_protocol_impl.inc"
#undef M3656_PREFIX
#undef M3656_TYPE
#undef M3656_CLASS
