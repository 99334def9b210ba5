#include "mxx/mxx_device_event.h"

MXXDeviceEvent::MXXDeviceEvent(int protocol_type, QVariant &data)
    : QEvent(QEvent::Type(Type)), m_protocol_type(protocol_type), m_data(data)
{
}

MXXDeviceEvent::~MXXDeviceEvent() = default;
