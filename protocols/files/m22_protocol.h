#pragma once
// The MCA instrument M22 ("NC-58", device type 6) for the Qt layer: each
// method one command with wait 1, true when it returned 0; its 512-channel
// spectrum events (8350) as M22Spectrum objects through spectrumData.

#include "analysis/spectrum.h"
#include "mxx/mxx_comm.h"
#include "mxx/protocol.h"
#include "protocols/files/m22_records.h"

#include <QMetaType>
#include <QString>
#include <QVariant>

#include <memory>

Q_DECLARE_METATYPE(std::shared_ptr<M22_mca_spect>)

class M22Protocol : public Protocol
{
    Q_OBJECT
public:
    M22Protocol();

    void bind(int handle, QThread *thread) override;
    int type() const override { return MXX_TYPE_M22; }

    bool startMeas();
    bool stopMeas();
    bool getStatus(M22_status &status);
    bool getParams(M22_params &params);
    bool setParams(M22_params params);
    bool getParamsMca(M22_params_mca &params);
    bool setParamsMca(M22_params_mca params);
    bool getMeasLogNumEntries(int &x, int &y);
    bool getMeasLogEntry(int a, int b, M22_meas_entry &entry);
    bool clearLogs(int which);
    bool getWP(unsigned int &wp);
    bool setWP(unsigned int wp);
    static QString getModelName(int);

    // Not a slot of its own: the base's slot reaches it.
    bool receiveData(QVariant &data) override;

signals:
    void spectrumData(std::shared_ptr<Spectrum> spectrum);
};

// The spectrum event's data (at least 1036 bytes) as an M22Spectrum in a
// std::shared_ptr<Spectrum>: channels 0 to 510 from the record, channel 511
// zero, the totals and the ADC number from its header.
QVariant M22_build_spectrum(const unsigned char *data, int size);

namespace detail {
int M22EventSpect(int id, MXX_connection *conn, const MXX_frame *frame, void *user);
}
