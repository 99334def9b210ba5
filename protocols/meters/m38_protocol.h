#pragma once
// The FPGA probe M38 for the Qt layer (device type 16): one bool method per
// command and each measurement (event 9000) as two spectra, spectrumData
// with 1024 channels and then spectrumData256 with 256.

#include "analysis/spectrum.h"
#include "mxx/mxx_comm.h"
#include "mxx/protocol.h"
#include "protocols/meters/m38_records.h"

#include <memory>

class M38Protocol : public Protocol
{
    Q_OBJECT
public:
    M38Protocol();

    void bind(int handle, QThread *thread) override;
    int type() const override { return MXX_TYPE_M38; }

    bool getStatus(M38_status &status) const;
    bool getParams(M38_params &params) const;
    bool setParams(M38_params &params) const;
    bool getHv(float *hv) const;
    bool setHv(float hv) const;
    bool getGain(float *gain) const;
    bool setGain(float gain) const;
    bool measStart(int mode) const;
    bool measStop() const;
    // M38_energy_calib; false when it found no new setting.
    bool energyCalib(float a, float b, float e, float *hv, float *gain, int *changed) const;

public slots:
    // Spectra of kind 1: 1024 channels to spectrumData, 256 to spectrumData256.
    bool receiveData(QVariant &data) override;

signals:
    void spectrumData(std::shared_ptr<Spectrum> spectrum);
    void spectrumData256(std::shared_ptr<Spectrum> spectrum);
};

namespace detail {
int M38_event_spect(int id, MXX_connection *conn, const MXX_frame *frame, void *user);
int M38_event_pulse(int id, MXX_connection *conn, const MXX_frame *frame, void *user);
// The two spectra of an event 9000 (at least 3548 data bytes), else false.
bool M38_spectrum_payloads(const unsigned char *data, int size, QVariant *spectrum, QVariant *spectrum256);
} // namespace detail
