#include "mxx/mxx_device_event.h"

// Qt hands a posted event from the posting thread to the receiving one under
// locks of its own, which ThreadSanitizer does not see when Qt is not built
// with it: the event states the hand-over itself (nothing in other builds).
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void *addr);
extern "C" void __tsan_release(void *addr);
#endif

void MXXDeviceEvent::received(const QEvent *event)
{
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(const_cast<QEvent *>(event));
#else
    (void)event;
#endif
}

MXXDeviceEvent::MXXDeviceEvent(int protocol_type, QVariant &data)
    : QEvent(QEvent::Type(Type)), m_protocol_type(protocol_type), m_data(data)
{
#if defined(__SANITIZE_THREAD__)
    __tsan_release(this);
#endif
}

MXXDeviceEvent::~MXXDeviceEvent()
{
    received(this);
}
