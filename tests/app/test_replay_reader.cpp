// The readers of a replay: the records of a log folder handed over in the
// order of the log, whatever order the threads read them in, with missing,
// damaged and changing files, a damaged log, and stopped in the middle.
#include "app/replay_reader.h"

#include "analysis/spectrum_file.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include <sys/stat.h>

namespace {

constexpr int kChannels = ReplayReader::kChannels;

// Counts that tell the record apart: channel c of record `id` holds id * 10 + c.
QVector<int> countsOf(quint32 id)
{
    QVector<int> counts(kChannels);
    for (int c = 0; c < kChannels; ++c)
        counts[c] = int(id) * 10 + c;
    return counts;
}

QByteArray spectrumText(quint32 id, int channels)
{
    SpectrumFileWriter w;
    w.addInteger(qint64(id) + 1000); // live time
    w.addInteger(qint64(id) + 2000); // clock time
    w.addCounts(countsOf(id).constData(), channels);
    w.addFwhm(7.25f, spc::kFwhmExport);
    return w.bytes();
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

QString name(const char *prefix, quint32 id)
{
    return QString("%1%2.spc").arg(prefix).arg(id, 6, 10, QChar('0'));
}

// A log of record lines for `ids`, after its header.
QByteArray logOf(const std::vector<quint32> &ids)
{
    QByteArray text = "ID;GroupID;Date;Time;Stabilized;Latitude;Longitude;Altitude[m];DoseRate\n";
    for (quint32 id : ids)
        text += QByteArray::number(id) + ";5;05/03/2024;07:04:09;1;49.1;16.6;310;" +
                QByteArray::number(id % 97) + ";300\n";
    return text;
}

// A reader of `ids` in `dir` (the log written first).
struct Reader {
    Reader(const QTemporaryDir &dir, const std::vector<quint32> &ids, int ahead, int threads)
        : written(writeFile(dir.filePath("meas_log.csv"), logOf(ids))),
          reader(dir.path(), dir.filePath("meas_log.csv"), ahead, threads)
    {
    }
    bool written;
    ReplayReader reader;
};

// Every record of a reader, in the order taken, at most `max` at a time.
std::vector<ReplayRecord> takeAll(ReplayReader &reader, size_t max = 3)
{
    std::vector<ReplayRecord> all;
    while (!reader.atEnd()) {
        std::vector<ReplayRecord> some = reader.take(std::chrono::milliseconds(20), max);
        EXPECT_LE(some.size(), max);
        for (ReplayRecord &r : some)
            all.push_back(std::move(r));
    }
    return all;
}

} // namespace

// Records out of id order, a missing file, a file cut in half and a
// modem file beside a unit file, read by more threads than records are
// held: the records come in the order of the log with their lines.
TEST(ReplayReader, RecordsKeepTheLogsOrderWithMissingAndDamagedFiles)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::vector<quint32> ids = {9, 3, 17, 4, 1, 12, 30, 2, 8, 25, 1000000};
    const quint32 missing = 4, damaged = 12, modem = 30;
    for (quint32 id : ids) {
        if (id == missing)
            continue;
        const QByteArray text = spectrumText(id, kChannels);
        ASSERT_TRUE(writeFile(dir.filePath(name("spect1_", id)),
                              id == damaged ? text.left(text.size() / 2) : text));
    }
    // The modem's file is taken before the unit's; a name that is not the
    // one of its record is not.
    ASSERT_TRUE(writeFile(dir.filePath(name("spect_", modem)), spectrumText(modem + 1, kChannels)));
    ASSERT_TRUE(writeFile(dir.filePath("spect_0000009.spc"), spectrumText(99, kChannels)));

