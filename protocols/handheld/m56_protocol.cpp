/*
 * Builds M56's protocol class from the table it shares with M36. The table is expanded once in
 * detail to define each event entry, and once inside bind to hook every event. The received
 * payloads are handled by the shared m3656_receive template.
 */
#include "protocols/handheld/m56_protocol.h"

#include "protocols/handheld/handheld_requests.h"
#include "protocols/handheld/m3656_protocol_class.h"

// The pair's table, read under M56's prefix and device type.
#define M3656_PREFIX M56
// The prefix and type stay defined through the rest of the source, so the second expansion of the
// table inside bind reads M56's names too.
#define M3656_TYPE MXX_TYPE_M56

namespace detail {
#define MXX_EVENT_RECORD MXX_EVENT_RECORD_DEFINE
#define MXX_EVENT_SCALAR MXX_EVENT_SCALAR_DEFINE
#define MXX_EVENT_SPECTRUM MXX_EVENT_SPECTRUM_DEFINE
#include "protocols/handheld/m36_cmds.def"
} // namespace detail

// Registers the metatypes under the model name "M56" before any signal can carry one of its
// records.
M56Protocol::M56Protocol() { m3656_register_metatypes<M56Commands>("M56"); }

void M56Protocol::bind(int handle, QThread *)
{
    Protocol::bind(handle, nullptr);
// The same table is expanded here with every event kind mapped to the hook macro, one hook per
// event entry, after the base class is bound.
#define MXX_EVENT_RECORD MXX_EVENT_ANY_HOOK
#define MXX_EVENT_SCALAR MXX_EVENT_ANY_HOOK
#define MXX_EVENT_SPECTRUM MXX_EVENT_ANY_HOOK
#include "protocols/handheld/m36_cmds.def"
}

bool M56Protocol::receiveData(QVariant &data) { return m3656_receive<M56Commands>(*this, data); }
