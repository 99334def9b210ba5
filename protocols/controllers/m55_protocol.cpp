/*
 * Implements M55Protocol over the C functions of m55_comm: each command runs under the shared
 * recursive mutex, sends with handle() from Protocol and reports a 0 result as true. The event
 * part of m55_cmds.def is expanded twice: once into namespace detail with MXX_EVENT_RECORD_DEFINE,
 * and once inside bind as MXX_EVENT_ANY_HOOK after Protocol::bind. receiveData turns a QVariant
 * holding a shared_ptr<M55_status_t> into statusChanged.
 */
#include "protocols/controllers/m55_protocol.h"

#include "mxx/mxx_event_gen.h"
#include "protocols/controllers/m55_comm.h"

#include <QMutexLocker>

#include <cstring>

namespace detail {
#define MXX_EVENT_RECORD MXX_EVENT_RECORD_DEFINE
#include "protocols/controllers/m55_cmds.def"
} // namespace detail

// Because the mutex is recursive, the thread that holds it can lock it again without deadlock; it
// is owned through a shared_ptr.
M55Protocol::M55Protocol() : m_lock(std::make_shared<QMutex>(QMutex::Recursive))
{
    // The record pointer is registered under its own name and under the std::tr1 spelling, so a
    // signal or QVariant naming either one resolves to the same meta type.
    qRegisterMetaType<std::shared_ptr<M55_status_t>>();
    qRegisterMetaType<std::shared_ptr<M55_status_t>>("std::tr1::shared_ptr<M55_status_t>");
}

M55Protocol::~M55Protocol() = default;

void M55Protocol::bind(int handle, QThread *)
{
    Protocol::bind(handle, nullptr);
#define MXX_EVENT_RECORD MXX_EVENT_ANY_HOOK
#include "protocols/controllers/m55_cmds.def"
}

bool M55Protocol::getStatus(M55_status_t &status, unsigned int value)
{
    QMutexLocker lock(m_lock.get());
    std::memset(static_cast<void *>(&status), 0, sizeof status);
    if (value == 0)
        return M55_get_status(handle(), &status, 1) == 0;
    // Not waited for: the answer, whenever it comes, is not this call's.
    return M55_get_status_wait(handle(), int(value), nullptr, 0) == 0;
}

bool M55Protocol::setExtCtrlMode(int mode)
{
    QMutexLocker lock(m_lock.get());
    return M55_set_ext_ctrl_mode(handle(), mode, 1) == 0;
}

bool M55Protocol::setVelRegMode(int mode)
{
    QMutexLocker lock(m_lock.get());
    return M55_set_vel_reg_mode(handle(), mode, 1) == 0;
}

bool M55Protocol::setVelocity(float value)
{
    QMutexLocker lock(m_lock.get());
    return M55_set_velocity(handle(), value, 1) == 0;
}

bool M55Protocol::setPress(float value)
{
    QMutexLocker lock(m_lock.get());
    return M55_set_press(handle(), value, 1) == 0;
}

bool M55Protocol::startMotor()
{
    QMutexLocker lock(m_lock.get());
    return M55_start_motor(handle(), 1) == 0;
}

bool M55Protocol::stopMotor()
{
    QMutexLocker lock(m_lock.get());
    return M55_stop_motor(handle(), 1) == 0;
}

bool M55Protocol::resetFault()
{
    QMutexLocker lock(m_lock.get());
    return M55_reset_fault(handle(), 1) == 0;
}

bool M55Protocol::startCapture(int value)
{
    QMutexLocker lock(m_lock.get());
    return M55_start_capture(handle(), value, 1) == 0;
}

bool M55Protocol::stopCapture()
{
    QMutexLocker lock(m_lock.get());
    return M55_stop_capture(handle(), 1) == 0;
}

bool M55Protocol::downloadCapture(int offset, int len, unsigned char *buf, int *got)
{
    QMutexLocker lock(m_lock.get());
    // Example: a null buf sends with wait 0 and no room for a reply, so true only means the send
    // returned 0; with buf, got receives the bytes taken.
    return M55_download_capture(handle(), offset, len, buf, got, buf ? 1 : 0) == 0;
}

bool M55Protocol::getParams(M55_params_t &params)
{
    QMutexLocker lock(m_lock.get());
    return M55_get_params(handle(), &params, 1) == 0;
}

bool M55Protocol::setParams(M55_params_t &params)
{
    QMutexLocker lock(m_lock.get());
    return M55_set_params(handle(), &params, 1) == 0;
}

bool M55Protocol::writeParams()
{
    QMutexLocker lock(m_lock.get());
    return M55_write_params(handle(), 1) == 0;
}

bool M55Protocol::sendDirect(const M55_direct_ctrl_req_t &request, M55_direct_ctrl_rsp_t *rsp)
{
    QMutexLocker lock(m_lock.get());
    M55_direct_ctrl_rsp_t reply;
    // The reply goes to a local record, so rsp is written only after success, and a null rsp needs
    // no special case.
    if (M55_direct_ctrl(handle(), &request, &reply, 1) != 0)
        return false;
    if (rsp)
        *rsp = reply;
    return true;
}

// The request is built without the lock; sendDirect takes it for the send.
bool M55Protocol::directCtrl(int arg, float first, float second, float third, M55_direct_ctrl_rsp_t *rsp)
{
    M55_direct_ctrl_req_t request;
    M55_direct_ctrl_three(&request, arg, first, second, third);
    return sendDirect(request, rsp);
}

bool M55Protocol::directCtrl(int arg, float first, float second, M55_direct_ctrl_rsp_t *rsp)
{
    M55_direct_ctrl_req_t request;
    M55_direct_ctrl_two(&request, arg, first, second);
    return sendDirect(request, rsp);
}

bool M55Protocol::receiveData(QVariant &data)
{
    if (!data.canConvert<std::shared_ptr<M55_status_t>>())
        return false;
    // value() hands over a copy of the shared_ptr, so all receivers share the one status record.
    emit statusChanged(data.value<std::shared_ptr<M55_status_t>>());
    return true;
}