    for (int threads : {1, 4, 8}) {
        for (int ahead : {1, 2, 5}) {
            SCOPED_TRACE(testing::Message() << threads << " threads, " << ahead << " ahead");
            Reader r(dir, ids, ahead, threads);
            ASSERT_TRUE(r.written);
            ASSERT_TRUE(r.reader.opened());
            const std::vector<ReplayRecord> records = takeAll(r.reader);
            ASSERT_EQ(records.size(), ids.size());
            for (size_t i = 0; i < records.size(); ++i) {
                const quint32 id = ids[i];
                SCOPED_TRACE(id);
                const ReplayRecord &got = records[i];
                EXPECT_EQ(got.line.id, id);
                EXPECT_EQ(got.line.group, 5u);
                EXPECT_EQ(got.line.doseRate, double(id % 97));
                EXPECT_EQ(got.line.fields, 10);
                const ReplaySpectrum &s = got.spectrum;
                if (id == missing || id == damaged) {
                    EXPECT_FALSE(s.valid);
                    EXPECT_TRUE(s.counts.isEmpty());
                    continue;
                }
                const quint32 written = id == modem ? modem + 1 : id;
                ASSERT_TRUE(s.valid);
                EXPECT_EQ(s.counts, countsOf(written));
                EXPECT_EQ(s.liveTime, written + 1000);
                EXPECT_EQ(s.clockTime, written + 2000);
                EXPECT_FLOAT_EQ(s.fwhm, 7.25f);
            }
            EXPECT_TRUE(r.reader.take(std::chrono::milliseconds(0), 3).empty())
                << "nothing after the last record";
            EXPECT_EQ(r.reader.bytesRead(), r.reader.size());
        }
    }

    // A header alone: no records; no log: nothing opened, nothing read.
    Reader none(dir, {}, 2, 4);
    EXPECT_TRUE(takeAll(none.reader).empty());
    ReplayReader missingLog(dir.path(), dir.filePath("none.csv"), 2, 4);
    EXPECT_FALSE(missingLog.opened());
    EXPECT_TRUE(missingLog.atEnd());
}

// A replay stopped in the middle (or before its first record) ends its
// threads at once, with records read ahead and not taken.
TEST(ReplayReader, StoppedInTheMiddleEndsItsThreads)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    std::vector<quint32> ids;
    for (quint32 id = 1; id <= 400; ++id) {
        ids.push_back(id);
        ASSERT_TRUE(writeFile(dir.filePath(name("spect1_", id)), spectrumText(id, kChannels)));
    }
    for (int taken : {0, 1, 3}) {
        SCOPED_TRACE(taken);
        Reader r(dir, ids, 32, 4);
        size_t got = 0;
        for (int s = 0; s < taken; ++s) {
            std::vector<ReplayRecord> some;
            while (some.empty())
                some = r.reader.take(std::chrono::milliseconds(20), 16);
            EXPECT_EQ(some.front().spectrum.counts, countsOf(quint32(got + 1)));
            got += some.size();
        }
        if (taken == 3) {
            r.reader.stop();
            EXPECT_TRUE(r.reader.atEnd());
            EXPECT_TRUE(r.reader.take(std::chrono::milliseconds(0), 16).empty());
        }
        // Otherwise the reader goes out of scope here; the sanitizers catch
        // a thread that outlives it.
    }
}

