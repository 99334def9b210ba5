/*
 * Plays the climate unit M50 on the shared unit personality with letter 'K', registering four
 * parameter set and get pairs for read-back. pick narrows the parameter commands 8201 and 8202 to
 * the record of the unit kind the address names, and reply answers 8021 with an empty success.
 */
#include "tests/emulator/m50_personality.h"

#include "protocols/controllers/m50_comm.h"

namespace emu {

M50Personality::M50Personality(const CtrlOptions &o, const char *serial)
    : UnitPersonality(M50_commands, int(std::size(M50_commands)), o, serial, 'K')
{
    readBack("M50_hmi_set_params", "M50_hmi_get_params");
    readBack("M50_heater_set_params", "M50_heater_get_params");
    readBack("M50_evap_set_params", "M50_evap_get_params");
    readBack("M50_cond_set_params", "M50_cond_get_params");
}

const MXX_cmd_def *M50Personality::pick(unsigned id, unsigned word, int request_size, int *score) const
{
    // Other ids, and address word 5, go through the shared choice.
    if ((id != 8201 && id != 8202) || word == 5)
        return UnitPersonality::pick(id, word, request_size, score);
    // Indexed by the kind 1 to 3; slot 0 is never read.
    static const int kRecord[] = {0, int(sizeof(M50_hmi_params)), int(sizeof(M50_heater_params)),
                                  int(sizeof(M50_evap_params))};
    const unsigned kind = word & 0xff;
    const MXX_cmd_def *c = nullptr;
    // A read asks for the row whose reply has the kind's record size; a write must carry exactly
    // that record, so word 0x0102 (kind 2, heater) accepts only a request of
    // sizeof(M50_heater_params).
    if (kind >= 1 && kind <= 3 && (id == 8201 || request_size == kRecord[kind]))
        c = MXX_cmd_match(M50_commands, id, word, request_size, id == 8201 ? kRecord[kind] : -1, score);
    // No match reports score 0, so the address refuses the command.
    if (!c && score)
        *score = 0;
    return c;
}

Reply M50Personality::reply(const MXX_cmd_def &cmd, unsigned unit, const unsigned char *data, int n)
{
    // A default Reply, without going through the shared handling.
    if (cmd.id == 8021)
        return Reply{};
    return UnitPersonality::reply(cmd, unit, data, n);
}

} // namespace emu
