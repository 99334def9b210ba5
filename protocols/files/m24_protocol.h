#pragma once
// The MCA instrument M24 ("PV-41", device type 8) for the Qt layer: its
// status, parameters and analyser parameters through the data buffer, and
// its spectrum events (8601) handed on as raw records.

#include "mxx/mxx_comm.h"
#include "mxx/protocol.h"
#include "protocols/files/m22_records.h"

#include <QMetaType>
#include <QString>

#include <memory>

Q_DECLARE_METATYPE(std::shared_ptr<M24_mca_spect>)

class M24Protocol : public Protocol
{
    Q_OBJECT
public:
    M24Protocol();

    void bind(int handle, QThread *thread) override;
    int type() const override { return MXX_TYPE_M24; }

    bool readStatus(M24_status &status) const;
    bool getParams(M24_params &params) const;
    bool setParams(const M24_params &params) const;
    bool getMCAParams(M24_mca_params &params) const;
    bool setMCAParams(const M24_mca_params &params) const;
    static QString getModelName(int);

public slots:
    bool receiveData(QVariant &data) override;

signals:
    void spectrumData(std::shared_ptr<M24_mca_spect> spectrum);
};

namespace detail {
int M24EventSpect(int id, MXX_connection *conn, const MXX_frame *frame, void *user);
}
