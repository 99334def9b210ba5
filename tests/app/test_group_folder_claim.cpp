// Group folders claimed by two running programs at once: the live log and
// the log download of two instances never write into one folder, and a
// program that ended without letting go of its folder holds nothing.
#include "analysis/log_folder.h"
#include "app/measurement_log.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <csignal>
#include <memory>

namespace {

constexpr int kAnswerMs = 60000; // only catches a hang

// The claiming program beside this test (group_folder_claimer.cpp).
class Claimer
{
public:
    Claimer(const QString &exportPath, const char *kind)
    {
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(QCoreApplication::applicationDirPath() + "/velox_group_folder_claimer",
                      {exportPath, kind});
        started = process.waitForStarted(kAnswerMs);
    }
    ~Claimer()
    {
        process.closeWriteChannel();
        if (!process.waitForFinished(kAnswerMs)) {
            process.kill();
            process.waitForFinished(kAnswerMs);
        }
    }
    void ask(quint32 group) { process.write(QByteArray::number(group) + "\n"); }
    // Writes into the folder claimed last what its writer writes first.
    void write() { process.write("w\n"); }
    // The folder it claimed for the last group asked.
    QString answer()
    {
        while (!process.canReadLine())
            if (!process.waitForReadyRead(kAnswerMs))
                return "(no answer)";
        return QString::fromLocal8Bit(process.readLine()).chopped(1);
    }
    // Ends it as a crash would: nothing is let go of in order.
    void crash()
    {
        ::kill(pid_t(process.processId()), SIGKILL);
        process.waitForFinished(kAnswerMs);
    }

    QProcess process;
    bool started = false;
};

} // namespace

// Round by round both programs are asked for a folder of the same new group
// at the same moment, and write into it only once both have one: each must
// get a folder, never the same. (A folder just made is empty until its
// writer's first write, however soon that follows.)
TEST(GroupFolderClaim, TwoProgramsNeverGetTheSameFolder)
{
    constexpr int kRounds = 200;
    const struct {
        const char *a, *b;
    } cases[] = {{"download", "download"}, {"live", "download"}, {"live", "live"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.a) + " against " + c.b);
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        Claimer a(dir.path(), c.a), b(dir.path(), c.b);
        ASSERT_TRUE(a.started && b.started);
        int shared = 0;
        for (quint32 group = 1; group <= kRounds; ++group) {
            // Asked in turn first, so that neither is always ahead.
            Claimer &first = group % 2 ? a : b, &second = group % 2 ? b : a;
            first.ask(group);
            second.ask(group);
            const QString fa = a.answer(), fb = b.answer();
            ASSERT_FALSE(fa.isEmpty() || fb.isEmpty()) << "group " << group;
            ASSERT_TRUE(fa.startsWith(dir.path() + "/group") && fb.startsWith(dir.path() + "/group"))
                << fa.toStdString() << " " << fb.toStdString();
            if (fa == fb)
                ++shared;
            a.write();
            b.write();
        }
        EXPECT_EQ(shared, 0) << "rounds of " << kRounds << " in which both wrote into one folder";
    }
}

// A folder that another program writes is passed over while it runs, even
// when it holds nothing yet that would keep a live log out; once that
// program has crashed, the marker it left is no data and holds nothing.
TEST(GroupFolderClaim, AFolderIsHeldUntilItsProgramEndsHoweverItEnds)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString e = dir.path();
    const QString marker = e + "/group00001/" + LogFolder::kClaimFile;
    auto other = std::make_unique<Claimer>(e, "live");
    ASSERT_TRUE(other->started);
    other->ask(1);
    ASSERT_EQ(other->answer(), e + "/group00001"); // its log holds the header alone
    {
        MeasurementLog log;
        bool beside = false;
        EXPECT_EQ(log.recordFolder(e, 1, 5, 0, &beside), e + "/group00001_live");
        EXPECT_TRUE(beside);
    }
    other->crash();
    other.reset();
    ASSERT_TRUE(QFileInfo::exists(marker)) << "left behind by the crash";
    MeasurementLog log;
    bool beside = true;
    EXPECT_EQ(log.recordFolder(e, 1, 5, 0, &beside), e + "/group00001");
    EXPECT_FALSE(beside);
    log.newRun();
    EXPECT_FALSE(QFileInfo::exists(marker)) << "removed when let go of";
}

// A log that pauses lets go of its folder; going on, it takes the folder
// again, or goes beside it when another program has taken it meanwhile.
TEST(GroupFolderClaim, APausedRunTakesItsFolderAgainOrGoesBeside)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString e = dir.path();
    const QString marker = e + "/group00001/" + LogFolder::kClaimFile;
    MeasurementLog log;
    bool beside = true;
    EXPECT_EQ(log.recordFolder(e, 1, 5, 0, &beside), e + "/group00001");
    EXPECT_FALSE(beside);
    EXPECT_TRUE(QFileInfo::exists(marker)) << "held while the log is open";
    log.close();
    EXPECT_FALSE(QFileInfo::exists(marker)) << "let go of while the log pauses";
    EXPECT_EQ(log.recordFolder(e, 1, 6, 0, &beside), e + "/group00001");
    EXPECT_FALSE(beside);
    log.close();

    Claimer other(e, "download");
    ASSERT_TRUE(other.started);
    other.ask(1);
    ASSERT_EQ(other.answer(), e + "/group00001"); // nothing written in it yet
    EXPECT_EQ(log.recordFolder(e, 1, 7, 0, &beside), e + "/group00001_live");
    EXPECT_TRUE(beside);
}
