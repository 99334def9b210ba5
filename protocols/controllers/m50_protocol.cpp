/*
 * Wraps M50 commands as bool methods and runs status polls on a worker object. Most methods pass
 * their command to locked with the shared recursive mutex, and the worker holds that same mutex
 * while it reads, so polls and direct commands take turns. bind creates the worker on the given
 * thread and wires requests to it and results back, queued both ways. releaseHandler disconnects
 * and deletes the worker on every rebind, unbind and destruction.
 */
#include "protocols/controllers/m50_protocol.h"

#include "protocols/controllers/m50_comm.h"
#include "protocols/controllers/unit_lock.h"
#include "protocols/controllers/unit_text.h"

#include <QMutexLocker>
#include <QThread>

using unit_lock::cleared;
using unit_lock::locked;

namespace detail {

namespace {

// Reads the interruption flag of the thread running the call; for the slots below that is the
// worker's thread, so requestInterruption on that thread stops them.
bool stopping()
{
    return QThread::currentThread()->isInterruptionRequested();
}

} // namespace

M50AsyncHandler::M50AsyncHandler(int conn, std::shared_ptr<QMutex> lock) : m_conn(conn), m_lock(std::move(lock)) {}

template <typename T>
void M50AsyncHandler::read(int (*fn)(int, int, T *, int), int addr, void (M50AsyncHandler::*signal)(T))
{
    T st;
    // Only a result of 0 emits the signal, so refused, unanswered and failed reads emit nothing.
    if (fn(m_conn, addr, cleared(st), 1) == 0)
        emit(this->*signal)(st);
}

void M50AsyncHandler::readHmi(int addr) { read(M50_hmi_get_status, addr, &M50AsyncHandler::statusHmiData); }
void M50AsyncHandler::readHeater(int addr) { read(M50_heater_get_status, addr, &M50AsyncHandler::statusHeaterData); }
void M50AsyncHandler::readEvap(int addr) { read(M50_evap_get_status, addr, &M50AsyncHandler::statusEvapData); }

void M50AsyncHandler::getHHEStatus(int subnet)
{
    // Example: subnet 0x100 reads groups 0x104 and 0x304, subnet 0x300 reads all three, and a
    // subnet with neither bit reads nothing; other bits are ignored.
    const bool first = subnet & 0x100, second = subnet & 0x200;
    const struct {
        bool on;
        int addr;
    } groups[] = {{first, 0x104}, {second, 0x204}, {first || second, 0x304}};
    for (const auto &g : groups) {
        if (!g.on)
            continue;
        // The lock is held for a group and let go between groups, so other
        // commands of the protocol get their turn.
        QMutexLocker lock(m_lock.get());
        for (void (M50AsyncHandler::*one)(int) :
             {&M50AsyncHandler::readHmi, &M50AsyncHandler::readHeater, &M50AsyncHandler::readEvap}) {
            // Checked before each of the three reads, so an interrupted poll can stop partway
            // through a group, and the locker releases the mutex on return.
            if (stopping())
                return;
            (this->*one)(g.addr);
        }
    }
}

void M50AsyncHandler::getCondStatus()
{
    // Checked before taking the lock, so a request queued after interruption neither waits for the
    // lock nor reads.
    if (stopping())
        return;
    M50_cond_status st;
    QMutexLocker lock(m_lock.get());
    if (M50_cond_get_status(m_conn, cleared(st), 1) == 0)
        emit statusCondData(st);
}

void M50AsyncHandler::getHmiStatus(int addr)
{
    if (stopping())
        return;
    QMutexLocker lock(m_lock.get());
    readHmi(addr);
}

void M50AsyncHandler::getHeaterStatus(int addr)
{
    if (stopping())
        return;
    QMutexLocker lock(m_lock.get());
    readHeater(addr);
}

void M50AsyncHandler::getEvapStatus(int addr)
{
    if (stopping())
        return;
    QMutexLocker lock(m_lock.get());
    readEvap(addr);
}

} // namespace detail

M50Protocol::M50Protocol() : m_lock(std::make_shared<QMutex>(QMutex::Recursive))
{
    // Registered so these records can be carried as arguments of the queued status signals.
    qRegisterMetaType<M50_cond_status>("M50_cond_status");
    qRegisterMetaType<M50_hmi_status>("M50_hmi_status");
    qRegisterMetaType<M50_heater_status>("M50_heater_status");
    qRegisterMetaType<M50_evap_status>("M50_evap_status");
}

