#pragma once
// The older meter M16 for the Qt layer (device type 2): one bool method per
// command, its spectra (event 2020, its own channel count) as spectrumData
// and its counters (event 2031) as gmNeutData, on the device object's thread.

#include "analysis/spectrum.h"
#include "mxx/mxx_comm.h"
#include "mxx/protocol.h"
#include "protocols/meters/m15_records.h"

#include <QMetaType>
#include <QString>

#include <memory>

Q_DECLARE_METATYPE(std::shared_ptr<M16_gm_neut_total>)

class M16Protocol : public Protocol
{
    Q_OBJECT
public:
    M16Protocol();

    void bind(int handle, QThread *thread) override;
    int type() const override { return MXX_TYPE_M16; }

    bool getTemperature(float &t) const;
    bool get3Voltage(float &a, float &b, float &c) const;
    bool getHighVoltage(unsigned short &raw, float &volts) const;
    bool setHighVoltage(unsigned short v) const;
    bool getParams(M16_param_all &params) const;
    bool setParams(M16_param_all const &params) const;
    bool getOffsetADC0(int ref, unsigned short &raw, float &mv) const;
    bool setOffsetADC0(unsigned short v) const;
    bool getGainADC0(int ref, int &raw, float &factor) const;
    // The low 16 bits are sent.
    bool setGainADC0(int v) const;
    bool getOffsetCalibration(unsigned short &v) const;
    bool getGainCalibration(unsigned short &v) const;
    bool scan(unsigned short v) const;
    // Stops first; false without starting when the stop fails.
    bool startMeas(unsigned short v) const;
    bool stopMeas() const;
    // M16_energy_calib with the high-voltage exponent 0.1276.
    bool energyCalib(float p1, float p2, float q1, float q2, int n, int offRef, int gainRef, int &hv, int &off,
                     int &gain, int &hvChanged) const;
    bool linearLUT() const;
    // The value, a 512-byte table, the device's 2-byte answer.
    bool sendLUT(unsigned short v, unsigned char *table, unsigned short &answer) const;
    QString getFWVersion() const;

public slots:
    // Takes std::shared_ptr<Spectrum> and std::shared_ptr<M16_gm_neut_total> payloads.
    bool receiveData(QVariant &data) override;

signals:
    void spectrumData(std::shared_ptr<Spectrum> spectrum);
    void gmNeutData(std::shared_ptr<M16_gm_neut_total> gmNeut);
};

namespace detail {
int M16EventSpect(int id, MXX_connection *conn, const MXX_frame *frame, void *user);
int M16EventGmNeut(int id, MXX_connection *conn, const MXX_frame *frame, void *user);
// The spectrum of an event 2020: nothing when the data end before the
// channels their count announces.
QVariant M16_spectrum_payload(const unsigned char *data, int size);
} // namespace detail
