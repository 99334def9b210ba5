/*
 * Runs on the worker thread: each readStatus poll compares a freshly read status with the last
 * accepted one and, for each counter that grew, fetches what it announces (the three spectrum
 * files, the newest stabilisation log record) before it reports the status itself. Device access
 * happens under the mutex shared with M26Protocol, and the lock is released before any signal is
 * emitted, so a receiver can call back into the protocol without waiting on it.
 */
#include "protocols/files/m26_async_handler.h"

#include "protocols/files/m26_comm.h"
#include "protocols/files/m26_spectrum.h"

#include <QMutexLocker>

#include <cstring>
#include <vector>

namespace detail {

M26AsyncHandler::M26AsyncHandler(int handle, std::shared_ptr<QMutex> mutex)
    : m_handle(handle), m_status(std::make_unique<M26_status>()), m_mutex(std::move(mutex))
{
    // Zeroed first so that a failed read leaves every counter at zero, and the first poll then
    // treats any nonzero counter as new.
    std::memset(static_cast<void *>(m_status.get()), 0, sizeof *m_status);
    M26_read_status(m_handle, m_status.get(), 1);
}

M26AsyncHandler::~M26AsyncHandler() = default;

std::shared_ptr<Spectrum> M26AsyncHandler::readSpectrum(M26Protocol::DeviceFilePaths which)
{
    const QByteArray path = M26Protocol::getFilePath(which).toUtf8();
    if (path.isEmpty())
        return nullptr;
    // The 32 header bytes plus the values: 2080 = 32 + 2048 and 1056 = 32 + 1024; fromFile takes
    // only as many channels as the bytes that actually came.
    const uint32_t bytes = which == M26Protocol::Sec1024 || which == M26Protocol::Stab512 ? 2080 : 1056;
    std::vector<unsigned char> file(bytes, 0);
    uint32_t got = 0;
    {
        QMutexLocker lock(m_mutex.get());
        if (M23_file_read(m_handle, path.constData(), file.data(), bytes, 0, 0, 1024, &got, 1000, 1) != 0)
            return nullptr;
    }
    return M26Spectrum::fromFile(file.data(), got, which == M26Protocol::Stab512);
}

void M26AsyncHandler::readStatus()
{
    M26_status fresh;
    std::memset(&fresh, 0, sizeof fresh);
    {
        QMutexLocker lock(m_mutex.get());
        if (M26_read_status(m_handle, &fresh, 1) != 0)
            return;
    }
    // Only growth counts: an equal counter means nothing new was announced, and no file is read.
    if (fresh.spectra.get() > m_status->spectra.get()) {
        if (auto s = readSpectrum(M26Protocol::Sec512))
            emit spectrumSecLin(s);
        if (auto s = readSpectrum(M26Protocol::Sec1024))
            emit spectrumSecRaw(s);
        if (auto s = readSpectrum(M26Protocol::Stab512))
            emit spectrumStab(s);
    }
    if (fresh.log_records.get() > m_status->log_records.get()) {
        QMutexLocker lock(m_mutex.get());
        uint32_t a = 0, last = 0, c = 0, d = 0;
        M26_stab_log_info(m_handle, &a, &last, &c, &d, 1);
        // The log is a ring of (last + 1) records; a last word of all ones
        // names no ring.
        const uint32_t ring = last + 1u;
        M26_stab_log_entry entry;
        std::memset(&entry, 0, sizeof entry);
        // The newest record sits at (count - 1) mod ring: 10 records written into a ring of 8 give
        // slot 1.
        if (ring != 0 &&
            M26_stab_log_read(m_handle, 0, (fresh.log_records.get() - 1u) % ring, &entry, 1) == 0) {
            // Unlocked before emitting, so a receiver that reads the device through the protocol
            // does not wait on this lock.
            lock.unlock();
            emit stabEntryAdded(entry);
        }
    }
    // The stored status is replaced only here, after the signal, and only when the sequence has
    // grown.
    if (fresh.sequence.get() > m_status->sequence.get()) {
        emit statusChanged(fresh);
        *m_status = fresh;
    }
}

void M26AsyncHandler::stabLogRead(uint32_t index, uint32_t base)
{
    M26_stab_log_entry entry;
    std::memset(&entry, 0, sizeof entry);
    {
        QMutexLocker lock(m_mutex.get());
        uint32_t busy = 0, b = 0, c = 0, d = 0;
        M26_stab_log_info(m_handle, &busy, &b, &c, &d, 1);
        // A nonzero first word (offset 8 of the log information) means no record is read and
        // nothing is answered.
        if (busy != 0)
            return;
        if (M26_stab_log_read(m_handle, index, base, &entry, 1) != 0)
            std::memset(entry.data, 0, sizeof entry.data);
    }
    emit stabLogEntry(entry);
}

} // namespace detail
