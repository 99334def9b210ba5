#pragma once
// The instrument M26 ("PV-66", device type 9) for the Qt layer: its device
// files through the M23 transfer, and a worker on the thread given to bind
// that follows the status the device announces with event 9405 and delivers
// status, spectra and stabilisation log records as signals on this object's
// thread.

#include "analysis/spectrum.h"
#include "protocols/files/m23_protocol.h"
#include "protocols/files/m26_records.h"

#include <QMetaType>
#include <QPointer>
#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>

Q_DECLARE_METATYPE(M26_status)
Q_DECLARE_METATYPE(M26_stab_log_entry)

namespace detail {
class M26AsyncHandler;
}

class M26Protocol : public M23Protocol
{
    Q_OBJECT
public:
    enum StabState : uint32_t { StabOff = 0, StabOn = 1, StabAuto = 2 };
    enum DeviceFilePaths { Sec512 = 1, Sec1024 = 2, Stab512 = 4, Status = 8 };

    M26Protocol();
    ~M26Protocol() override;

    // Binds and hooks 9405; with a thread, also starts a worker on it.
    void bind(int handle, QThread *thread) override;
    // Unbinds; the worker is stopped and deleted on its thread.
    void unbind() override;
    int type() const override { return MXX_TYPE_M26; }

    bool getParams(M26_params &params) const;
    bool setParams(const M26_params &params) const;
    bool getMCAParams(M26_mca_params &params) const;
    bool setMCAParams(const M26_mca_params &params) const;
    bool getStab(StabState &state) const;
    bool setStab(StabState state) const;
    bool getStatus(M26_status &status);
    bool readStatus(M26_status &status) const;
    bool stabLogClear() const;
    bool stabLogInfo(uint &a, uint &b, uint &c, uint &d) const;
    bool stabLogRead(uint index, uint base, M26_stab_log_entry &entry) const;
    // Asks the worker for a record; it answers with stabLogEntry. False
    // without a worker.
    bool stabLogRead(uint index, uint base) const;

    // Host-side energy calibration (see M26_energy_calib); false when the
    // positions give no result.
    bool energyCalib(float want1, float want2, float meas1, float meas2, float exponent, ushort &hv,
                     short &offset, short &gain, int &hvChanged) const;

    static QString getModelName(int);
    // The file of the lowest selection bit set; "" for none.
    static QString getFilePath(DeviceFilePaths which);
    // The sum of the entry's 4184 bytes as signed bytes differs from its
    // check word.
    static bool isLogEntryValid(const M26_stab_log_entry &entry);

public slots:
    // Status event: word 4 = 88 starts a poll, 0 (the device leaves)
    // disconnects; anything else is ignored.
    bool receiveData(QVariant &data) override;

signals:
    void spectrumSecLin(std::shared_ptr<Spectrum> spectrum);
    void spectrumSecRaw(std::shared_ptr<Spectrum> spectrum);
    void spectrumStab(std::shared_ptr<Spectrum> spectrum);
    void statusChanged(const M26_status &status);
    void stabEntryAdded(const M26_stab_log_entry &entry);
    void stabLogEntry(const M26_stab_log_entry &entry);
    void readStatus();
    void stabLogEntryRead(uint32_t index, uint32_t base) const;

private:
    // Lets the worker go; what it still had queued for this object is dropped.
    void dropHandler();
    // Re-emits the worker's signal as this object's while the binding that
    // made the worker lasts.
    template <typename Arg>
    void relay(void (detail::M26AsyncHandler::*from)(Arg), void (M26Protocol::*to)(Arg));

    QPointer<detail::M26AsyncHandler> m_handler;
    std::atomic<quint64> m_binding{0}; // raised whenever a worker is let go
};
