#pragma once
// The climate unit M50 for the Qt layer (device type 22): its commands as
// bool methods, most under the protocol's recursive lock, and the status of
// its units read by a worker object on the thread given to bind, reported
// through queued signals.

#include "mxx/protocol.h"
#include "protocols/controllers/m50_records.h"

#include <QMetaType>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>

Q_DECLARE_METATYPE(M50_cond_status)
Q_DECLARE_METATYPE(M50_hmi_status)
Q_DECLARE_METATYPE(M50_heater_status)
Q_DECLARE_METATYPE(M50_evap_status)

namespace detail {

// Reads status on its thread, holding the protocol's lock around each read
// (around each group of a poll), and emits what was read; failed reads are
// dropped. Once the thread is asked to stop (QThread::requestInterruption)
// a poll ends after the read in flight and requests still queued read nothing.
class M50AsyncHandler : public QObject
{
    Q_OBJECT
public:
    M50AsyncHandler(int conn, std::shared_ptr<QMutex> lock);

signals:
    void statusCondData(M50_cond_status status);
    void statusHmiData(M50_hmi_status status);
    void statusHeaterData(M50_heater_status status);
    void statusEvapData(M50_evap_status status);

public slots:
    // The panel, heater and evaporator at 0x104 (bit 0x100 of subnet), at
    // 0x204 (bit 0x200) and at 0x304 (either bit), group by group.
    void getHHEStatus(int subnet);
    void getCondStatus();
    void getHmiStatus(int addr);
    void getHeaterStatus(int addr);
    void getEvapStatus(int addr);

private:
    // One status read at addr; on success its signal is emitted.
    template <typename T> void read(int (*fn)(int, int, T *, int), int addr, void (M50AsyncHandler::*signal)(T));
    void readHmi(int addr);
    void readHeater(int addr);
    void readEvap(int addr);

    int m_conn;
    std::shared_ptr<QMutex> m_lock;
};

} // namespace detail

class M50Protocol : public Protocol
{
    Q_OBJECT
public:
    M50Protocol();
    ~M50Protocol() override;

    // The base bind; with a thread, a new worker object on it, its slots fed
    // by the request signals and its status signals passed on (the worker
    // object ends with the thread).
    void bind(int handle, QThread *thread) override;
    // The base unbind; the worker object is let go (deleted on its thread
    // once its current read is done).
    void unbind() override;
    int type() const override { return MXX_TYPE_M50; }

    bool setParamsHmi(unsigned short unit, M50_hmi_params &params);
    bool getParamsHmi(unsigned short unit, M50_hmi_params &params);
    bool getStatusHmi(unsigned short unit, M50_hmi_status &status);
    bool setParamsHeat(unsigned short unit, M50_heater_params &params);
    bool getParamsHeat(unsigned short unit, M50_heater_params &params);
    bool getStatusHeat(unsigned short unit, M50_heater_status &status);
    bool setParamsEvap(unsigned short unit, M50_evap_params &params);
    bool getParamsEvap(unsigned short unit, M50_evap_params &params);
    bool getStatusEvap(unsigned short unit, M50_evap_status &status);
    bool setParamsCond(M50_cond_params &params);
    bool getParamsCond(M50_cond_params &params);
    bool getStatusCond(M50_cond_status &status);
    // result receives the 4-byte reply (meaningful only when true).
    bool eraseExtFlash(int unit, int &result) const;
    bool readExtFlash(int unit, short page, unsigned char *buf) const;
    bool writeExtFlash(int unit, short page, const unsigned char *data, unsigned int len) const;
    bool flashFW(int unit, bool a, unsigned int b) const;
    // Up to the first zero byte, 8 characters at most; "" on failure.
    QString getFwVersion(int unit);

    // Not locked: they rely on the connection's one command in flight.
    bool setCondModeManual(M50_cond_mode_manual &mode);
    bool setHmiModeManual(unsigned short unit, M50_hmi_mode_manual &mode);
    bool setEvapModeManual(unsigned short unit, M50_evap_mode_manual &mode);
    bool setHeaterModeManual(unsigned short unit, M50_heater_mode_manual &mode);
    bool getErrorLog(unsigned short unit, M50_error_log &log);
    bool resetErrorLog(unsigned short unit);
    bool restart(int unit);

    // Each emits its request signal; true when a worker object takes it.
    bool readStatusHHE(int subnet);
    bool readStatusCond();
    bool readStatusHmi(int addr);
    bool readStatusHeater(int addr);
    bool readStatusEvap(int addr);

signals:
    void getHHEStatus(int subnet);
    void getCondStatus();
    void getHmiStatus(int addr);
    void getHeaterStatus(int addr);
    void getEvapStatus(int addr);
    void statusCondData(M50_cond_status status);
    void statusHmiData(M50_hmi_status status);
    void statusHeaterData(M50_heater_status status);
    void statusEvapData(M50_evap_status status);

public slots:
    // The unit sends no events.
    bool receiveData(QVariant &data) override;

private:
    void releaseHandler();

    // Deleted when its thread ends, or when let go.
    QPointer<detail::M50AsyncHandler> m_handler;
    std::shared_ptr<QMutex> m_lock;
};
