/*
 * Plays the air-conditioning controller M51 on the shared unit personality with letter 'K'; its
 * constructor registers nine set and get pairs by command name, so each get returns what its set
 * last wrote.
 */
#include "tests/emulator/m51_personality.h"

#include "protocols/controllers/m51_comm.h"

namespace emu {

M51Personality::M51Personality(const CtrlOptions &o, const char *serial)
    : UnitPersonality(M51_commands, int(std::size(M51_commands)), o, serial, 'K')
{
    const char *pairs[][2] = {
        {"M51_set_time", "M51_get_time"},
        {"M51_ctrl_set_params_general", "M51_ctrl_get_params_general"},
        {"M51_ctrl_set_params_evap_water", "M51_ctrl_get_params_evap_water"},
        {"M51_ctrl_set_params_evap_air1", "M51_ctrl_get_params_evap_air1"},
        {"M51_ctrl_set_params_evap_air2", "M51_ctrl_get_params_evap_air2"},
        {"M51_ctrl_set_params_cond", "M51_ctrl_get_params_cond"},
        {"M51_ctrl_set_params_fvz", "M51_ctrl_get_params_fvz"},
        {"M51_hmi_ac_set_params", "M51_hmi_ac_get_params"},
        {"M51_hmi_fvz_set_params", "M51_hmi_fvz_get_params"},
    };
    // Each pair goes to readBack as set name, then get name.
    for (const auto &p : pairs)
        readBack(p[0], p[1]);
}

} // namespace emu
