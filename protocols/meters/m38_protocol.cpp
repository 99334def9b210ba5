/*
 * Turns M38 event frames into spectra and forwards commands. M38_spectrum_payloads decodes an
 * event 9000 frame into two kind-1 spectra, and M38_event_spect posts them to the bound object.
 * receiveData then sorts them by channel count onto spectrumData or spectrumData256. Each command
 * wrapper waits for its reply and is true only for result 0.
 */
#include "protocols/meters/m38_protocol.h"

#include "mxx/mxx_event_gen.h"
#include "protocols/meters/m38_comm.h"

namespace detail {

namespace {

// A kind-1 spectrum of n counts from data at offset, its last channel 0.
QVariant spectrumOf(const unsigned char *data, int offset, int n)
{
    // The vector is zero-filled, and the loop reads only n - 1 counts, so the last channel stays
    // 0.
    QVector<int> counts(n);
    for (int i = 0; i < n - 1; ++i)
        counts[i] = mxx_le::get_u16(data + offset + 2 * i);
    float fwhm;
    // The width at offset 4 arrives as raw float bits and is copied out with memcpy rather than
    // converted as a number.
    const uint32_t bits = mxx_le::get_u32(data + 4);
    std::memcpy(&fwhm, &bits, 4);
    // Both spectra take these header values from the same offsets at the start of the data,
    // whatever offset their counts start at.
    auto spectrum = std::make_shared<Spectrum>(counts, quint64(mxx_le::get_u32(data + 12)),
                                               quint64(mxx_le::get_u32(data + 8)), mxx_le::get_u32(data + 28),
                                               mxx_le::get_u32(data), fwhm);
    spectrum->setType(1);
    return QVariant::fromValue(spectrum);
}

} // namespace

bool M38_spectrum_payloads(const unsigned char *data, int size, QVariant *spectrum, QVariant *spectrum256)
{
    // One size check covers both blocks: the 1024-channel counts end at byte 2082 (36 + 2 * 1023),
    // before the 256-channel block at 3036.
    if (size < M38_EVENT_SIZE)
        return false;
    *spectrum = spectrumOf(data, 36, M38_SPECT_CHANNELS);
    *spectrum256 = spectrumOf(data, M38_SPECT256_OFFSET, 256);
    return true;
}

int M38_event_spect(int, MXX_connection *, const MXX_frame *frame, void *user)
{
    QVariant spectrum, spectrum256;
    // With no user object or a short frame nothing is posted. The handler returns 0 in every case.
    if (!user || !M38_spectrum_payloads(MXX_frame_data(frame), MXX_frame_data_size(frame), &spectrum, &spectrum256))
        return 0;
    // The 1024-channel spectrum is posted before the 256-channel one, and receivers see them in
    // that order.
    MXX_post_payload(user, MXX_TYPE_M38, spectrum);
    MXX_post_payload(user, MXX_TYPE_M38, spectrum256);
    return 0;
}

#define MXX_EVENT_NOOP MXX_EVENT_NOOP_DEFINE
#include "protocols/meters/m38_cmds.def"

} // namespace detail

// The Spectrum metatypes are registered first, so spectra can travel in a QVariant.
M38Protocol::M38Protocol() { Spectrum::registerMetaTypes(); }

void M38Protocol::bind(int handle, QThread *)
{
    Protocol::bind(handle, nullptr);
// Both macros take the hook form, so each spectrum and no-op event in the table is hooked on
// binding.
#define MXX_EVENT_SPECTRUM MXX_EVENT_ANY_HOOK
#define MXX_EVENT_NOOP MXX_EVENT_ANY_HOOK
#include "protocols/meters/m38_cmds.def"
}

bool M38Protocol::receiveData(QVariant &data)
{
    // A payload that is not a spectrum is declined with false. Any spectrum is accepted, even one
    // that is emitted nowhere.
    if (!data.canConvert<std::shared_ptr<Spectrum>>())
        return false;
    const std::shared_ptr<Spectrum> spectrum = data.value<std::shared_ptr<Spectrum>>();
    // A spectrum of another kind or channel count is dropped without a signal.
    if (spectrum && spectrum->type() == 1 && spectrum->channels() == M38_SPECT_CHANNELS)
        emit spectrumData(spectrum);
    if (spectrum && spectrum->type() == 1 && spectrum->channels() == 256)
        emit spectrumData256(spectrum);
    return true;
}

bool M38Protocol::getStatus(M38_status &status) const { return M38_get_status(handle(), &status, 1) == 0; }
bool M38Protocol::getParams(M38_params &params) const { return M38_get_params(handle(), &params, 1) == 0; }
bool M38Protocol::setParams(M38_params &params) const { return M38_set_params(handle(), &params, 1) == 0; }
bool M38Protocol::getHv(float *hv) const { return M38_get_hv(handle(), hv, 1) == 0; }
bool M38Protocol::setHv(float hv) const { return M38_set_hv(handle(), hv, 1) == 0; }
bool M38Protocol::getGain(float *gain) const { return M38_get_gain(handle(), gain, 1) == 0; }
bool M38Protocol::setGain(float gain) const { return M38_set_gain(handle(), gain, 1) == 0; }
bool M38Protocol::measStart(int mode) const { return M38_meas_start(handle(), mode, 1) == 0; }
bool M38Protocol::measStop() const { return M38_meas_stop(handle(), 1) == 0; }
bool M38Protocol::energyCalib(float a, float b, float e, float *hv, float *gain, int *changed) const
{
    return M38_energy_calib(a, b, e, hv, gain, changed) == 0;
}
