#pragma once
// Reads the spectrum files of a replayed log folder ahead of the window that
// shows them: a few threads read and parse the files of the next steps while
// the GUI thread applies the step before, and hand them over step by step in
// the order of the log. The files are small and many, so the time goes to
// opening them and, from a cold disk, to waiting for it.
#include <QString>
#include <QVector>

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

class ReplayReader
{
public:
    static constexpr int kChannels = 1024;

    // The spectra of the records `ids` of `folder`, handed out in steps of
    // `step`; at most `ahead` steps are held read but not taken, on `threads`
    // reader threads (at least one each).
    ReplayReader(const QString &folder, std::vector<quint32> ids, int step, int ahead, int threads);
    // Stops the threads, also in the middle of a step.
    ~ReplayReader();
    ReplayReader(const ReplayReader &) = delete;
    ReplayReader &operator=(const ReplayReader &) = delete;

    // The next step's spectra in the order of the ids; waits until they are
    // read. Empty once every step was taken.
    std::vector<ReplaySpectrum> take();

    // The spectrum of record `id` of `folder`: "spect_" from the modem and
    // the log download, else "spect1_" from the unit's own records.
    static ReplaySpectrum read(const QString &folder, quint32 id, bool modemFile = true);

private:
    void work();

    const QString m_folder;
    const std::vector<quint32> m_ids;
    const size_t m_step;
    const size_t m_ahead;
    // Whether a record has a "spect_" file, from one listing of the folder:
    // opening a file that is not there for every record of the unit's own
    // logs doubled the cost of a replay.
    std::vector<bool> m_modemFile;

    std::mutex m_mutex;
    std::condition_variable m_readable; // a reader may go on
    std::condition_variable m_taken;    // a step became complete
    std::vector<ReplaySpectrum> m_slots; // m_ahead steps, a ring
    std::vector<size_t> m_finished;      // records read of each held step
    size_t m_next = 0;                   // the next record a reader takes
    size_t m_takenSteps = 0;
    bool m_stop = false;
    std::vector<std::thread> m_threads;
};
