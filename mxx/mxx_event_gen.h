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

#include <cstring>
#include <memory>

// Posts the frame's record when the frame carries exactly sizeof(T) data
// bytes. A frame of another size is not this record: a shorter one would be
// read past its end, and on the radio modem the event ids 9001 and 9002 are
// also the ids of the replies to the service commands 8001 and 8002.
template <typename T> int MXX_post_record(const MXX_frame *frame, void *user, int device_type)
{
    if (!user || MXX_frame_data_size(frame) != int(sizeof(T)))
        return 0;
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
