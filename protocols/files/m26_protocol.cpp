/*
 * Serves the M26 command set to callers on the protocol's thread. When bound with a thread, it
 * also owns a worker M26AsyncHandler that polls the device on that thread. Synchronous getters and
 * setters call the M26 functions under the shared mutex and turn status 0 into true. Status events
 * arriving in receiveData become the readStatus signal, which the worker receives queued. The
 * worker's signals come back through relay, tagged with the binding that created them, so results
 * from a worker that dropHandler has let go never reach this object's receivers.
 */
#include "protocols/files/m26_protocol.h"

#include "protocols/files/m26_async_handler.h"
#include "protocols/files/m26_comm.h"

#include <QMutexLocker>
#include <QThread>

M26Protocol::M26Protocol()
{
    // Registering these types lets them travel through the queued connections between the worker
    // and the protocol.
    Spectrum::registerMetaTypes();
    qRegisterMetaType<M26_status>("M26_status");
    qRegisterMetaType<M26_stab_log_entry>("M26_stab_log_entry");
    qRegisterMetaType<uint32_t>("uint32_t");
}

M26Protocol::~M26Protocol()
{
    dropHandler();
}

void M26Protocol::dropHandler()
{
    // Signals the old worker queued before this still arrive: the new binding
    // makes them stale (see relay).
    ++m_binding;
    if (!m_handler)
        return;
    // Both directions are cut before deleteLater, so no new request reaches the old worker and
    // nothing it emits later is connected here.
    m_handler->disconnect(this);
    disconnect(m_handler);
    m_handler->deleteLater();
    m_handler = nullptr;
}

template <typename Arg>
void M26Protocol::relay(void (detail::M26AsyncHandler::*from)(Arg), void (M26Protocol::*to)(Arg))
{
    // The binding is captured at connect time. The lambda runs on this object's thread and
    // compares it with the current value, so once dropHandler raises m_binding, the old worker's
    // queued signals are discarded.
    const quint64 binding = m_binding;
    connect(
        m_handler.data(), from, this,
        [this, to, binding](Arg value) {
            if (binding == m_binding)
                emit(this->*to)(value);
        },
        Qt::QueuedConnection);
}

void M26Protocol::bind(int handle, QThread *thread)
{
    // The base binding comes first and the old worker is dropped after it, even when no thread is
    // given and no new worker follows.
    M23Protocol::bind(handle, thread);
    dropHandler();
    if (!thread)
        return;
    // The new worker shares m_mutex, so its polls and this object's synchronous calls never
    // overlap on the device.
    auto *h = new detail::M26AsyncHandler(handle, m_mutex);
    h->moveToThread(thread);
    // Deleted with its thread's end, or when this object lets it go.
    connect(thread, &QThread::finished, h, &QObject::deleteLater);
    m_handler = h;
    // qOverload<> selects the argument-free readStatus signal rather than the synchronous
    // readStatus(M26_status&) of the same name.
    connect(this, qOverload<>(&M26Protocol::readStatus), h, &detail::M26AsyncHandler::readStatus, Qt::QueuedConnection);
    connect(this, &M26Protocol::stabLogEntryRead, h, &detail::M26AsyncHandler::stabLogRead, Qt::QueuedConnection);
    relay(&detail::M26AsyncHandler::statusChanged, &M26Protocol::statusChanged);
    relay(&detail::M26AsyncHandler::stabEntryAdded, &M26Protocol::stabEntryAdded);
    relay(&detail::M26AsyncHandler::stabLogEntry, &M26Protocol::stabLogEntry);
    relay(&detail::M26AsyncHandler::spectrumSecLin, &M26Protocol::spectrumSecLin);
    relay(&detail::M26AsyncHandler::spectrumSecRaw, &M26Protocol::spectrumSecRaw);
    relay(&detail::M26AsyncHandler::spectrumStab, &M26Protocol::spectrumStab);
}

void M26Protocol::unbind()
{
    Protocol::unbind();
    dropHandler();
}

// The locker lives until the function returns, so the lock covers the whole device call; the
// result is true only when the call returns 0.
#define M26_LOCKED_CALL(call)                                                                                     \
    QMutexLocker lock(m_mutex.get());                                                                             \
    return (call) == 0

