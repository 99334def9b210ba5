#include "app/replay_reader.h"

#include "analysis/spectrum_file.h"

#include <QFile>
#include <QSet>

#include <algorithm>
#include <cstring>

#include <dirent.h>

namespace {

QString recordFileName(const char *prefix, quint32 id)
{
    return QString("%1%2.spc").arg(QLatin1String(prefix)).arg(id, 6, 10, QChar('0'));
}

// Which records of `ids` have a "spect_" file in `folder`; all of them when
// the folder cannot be listed, so that each is tried as before.
std::vector<bool> modemFiles(const QString &folder, const std::vector<quint32> &ids)
{
    std::vector<bool> has(ids.size(), true);
    DIR *dir = ::opendir(QFile::encodeName(folder).constData());
    if (!dir)
        return has;
    QSet<QString> names;
    while (const dirent *e = ::readdir(dir)) {
        if (std::strncmp(e->d_name, "spect_", 6) == 0)
            names.insert(QFile::decodeName(e->d_name));
    }
    ::closedir(dir);
    for (size_t i = 0; i < ids.size(); ++i)
        has[i] = names.contains(recordFileName("spect_", ids[i]));
    return has;
}

} // namespace

ReplayReader::ReplayReader(const QString &folder, std::vector<quint32> ids, int step, int ahead,
                           int threads)
    : m_folder(folder), m_ids(std::move(ids)), m_step(size_t(std::max(step, 1))),
      m_ahead(size_t(std::max(ahead, 1)))
{
    if (m_ids.empty())
        return;
    m_modemFile = modemFiles(m_folder, m_ids);
    m_slots.resize(m_step * m_ahead);
    m_finished.assign(m_ahead, 0);
    const size_t steps = (m_ids.size() + m_step - 1) / m_step;
    const int n = int(std::min<size_t>(size_t(std::max(threads, 1)), m_step * std::min(steps, m_ahead)));
    for (int t = 0; t < n; ++t)
        m_threads.emplace_back(&ReplayReader::work, this);
}

ReplayReader::~ReplayReader()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_readable.notify_all();
    for (std::thread &t : m_threads)
        t.join();
}

ReplaySpectrum ReplayReader::read(const QString &folder, quint32 id, bool modemFile)
{
    SpectrumFileContent content;
    const bool opened =
        (modemFile && readSpectrumFile(folder + "/" + recordFileName("spect_", id), kChannels,
                                       &content) == 0) ||
        readSpectrumFile(folder + "/" + recordFileName("spect1_", id), kChannels, &content) == 0;
    ReplaySpectrum s;
    if (!opened || content.countLines < kChannels)
        return s;
    s.valid = true;
    s.counts = std::move(content.counts);
    s.liveTime = content.liveTime;
    s.clockTime = content.clockTime;
    s.fwhm = content.fwhm;
    return s;
}

void ReplayReader::work()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        // A record of a step beyond those held waits until one is taken.
        m_readable.wait(lock, [this] {
            return m_stop || m_next >= m_ids.size() || m_next < (m_takenSteps + m_ahead) * m_step;
        });
        if (m_stop || m_next >= m_ids.size())
            return;
        const size_t i = m_next++;
        lock.unlock();
        ReplaySpectrum s = read(m_folder, m_ids[i], m_modemFile[i]);
        lock.lock();
        // Its slot is free: the step that held it before was taken.
        m_slots[i % m_slots.size()] = std::move(s);
        const size_t step = i / m_step;
        const size_t inStep = std::min(m_step, m_ids.size() - step * m_step);
        if (++m_finished[step % m_ahead] == inStep && step == m_takenSteps)
            m_taken.notify_all();
    }
}

std::vector<ReplaySpectrum> ReplayReader::take()
{
    std::vector<ReplaySpectrum> out;
    std::unique_lock<std::mutex> lock(m_mutex);
    const size_t step = m_takenSteps;
    if (step * m_step >= m_ids.size())
        return out;
    const size_t first = step * m_step;
    const size_t count = std::min(m_step, m_ids.size() - first);
    size_t &finished = m_finished[step % m_ahead];
    m_taken.wait(lock, [&] { return finished == count; });
    out.reserve(count);
    const size_t slot = first % m_slots.size();
    for (size_t k = 0; k < count; ++k)
        out.push_back(std::move(m_slots[slot + k]));
    finished = 0;
    ++m_takenSteps;
    lock.unlock();
    m_readable.notify_all();
    return out;
}