// A file cut or rewritten while the readers read it gives its spectrum as far
// as it was there when read: all count lines, of which the last may be cut
// short, or no spectrum at all. Many records link to one file that a writer
// keeps truncating and writing again.
TEST(ReplayReader, FileTruncatedWhileReadGivesWhatWasThere)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString target = dir.filePath("changing.spc");
    const QByteArray full = spectrumText(7, kChannels);
    ASSERT_TRUE(writeFile(target, full));
    std::vector<quint32> ids;
    for (quint32 id = 1; id <= 600; ++id) {
        ids.push_back(id);
        ASSERT_TRUE(QFile::link(target, dir.filePath(name("spect1_", id))));
    }

    std::atomic<bool> stop{false};
    std::thread writer([target, full, &stop] {
        for (int n = 0; !stop; n = (n + 997) % full.size()) {
            writeFile(target, full.left(n)); // cut anywhere, even inside a number
            writeFile(target, full);
        }
    });
    // Stops the writer on every way out, a failed ASSERT included: it must
    // not outlive `stop`, nor be destroyed still joinable.
    struct StopWriter {
        std::atomic<bool> &stop;
        std::thread &thread;
        ~StopWriter()
        {
            stop = true;
            thread.join();
        }
    } stopWriter{stop, writer};
    int whole = 0, none = 0;
    {
        Reader reader(dir, ids, 96, 4);
        ASSERT_TRUE(reader.written);
        for (const ReplayRecord &record : takeAll(reader.reader, 32)) {
            const ReplaySpectrum &r = record.spectrum;
            if (!r.valid) {
                ++none;
                EXPECT_TRUE(r.counts.isEmpty());
                continue;
            }
            ++whole;
            const QVector<int> expected = countsOf(7);
            ASSERT_EQ(r.counts.size(), kChannels);
            EXPECT_EQ(r.counts.mid(0, kChannels - 1), expected.mid(0, kChannels - 1));
            const QByteArray last = QByteArray::number(r.counts.last());
            EXPECT_TRUE(QByteArray::number(expected.last()).startsWith(last)) << last.data();
        }
    }
    EXPECT_EQ(whole + none, 600);
}

// A damaged log is read through on the reader's own thread: binary junk, a
// line far longer than any record line, record lines glued into one line
// far beyond the longest (their line ends lost) and, at the end, a line
// without a line end. The records around the junk come out in their order
// and nothing of the junk does; the glued line is the one record line it
// starts with, the rest of it no record of its own. A log that is not a
// file (a pipe nobody writes) is not read at all, rather than waited for.
TEST(ReplayReader, DamagedLogIsReadThroughAroundItsJunk)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QByteArray junk(3 * int(ReplayReader::kMaxLineBytes) + 123, Qt::Uninitialized);
    std::mt19937 random(5);
    for (char &c : junk) {
        c = char(random());
        if (c == ';' || c == '\n' || c == '\r')
            c = 0; // junk that makes no fields and no line end
    }
    QByteArray text = logOf({1, 2, 3});
    text += junk + "\n" + logOf({4, 5}).mid(logOf({}).size());
    text += QByteArray(int(ReplayReader::kMaxLineBytes) + 7, '\0') + "\n";
    QByteArray glued;
    while (glued.size() <= 2 * ReplayReader::kMaxLineBytes)
        glued += "8;5;d;t;1;49.1;16.6;310;8;300\r";
    text += glued + "\n";
    text += "6;5;d;t;1;49.1;16.6;310;6;300\n7;5;d;t;1;49.1;16.6;310;7;300"; // no line end
    ASSERT_TRUE(writeFile(dir.filePath("meas_log.csv"), text));
    for (quint32 id = 1; id <= 8; ++id)
        ASSERT_TRUE(writeFile(dir.filePath(name("spect1_", id)), spectrumText(id, kChannels)));

    ReplayReader reader(dir.path(), dir.filePath("meas_log.csv"), 2, 2);
    ASSERT_TRUE(reader.opened());
    EXPECT_EQ(reader.size(), text.size());
    std::vector<quint32> ids;
    for (const ReplayRecord &r : takeAll(reader)) {
        ids.push_back(r.line.id);
        EXPECT_EQ(r.spectrum.counts, countsOf(r.line.id));
    }
    EXPECT_EQ(ids, std::vector<quint32>({1, 2, 3, 4, 5, 8, 6, 7}));
    EXPECT_EQ(reader.bytesRead(), text.size());

    const QString fifo = dir.filePath("pipe.csv");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    ReplayReader pipe(dir.path(), fifo, 2, 2);
    EXPECT_FALSE(pipe.opened());
    EXPECT_TRUE(pipe.atEnd());
}
