/*
 * Implements M60Protocol as a thin layer over the C functions of m60_comm, and no mutex is taken.
 * The command methods send with handle() from Protocol and, where they return bool, report a 0
 * result as true; all but restart wait with wait 1. The event part of m60_cmds.def is expanded
 * into namespace detail with MXX_EVENT_RECORD_DEFINE, and again inside bind as MXX_EVENT_ANY_HOOK
 * after Protocol::bind. receiveData passes the DSP, mainboard, spectrum and steppers records on to
 * their signals.
 */
#include "protocols/controllers/m60_protocol.h"

#include "mxx/mxx_event_gen.h"
#include "protocols/controllers/m60_comm.h"
#include "protocols/controllers/unit_text.h"

namespace detail {
#define MXX_EVENT_RECORD MXX_EVENT_RECORD_DEFINE
#include "protocols/controllers/m60_cmds.def"
} // namespace detail

M60Protocol::M60Protocol()
{
    // Each record pointer is registered under its own name and under the std::tr1 spelling, so a
    // signal or QVariant naming either one resolves to the same meta type.
    qRegisterMetaType<std::shared_ptr<M60_status_dsp>>();
    qRegisterMetaType<std::shared_ptr<M60_status_dsp>>("std::tr1::shared_ptr<M60_status_dsp>");
    qRegisterMetaType<std::shared_ptr<M60_status_mb>>();
    qRegisterMetaType<std::shared_ptr<M60_status_mb>>("std::tr1::shared_ptr<M60_status_mb>");
    qRegisterMetaType<std::shared_ptr<M60_spect_event>>();
    qRegisterMetaType<std::shared_ptr<M60_spect_event>>("std::tr1::shared_ptr<M60_spect_event>");
    qRegisterMetaType<std::shared_ptr<M60_status_steppers>>();
    qRegisterMetaType<std::shared_ptr<M60_status_steppers>>("std::tr1::shared_ptr<M60_status_steppers>");
}

void M60Protocol::bind(int handle, QThread *)
{
    Protocol::bind(handle, nullptr);
#define MXX_EVENT_RECORD MXX_EVENT_ANY_HOOK
#include "protocols/controllers/m60_cmds.def"
}

bool M60Protocol::getStatusMB(M60_status_mb &status) { return M60_get_status_mb(handle(), &status, 1) == 0; }
bool M60Protocol::getStatusDSP(int unit, M60_status_dsp &status)
{
    return M60_get_status_dsp(handle(), unit, &status, 1) == 0;
}
bool M60Protocol::getStatusStepper(int unit, M60_status_stepper &status)
{
    return M60_get_status_stepper(handle(), unit, &status, 1) == 0;
}
bool M60Protocol::getStatusSteppers(M60_status_steppers &status)
{
    return M60_get_status_steppers(handle(), &status, 1) == 0;
}
bool M60Protocol::getParamsDsp(int unit, M60_params_dsp &params)
{
    return M60_get_params_dsp(handle(), unit, &params, 1) == 0;
}
bool M60Protocol::setParamsDsp(int unit, M60_params_dsp &params)
{
    return M60_set_params_dsp(handle(), unit, &params, 1) == 0;
}
bool M60Protocol::getParamsMb(M60_params_mb &params) { return M60_get_params_mb(handle(), &params, 1) == 0; }
bool M60Protocol::setParamsMb(M60_params_mb &params) { return M60_set_params_mb(handle(), &params, 1) == 0; }
bool M60Protocol::getParamsStepper(int unit, M60_params_stepper *params)
{
    return M60_get_params_stepper(handle(), unit, params, 1) == 0;
}
bool M60Protocol::setParamsStepper(int unit, M60_params_stepper *params)
{
    return M60_set_params_stepper(handle(), unit, params, 1) == 0;
}
// hv and gain point to three floats. A null pointer on set is refused without sending; on get the
// command still goes out, but nothing is stored.
bool M60Protocol::getHvDsp(int unit, float *hv) { return M60_get_hv_dsp(handle(), unit, hv, 1) == 0; }
bool M60Protocol::setHvDsp(int unit, float *hv) { return M60_set_hv_dsp(handle(), unit, hv, 1) == 0; }
bool M60Protocol::getGainDsp(int unit, float *gain) { return M60_get_gain_dsp(handle(), unit, gain, 1) == 0; }
bool M60Protocol::setGainDsp(int unit, float *gain) { return M60_set_gain_dsp(handle(), unit, gain, 1) == 0; }
// Events are always set on the mainboard, unit 2, whatever board the caller works with.
bool M60Protocol::setEvents(int mask) { return M60_set_events(handle(), M60_MAINBOARD, mask, 1) == 0; }

