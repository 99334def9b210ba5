#pragma once
// The radio modem for the Qt layer (device type 18): its link status (event
// 9001) as statusData and the unit's air frames (event 9002) as frameData,
// on the device object's thread; a short command to the unit through the air.

#include "mxx/m41_records.h"
#include "mxx/mxx_comm.h"
#include "mxx/protocol.h"

#include <QMetaType>

#include <memory>

Q_DECLARE_METATYPE(std::shared_ptr<M41_status>)
Q_DECLARE_METATYPE(std::shared_ptr<M41_frame>)

class M41Protocol : public Protocol
{
    Q_OBJECT
public:
    M41Protocol();

    void bind(int handle, QThread *thread) override;
    int type() const override { return MXX_TYPE_M41; }

    // Sends the value as a 4-byte i32 to the unit (1 logging on, 0 off).
    bool transmitAirframe(int value) const;

public slots:
    // Takes the modem's two record types; ignores anything else.
    bool receiveData(QVariant &data) override;

signals:
    void statusData(std::shared_ptr<M41_status> status);
    void frameData(std::shared_ptr<M41_frame> frame);
};

namespace detail {
int M41_event_status(int id, MXX_connection *conn, const MXX_frame *frame, void *user);
int M41_event_frame(int id, MXX_connection *conn, const MXX_frame *frame, void *user);
}
