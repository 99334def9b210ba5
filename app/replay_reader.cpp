/*
 * Streams a replayed log through a ring of slots shared under one mutex. The constructor starts
 * one line thread and between one and ring-size spectrum threads. The line thread lists the
 * folder's modem files, then parses each record line into slot m_lines modulo the ring size,
 * waiting on m_room while the ring is full. Spectrum threads claim records by m_next, read their
 * files without the lock and mark m_read; take hands them out in log order from m_taken. stop,
 * also run by the destructor, sets m_stop, wakes all three condition variables and joins.
 */
#include "app/replay_reader.h"

#include "analysis/log_folder.h"
#include "analysis/spectrum_file.h"

#include <QFileInfo>

#include <algorithm>
#include <cstring>

#include <dirent.h>

namespace {

// The record whose "spect_" file is named `name`, when it is one: the name
// must be the one LogFolder::recordFileName gives, so that it is the file a record
// would open.
bool modemFileId(const char *name, quint32 *id)
{
    const char *prefix = LogFolder::kRecordPrefix, *suffix = LogFolder::kSpectrumSuffix;
    const size_t n = std::strlen(name), p = std::strlen(prefix), s = std::strlen(suffix);
    // At least one digit between prefix and suffix and at most ten, the most a 32-bit id has in
    // decimal.
    if (n <= p + s || n > p + s + 10 || std::strncmp(name, prefix, p) != 0 ||
        std::strcmp(name + n - s, suffix) != 0)
        return false;
    quint64 v = 0;
    for (size_t i = p; i < n - s; ++i) {
        if (name[i] < '0' || name[i] > '9')
            return false;
        v = v * 10 + quint64(name[i] - '0');
    }
    // A value over 32 bits is rejected, and so is any name that recordFileName would not give back
    // for the parsed id.
    if (v > 0xffffffffu || LogFolder::recordFileName(prefix, quint32(v)) != QLatin1String(name))
        return false;
    *id = quint32(v);
    return true;
}

} // namespace

ReplayReader::ReplayReader(const QString &folder, const QString &logPath, int ahead, int threads)
    : m_folder(folder), m_log(logPath)
{
    // Only a file: a pipe or a device could keep the reader waiting for
    // ever, or never end.
    if (!QFileInfo(logPath).isFile() || !m_log.open(QIODevice::ReadOnly | QIODevice::Text))
        return;
    m_opened = true;
    m_size = m_log.size();
    // At least one slot, so no modulo by the ring size divides by zero.
    m_slots.resize(size_t(std::max(ahead, 1)));
    m_read.assign(m_slots.size(), 0);
    m_threads.emplace_back(&ReplayReader::readLines, this);
    const int n = std::max(1, std::min(threads, int(m_slots.size())));
    for (int t = 0; t < n; ++t)
        m_threads.emplace_back(&ReplayReader::readSpectra, this);
}

ReplayReader::~ReplayReader()
{
    stop();
}

