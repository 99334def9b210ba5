#pragma once
// Reads a replayed log folder ahead of the window that shows it: one thread
// reads the log's lines (a log may be large or damaged, so never on the
// window's thread), a few threads read and parse the spectrum files of the
// records ahead, and the window takes the records in the order of the log.
// At most a fixed number of records is held read but not taken, however
// long the log is. The spectrum files are small and many, so their time
// goes to opening them and, from a cold disk, to waiting for it.
#include "analysis/log_folder.h"
#include "app/measurement_log.h"

#include <QFile>
#include <QString>
#include <QVector>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

// A replayed record's spectrum. A file that is missing or holds too few
// counts is not valid and has no counts: it stands for no measured spectrum.
struct ReplaySpectrum {
    QVector<int> counts; // kChannels values when valid
    bool valid = false;
    quint64 liveTime = 0;
    quint64 clockTime = 0;
    float fwhm = 0;
};

// A record line of the log with the spectrum of its record.
struct ReplayRecord {
    MeasurementLog::ReplayLine line;
    ReplaySpectrum spectrum;
};

class ReplayReader
{
public:
    static constexpr int kChannels = 1024;
    // A longer line is read up to this many bytes, its rest skipped.
    static constexpr qint64 kMaxLineBytes = LogFolder::kMaxLineBytes;

    // The records of the log `logPath` (its first line is the header) with
    // the spectra of `folder`; at most `ahead` records are held read but not
    // taken, on `threads` spectrum reader threads (at least one each). The
    // log is opened here: see opened().
    ReplayReader(const QString &folder, const QString &logPath, int ahead, int threads);
    // Stops the threads, also in the middle of the log.
    ~ReplayReader();
    ReplayReader(const ReplayReader &) = delete;
    ReplayReader &operator=(const ReplayReader &) = delete;

    // False when the log is not a file that could be opened: nothing is read.
    bool opened() const { return m_opened; }
    // The log's size when opened, and how much of it was read so far.
    qint64 size() const { return m_size; }
    qint64 bytesRead() const { return m_bytesRead.load(); }

    // The next records in the order of the log, at most `max`: those read
    // by now, or, when none is, the first that is read within `wait`. Empty
    // when none was read in time, or at the end (atEnd()).
    std::vector<ReplayRecord> take(std::chrono::milliseconds wait, size_t max);
    // The log was read to its end (or stopped) and every record taken.
    bool atEnd();
    // Stops reading and ends the threads; what was not taken is dropped.
    void stop();

    // The spectrum of record `id` of `folder`: "spect_" from the modem and
    // the log download, else "spect1_" from the unit's own records.
    static ReplaySpectrum read(const QString &folder, quint32 id, bool modemFile = true);

private:
    void readLines();
    void readSpectra();
    bool hasModemFile(quint32 id) const;

    const QString m_folder;
    QFile m_log; // read by the line thread alone
    bool m_opened = false;
    qint64 m_size = 0;
    std::atomic<qint64> m_bytesRead{0};

    // The records with a "spect_" file, sorted, from one listing of the
    // folder (the line thread makes it before the first line): opening a
    // file that is not there for every record of the unit's own logs
    // doubled the cost of a replay. Empty and unused when the folder could
    // not be listed: each record then tries it.
    std::vector<quint32> m_modemIds;
    bool m_listed = false;

    std::mutex m_mutex;
    std::condition_variable m_lineRead;  // a record line is there to read its spectrum
    std::condition_variable m_ready;     // the next record to take is complete, or the end
    std::condition_variable m_room;      // a record was taken: room for another line
    std::vector<ReplayRecord> m_slots;   // a ring of the records held
    std::vector<unsigned char> m_read;   // its records whose spectrum is read
    size_t m_lines = 0;  // record lines read so far
    size_t m_next = 0;   // the next record whose spectrum a reader takes
    size_t m_taken = 0;  // records taken
    bool m_linesEnded = false;
    bool m_stop = false;
    std::vector<std::thread> m_threads;
};
