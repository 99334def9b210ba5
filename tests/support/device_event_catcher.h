#pragma once
// An event filter that takes the device object's events (MXXDeviceEvent)
// before it does, keeping each one's protocol type and payload.

#include "mxx/mxx_device_event.h"

#include <QEvent>
#include <QObject>
#include <QVariant>

#include <vector>

namespace velox_test {

class DeviceEventCatcher : public QObject
{
public:
    bool eventFilter(QObject *, QEvent *e) override
    {
        if (e->type() != QEvent::Type(MXXDeviceEvent::Type))
            return false;
        auto *ev = static_cast<MXXDeviceEvent *>(e);
        types.push_back(ev->protocolType());
        payloads.push_back(ev->data());
        return true;
    }
    std::vector<int> types;
    std::vector<QVariant> payloads;
};

} // namespace velox_test