void ReplayReader::stop()
{
    {
        // Set under the mutex so that a thread between its predicate check and its wait cannot
        // miss the notifications below.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_lineRead.notify_all();
    m_ready.notify_all();
    m_room.notify_all();
    for (std::thread &t : m_threads)
        t.join();
    // Cleared so that a second stop, such as the destructor's after an explicit one, joins
    // nothing.
    m_threads.clear();
}

ReplaySpectrum ReplayReader::read(const QString &folder, quint32 id, bool modemFile)
{
    SpectrumFileContent content;
    const bool opened =
        (modemFile && readSpectrumFile(folder + "/" + LogFolder::recordFileName(LogFolder::kRecordPrefix, id), kChannels,
                                       &content) == 0) ||
        readSpectrumFile(folder + "/" + LogFolder::recordFileName(LogFolder::kUnitRecordPrefix, id), kChannels, &content) == 0;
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

bool ReplayReader::hasModemFile(quint32 id) const
{
    // Until the listing is published, or when the folder could not be listed, every id is tried as
    // a modem file.
    return !m_listed || std::binary_search(m_modemIds.begin(), m_modemIds.end(), id);
}

void ReplayReader::readLines()
{
    auto stopped = [this] {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_stop;
    };
    // The folder's "spect_" files, before the first record needs them.
    if (DIR *dir = ::opendir(QFile::encodeName(m_folder).constData())) {
        std::vector<quint32> ids;
        size_t seen = 0;
        while (const dirent *e = ::readdir(dir)) {
            quint32 id;
            if (modemFileId(e->d_name, &id))
                ids.push_back(id);
            // The stop flag is checked once every 4096 entries, so a huge folder can be abandoned
            // without locking for each entry.
            if (++seen % 4096 == 0 && stopped())
                break;
        }
        ::closedir(dir);
        std::sort(ids.begin(), ids.end());
        std::lock_guard<std::mutex> lock(m_mutex);
        m_modemIds = std::move(ids);
        m_listed = true;
    }

    bool header = true;
    bool longLine = false; // the next read is the rest of a line longer than kMaxLineBytes
    while (!m_log.atEnd() && !stopped()) {
        const QByteArray line = m_log.readLine(kMaxLineBytes);
        // Atomic, because bytesRead reads it from another thread without the mutex.
        m_bytesRead = m_log.pos();
        if (line.isEmpty() && !m_log.atEnd())
            break; // a read error
        // A line longer than any record line (line ends lost, or junk) is
        // read as far as the limit: the rest is no line of its own.
        const bool rest = longLine;
        // A chunk that ends without a newline before the end of the file marks the next chunk as
        // that line's rest, which is never parsed.
        longLine = !line.endsWith('\n') && !m_log.atEnd();
        MeasurementLog::ReplayLine parsed;
        // The first line is the header and is never parsed as a record.
        const bool isRecord = !header && !rest && MeasurementLog::readLine(line, &parsed);
        header = false;
        if (!isRecord)
            continue;
        std::unique_lock<std::mutex> lock(m_mutex);
        // Waits while m_lines - m_taken equals the slot count, that is, while every slot holds an
        // untaken record.
        m_room.wait(lock, [this] { return m_stop || m_lines < m_taken + m_slots.size(); });
        if (m_stop)
            break;
        // With 4 slots, record index 5 lands in slot 1, and only once m_taken is at least 2, so
        // index 1 has left that slot.
        m_slots[m_lines % m_slots.size()].line = parsed;
        ++m_lines;
        lock.unlock();
        m_lineRead.notify_one();
    }
    m_log.close();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Set on every way out of the loop, so spectrum threads can return and take can report the
        // end.
        m_linesEnded = true;
    }
    m_lineRead.notify_all();
    m_ready.notify_all();
}

void ReplayReader::readSpectra()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_lineRead.wait(lock, [this] { return m_stop || m_next < m_lines || m_linesEnded; });
        if (m_stop || m_next >= m_lines)
            return;
        const size_t i = m_next++;
        const size_t slot = i % m_slots.size();
        const quint32 id = m_slots[slot].line.id;
        const bool modem = hasModemFile(id);
        // The file is read unlocked, so several threads open files at once and neither the line
        // thread nor take is held up.
        lock.unlock();
        ReplaySpectrum s = read(m_folder, id, modem);
        lock.lock();
        // The slot stays this record's until it is taken.
        m_slots[slot].spectrum = std::move(s);
        m_read[slot] = 1;
        if (i == m_taken)
            m_ready.notify_all();
    }
}

std::vector<ReplayRecord> ReplayReader::take(std::chrono::milliseconds wait, size_t max)
{
    std::vector<ReplayRecord> out;
    std::unique_lock<std::mutex> lock(m_mutex);
    // Only the oldest untaken record counts, so a finished later record waits behind an unfinished
    // earlier one.
    auto next = [this] { return m_taken < m_lines && m_read[m_taken % m_slots.size()]; };
    // A reader whose log was not opened has no slots and returns nothing at once.
    if (m_slots.empty())
        return out;
    m_ready.wait_for(lock, wait, [&] {
        return m_stop || next() || (m_linesEnded && m_taken >= m_lines);
    });
    while (!m_stop && out.size() < max && next()) {
        const size_t slot = m_taken % m_slots.size();
        out.push_back(std::move(m_slots[slot]));
        m_slots[slot] = ReplayRecord();
        m_read[slot] = 0;
        ++m_taken;
    }
    lock.unlock();
    // Only the line thread waits on m_room.
    if (!out.empty())
        m_room.notify_one();
    return out;
}

bool ReplayReader::atEnd()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // A reader whose log was not opened is at its end from the start.
    return !m_opened || m_stop || (m_linesEnded && m_taken >= m_lines);
}
