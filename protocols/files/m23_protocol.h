#pragma once
// Base of the protocol classes whose instruments keep their data as device
// files (device type 7): file reads and writes under one recursive lock that
// the subclasses and their worker objects share, and the status event 9405.

#include "mxx/mxx_comm.h"
#include "mxx/protocol.h"
#include "protocols/files/m23_records.h"

#include <QMetaType>
#include <QMutex>
#include <QString>

#include <memory>

Q_DECLARE_METATYPE(M23_status_info)

class M23Protocol : public Protocol
{
    Q_OBJECT
public:
    M23Protocol();

    // Binds (the thread is not passed on) and hooks event 9405.
    void bind(int handle, QThread *thread) override;
    int type() const override { return MXX_TYPE_M23; }

    // Reads up to len bytes of the named file under the lock (time-out
    // 1000 ms per command); spare is not used. True when the read succeeded.
    bool fileRead(const QString &name, unsigned char *buf, unsigned len, unsigned fileArg1, unsigned fileArg2,
                  unsigned spare, unsigned maxChunk);
    // Writes and commits len bytes to the named file under the lock.
    bool fileWrite(const QString &name, const unsigned char *data, unsigned len, unsigned fileArg1,
                   unsigned fileArg2, unsigned maxChunk);

    // The payload of event 9405 as a status record; false for any other.
    static bool statusOf(const QVariant &data, M23_status_info &status);

protected:
    // Serialises every transfer of this object and of its workers.
    std::shared_ptr<QMutex> m_mutex;
};

namespace detail {
// Posts the 8-byte status record of a 9405 frame that is an event (not the
// answer to an 8405 request) to the device object, as device type 7. A longer
// frame gives its first 8 bytes; a shorter one is dropped.
int M23EventStatusInfo(int id, MXX_connection *conn, const MXX_frame *frame, void *user);
} // namespace detail
