/*
 * Wraps each M18 command function in a bool method that is true only on result 0. Each one uses
 * the object's bound handle and waits for the reply (last argument 1). The model-name and feature
 * methods are static and go straight to the table lookups without a connection. Beyond the handle,
 * the methods keep no state. The few that take lengths check or narrow them before the command
 * function sees them.
 */
#include "protocols/meters/m18_protocol.h"

#include "protocols/meters/m18_comm.h"

#include <climits>

// Screen must stay the same size as M18_screen, the record the screen command carries.
static_assert(sizeof(M18Protocol::Screen) == sizeof(M18_screen), "the screen image");

M18Protocol::M18Protocol() = default;

// The thread argument is ignored and the base is bound with none. No event is hooked for this
// device.
void M18Protocol::bind(int handle, QThread *) { Protocol::bind(handle, nullptr); }

QString M18Protocol::getModelName(int model) { return QString::fromLatin1(M18_model_name(model)); }

bool M18Protocol::modelHasFeature(int model, ModelFeats feats)
{
    // The flags are unpacked to their raw bits, and the lookup then ignores any bit above 0x80.
    return M18_model_has_feature(model, unsigned(int(feats)));
}

// Only result 0 maps to true here and in every wrapper below. A refusal, no usable reply and a
// failed link all read as false.
bool M18Protocol::getParams(M18_params &params) const { return M18_Get_Params(handle(), &params, 1) == 0; }
bool M18Protocol::setParams(M18_params const &params) const { return M18_Set_Params(handle(), &params, 1) == 0; }
bool M18Protocol::getStatus(M18_status &status) const { return M18_Get_Status(handle(), &status, 1) == 0; }
// x and y are written only when the command succeeds, so they keep their old values on false.
bool M18Protocol::getStabLogNumEntries(int &x, int &y) const
{
    return M18_Get_Stab_Log_Num_Entries(handle(), &x, &y, 1) == 0;
}
bool M18Protocol::getStabLogEntry(int a, int b, int c, M18_stab_log_entry &entry) const
{
    return M18_Get_Stab_Log_Entry(handle(), a, b, c, &entry, 1) == 0;
}
bool M18Protocol::getAssayLogNumEntries(int &x, int &y) const
{
    return M18_Get_Assay_Log_Num_Entries(handle(), &x, &y, 1) == 0;
}
bool M18Protocol::getAssayLogEntry(int a, int b, int c, M18_assay_log_entry &entry) const
{
    return M18_Get_Assay_Log_Entry(handle(), a, b, c, &entry, 1) == 0;
}
bool M18Protocol::getIdentLogNumEntries(int &x, int &y) const
{
    return M18_Get_Ident_Log_Num_Entries(handle(), &x, &y, 1) == 0;
}
// Either pointer may be null; only the record that c selects is filled.
bool M18Protocol::getIdentLogEntry(int a, int b, int c, M18_ident_log_entry *ident, M18_spect_log_entry *spect) const
{
    return M18_Get_Ident_Log_Entry(handle(), a, b, c, ident, spect, 1) == 0;
}
bool M18Protocol::getSurveyLogNumEntries(int &x, int &y) const
{
    return M18_Get_Survey_Log_Num_Entries(handle(), &x, &y, 1) == 0;
}
bool M18Protocol::getSurveyLogEntry(int a, int b, M18_survey_log_entry &entry) const
{
    return M18_Get_Survey_Log_Entry(handle(), a, b, &entry, 1) == 0;
}
bool M18Protocol::getSpectLogNumEntries(int a, int &x, int &y) const
{
    return M18_Get_Spect_Log_Num_Entries(handle(), a, &x, &y, 1) == 0;
}
bool M18Protocol::getSpectLogEntry(int a, int b, int c, M18_spect_log_entry &entry) const
{
    return M18_Get_Spect_Log_Entry(handle(), a, b, c, &entry, 1) == 0;
}
bool M18Protocol::getAirSpectLogNumEntries(int &x, int &y) const
{
    return M18_Get_AirSpect_Log_Num_Entries(handle(), &x, &y, 1) == 0;
}
bool M18Protocol::getAirSpectLogEntry(int a, int b, M18_airspect_log_entry &entry) const
{
    return M18_Get_AirSpect_Log_Entry(handle(), a, b, &entry, 1) == 0;
}
bool M18Protocol::clearLogs(int which) const { return M18_Clear_Logs(handle(), which, 1) == 0; }
bool M18Protocol::getLogList(M18_log_list &list) const { return M18_Get_Log_List(handle(), &list, 1) == 0; }
bool M18Protocol::setLogList(M18_log_list const &list) const { return M18_Set_Log_List(handle(), &list, 1) == 0; }
bool M18Protocol::getGPSCoords(MXX_gps_coords &coords) const { return M18_Get_GPS_Coords(handle(), &coords, 1) == 0; }

bool M18Protocol::memoryUsage(int &used, unsigned char *map, unsigned long long len) const
{
    // A null map is rejected even with len 0. len is compared in its unsigned width, so the
    // narrowing to int below cannot wrap.
    if (!map || len > (unsigned long long)M18_MEMORY_MAP_MAX)
        return false;
    return M18_Memory_Usage(handle(), &used, map, int(len), 1) == 0;
}

// true is sent as 1 and false as 0.
bool M18Protocol::offPMT(bool off) const { return M18_PMT_Off(handle(), off ? 1 : 0, 1) == 0; }
// The event goes out as its int value.
bool M18Protocol::sendEvent(EventType event) const { return M18_Send_Event(handle(), int(event), 1) == 0; }
bool M18Protocol::getScreen(Screen &screen) const { return M18_Get_Screen(handle(), &screen, 1) == 0; }
bool M18Protocol::clearNucLib() const { return M18_Clear_Nuc_Lib(handle(), 1) == 0; }
bool M18Protocol::testNucLib() const { return M18_Test_Nuc_Lib(handle(), 1) == 0; }

bool M18Protocol::readNucLib(unsigned short a, unsigned short b, unsigned char *buf, unsigned long long len) const
{
    // Lengths above INT_MAX are clamped, not rejected, so the command function is told about at
    // most INT_MAX bytes of room.
    const int capacity = len > (unsigned long long)INT_MAX ? INT_MAX : int(len);
    return M18_Read_Nuc_Lib(handle(), a, b, buf, capacity, 1) == 0;
}

bool M18Protocol::writeNucLib(unsigned short index, unsigned short len, unsigned char *data) const
{
    // index, len and data go to the command function unchanged.
    return M18_Write_Nuc_Lib(handle(), index, len, data, 1) == 0;
}
