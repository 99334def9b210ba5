#pragma once
// The DSP and stepper controller M60 for the Qt layer (device type 26): its
// boards' commands as bool methods (true when the command returned 0) and
// its four events as signals on the device object's thread.

#include "mxx/mxx_comm.h"
#include "mxx/protocol.h"
#include "protocols/controllers/m60_records.h"

#include <QMetaType>
#include <QString>

#include <memory>

Q_DECLARE_METATYPE(std::shared_ptr<M60_status_dsp>)
Q_DECLARE_METATYPE(std::shared_ptr<M60_status_mb>)
Q_DECLARE_METATYPE(std::shared_ptr<M60_spect_event>)
Q_DECLARE_METATYPE(std::shared_ptr<M60_status_steppers>)

class M60Protocol : public Protocol
{
    Q_OBJECT
public:
    M60Protocol();

    // The base bind, then the four event decoders; the thread is not used.
    void bind(int handle, QThread *thread) override;
    int type() const override { return MXX_TYPE_M60; }

    bool getStatusMB(M60_status_mb &status);
    bool getStatusDSP(int unit, M60_status_dsp &status);
    bool getStatusStepper(int unit, M60_status_stepper &status);
    bool getStatusSteppers(M60_status_steppers &status);
    bool getParamsDsp(int unit, M60_params_dsp &params);
    bool setParamsDsp(int unit, M60_params_dsp &params);
    bool getParamsMb(M60_params_mb &params);
    bool setParamsMb(M60_params_mb &params);
    bool getParamsStepper(int unit, M60_params_stepper *params);
    bool setParamsStepper(int unit, M60_params_stepper *params);
    // Three floats each.
    bool getHvDsp(int unit, float *hv);
    bool setHvDsp(int unit, float *hv);
    bool getGainDsp(int unit, float *gain);
    bool setGainDsp(int unit, float *gain);
    // To the mainboard.
    bool setEvents(int mask);
    // Sends first and second × 20.
    bool setStabCounter(int unit, int first, int second);
    bool stepperMoveTo(int unit, float first, float second, int third, unsigned long long *value);
    // Sent without waiting for a reply.
    bool restart(int unit) const;
    // answer: the 4-byte reply, 0 when the command fails.
    bool eraseExtFlash(int unit, int &answer) const;
    bool readExtFlash(int unit, short page, unsigned char *buf) const;
    bool writeExtFlash(int unit, short page, const unsigned char *data, unsigned len, int *unused) const;
    bool flashFW(int unit, bool first, unsigned second) const;
    // Names travel as UTF-8.
    bool createDir(int unit, QString name);
    bool removeDir(int unit, QString name);
    bool removeFile(int unit, QString name);
    bool openFile(int unit, QString name, int mode);
    bool fileInfo(int unit, QString name, int *info);
    bool closeFile(int unit);
    bool readFile(int unit, unsigned char *buf, int extra, int len, int *got);
    bool writeFile(int unit, unsigned char *data, int extra, int len, int *answer);
    bool seekFile(int unit, int position);
    // The serial number as Latin-1 text up to its first zero; "" on failure.
    QString getSerial(int unit);

public slots:
    // Emits the signal of each record type the payload converts to; false.
    bool receiveData(QVariant &data) override;

signals:
    void statusDspData(std::shared_ptr<M60_status_dsp> status);
    void statusMbData(std::shared_ptr<M60_status_mb> status);
    void spectraData(std::shared_ptr<M60_spect_event> spectra);
    void statusSteppersData(std::shared_ptr<M60_status_steppers> status);
};

namespace detail {
int M60SpectrumEvent(int id, MXX_connection *conn, const MXX_frame *frame, void *user);
int M60StatusDspEvent(int id, MXX_connection *conn, const MXX_frame *frame, void *user);
int M60StatusMbEvent(int id, MXX_connection *conn, const MXX_frame *frame, void *user);
int M60StatusSteppersEvent(int id, MXX_connection *conn, const MXX_frame *frame, void *user);
} // namespace detail
