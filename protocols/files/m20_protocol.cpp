/*
 * Wires M20 to the Qt layer. The table's event rows become decoders in namespace detail, and bind
 * hooks them to the handle. Decoded live records reach receiveData as a QVariant and leave as
 * spectrumData. The command methods forward to m20_comm with wait 1 on the Protocol's handle.
 */
#include "protocols/files/m20_protocol.h"

#include "mxx/mxx_event_gen.h"
#include "protocols/files/m20_comm.h"

namespace detail {
// Expands the table's event rows into the decoder definitions declared in the header.
#define MXX_EVENT_RECORD MXX_EVENT_RECORD_DEFINE
#include "protocols/files/m20_cmds.def"
} // namespace detail

M20Protocol::M20Protocol()
{
    // Both spellings are registered, so a queued argument or variant named either way resolves to
    // the same type.
    qRegisterMetaType<std::shared_ptr<M20_live_meas_data>>("std::shared_ptr<M20_live_meas_data>");
    qRegisterMetaType<std::shared_ptr<M20_live_meas_data>>("std::tr1::shared_ptr<M20_live_meas_data>");
}

void M20Protocol::bind(int handle, QThread *)
{
    Protocol::bind(handle, nullptr);
// The base bind runs first; then each event row of the table expands into a hook on the handle.
#define MXX_EVENT_RECORD MXX_EVENT_ANY_HOOK
#include "protocols/files/m20_cmds.def"
}

bool M20Protocol::receiveData(QVariant &data)
{
    // Any other payload type is refused with false and nothing is emitted.
    if (data.userType() != qMetaTypeId<std::shared_ptr<M20_live_meas_data>>())
        return false;
    emit spectrumData(data.value<std::shared_ptr<M20_live_meas_data>>());
    return true;
}

bool M20Protocol::getStatus(M20_status &status) { return M20_Get_Status(handle(), &status, 1) == 0; }
bool M20Protocol::getParams(M20_params &params) { return M20_Get_Params(handle(), &params, 1) == 0; }
bool M20Protocol::setParams(M20_params &params) { return M20_Set_Params(handle(), &params, 1) == 0; }
bool M20Protocol::getMeasLogEntryList(int a, M20_entry_table_rec *table)
{
    return M20_Get_Meas_Log_Entry_List(handle(), a, table, 1) == 0;
}
bool M20Protocol::getMeasLogEntry(int n, M20_meas_log_entry *entry)
{
    return M20_Get_Meas_Log_Entry(handle(), n, 0, entry, 1) == 0;
}
bool M20Protocol::getNoteInfo(int a, int &info) { return M20_Get_Note_Info(handle(), a, &info, 1) == 0; }
bool M20Protocol::getNote(int a, void *dst, int b, int c, int *got)
{
    return M20_Get_Note(handle(), a, dst, b, c, got, 1) == 0;
}
bool M20Protocol::deleteEntry(int n) { return M20_Delete_Entry(handle(), n, 1, 1) == 0; }
bool M20Protocol::clearLogs() { return M20_Clear_Logs(handle(), 255, 1) == 0; }
bool M20Protocol::measure(int &value) { return M20_Measure(handle(), &value, 1) == 0; }
bool M20Protocol::sendEvent(int event) { return M20_Send_Event(handle(), event, 1) == 0; }
bool M20Protocol::setState(int state) { return M20_Set_State(handle(), state, 1) == 0; }
bool M20Protocol::getState(int *state) { return M20_Get_State(handle(), state, 1) == 0; }
bool M20Protocol::setModelRev(int revision) { return M20_set_model_rev(handle(), revision, 1) == 0; }
bool M20Protocol::getModelRev(int *revision) { return M20_get_model_rev(handle(), revision, 1) == 0; }
bool M20Protocol::getMemoryUsage(unsigned int &used, unsigned char *map)
{
    // 2044 is M20_MEMORY_REPLY (2048) less the leading u32 of used, so map must hold 2044 bytes.
    return M20_Memory_Usage(handle(), &used, reinterpret_cast<char *>(map), 2044, 1) == 0;
}
bool M20Protocol::writeFile(const QString &name, int mode, void *data, int len)
{
    // The UTF-8 temporary lives until the call returns, so its constData stays valid for the whole
    // command.
    return M20_Write_File(handle(), name.toUtf8().constData(), mode, data, len, 1) == 0;
}
bool M20Protocol::readFile(const QString &name, void *dst, int offset, int length, int *got)
{
    return M20_Read_File(handle(), name.toUtf8().constData(), dst, offset, length, got, 1) == 0;
}
