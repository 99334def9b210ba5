/*
 * Connects the file-transfer functions to the Qt protocol object. Transfers run under the shared
 * recursive mutex, waiting, with 1000 ms time-outs. Status events 9405 arrive as M23_status_info
 * payloads, which statusOf unpacks.
 */
#include "protocols/files/m23_protocol.h"

#include "mxx/mxx_event_gen.h"
#include "protocols/files/m23_comm.h"

#include <QMutexLocker>

namespace detail {

int M23EventStatusInfo(int, MXX_connection *, const MXX_frame *frame, void *user)
{
    // The frame is matched by both id and data size against the event table; a frame that matches
    // no entry is dropped with 0.
    const MXX_event_def *ev = MXX_event_match(M23_events, MXX_frame_id(frame), MXX_frame_data_size(frame));
    if (!ev)
        return 0;
    return MXX_post_event_value<M23_status_info>(*ev, frame, user);
}

} // namespace detail

M23Protocol::M23Protocol() : m_mutex(std::make_shared<QMutex>(QMutex::Recursive))
{
    // Registered so the posted record can travel inside a QVariant and across queued connections.
    qRegisterMetaType<M23_status_info>("M23_status_info");
}

void M23Protocol::bind(int handle, QThread *)
{
    Protocol::bind(handle, nullptr);
    MXX_hook_async_event(handle, 9405, detail::M23EventStatusInfo);
}

bool M23Protocol::fileRead(const QString &name, unsigned char *buf, unsigned len, unsigned fileArg1,
                           unsigned fileArg2, unsigned, unsigned maxChunk)
{
    // The mutex is recursive, so code already holding the lock can call this without deadlocking.
    QMutexLocker lock(m_mutex.get());
    return M23_file_read(handle(), name.toUtf8().constData(), buf, len, fileArg1, fileArg2, maxChunk, nullptr, 1000,
                         1) == 0;
}

bool M23Protocol::fileWrite(const QString &name, const unsigned char *data, unsigned len, unsigned fileArg1,
                            unsigned fileArg2, unsigned maxChunk)
{
    QMutexLocker lock(m_mutex.get());
    return M23_file_write(handle(), name.toUtf8().constData(), data, len, fileArg1, fileArg2, maxChunk, nullptr,
                          1000, 1) == 0;
}

bool M23Protocol::statusOf(const QVariant &data, M23_status_info &status)
{
    if (data.userType() != qMetaTypeId<M23_status_info>())
        return false;
    status = data.value<M23_status_info>();
    return true;
}
