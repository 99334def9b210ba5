#pragma once
// The instrument M58 for the Qt layer (device type 20): one bool method per
// command, the transmit-buffer download, and its status, spectra, spectrum
// and identification results (events 10001, 10005, 10002, 10009) as typed
// signals on the device object's thread.

#include "mxx/mxx_comm.h"
#include "mxx/protocol.h"
#include "protocols/meters/m58_records.h"

#include <QMetaType>

#include <memory>

Q_DECLARE_METATYPE(std::shared_ptr<M58_status>)
Q_DECLARE_METATYPE(std::shared_ptr<M58_spectra>)
Q_DECLARE_METATYPE(std::shared_ptr<M58_spectrum>)
Q_DECLARE_METATYPE(std::shared_ptr<M58_identify_results>)

class M58Protocol : public Protocol
{
    Q_OBJECT
public:
    M58Protocol();

    void bind(int handle, QThread *thread) override;
    int type() const override { return MXX_TYPE_M58; }

    bool setParams(M58_params &params) const;
    bool getParams(M58_params &params) const;
    bool getStatus(M58_status &status) const;
    bool shutdown() const;
    bool getVersions(M58_versions &versions) const;
    bool getMemoryUsage(M58_memory_usage &usage) const;
    // The last two numbers are cut to 16 bits.
    bool deleteRecord(int first, int second, int third, int fourth) const;
    // The transmit buffer into buf (capacity bytes): false when a step fails
    // or the data would not fit (see M58_tx_buff_download).
    bool txBuffDownload(int a, unsigned b, int c, int d, int e, int f, int *out1, int *out2, int *out3, char *buf,
                        int capacity, int *total) const;

public slots:
    // Emits the signal of each record type the payload converts to; returns false.
    bool receiveData(QVariant &data) override;

signals:
    void statusData(std::shared_ptr<M58_status> status);
    void spectraData(std::shared_ptr<M58_spectra> spectra);
    void spectrumData(std::shared_ptr<M58_spectrum> spectrum);
    void identifyResultsData(std::shared_ptr<M58_identify_results> identify);
};

namespace detail {
int M58StatusEvent(int id, MXX_connection *conn, const MXX_frame *frame, void *user);
int M58SpectraEvent(int id, MXX_connection *conn, const MXX_frame *frame, void *user);
int M58SpectrumEvent(int id, MXX_connection *conn, const MXX_frame *frame, void *user);
int M58IdentifyResultsEvent(int id, MXX_connection *conn, const MXX_frame *frame, void *user);
} // namespace detail
