#pragma once
// The older meter M15 for the Qt layer (device type 1): one bool method per
// command (true when the command function returned 0) and its spectra
// (event 2020, 256 channels) as spectrumData on the device object's thread.

#include "analysis/spectrum.h"
#include "mxx/mxx_comm.h"
#include "mxx/protocol.h"
#include "protocols/meters/m15_records.h"

#include <QString>

#include <memory>

class M15Protocol : public Protocol
{
    Q_OBJECT
public:
    M15Protocol();

    void bind(int handle, QThread *thread) override;
    int type() const override { return MXX_TYPE_M15; }

    bool getTemperature(float &t) const;
    // The value and the flag (0 or 1).
    bool startMeas(unsigned short value, bool flag) const;
    bool stopMeas() const;
    bool getParams(M15_param &params) const;
    bool setParams(M15_param &params) const;
    bool setOffsetADC(unsigned short v) const;
    bool setLLDiscr(unsigned short v) const;
    bool setHighVoltage(unsigned short v) const;
    // The version text up to its first zero byte, at most 8 characters; empty
    // when the command failed.
    QString getFwVersion() const;
    bool backlightTest(signed char v) const;
    bool buzzerTest() const;
    bool getVoltage(short &v) const;
    bool getCurrent(short &v) const;
    bool getAccumCurrent(short &v) const;
    bool getHighVoltage(short &v) const;
    bool get4Voltage(short &a, short &b, short &c, short &d) const;
    // M15_Energy_Calib: false only when the peaks give no new high voltage.
    bool energyCalib(float p1, float p2, float q1, float q2, int n, int &hv, int &changed) const;

public slots:
    // Takes std::shared_ptr<Spectrum> payloads.
    bool receiveData(QVariant &data) override;

signals:
    void spectrumData(std::shared_ptr<Spectrum> spectrum);
};

namespace detail {
int M15EventSpect(int id, MXX_connection *conn, const MXX_frame *frame, void *user);
int M15EventTotal(int id, MXX_connection *conn, const MXX_frame *frame, void *user);
int M15EventButton(int id, MXX_connection *conn, const MXX_frame *frame, void *user);
// The spectrum of an event 2020 (at least 552 data bytes).
QVariant M15_spectrum_payload(const unsigned char *data, int size);
} // namespace detail
