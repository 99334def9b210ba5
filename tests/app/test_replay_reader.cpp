// The readers of a replay: the spectra of a log folder handed over step by
// step in the order of the log, whatever order the threads read them in,
// with missing, damaged and changing files, and stopped in the middle.
#include "app/replay_reader.h"

#include "analysis/spectrum_file.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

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

// Every step of a reader, in the order taken.
std::vector<std::vector<ReplaySpectrum>> takeAll(ReplayReader &reader)
{
    std::vector<std::vector<ReplaySpectrum>> steps;
    for (auto step = reader.take(); !step.empty(); step = reader.take())
        steps.push_back(std::move(step));
    return steps;
}

} // namespace

// Records out of id order, a missing file, a file cut in half and a
// modem file beside a unit file, read by more threads than a step has
// records: each step holds its records in the order of the log.
TEST(ReplayReader, StepsKeepTheLogsOrderWithMissingAndDamagedFiles)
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
    // The modem's file is taken before the unit's.
    ASSERT_TRUE(writeFile(dir.filePath(name("spect_", modem)), spectrumText(modem + 1, kChannels)));

    for (int threads : {1, 4, 8}) {
        for (int ahead : {1, 2, 5}) {
            SCOPED_TRACE(testing::Message() << threads << " threads, " << ahead << " steps ahead");
            ReplayReader reader(dir.path(), ids, 3, ahead, threads);
            const auto steps = takeAll(reader);
            ASSERT_EQ(steps.size(), 4u);
            size_t i = 0;
            for (size_t s = 0; s < steps.size(); ++s) {
                EXPECT_EQ(steps[s].size(), s < 3 ? 3u : 2u);
                for (const ReplaySpectrum &r : steps[s]) {
                    const quint32 id = ids[i++];
                    SCOPED_TRACE(id);
                    if (id == missing || id == damaged) {
                        EXPECT_FALSE(r.valid);
                        EXPECT_TRUE(r.counts.isEmpty());
                        continue;
                    }
                    const quint32 written = id == modem ? modem + 1 : id;
                    ASSERT_TRUE(r.valid);
                    EXPECT_EQ(r.counts, countsOf(written));
                    EXPECT_EQ(r.liveTime, written + 1000);
                    EXPECT_EQ(r.clockTime, written + 2000);
                    EXPECT_FLOAT_EQ(r.fwhm, 7.25f);
                }
            }
            EXPECT_TRUE(reader.take().empty()) << "nothing after the last step";
        }
    }

    // No records: no steps.
    ReplayReader none(dir.path(), {}, 3, 2, 4);
    EXPECT_TRUE(none.take().empty());
}

// A replay stopped in the middle (or before its first step) ends its
// threads at once, with steps read ahead and not taken.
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
        ReplayReader reader(dir.path(), ids, 16, 2, 4);
        for (int s = 0; s < taken; ++s) {
            const auto step = reader.take();
            ASSERT_EQ(step.size(), 16u);
            EXPECT_EQ(step.front().counts, countsOf(quint32(s * 16 + 1)));
        }
        // The reader goes out of scope here; the sanitizers catch a thread
        // that outlives it.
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
        ReplayReader reader(dir.path(), ids, 32, 3, 4);
        for (const auto &step : takeAll(reader)) {
            for (const ReplaySpectrum &r : step) {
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
    }
    EXPECT_EQ(whole + none, 600);
}
