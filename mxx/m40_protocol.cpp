/*
 * Connects the spectrometer unit to the Qt layer. The constructor registers the shared-pointer
 * record types, and bind hooks the event decoders from the table rows. receiveData turns a
 * delivered measurement record into spectrumData, and the remaining methods wrap the command
 * functions with wait 1.
 */
#include "mxx/m40_protocol.h"

#include "mxx/m17_comm.h"
#include "mxx/m40_comm.h"
#include "mxx/mxx_event_gen.h"

namespace detail {
#define MXX_EVENT MXX_EVENT_DEFINE
#include "mxx/m40_cmds.def"
} // namespace detail

M40Protocol::M40Protocol()
{
    // Registration lets queued signal connections carry these pointer types.
    qRegisterMetaType<std::shared_ptr<M40_spect16d>>();
    qRegisterMetaType<std::shared_ptr<M40_aircomm_status>>();
    qRegisterMetaType<std::shared_ptr<M40_aircomm_packet>>();
}

void M40Protocol::bind(int handle, QThread *)
{
    // The thread argument is dropped; the base is bound with nullptr.
    Protocol::bind(handle, nullptr);
// One hook for each MXX_EVENT row of mxx/m40_cmds.def.
#define MXX_EVENT MXX_EVENT_HOOK
#include "mxx/m40_cmds.def"
}

bool M40Protocol::receiveData(QVariant &data)
{
    // Any other payload type returns false and emits nothing.
    if (data.userType() != qMetaTypeId<std::shared_ptr<M40_spect16d>>())
        return false;
    emit spectrumData(data.value<std::shared_ptr<M40_spect16d>>());
    return true;
}

// Only a result of 0 gives true, so refused (1), no reply (255) and unsent (negative) all look the
// same.
bool M40Protocol::getParams(M40_params &params) const { return M40_get_params(handle(), &params, 1) == 0; }
bool M40Protocol::setParams(M40_params &params) const { return M40_set_params(handle(), &params, 1) == 0; }
bool M40Protocol::getStatus(M40_status &status) const { return M40_get_status(handle(), &status, 1) == 0; }
bool M40Protocol::startMeasure(int value) const { return M40_start_meas(handle(), value, 1) == 0; }
// Returns the raw result, so a caller can tell a refusal from a missing reply.
int M40Protocol::startMeasureResult(int value, int &status) const
{
    return M40_start_meas_status(handle(), value, &status, 1);
}
bool M40Protocol::stopMeasure() const { return M40_stop_meas(handle(), 1) == 0; }
bool M40Protocol::setLogging(int on) const { return M40_logging_enable(handle(), on, 1) == 0; }
bool M40Protocol::setBgStab(int on) const { return M40_bgstab_enable(handle(), on, 1) == 0; }
bool M40Protocol::getLogInfo(M40_log_info &info) const { return M40_get_log_info(handle(), &info, 1) == 0; }

bool M40Protocol::spectEntry(int index, M40_log_spect_entry &entry, int &status) const
{
    return M40_get_spect_log_entry(handle(), index, &entry, &status, 1) == 0;
}

bool M40Protocol::stabEntry(int log, int index, M40_log_stab_entry &entry) const
{
    return M40_get_stab_log_entry(handle(), log, index, &entry, 1) == 0;
}

bool M40Protocol::resetLog(int log, int value) const { return M40_reset_log(handle(), log, value, 1) == 0; }

bool M40Protocol::getGroupInfo(int first, M40_log_group_info &info) const
{
    return M40_get_log_group_info(handle(), first, &info, 1) == 0;
}

bool M40Protocol::setModel(int &revision) const { return M17_set_model_rev(handle(), revision, 1) == 0; }
