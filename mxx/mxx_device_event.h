#pragma once
// Posted by an event decoder on a reader thread to the device object: the
// device type code of the decoder and a payload, in this system a
// std::shared_ptr to a device record registered as a Qt meta-type.

#include <QEvent>
#include <QVariant>

class MXXDeviceEvent : public QEvent
{
public:
    enum { Type = 1001 };

    MXXDeviceEvent(int protocol_type, QVariant &data);
    ~MXXDeviceEvent() override;

    int protocolType() const { return m_protocol_type; }
    QVariant &data() { return m_data; }
    const QVariant &data() const { return m_data; }

private:
    int m_protocol_type;
    QVariant m_data;
};
