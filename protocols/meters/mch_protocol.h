#pragma once
// The text channel for the Qt layer (device type 254): free UTF-8 text both
// ways on frame 48878; messages from the device arrive as message().

#include "mxx/mxx_comm.h"
#include "mxx/protocol.h"
#include "protocols/meters/mch_records.h"

#include <QMetaType>
#include <QString>

Q_DECLARE_METATYPE(MCH_message)

class MCHProtocol : public Protocol
{
    Q_OBJECT
public:
    MCHProtocol();

    void bind(int handle, QThread *thread) override;
    int type() const override { return MXX_TYPE_MCH; }

signals:
    void message(const QString &msg);

public slots:
    // false for an empty text or when the frame could not be written; the
    // text is cut after 4092 bytes of UTF-8.
    bool sendMessage(const QString &msg) const;
    // Takes MCH_message payloads.
    bool receiveData(QVariant &data) override;
};

namespace detail {
// Posts the message at the start of the frame's data (MCH_message_from_data).
int MCHEventMessage(int id, MXX_connection *conn, const MXX_frame *frame, void *user);
} // namespace detail
