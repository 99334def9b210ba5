/*
 * Puts M30 on the Qt layer. Event decoders are defined from the table, the constructor registers
 * the event record types, bind hooks every event, and receiveData hands payloads to the shared
 * handheld_receive.
 */
#include "protocols/handheld/m30_protocol.h"

#include "protocols/handheld/handheld_requests.h"
#include "protocols/handheld/m30_comm.h"

namespace detail {
// Record events use the handheld variant of the define macro, while scalar and spectrum events use
// the generic ones.
#define MXX_EVENT_RECORD HANDHELD_EVENT_RECORD_DEFINE
#define MXX_EVENT_SCALAR MXX_EVENT_SCALAR_DEFINE
#define MXX_EVENT_SPECTRUM MXX_EVENT_SPECTRUM_DEFINE
#include "protocols/handheld/m30_cmds.def"
} // namespace detail

M30Protocol::M30Protocol() { handheld_register_metatypes<M30_event_records>("M30"); }

void M30Protocol::bind(int handle, QThread *)
{
    Protocol::bind(handle, nullptr);
#define MXX_EVENT_RECORD MXX_EVENT_ANY_HOOK
#define MXX_EVENT_SCALAR MXX_EVENT_ANY_HOOK
#define MXX_EVENT_SPECTRUM MXX_EVENT_ANY_HOOK
#include "protocols/handheld/m30_cmds.def"
}

bool M30Protocol::receiveData(QVariant &data) { return handheld_receive<M30_event_records>(*this, data); }
