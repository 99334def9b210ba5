#pragma once
// The worker of M26Protocol on the thread given to bind: polls the status
// file when the device announces a change and reads the new spectra and
// stabilisation log records it shows. Every device access takes the lock it
// shares with the protocol, one transfer at a time.

#include "analysis/spectrum.h"
#include "protocols/files/m26_protocol.h"

#include <QMutex>
#include <QObject>

#include <cstdint>
#include <memory>

namespace detail {

class M26AsyncHandler : public QObject
{
    Q_OBJECT
public:
    // Reads the status once (without the lock, before the handler runs on
    // its thread), so that the first poll reports only what changed since.
    M26AsyncHandler(int handle, std::shared_ptr<QMutex> mutex);
    ~M26AsyncHandler() override;

    // The spectrum file of the selection as an M26Spectrum; null when the
    // selection names no spectrum file or the read failed.
    std::shared_ptr<Spectrum> readSpectrum(M26Protocol::DeviceFilePaths which);

public slots:
    void readStatus();
    // Answers with stabLogEntry, unless the log information's word 8 is set.
    void stabLogRead(uint32_t index, uint32_t base);

signals:
    void spectrumSecLin(std::shared_ptr<Spectrum> spectrum);
    void spectrumSecRaw(std::shared_ptr<Spectrum> spectrum);
    void spectrumStab(std::shared_ptr<Spectrum> spectrum);
    void statusChanged(const M26_status &status);
    void stabEntryAdded(const M26_stab_log_entry &entry);
    void stabLogEntry(const M26_stab_log_entry &entry);

private:
    int m_handle;
    std::unique_ptr<M26_status> m_status; // the last status accepted
    std::shared_ptr<QMutex> m_mutex;
};

} // namespace detail
