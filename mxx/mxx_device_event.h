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
    QVariant &data()
    {
        received(this);
        return m_data;
    }
    const QVariant &data() const
    {
        received(this);
        return m_data;
    }

    // The receiving thread calls this before it looks at an event that may
    // be one of these (a hand-over mark for ThreadSanitizer; see the .cpp).
    static void received(const QEvent *event);

private:
    int m_protocol_type;
    QVariant m_data;
};