M50Protocol::~M50Protocol() { releaseHandler(); }

void M50Protocol::bind(int handle, QThread *thread)
{
    Protocol::bind(handle, nullptr);
    // Any previous worker is let go before a new one is made, so at most one worker answers this
    // protocol.
    releaseHandler();
    // Without a thread no worker exists, and every readStatus method returns false.
    if (!thread)
        return;
    using H = detail::M50AsyncHandler;
    m_handler = new H(handle, m_lock);
    H *h = m_handler;
    m_handler->moveToThread(thread);
    // Deletes the worker on its own thread once that thread finishes, unless it has already been
    // let go.
    connect(thread, &QThread::finished, h, &QObject::deleteLater);
    // Queued both ways: requests run on the worker's thread, and results are delivered on this
    // object's thread.
    const auto q = Qt::QueuedConnection;
    connect(this, &M50Protocol::getHHEStatus, h, &H::getHHEStatus, q);
    connect(this, &M50Protocol::getCondStatus, h, &H::getCondStatus, q);
    connect(this, &M50Protocol::getHmiStatus, h, &H::getHmiStatus, q);
    connect(this, &M50Protocol::getHeaterStatus, h, &H::getHeaterStatus, q);
    connect(this, &M50Protocol::getEvapStatus, h, &H::getEvapStatus, q);
    connect(h, &H::statusCondData, this, &M50Protocol::statusCondData, q);
    connect(h, &H::statusHmiData, this, &M50Protocol::statusHmiData, q);
    connect(h, &H::statusHeaterData, this, &M50Protocol::statusHeaterData, q);
    connect(h, &H::statusEvapData, this, &M50Protocol::statusEvapData, q);
}

void M50Protocol::unbind()
{
    Protocol::unbind();
    releaseHandler();
}

// A worker object of an earlier binding must not go on reading with its old
// handle (by then perhaps another connection's) nor answer this one's requests.
void M50Protocol::releaseHandler()
{
    // Taken and nulled first, so the readStatus methods report false from here on.
    detail::M50AsyncHandler *h = m_handler.data();
    m_handler = nullptr;
    if (!h)
        return;
    // Both directions are cut, so new requests no longer reach the worker and its results no
    // longer reach this object.
    disconnect(this, nullptr, h, nullptr);
    disconnect(h, nullptr, this, nullptr);
    h->deleteLater();
}

bool M50Protocol::setParamsHmi(unsigned short unit, M50_hmi_params &params)
{
    // The cast hands the setter a const pointer to params.
    return locked(m_lock.get(), M50_hmi_set_params, handle(), int(unit), static_cast<const M50_hmi_params *>(&params));
}
bool M50Protocol::getParamsHmi(unsigned short unit, M50_hmi_params &params)
{
    // The getter writes the reply into params through the plain pointer; the bool is whatever
    // locked returns.
    return locked(m_lock.get(), M50_hmi_get_params, handle(), int(unit), &params);
}
bool M50Protocol::getStatusHmi(unsigned short unit, M50_hmi_status &status)
{
    return locked(m_lock.get(), M50_hmi_get_status, handle(), int(unit), &status);
}
bool M50Protocol::setParamsHeat(unsigned short unit, M50_heater_params &params)
{
    return locked(m_lock.get(), M50_heater_set_params, handle(), int(unit),
                  static_cast<const M50_heater_params *>(&params));
}
bool M50Protocol::getParamsHeat(unsigned short unit, M50_heater_params &params)
{
    return locked(m_lock.get(), M50_heater_get_params, handle(), int(unit), &params);
}
bool M50Protocol::getStatusHeat(unsigned short unit, M50_heater_status &status)
{
    return locked(m_lock.get(), M50_heater_get_status, handle(), int(unit), &status);
}
bool M50Protocol::setParamsEvap(unsigned short unit, M50_evap_params &params)
{
    return locked(m_lock.get(), M50_evap_set_params, handle(), int(unit), static_cast<const M50_evap_params *>(&params));
}
bool M50Protocol::getParamsEvap(unsigned short unit, M50_evap_params &params)
{
    return locked(m_lock.get(), M50_evap_get_params, handle(), int(unit), &params);
}
bool M50Protocol::getStatusEvap(unsigned short unit, M50_evap_status &status)
{
    return locked(m_lock.get(), M50_evap_get_status, handle(), int(unit), &status);
}
bool M50Protocol::setParamsCond(M50_cond_params &params)
{
    return locked(m_lock.get(), M50_cond_set_params, handle(), static_cast<const M50_cond_params *>(&params));
}
bool M50Protocol::getParamsCond(M50_cond_params &params)
{
    return locked(m_lock.get(), M50_cond_get_params, handle(), &params);
}
bool M50Protocol::getStatusCond(M50_cond_status &status)
{
    return locked(m_lock.get(), M50_cond_get_status, handle(), &status);
}

