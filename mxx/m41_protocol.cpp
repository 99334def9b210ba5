/*
 * Connects the radio modem to the Qt layer. It registers its two record pointer types, hooks the
 * table's event decoders on bind, and turns delivered records into statusData or frameData.
 */
#include "mxx/m41_protocol.h"

#include "mxx/m41_comm.h"
#include "mxx/mxx_event_gen.h"

namespace detail {
#define MXX_EVENT MXX_EVENT_DEFINE
#include "mxx/m41_cmds.def"
} // namespace detail

M41Protocol::M41Protocol()
{
    qRegisterMetaType<std::shared_ptr<M41_status>>();
    qRegisterMetaType<std::shared_ptr<M41_frame>>();
}

void M41Protocol::bind(int handle, QThread *)
{
    Protocol::bind(handle, nullptr);
#define MXX_EVENT MXX_EVENT_HOOK
#include "mxx/m41_cmds.def"
}

bool M41Protocol::transmitAirframe(int value) const
{
    unsigned char data[4];
    // Packed little-endian, so the bytes on the wire do not depend on the host.
    mxx_le::put_u32(data, uint32_t(value));
    return M41_transmit_airframe(handle(), data, sizeof data, 1) == 0;
}

bool M41Protocol::receiveData(QVariant &data)
{
    if (data.userType() == qMetaTypeId<std::shared_ptr<M41_status>>())
        emit statusData(data.value<std::shared_ptr<M41_status>>());
    else if (data.userType() == qMetaTypeId<std::shared_ptr<M41_frame>>())
        emit frameData(data.value<std::shared_ptr<M41_frame>>());
    // Returns true every time, even for a payload of neither type, which is dropped without a
    // signal.
    return true;
}
