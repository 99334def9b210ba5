/*
 * Base protocol object that keeps its connection handle atomically, with -1 meaning unbound; bind
 * and unbind update the handle and report it through bindStateChanged.
 */
#include "mxx/protocol.h"

#include "mxx/mxx_comm.h"

Protocol::Protocol() : QObject(nullptr) {}

Protocol::~Protocol() = default;

// The thread argument is ignored.
void Protocol::bind(int handle, QThread *)
{
    m_handle.store(handle);
    emit bindStateChanged(true);
}

void Protocol::unbind()
{
    m_handle.store(-1);
    emit bindStateChanged(false);
}

bool Protocol::isBound() const { return m_handle.load() != -1; }

bool Protocol::disconnectDevice()
{
    const int h = m_handle.load();
    if (h == -1)
        return false;
    return MXX_disconnect(h) == 0;
}

bool Protocol::receiveData(QVariant &) { return false; }