bool M26Protocol::getParams(M26_params &params) const { M26_LOCKED_CALL(M26_read_params(handle(), &params, 1)); }
bool M26Protocol::setParams(const M26_params &params) const
{
    M26_LOCKED_CALL(M26_write_params(handle(), &params, 1));
}
bool M26Protocol::getMCAParams(M26_mca_params &params) const
{
    M26_LOCKED_CALL(M26_read_mca_params(handle(), &params, 1));
}
bool M26Protocol::setMCAParams(const M26_mca_params &params) const
{
    M26_LOCKED_CALL(M26_write_mca_params(handle(), &params, 1));
}
bool M26Protocol::getStab(StabState &state) const
{
    QMutexLocker lock(m_mutex.get());
    int value = 0;
    if (M26_get_stab(handle(), &value, 1) != 0)
        return false;
    state = StabState(uint32_t(value));
    return true;
}
bool M26Protocol::setStab(StabState state) const { M26_LOCKED_CALL(M26_set_stab(handle(), int(state), 1)); }
bool M26Protocol::getStatus(M26_status &status) { M26_LOCKED_CALL(M26_read_status(handle(), &status, 1)); }
bool M26Protocol::readStatus(M26_status &status) const { M26_LOCKED_CALL(M26_read_status(handle(), &status, 1)); }
bool M26Protocol::stabLogClear() const { M26_LOCKED_CALL(M26_stab_log_clear(handle(), 1)); }
bool M26Protocol::stabLogInfo(uint &a, uint &b, uint &c, uint &d) const
{
    M26_LOCKED_CALL(M26_stab_log_info(handle(), &a, &b, &c, &d, 1));
}
bool M26Protocol::stabLogRead(uint index, uint base, M26_stab_log_entry &entry) const
{
    M26_LOCKED_CALL(M26_stab_log_read(handle(), index, base, &entry, 1));
}
#undef M26_LOCKED_CALL

bool M26Protocol::stabLogRead(uint index, uint base) const
{
    // Without a worker nothing would receive the request, so false is returned instead of emitting
    // into no connection.
    if (!m_handler)
        return false;
    emit stabLogEntryRead(index, base);
    return true;
}

bool M26Protocol::energyCalib(float want1, float want2, float meas1, float meas2, float exponent, ushort &hv,
                              short &offset, short &gain, int &hvChanged) const
{
    return M26_energy_calib(want1, want2, meas1, meas2, exponent, &hv, &offset, &gain, &hvChanged) == 0;
}

QString M26Protocol::getModelName(int) { return QStringLiteral("PV-66"); }

QString M26Protocol::getFilePath(DeviceFilePaths which)
{
    // Bits are tested from Sec512 upward, so a combined selection such as Sec1024 | Stab512 yields
    // the Sec1024 path.
    const unsigned bits = unsigned(which);
    if (bits & Sec512)
        return QStringLiteral("run/spec/sec512");
    if (bits & Sec1024)
        return QStringLiteral("run/spec/sec1024");
    if (bits & Stab512)
        return QStringLiteral("run/spec/stab512");
    if (bits & Status)
        return QStringLiteral("run/status");
    return QString();
}

bool M26Protocol::isLogEntryValid(const M26_stab_log_entry &entry)
{
    const auto *bytes = reinterpret_cast<const signed char *>(&entry);
    int32_t sum = 0;
    for (size_t i = 0; i < sizeof entry; ++i)
        sum += bytes[i];
    return sum != int32_t(entry.check.get());
}

bool M26Protocol::receiveData(QVariant &data)
{
    // Any other payload type returns false and is left untouched.
    if (data.userType() != qMetaTypeId<M23_status_info>())
        return false;
    M23_status_info status;
    // A payload that statusOf cannot decode counts as word 0 and disconnects the device.
    const uint32_t word = statusOf(data, status) ? status.word4.get() : 0;
    if (word == 0)
        disconnectDevice();
    else if (word == 88)
        emit readStatus();
    // True for every status payload, whatever its word.
    return true;
}
