/*
 * Connects the M16 command set to the Qt Protocol layer. The spectrum and record event rows of
 * m16_cmds.def are expanded into handlers, and bind hooks them for the handle. receiveData routes
 * each payload to spectrumData or gmNeutData by the shared-pointer type it holds. The command
 * methods call the matching M16 function with wait 1 and return true only when it returned 0. The
 * constructor registers the Spectrum and counter-record meta types before any handle is bound.
 */
#include "protocols/meters/m16_protocol.h"

#include "mxx/mxx_event_gen.h"
#include "protocols/meters/m16_comm.h"

namespace detail {

QVariant M16_spectrum_payload(const unsigned char *data, int size)
{
    // The fixed header is 22 bytes. The channel count at offset 12 is signed, so a zero or
    // negative count yields a Spectrum with no channels rather than a failure.
    if (size < 22)
        return QVariant();
    const int n = int16_t(mxx_le::get_u16(data + 12));
    QVector<int> counts;
    if (n > 0) {
        // Each channel needs 2 bytes after the header: n 1024 needs at least 2070 bytes, otherwise
        // the event gives an empty QVariant.
        if (size - 22 < 2 * n)
            return QVariant();
        counts.resize(n);
        for (int i = 0; i < n; ++i)
            counts[i] = mxx_le::get_u16(data + 22 + 2 * i);
    }
    // Live and clock times sit at offsets 0 and 4 as signed 32-bit, and the total at 8. fwhm is at
    // 14 in hundredths (850 gives 8.5), and the sequence is at 20 as signed 16-bit.
    const qint64 live = int32_t(mxx_le::get_u32(data)), clock = int32_t(mxx_le::get_u32(data + 4));
    const float fwhm = float(int16_t(mxx_le::get_u16(data + 14))) / 100;
    const int sequence = int16_t(mxx_le::get_u16(data + 20));
    auto spectrum = std::make_shared<Spectrum>(counts, quint64(live), quint64(clock), mxx_le::get_u32(data + 8),
                                               uint(sequence), fwhm);
    return QVariant::fromValue(spectrum);
}

#define MXX_EVENT_SPECTRUM MXX_EVENT_SPECTRUM_DEFINE
#define MXX_EVENT_RECORD MXX_EVENT_RECORD_DEFINE
#include "protocols/meters/m16_cmds.def"

} // namespace detail

M16Protocol::M16Protocol()
{
    Spectrum::registerMetaTypes();
    // The record's pointer type is registered under both spellings of its name, so a lookup by
    // either string finds the same type.
    qRegisterMetaType<std::shared_ptr<M16_gm_neut_total>>("std::shared_ptr<M16_gm_neut_total>");
    qRegisterMetaType<std::shared_ptr<M16_gm_neut_total>>("std::tr1::shared_ptr<M16_gm_neut_total>");
}

void M16Protocol::bind(int handle, QThread *)
{
    // As in M15Protocol, the thread argument is dropped. Both event kinds of the table are then
    // expanded through MXX_EVENT_ANY_HOOK, which hooks each such row on this handle.
    Protocol::bind(handle, nullptr);
#define MXX_EVENT_SPECTRUM MXX_EVENT_ANY_HOOK
#define MXX_EVENT_RECORD MXX_EVENT_ANY_HOOK
#include "protocols/meters/m16_cmds.def"
}

bool M16Protocol::receiveData(QVariant &data)
{
    // Spectrum is checked first. A payload that is neither type, such as the empty QVariant from a
    // short frame, returns false without emitting.
    if (data.canConvert<std::shared_ptr<Spectrum>>()) {
        emit spectrumData(data.value<std::shared_ptr<Spectrum>>());
        return true;
    }
    if (data.canConvert<std::shared_ptr<M16_gm_neut_total>>()) {
        emit gmNeutData(data.value<std::shared_ptr<M16_gm_neut_total>>());
        return true;
    }
    return false;
}

bool M16Protocol::getTemperature(float &t) const { return M16_Get_Temperature(handle(), &t, 1) == 0; }
bool M16Protocol::get3Voltage(float &a, float &b, float &c) const
{
    return M16_Get_3_Voltage(handle(), &a, &b, &c, 1) == 0;
}
bool M16Protocol::getHighVoltage(unsigned short &raw, float &volts) const
{
    return M16_Get_High_Voltage(handle(), &raw, &volts, 1) == 0;
}
bool M16Protocol::setHighVoltage(unsigned short v) const { return M16_Set_High_Voltage(handle(), v, 1) == 0; }
bool M16Protocol::getParams(M16_param_all &params) const { return M16_Get_Param(handle(), &params, 1) == 0; }
bool M16Protocol::setParams(M16_param_all const &params) const { return M16_Set_Param(handle(), &params, 1) == 0; }
bool M16Protocol::getOffsetADC0(int ref, unsigned short &raw, float &mv) const
{
    return M16_Get_Offset_ADC0(handle(), ref, &raw, &mv, 1) == 0;
}
bool M16Protocol::setOffsetADC0(unsigned short v) const { return M16_Set_Offset_ADC0(handle(), v, 1) == 0; }
bool M16Protocol::getGainADC0(int ref, int &raw, float &factor) const
{
    // value starts as the caller's raw, so on failure raw is written back unchanged and factor is
    // left untouched.
    int32_t value = raw;
    const bool ok = M16_Get_Gain_ADC0(handle(), ref, &value, &factor, 1) == 0;
    raw = value;
    return ok;
}
// Only the low 16 bits are sent: -1 goes out as 65535.
bool M16Protocol::setGainADC0(int v) const { return M16_Set_Gain_ADC0(handle(), v & 0xffff, 1) == 0; }
bool M16Protocol::getOffsetCalibration(unsigned short &v) const
{
    return M16_Get_Offset_Calibration(handle(), &v, 1) == 0;
}
bool M16Protocol::getGainCalibration(unsigned short &v) const { return M16_Get_Gain_Calibration(handle(), &v, 1) == 0; }
bool M16Protocol::scan(unsigned short v) const { return M16_scan(handle(), v, 1) == 0; }

bool M16Protocol::startMeas(unsigned short v) const
{
    // The measurement is stopped first. When the stop does not return 0, nothing is started and
    // false is returned.
    if (M16_Stop_Meas(handle(), 1) != 0)
        return false;
    return M16_Start_Meas(handle(), v, 1) == 0;
}

bool M16Protocol::stopMeas() const { return M16_Stop_Meas(handle(), 1) == 0; }

bool M16Protocol::energyCalib(float p1, float p2, float q1, float q2, int n, int offRef, int gainRef, int &hv,
                              int &off, int &gain, int &hvChanged) const
{
    // The high-voltage exponent is fixed at 0.1276 here. The outputs change only when
    // M16_energy_calib finds a solution, and that is also when true is returned.
    return M16_energy_calib(handle(), p1, p2, q1, q2, n, offRef, gainRef, 0.1276f, &hv, &off, &gain, &hvChanged) ==
           0;
}

bool M16Protocol::linearLUT() const { return M16_LUT_LIN(handle(), 1) == 0; }
bool M16Protocol::sendLUT(unsigned short v, unsigned char *table, unsigned short &answer) const
{
    return M16_Set_LUT(handle(), v, table, &answer, 1) == 0;
}

QString M16Protocol::getFWVersion() const
{
    char text[8] = {};
    // The result is ignored; the zeroed buffer makes a failed command give an empty string, and
    // qstrnlen caps the length at 8 when no zero byte came back.
    M16_Get_SW_Version(handle(), text, 1);
    return QString::fromLatin1(text, int(qstrnlen(text, sizeof text)));
}