bool M60Protocol::setStabCounter(int unit, int first, int second)
{
    // second is multiplied by 20 before sending: a second of 3 sends 60.
    return M60_set_stab_cntr(handle(), unit, first, second * 20, 1) == 0;
}

bool M60Protocol::stepperMoveTo(int unit, float first, float second, int third, unsigned long long *value)
{
    // A local uint64_t bridges unsigned long long and uint64_t, which need not be the same type;
    // *value is written back only on success.
    uint64_t v = value ? *value : 0;
    const int rc = M60_move_to(handle(), unit, first, second, third, value ? &v : nullptr, 1);
    if (rc == 0 && value)
        *value = v;
    return rc == 0;
}

bool M60Protocol::restart(int unit) const { return M60_restart(handle(), unit) == 0; }

bool M60Protocol::eraseExtFlash(int unit, int &answer) const
{
    unsigned char b[4] = {0, 0, 0, 0};
    const int rc = M60_erase_ext_flash(handle(), unit, b, 1);
    // answer is set in both cases: the reply's first four bytes as a signed int on success, 0
    // otherwise.
    answer = rc == 0 ? int(int32_t(mxx_le::get_u32(b))) : 0;
    return rc == 0;
}

bool M60Protocol::readExtFlash(int unit, short page, unsigned char *buf) const
{
    return M60_read_ext_flash(handle(), unit, page, buf, 1) == 0;
}

bool M60Protocol::writeExtFlash(int unit, short page, const unsigned char *data, unsigned len, int *) const
{
    // Any len above MXX_MAX_REQUEST becomes -1, so an unsigned value too large for int never wraps
    // into some other int.
    return M60_write_ext_flash(handle(), unit, page, data, int(len > unsigned(MXX_MAX_REQUEST) ? -1 : int(len)),
                               1) == 0;
}

bool M60Protocol::flashFW(int unit, bool first, unsigned second) const
{
    return M60_flash_FW(handle(), unit, first ? 1 : 0, int(second), 1) == 0;
}

bool M60Protocol::createDir(int unit, QString name)
{
    // The temporary QByteArray from toUtf8 lives until the end of the full expression, so
    // constData stays valid through the send.
    return M60_fop_create_dir(handle(), unit, name.toUtf8().constData(), 1) == 0;
}

bool M60Protocol::removeDir(int unit, QString name)
{
    return M60_fop_remove_dir(handle(), unit, name.toUtf8().constData(), 1) == 0;
}

bool M60Protocol::removeFile(int unit, QString name)
{
    return M60_fop_remove_file(handle(), unit, name.toUtf8().constData(), 1) == 0;
}

bool M60Protocol::openFile(int unit, QString name, int mode)
{
    return M60_fop_open_file(handle(), unit, name.toUtf8().constData(), mode, 1) == 0;
}

bool M60Protocol::fileInfo(int unit, QString name, int *info)
{
    return M60_fop_file_info(handle(), unit, name.toUtf8().constData(), info, 1) == 0;
}

bool M60Protocol::closeFile(int unit) { return M60_fop_close_file(handle(), unit, 1) == 0; }

bool M60Protocol::readFile(int unit, unsigned char *buf, int extra, int len, int *got)
{
    return M60_fop_read_file(handle(), unit, buf, extra, len, got, 1) == 0;
}

bool M60Protocol::writeFile(int unit, unsigned char *data, int extra, int len, int *answer)
{
    return M60_fop_write_file(handle(), unit, data, extra, len, answer, 1) == 0;
}

bool M60Protocol::seekFile(int unit, int position) { return M60_fop_seek_file(handle(), unit, position, 1) == 0; }

QString M60Protocol::getSerial(int unit)
{
    // serial is zero-filled, with room for 8 bytes and a terminator. Failure gives an empty
    // QString; on success, unit_text is given the buffer with a limit of 8.
    char serial[9] = {};
    if (M60_get_serial(handle(), unit, serial, 1) != 0)
        return QString();
    return unit_text(serial, 8);
}

bool M60Protocol::receiveData(QVariant &data)
{
    // Each of the four record types is tested in turn, and every one that converts is emitted on
    // its own signal.
    if (data.canConvert<std::shared_ptr<M60_status_dsp>>())
        emit statusDspData(data.value<std::shared_ptr<M60_status_dsp>>());
    if (data.canConvert<std::shared_ptr<M60_status_mb>>())
        emit statusMbData(data.value<std::shared_ptr<M60_status_mb>>());
    if (data.canConvert<std::shared_ptr<M60_spect_event>>())
        emit spectraData(data.value<std::shared_ptr<M60_spect_event>>());
    if (data.canConvert<std::shared_ptr<M60_status_steppers>>())
        emit statusSteppersData(data.value<std::shared_ptr<M60_status_steppers>>());
    return false;
}
