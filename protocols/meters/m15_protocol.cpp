/*
 * Connects the M15 command set to the Qt Protocol layer. The table's event rows are expanded into
 * handlers, with the spectrum ones decoding their payload into a Spectrum wrapped in a QVariant.
 * bind hooks those rows for the handle, and receiveData turns each spectrum payload into a
 * spectrumData signal. The command methods call the matching M15 function with wait 1. The
 * constructor calls Spectrum::registerMetaTypes before any handle is bound.
 */
#include "protocols/meters/m15_protocol.h"

#include "mxx/mxx_event_gen.h"
#include "protocols/meters/m15_comm.h"

namespace detail {

QVariant M15_spectrum_payload(const unsigned char *data, int size)
{
    // 552 bytes is the 40-byte header plus 256 two-byte counts. Shorter data gives an empty
    // QVariant, which receiveData rejects.
    if (size < 552)
        return QVariant();
    QVector<int> counts(256);
    for (int i = 0; i < 256; ++i)
        counts[i] = mxx_le::get_u16(data + 40 + 2 * i);
    // Live and clock times at offsets 16 and 20 are read as signed 32-bit and passed to Spectrum
    // as quint64. The total comes from offset 24 and the sequence from offset 4, and fwhm is fixed
    // at 0.
    const qint64 live = int32_t(mxx_le::get_u32(data + 16)), clock = int32_t(mxx_le::get_u32(data + 20));
    auto spectrum = std::make_shared<Spectrum>(counts, quint64(live), quint64(clock), mxx_le::get_u32(data + 24),
                                               mxx_le::get_u32(data + 4), 0.0f);
    return QVariant::fromValue(spectrum);
}

// Expands the table's spectrum and no-op event rows with their definition macros, inside detail
// next to the decoder.
#define MXX_EVENT_SPECTRUM MXX_EVENT_SPECTRUM_DEFINE
#define MXX_EVENT_NOOP MXX_EVENT_NOOP_DEFINE
#include "protocols/meters/m15_cmds.def"

} // namespace detail

M15Protocol::M15Protocol() { Spectrum::registerMetaTypes(); }

void M15Protocol::bind(int handle, QThread *)
{
    // The thread argument is dropped and nullptr is passed on. The table is then read again with
    // both event kinds mapped to MXX_EVENT_ANY_HOOK, which hooks each such row on this handle.
    Protocol::bind(handle, nullptr);
#define MXX_EVENT_SPECTRUM MXX_EVENT_ANY_HOOK
#define MXX_EVENT_NOOP MXX_EVENT_ANY_HOOK
#include "protocols/meters/m15_cmds.def"
}

bool M15Protocol::receiveData(QVariant &data)
{
    // Any payload that is not a std::shared_ptr<Spectrum> returns false without emitting,
    // including the empty QVariant from a short frame.
    if (!data.canConvert<std::shared_ptr<Spectrum>>())
        return false;
    emit spectrumData(data.value<std::shared_ptr<Spectrum>>());
    return true;
}

bool M15Protocol::getTemperature(float &t) const { return M15_Get_Temperature(handle(), &t, 1) == 0; }
bool M15Protocol::startMeas(unsigned short value, bool flag) const
{
    return M15_Start_Meas(handle(), value, flag ? 1 : 0, 1) == 0;
}
bool M15Protocol::stopMeas() const { return M15_Stop_Meas(handle(), 1) == 0; }
bool M15Protocol::getParams(M15_param &params) const { return M15_Get_Param(handle(), &params, 1) == 0; }
bool M15Protocol::setParams(M15_param &params) const { return M15_Set_Param(handle(), &params, 1) == 0; }
bool M15Protocol::setOffsetADC(unsigned short v) const { return M15_Set_OffsetADC(handle(), v, 1) == 0; }
bool M15Protocol::setLLDiscr(unsigned short v) const { return M15_Set_LLDiscr(handle(), v, 1) == 0; }
bool M15Protocol::setHighVoltage(unsigned short v) const { return M15_Set_High_Voltage(handle(), v, 1) == 0; }

QString M15Protocol::getFwVersion() const
{
    char text[8] = {};
    // The result is ignored; because the buffer starts zeroed, a failed command still yields a
    // terminated empty text. qstrnlen stops at 8 when no zero byte came back.
    M15_Get_SW_Version(handle(), text, 1);
    return QString::fromLatin1(text, int(qstrnlen(text, sizeof text)));
}

bool M15Protocol::backlightTest(signed char v) const { return M15_Set_Backlight(handle(), v, 1) == 0; }
bool M15Protocol::buzzerTest() const { return M15_Buzzer_Test(handle(), 1) == 0; }
bool M15Protocol::getVoltage(short &v) const { return M15_Get_Voltage(handle(), &v, 1) == 0; }
bool M15Protocol::getCurrent(short &v) const { return M15_Get_Current(handle(), &v, 1) == 0; }
bool M15Protocol::getAccumCurrent(short &v) const { return M15_Get_Accum_Current(handle(), &v, 1) == 0; }
bool M15Protocol::getHighVoltage(short &v) const { return M15_Get_High_Voltage(handle(), &v, 1) == 0; }
bool M15Protocol::get4Voltage(short &a, short &b, short &c, short &d) const
{
    return M15_Get_4_Voltage(handle(), &a, &b, &c, &d, 1) == 0;
}

bool M15Protocol::energyCalib(float p1, float p2, float q1, float q2, int n, int &hv, int &changed) const
{
    return M15_Energy_Calib(handle(), p1, p2, q1, q2, n, &hv, &changed) == 0;
}
