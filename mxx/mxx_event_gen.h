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
#include <QStringList>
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

#define MXX_EVENT_DEFINE(...) MXX_EVENT_DEFINE_(__VA_ARGS__)
#define MXX_EVENT_DEFINE_(NAME, ID, RECORD, TYPE)                                                                  \
    int NAME(int, MXX_connection *, const MXX_frame *frame, void *user)                                           \
    {                                                                                                             \
        return MXX_post_record<RECORD>(frame, user, TYPE);                                                        \
    }
// Hooks a row's decoder on the connection `handle` (result ignored: a full
// hook table only loses these events).
#define MXX_EVENT_HOOK(NAME, ID, RECORD, TYPE) MXX_hook_async_event(handle, ID, detail::NAME);

// ---- event rows with a size policy and a kind (MXX_EVENT_RECORD, _VALUE,
// _SCALAR, _SPECTRUM, _NOOP; see mxx/mxx_cmd.h) ----
//
//   namespace detail {
//   #define MXX_EVENT_RECORD MXX_EVENT_RECORD_DEFINE   (and the others)
//   #include "protocols/handheld/m30_cmds.def"
//   }
//   ... in bind(): every kind hooks with MXX_EVENT_ANY_HOOK.
// A record type that travels needs Q_DECLARE_METATYPE of what travels
// (std::shared_ptr<T>, or T for records by value).

inline void MXX_post_payload(void *user, int device_type, QVariant payload)
{
    QCoreApplication::postEvent(static_cast<MXXDevice *>(user), new MXXDeviceEvent(device_type, payload));
}

// The record as the row's policy takes it from the frame: copied into a
// zeroed record; false when the frame is not this event.
template <typename T> bool MXX_take_record(const MXX_event_def &ev, const MXX_frame *frame, T &record)
{
    const int n = MXX_event_take(ev, MXX_frame_data_size(frame));
    if (n < 0)
        return false;
    std::memset(static_cast<void *>(&record), 0, sizeof(T));
    std::memcpy(static_cast<void *>(&record), MXX_frame_data(frame), size_t(n));
    return true;
}

template <typename T> int MXX_post_event_record(const MXX_event_def &ev, const MXX_frame *frame, void *user)
{
    auto record = std::make_shared<T>();
    if (user && MXX_take_record(ev, frame, *record))
        MXX_post_payload(user, ev.device_type, QVariant::fromValue(record));
    return 0;
}

template <typename T> int MXX_post_event_value(const MXX_event_def &ev, const MXX_frame *frame, void *user)
{
    T record;
    if (user && MXX_take_record(ev, frame, record))
        MXX_post_payload(user, ev.device_type, QVariant::fromValue(record));
    return 0;
}

// {name, decimal text of the u32 at data offset 0}.
inline int MXX_post_event_scalar(const MXX_event_def &ev, const MXX_frame *frame, void *user)
{
    if (!user || MXX_event_take(ev, MXX_frame_data_size(frame)) < 4)
        return 0;
    const QStringList payload = {QString::fromLatin1(ev.label),
                                 QString::number(mxx_le::get_u32(MXX_frame_data(frame)))};
    MXX_post_payload(user, ev.device_type, QVariant(payload));
    return 0;
}

// The model's builder turns the frame's data (at least the row's size) into
// a payload; an invalid QVariant posts nothing.
typedef QVariant (*MXX_spectrum_builder)(const unsigned char *data, int size);
inline int MXX_post_event_spectrum(const MXX_event_def &ev, MXX_spectrum_builder build, const MXX_frame *frame,
                                   void *user)
{
    const int size = MXX_frame_data_size(frame);
    if (!user || MXX_event_take(ev, size) < 0)
        return 0;
    QVariant payload = build(MXX_frame_data(frame), size);
    if (payload.isValid())
        MXX_post_payload(user, ev.device_type, payload);
    return 0;
}

#define MXX_EVENT_RECORD_DEFINE(...) MXX_EVENT_RECORD_DEFINE_(__VA_ARGS__)
#define MXX_EVENT_RECORD_DEFINE_(NAME, ID, RECORD, TYPE, POLICY)                                                   \
    int NAME(int, MXX_connection *, const MXX_frame *frame, void *user)                                           \
    {                                                                                                             \
        static constexpr MXX_event_def ev{#NAME, uint16_t(ID), int32_t(sizeof(RECORD)), TYPE, POLICY,             \
                                          MXX_EV_RECORD};                                                         \
        return MXX_post_event_record<RECORD>(ev, frame, user);                                                    \
    }
#define MXX_EVENT_VALUE_DEFINE(...) MXX_EVENT_VALUE_DEFINE_(__VA_ARGS__)
#define MXX_EVENT_VALUE_DEFINE_(NAME, ID, RECORD, TYPE, POLICY)                                                    \
    int NAME(int, MXX_connection *, const MXX_frame *frame, void *user)                                           \
    {                                                                                                             \
        static constexpr MXX_event_def ev{#NAME, uint16_t(ID), int32_t(sizeof(RECORD)), TYPE, POLICY,             \
                                          MXX_EV_VALUE};                                                          \
        return MXX_post_event_value<RECORD>(ev, frame, user);                                                     \
    }
#define MXX_EVENT_SCALAR_DEFINE(...) MXX_EVENT_SCALAR_DEFINE_(__VA_ARGS__)
#define MXX_EVENT_SCALAR_DEFINE_(NAME, ID, LABEL, TYPE)                                                            \
    int NAME(int, MXX_connection *, const MXX_frame *frame, void *user)                                           \
    {                                                                                                             \
        static constexpr MXX_event_def ev{#NAME, uint16_t(ID), 4, TYPE, MXX_EV_PREFIX, MXX_EV_SCALAR, LABEL};     \
        return MXX_post_event_scalar(ev, frame, user);                                                            \
    }
#define MXX_EVENT_SPECTRUM_DEFINE(...) MXX_EVENT_SPECTRUM_DEFINE_(__VA_ARGS__)
#define MXX_EVENT_SPECTRUM_DEFINE_(NAME, ID, BUILDER, SIZE, TYPE)                                                  \
    int NAME(int, MXX_connection *, const MXX_frame *frame, void *user)                                           \
    {                                                                                                             \
        static constexpr MXX_event_def ev{#NAME, uint16_t(ID), int32_t(SIZE), TYPE, MXX_EV_PREFIX,                \
                                          MXX_EV_SPECTRUM};                                                       \
        return MXX_post_event_spectrum(ev, BUILDER, frame, user);                                                 \
    }
#define MXX_EVENT_NOOP_DEFINE(...) MXX_EVENT_NOOP_DEFINE_(__VA_ARGS__)
#define MXX_EVENT_NOOP_DEFINE_(NAME, ID, TYPE)                                                                     \
    int NAME(int, MXX_connection *, const MXX_frame *, void *) { return 0; }
#define MXX_EVENT_ANY_HOOK(NAME, ID, ...) MXX_hook_async_event(handle, ID, detail::NAME);
