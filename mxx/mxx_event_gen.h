#pragma once
// Event decoders made from the MXX_EVENT rows of a table file. A decoder runs
// on the connection's reader thread, copies the record out of the frame into
// a new shared record and posts it to the device object (the user pointer)
// as an MXXDeviceEvent; the model's protocol takes it in receiveData.
//
//   namespace detail {
//   #define MXX_EVENT MXX_EVENT_DEFINE
//   #include "mxx/m41_cmds.def"
//   }
//   ... in bind():
//   #define MXX_EVENT MXX_EVENT_HOOK
//   #include "mxx/m41_cmds.def"

#include "mxx/mxx_cmd.h"
#include "mxx/mxx_comm.h"
#include "mxx/mxx_device.h"
#include "mxx/mxx_device_event.h"

#include <QCoreApplication>
#include <QVariant>

#include <atomic>
#include <cstring>
#include <memory>

// Posts the record at the start of the frame's data. A frame longer than the
// record still carries it (the rest is not read); a shorter one is dropped,
// as it would be read past its end. Each case is traced for its first frame
// only, so a unit that always sends them does not flood the trace. Replies
// that share an event id (on the radio modem 9001 and 9002 are also the
// replies to 8001 and 8002) never reach the decoders while a command waits
// for them.
template <typename T> int MXX_post_record(const MXX_frame *frame, void *user, int device_type)
{
    static std::atomic<bool> traced_long{false}, traced_short{false};
    if (!user)
        return 0;
    const int size = MXX_frame_data_size(frame);
    if (size < int(sizeof(T))) {
        if (!traced_short.exchange(true))
            qWarning("Event frame %u has %d data bytes, fewer than its %d-byte record: dropped",
                     MXX_frame_id(frame), size, int(sizeof(T)));
        return 0;
    }
    if (size > int(sizeof(T)) && !traced_long.exchange(true))
        qWarning("Event frame %u has %d data bytes, more than its %d-byte record: the record is taken from its "
                 "start",
                 MXX_frame_id(frame), size, int(sizeof(T)));
    auto record = std::make_shared<T>();
    std::memcpy(static_cast<void *>(record.get()), MXX_frame_data(frame), sizeof(T));
    QVariant payload = QVariant::fromValue(record);
    QCoreApplication::postEvent(static_cast<MXXDevice *>(user), new MXXDeviceEvent(device_type, payload));
    return 0;
}

#define MXX_EVENT_DEFINE(NAME, ID, RECORD, TYPE)                                                                  \
    int NAME(int, MXX_connection *, const MXX_frame *frame, void *user)                                           \
    {                                                                                                             \
        return MXX_post_record<RECORD>(frame, user, TYPE);                                                        \
    }
// Hooks a row's decoder on the connection `handle` (result ignored: a full
// hook table only loses these events).
#define MXX_EVENT_HOOK(NAME, ID, RECORD, TYPE) MXX_hook_async_event(handle, ID, detail::NAME);