bool M50Protocol::eraseExtFlash(int unit, int &result) const
{
    unsigned char b[4] = {0, 0, 0, 0};
    const bool ok = locked(m_lock.get(), M50_erase_ext_flash, handle(), unit, static_cast<void *>(b));
    // The four bytes are read little-endian and reinterpreted as signed. For example, bytes FF FF
    // FF FF give 0xFFFFFFFF, which becomes -1, and bytes 01 00 00 00 give 1.
    result = int(int32_t(mxx_le::get_u32(b)));
    return ok;
}

bool M50Protocol::readExtFlash(int unit, short page, unsigned char *buf) const
{
    return locked(m_lock.get(), M50_read_ext_flash, handle(), unit, int(page), static_cast<void *>(buf));
}

bool M50Protocol::writeExtFlash(int unit, short page, const unsigned char *data, unsigned int len) const
{
    // A length above MXX_MAX_REQUEST is passed as -1 rather than converted, so a huge unsigned
    // length never wraps into some other int.
    const int n = len > unsigned(MXX_MAX_REQUEST) ? -1 : int(len);
    return locked(m_lock.get(), M50_write_ext_flash, handle(), unit, int(page), static_cast<const void *>(data), n);
}

bool M50Protocol::flashFW(int unit, bool a, unsigned int b) const
{
    return locked(m_lock.get(), M50_flash_FW, handle(), unit, a ? 1 : 0, int(b));
}

QString M50Protocol::getFwVersion(int unit)
{
    // Nine zeroed bytes hold an eight-character reply, so the ninth byte stays 0 and unit_text is
    // limited to 8.
    char text[9] = {};
    if (!locked(m_lock.get(), M50_get_fw_version, handle(), unit, static_cast<char *>(text)))
        return QString();
    return unit_text(text, 8);
}

bool M50Protocol::setCondModeManual(M50_cond_mode_manual &mode)
{
    // Only result 0 counts as true; a refusal, a missing reply or a link failure gives false.
    return M50_cond_set_manual_mode(handle(), &mode, 1) == 0;
}
bool M50Protocol::setHmiModeManual(unsigned short unit, M50_hmi_mode_manual &mode)
{
    return M50_hmi_set_manual_mode(handle(), unit, &mode, 1) == 0;
}
bool M50Protocol::setEvapModeManual(unsigned short unit, M50_evap_mode_manual &mode)
{
    return M50_evap_set_manual_mode(handle(), unit, &mode, 1) == 0;
}
bool M50Protocol::setHeaterModeManual(unsigned short unit, M50_heater_mode_manual &mode)
{
    return M50_heater_set_manual_mode(handle(), unit, &mode, 1) == 0;
}
bool M50Protocol::getErrorLog(unsigned short unit, M50_error_log &log)
{
    return M50_get_error_log(handle(), unit, &log, 1) == 0;
}
bool M50Protocol::resetErrorLog(unsigned short unit) { return M50_reset_error_log(handle(), unit, 1) == 0; }
bool M50Protocol::restart(int unit) { return M50_restart(handle(), unit, 1) == 0; }

bool M50Protocol::readStatusHHE(int subnet)
{
    // The signal goes out even when there is no worker; the return value only tells whether
    // m_handler was alive when it was emitted.
    emit getHHEStatus(subnet);
    return m_handler != nullptr;
}
bool M50Protocol::readStatusCond()
{
    emit getCondStatus();
    return m_handler != nullptr;
}
bool M50Protocol::readStatusHmi(int addr)
{
    emit getHmiStatus(addr);
    return m_handler != nullptr;
}
bool M50Protocol::readStatusHeater(int addr)
{
    emit getHeaterStatus(addr);
    return m_handler != nullptr;
}
bool M50Protocol::readStatusEvap(int addr)
{
    emit getEvapStatus(addr);
    return m_handler != nullptr;
}

// Leaves data untouched and reports true.
bool M50Protocol::receiveData(QVariant &) { return true; }
