#pragma once
// The text channel for the Qt layer (device type 254): free UTF-8 text both
// ways on frame 48878; messages from the device arrive as message().

#include "mxx/mxx_comm.h"
#include "mxx/protocol.h"
#include "protocols/other/mch_records.h"

#include <QMetaType>
#include <QString>

Q_DECLARE_METATYPE(MCH_message)

class MCHProtocol : public Protocol
{
    Q_OBJECT
public:
    MCHProtocol();

    void bind(int handle, QThread *thread) override;
    int type() const override { return 254; }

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
// The message at the start of the frame's data: a length of -1 with the whole
// text, above 4091 cut to 4092, otherwise that many bytes; never beyond the
// data that arrived (missing text bytes are zeros).
int MCHEventMessage(int id, MXX_connection *conn, const MXX_frame *frame, void *user);
} // namespace detail
