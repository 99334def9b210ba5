/*
 * Wraps M51 commands as bool methods, each passing its command to locked with the protocol's
 * recursive mutex, except restart. Two macros write the status reads and the set/get parameter
 * pairs, one invocation per command and record type.
 */
#include "protocols/controllers/m51_protocol.h"

#include "protocols/controllers/m51_comm.h"
#include "protocols/controllers/unit_lock.h"
#include "protocols/controllers/unit_text.h"


using unit_lock::cleared;
using unit_lock::locked;

// The mutex is recursive, so a thread that already holds it can lock it again.
M51Protocol::M51Protocol() : m_lock(std::make_shared<QMutex>(QMutex::Recursive)) {}

M51Protocol::~M51Protocol() = default;

QString M51Protocol::getFwVersion(int unit)
{
    // Nine zeroed bytes hold an eight-character reply; unit_text reads at most 8.
    char text[9] = {};
    if (!locked(m_lock.get(), M51_get_fw_version, handle(), unit, text))
        return QString();
    return unit_text(text, 8);
}

QString M51Protocol::getSerial(int unit)
{
    // Sized M51_SERIAL_SIZE + 1 (9 bytes), the size M51_get_serial passes on, so the ninth byte
    // stays 0.
    char text[M51_SERIAL_SIZE + 1] = {};
    if (!locked(m_lock.get(), M51_get_serial, handle(), unit, text))
        return QString();
    return unit_text(text, M51_SERIAL_SIZE);
}

// Each status read passes status through cleared before the command fills it, and the unit is
// widened to int for the command's unit address.
#define M51_STATUS(METHOD, FN, T)                                                                                 \
    bool M51Protocol::METHOD(unsigned short unit, T &status)                                                      \
    {                                                                                                             \
        return locked(m_lock.get(), FN, handle(), int(unit), cleared(status));                                    \
    }
// The second panel reads (HMI_AC2, HMI_FVZ2) use the same record types as the first ones, only a
// different command.
M51_STATUS(getStatusCtrl, M51_ctrl_get_status, M51_ctrl_status_t)
M51_STATUS(getStatusEvapWater, M51_ctrl_get_status_evap_water, M51_ctrl_status_evap_water_t)
M51_STATUS(getStatusEvapAir1, M51_ctrl_get_status_evap_air1, M51_ctrl_status_evap_air1_t)
M51_STATUS(getStatusEvapAir2, M51_ctrl_get_status_evap_air2, M51_ctrl_status_evap_air2_t)
M51_STATUS(getStatusCond, M51_ctrl_get_status_cond, M51_ctrl_status_cond_t)
M51_STATUS(getStatusFVZ, M51_ctrl_get_status_fvz, M51_ctrl_status_fvz_t)
M51_STATUS(getStatusHMI_AC, M51_hmi_ac_get_status, M51_hmi_ac_status_t)
M51_STATUS(getStatusHMI_AC2, M51_hmi_ac2_get_status, M51_hmi_ac_status_t)
M51_STATUS(getStatusHMI_FVZ, M51_hmi_fvz_get_status, M51_hmi_fvz_status_t)
M51_STATUS(getStatusHMI_FVZ2, M51_hmi_fvz2_get_status, M51_hmi_fvz_status_t)
#undef M51_STATUS

bool M51Protocol::setOverride(unsigned short unit, M51_ctrl_mode_override_t &mode)
{
    // The cast hands the command a const pointer to mode.
    return locked(m_lock.get(), M51_ctrl_set_override_mode, handle(), int(unit),
                  static_cast<const M51_ctrl_mode_override_t *>(&mode));
}

// SET passes a const pointer to params and GET lets the command fill params; unlike the status
// reads, GET does not pass params through cleared first.
#define M51_PARAMS(SET, GET, SET_FN, GET_FN, T)                                                                   \
    bool M51Protocol::SET(unsigned short unit, T &params)                                                         \
    {                                                                                                             \
        return locked(m_lock.get(), SET_FN, handle(), int(unit), static_cast<const T *>(&params));                \
    }                                                                                                             \
    bool M51Protocol::GET(unsigned short unit, T &params)                                                         \
    {                                                                                                             \
        return locked(m_lock.get(), GET_FN, handle(), int(unit), &params);                                        \
    }
M51_PARAMS(setParamsEvapWater, getParamsEvapWater, M51_ctrl_set_params_evap_water, M51_ctrl_get_params_evap_water,
           M51_ctrl_params_evap_water_t)
M51_PARAMS(setParamsEvapAir1, getParamsEvapAir1, M51_ctrl_set_params_evap_air1, M51_ctrl_get_params_evap_air1,
           M51_ctrl_params_evap_air1_t)
M51_PARAMS(setParamsEvapAir2, getParamsEvapAir2, M51_ctrl_set_params_evap_air2, M51_ctrl_get_params_evap_air2,
           M51_ctrl_params_evap_air2_t)
M51_PARAMS(setParamsCond, getParamsCond, M51_ctrl_set_params_cond, M51_ctrl_get_params_cond, M51_ctrl_params_cond_t)
M51_PARAMS(setParamsFVZ, getParamsFVZ, M51_ctrl_set_params_fvz, M51_ctrl_get_params_fvz, M51_ctrl_params_fvz_t)
M51_PARAMS(setParamsHMI_AC, getParamsHMI_AC, M51_hmi_ac_set_params, M51_hmi_ac_get_params, M51_hmi_ac_params_t)
M51_PARAMS(setParamsHMI_FVZ, getParamsHMI_FVZ, M51_hmi_fvz_set_params, M51_hmi_fvz_get_params, M51_hmi_fvz_params_t)
#undef M51_PARAMS

bool M51Protocol::restart(int unit)
{
    // Not under the lock; M51_restart takes no wait argument, and only result 0 counts as true.
    return M51_restart(handle(), unit) == 0;
}
