#pragma once
// The air-conditioning controller M51 for the Qt layer (device type 24): its
// commands addressed to a unit as bool methods, each (but restart) under the
// protocol's recursive lock. The controller sends no events.

#include "mxx/protocol.h"
#include "protocols/controllers/m51_records.h"

#include <QMutex>
#include <QString>

#include <memory>

class M51Protocol : public Protocol
{
    Q_OBJECT
public:
    M51Protocol();
    ~M51Protocol() override;

    int type() const override { return MXX_TYPE_M51; }

    // The text up to the first zero byte (8 characters at most); "" on failure.
    QString getFwVersion(int unit);
    QString getSerial(int unit);

    // Status records are cleared first, so a failed read leaves them zero.
    bool getStatusCtrl(unsigned short unit, M51_ctrl_status_t &status);
    bool getStatusEvapWater(unsigned short unit, M51_ctrl_status_evap_water_t &status);
    bool getStatusEvapAir1(unsigned short unit, M51_ctrl_status_evap_air1_t &status);
    bool getStatusEvapAir2(unsigned short unit, M51_ctrl_status_evap_air2_t &status);
    bool getStatusCond(unsigned short unit, M51_ctrl_status_cond_t &status);
    bool getStatusFVZ(unsigned short unit, M51_ctrl_status_fvz_t &status);
    bool getStatusHMI_AC(unsigned short unit, M51_hmi_ac_status_t &status);
    bool getStatusHMI_AC2(unsigned short unit, M51_hmi_ac_status_t &status);
    bool getStatusHMI_FVZ(unsigned short unit, M51_hmi_fvz_status_t &status);
    bool getStatusHMI_FVZ2(unsigned short unit, M51_hmi_fvz_status_t &status);

    bool setOverride(unsigned short unit, M51_ctrl_mode_override_t &mode);

    bool setParamsEvapWater(unsigned short unit, M51_ctrl_params_evap_water_t &params);
    bool setParamsEvapAir1(unsigned short unit, M51_ctrl_params_evap_air1_t &params);
    bool setParamsEvapAir2(unsigned short unit, M51_ctrl_params_evap_air2_t &params);
    bool setParamsCond(unsigned short unit, M51_ctrl_params_cond_t &params);
    bool setParamsFVZ(unsigned short unit, M51_ctrl_params_fvz_t &params);
    bool setParamsHMI_AC(unsigned short unit, M51_hmi_ac_params_t &params);
    bool setParamsHMI_FVZ(unsigned short unit, M51_hmi_fvz_params_t &params);
    bool getParamsEvapWater(unsigned short unit, M51_ctrl_params_evap_water_t &params);
    bool getParamsEvapAir1(unsigned short unit, M51_ctrl_params_evap_air1_t &params);
    bool getParamsEvapAir2(unsigned short unit, M51_ctrl_params_evap_air2_t &params);
    bool getParamsCond(unsigned short unit, M51_ctrl_params_cond_t &params);
    bool getParamsFVZ(unsigned short unit, M51_ctrl_params_fvz_t &params);
    bool getParamsHMI_AC(unsigned short unit, M51_hmi_ac_params_t &params);
    bool getParamsHMI_FVZ(unsigned short unit, M51_hmi_fvz_params_t &params);

    // Not locked and not waited for: true once the command was sent.
    bool restart(int unit);

private:
    std::shared_ptr<QMutex> m_lock;
};
