/*
 * Expands the pair's table twice: once to define M36's event decoders under detail, and once in
 * bind to hook each decoder on the connection. Record registration and payload routing come from
 * m3656_protocol_class.h.
 */
#include "protocols/handheld/m36_protocol.h"

#include "protocols/handheld/handheld_requests.h"
#include "protocols/handheld/m3656_protocol_class.h"

// The pair's table, read under M36's prefix and device type.
#define M3656_PREFIX M36
#define M3656_TYPE MXX_TYPE_M36

namespace detail {
#define MXX_EVENT_RECORD MXX_EVENT_RECORD_DEFINE
#define MXX_EVENT_SCALAR MXX_EVENT_SCALAR_DEFINE
#define MXX_EVENT_SPECTRUM MXX_EVENT_SPECTRUM_DEFINE
#include "protocols/handheld/m36_cmds.def"
} // namespace detail

M36Protocol::M36Protocol() { m3656_register_metatypes<M36Commands>("M36"); }

void M36Protocol::bind(int handle, QThread *)
{
    // The base binds first, always without a thread.
    Protocol::bind(handle, nullptr);
#define MXX_EVENT_RECORD MXX_EVENT_ANY_HOOK
#define MXX_EVENT_SCALAR MXX_EVENT_ANY_HOOK
#define MXX_EVENT_SPECTRUM MXX_EVENT_ANY_HOOK
#include "protocols/handheld/m36_cmds.def"
}

bool M36Protocol::receiveData(QVariant &data) { return m3656_receive<M36Commands>(*this, data); }
