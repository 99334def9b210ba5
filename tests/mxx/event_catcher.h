#pragma once
// Takes the MXXDeviceEvents posted to a device object before it does: the
// device types and payloads that event decoders posted.

#include "mxx/mxx_device_event.h"

#include <QEvent>
#include <QObject>
#include <QVariant>

#include <vector>

namespace mxx_test {

class EventCatcher : public QObject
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

} // namespace mxx_test
