/*
 * Ties the M24 command table to the Qt protocol. The table's event records become handlers that
 * are hooked at bind. M24 spectrum payloads are re-emitted as spectrumData. Each getter or setter
 * is one waiting command and succeeds when it returns 0.
 */
#include "protocols/files/m24_protocol.h"

#include "mxx/mxx_event_gen.h"
#include "protocols/files/m24_comm.h"

namespace detail {
#define MXX_EVENT_RECORD MXX_EVENT_RECORD_DEFINE
#include "protocols/files/m24_cmds.def"
} // namespace detail

M24Protocol::M24Protocol()
{
    qRegisterMetaType<std::shared_ptr<M24_mca_spect>>("std::shared_ptr<M24_mca_spect>");
    // The same type is registered under a second name, so either spelling in a signature resolves
    // to it.
    qRegisterMetaType<std::shared_ptr<M24_mca_spect>>("std::tr1::shared_ptr<M24_mca_spect>");
}

void M24Protocol::bind(int handle, QThread *)
{
    Protocol::bind(handle, nullptr);
#define MXX_EVENT_RECORD MXX_EVENT_ANY_HOOK
#include "protocols/files/m24_cmds.def"
}

bool M24Protocol::receiveData(QVariant &data)
{
    // Any other payload type gives false and emits nothing.
    if (data.userType() != qMetaTypeId<std::shared_ptr<M24_mca_spect>>())
        return false;
    emit spectrumData(data.value<std::shared_ptr<M24_mca_spect>>());
    return true;
}

bool M24Protocol::readStatus(M24_status &status) const { return M24_read_status(handle(), &status, 1) == 0; }
bool M24Protocol::getParams(M24_params &params) const { return M24_read_params(handle(), &params, 1) == 0; }
bool M24Protocol::setParams(const M24_params &params) const { return M24_write_params(handle(), &params, 1) == 0; }
bool M24Protocol::getMCAParams(M24_mca_params &params) const
{
    return M24_read_mca_params(handle(), &params, 1) == 0;
}
bool M24Protocol::setMCAParams(const M24_mca_params &params) const
{
    return M24_write_mca_params(handle(), &params, 1) == 0;
}
QString M24Protocol::getModelName(int) { return QStringLiteral("PV-41"); }
