// The rescue's swap: the new cache is built beside the damaged file and
// takes its name only once finished, so that a crash anywhere leaves one of
// the two in place; no move aside replaces a file; a stopped rescue leaves
// the damaged file as it was.
#include "data_test_support.h"

#include "data/cache/cache_rescue.h"
#include "data/first_response.h"
#include "tests/support/test_support.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QVariant>

#include <atomic>
#include <cstring>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <unistd.h>

using namespace data_test;

namespace {

const QString kCache = "firstResponse.sqlite";

QByteArray contents(const QString &file)
{
    QFile f(file);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool write(const QString &file, const QByteArray &bytes)
{
    QFile f(file);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

// The names beside the cache in the working folder, but its lock.
QStringList besideTheCache()
{
    QStringList names = QDir().entryList({kCache + "*"}, QDir::AllEntries | QDir::Hidden | QDir::System, QDir::Name);
    names.removeAll(kCache + ".lock");
    return names;
}

QStringList movedAside()
{
    return QDir().entryList({kCache + ".damaged-*"}, QDir::Files, QDir::Name)
        .filter(QRegExp("^firstResponse\\.sqlite\\.damaged-\\d{8}-\\d{6}(-\\d+)?$"));
}

// The header's page count made far larger than the file: damage start-up
// sees, past which every row still reads.
void damageHeader(const QString &file)
{
    overwrite(file, 28, QByteArray::fromHex("10000000"));
}

class RescueSwapTest : public WorkDirTest
{
protected:
    // Record ids (spectId) of the rows of the cache whose mark is one of those
    // given, read on a side connection.
    std::set<int> idsMarked(const QString &file, const QString &marks)
    {
        std::set<int> ids;
        {
            QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "swap-read");
            db.setDatabaseName(file);
            EXPECT_TRUE(db.open());
            QSqlQuery q(QString("SELECT spectId FROM db_upload_data WHERE uploaded IN (%1)").arg(marks), db);
            while (q.next())
                ids.insert(q.value(0).toInt());
        }
        QSqlDatabase::removeDatabase("swap-read");
        return ids;
    }
};

// The rescue killed at a step: the test below runs it as a child process,
// which says when it is there and waits for its end.
CacheRescueStep killStep;
int killCall; // 1: the first time the step is reached, 2: the second, ...

void pauseAtStep(CacheRescueStep step, const QString &)
{
    static int calls = 0;
    if (step != killStep || ++calls != killCall)
        return;
    std::printf("at step %d\n", int(step));
    std::fflush(stdout);
    for (;;)
        pause();
}

TEST(CacheRescueKillChild, RescuesUntilTheStepThenWaits)
{
    const QByteArray folder = qgetenv("VELOX_RESCUE_CHILD_FOLDER");
    if (folder.isEmpty())
        GTEST_SKIP() << "runs only as the child of RescueSwapTest.KilledAnywhereARestartHasEveryWaitingRecord";
    ASSERT_TRUE(QDir::setCurrent(QString::fromLocal8Bit(folder)));
    killStep = CacheRescueStep(qgetenv("VELOX_RESCUE_CHILD_STEP").toInt());
    killCall = qMax(1, qgetenv("VELOX_RESCUE_CHILD_CALL").toInt());
    setCacheRescueHook(pauseAtStep);
    FirstResponse cache; // damage start-up sees: rescued on a thread of its own
    waitForCacheReady(cache);
    std::printf("rescue ended\n");
    std::fflush(stdout);
    for (;;)
        pause();
}

// A 20,000-record cache with damage start-up sees, its program killed at
// each step of the rescue: a restart ends with every record that was
// waiting for upload in the cache, and the damaged file aside, as it was.
TEST_F(RescueSwapTest, KilledAnywhereARestartHasEveryWaitingRecord)
{
    constexpr int kRecords = 20000;
    fill(kRecords, "A123", 1, 256);
    // Some uploaded, some refused by the server and tried again later.
    sideExec("UPDATE db_upload_data SET uploaded = 1 WHERE spectId % 5 = 0");
    sideExec("UPDATE db_upload_data SET uploaded = 2 WHERE spectId % 7 = 0 AND uploaded = 0");
    checkpointedSize();
    std::set<int> waiting;
    for (int id = 1; id <= kRecords; ++id)
        if (id % 5 != 0)
            waiting.insert(id);
    ASSERT_EQ(idsMarked(kCache, "0, 2"), waiting);
    damageHeader(kCache);
    const QByteArray damaged = contents(kCache);

    const struct {
        const char *name;
        CacheRescueStep step;
        int call;
    } points[] = {
        {"the new cache begun", CacheRescueStep::Begun, 1},
        {"4096 rows carried over", CacheRescueStep::CarryingOver, 1},
        {"12288 rows carried over", CacheRescueStep::CarryingOver, 3},
        {"the new cache committed, under its own name", CacheRescueStep::Built, 1},
        {"the new cache named as finished", CacheRescueStep::Ready, 1},
        {"the damaged file aside, the new cache not in its place", CacheRescueStep::MovedAside, 1},
    };
    int point = 0;
    for (const auto &p : points) {
        SCOPED_TRACE(p.name);
        const QString folder = m_dir.filePath(QString("kill-%1").arg(++point));
        ASSERT_TRUE(QDir().mkpath(folder));
        ASSERT_TRUE(QFile::copy(m_dir.filePath(kCache), folder + "/" + kCache));

        QProcess child;
        QProcessEnvironment env = childEnvironment();
        env.insert("VELOX_RESCUE_CHILD_FOLDER", folder);
        env.insert("VELOX_RESCUE_CHILD_STEP", QString::number(int(p.step)));
        env.insert("VELOX_RESCUE_CHILD_CALL", QString::number(p.call));
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::SeparateChannels);
        child.start(QCoreApplication::applicationFilePath(),
                    {"--gtest_filter=CacheRescueKillChild.RescuesUntilTheStepThenWaits"});
        ASSERT_TRUE(child.waitForStarted(30000));
        QByteArray out;
        QDeadlineTimer deadline(300000);
        while (!out.contains("at step") && !out.contains("rescue ended") && child.state() == QProcess::Running &&
               !deadline.hasExpired()) {
            child.waitForReadyRead(1000);
            out += child.readAllStandardOutput();
        }
        killChild(child);
        ASSERT_TRUE(child.waitForFinished(30000));
        ASSERT_TRUE(out.contains("at step")) << out.toStdString() << child.readAllStandardError().toStdString();

        ASSERT_TRUE(QDir::setCurrent(folder));
        const QStringList left = besideTheCache();
        {
            FirstResponse cache;
            ASSERT_TRUE(waitForCacheReady(cache));
        }
        const std::set<int> kept = idsMarked(kCache, "0, 2");
        int lost = 0;
        for (const int id : waiting)
            lost += kept.count(id) ? 0 : 1;
        std::cout << "[ figure ] killed with " << p.name << " (left: " << left.join(' ').toStdString()
                  << "): " << lost << " of " << waiting.size() << " waiting records lost after a restart"
                  << std::endl;
        EXPECT_EQ(lost, 0);
        EXPECT_EQ(kept.size(), waiting.size()) << "nothing else";
        const QStringList aside = movedAside();
        ASSERT_EQ(aside.size(), 1);
        EXPECT_TRUE(contents(aside[0]) == damaged) << "the damaged file, as it was";
        EXPECT_EQ(besideTheCache(), QStringList({kCache, aside[0]})) << "no leftover, no journal";
        ASSERT_TRUE(QDir::setCurrent(m_dir.path()));
    }
}

// The stop flag, set at a step of the rescue: before the new cache is
// finished the rescue ends there, removes what it built and leaves the
// damaged file where it was, untouched all along, with a note that its
// rescue is owed; once finished, the swap (a few renames) goes to its end.
std::atomic<bool> stopFlag{false};
CacheRescueStep stopAt;
QByteArray damagedBytes;
std::atomic<int> stepsSeenWithoutTheDamagedFile{0};

void stopAtStep(CacheRescueStep step, const QString &)
{
    if (step != CacheRescueStep::MovedAside && contents(kCache) != damagedBytes)
        ++stepsSeenWithoutTheDamagedFile;
    if (step == stopAt)
        stopFlag.store(true);
}

TEST_F(RescueSwapTest, StoppedRescueLeavesTheDamagedFileAsItWas)
{
    constexpr int kRecords = 5000; // more than the 4096 rows of one step of the carry-over
    fill(kRecords, "A123", 1, 16);
    checkpointedSize();
    damageHeader(kCache);
    damagedBytes = contents(kCache);
    const struct {
        const char *name;
        bool before; // set before the rescue starts
        CacheRescueStep step;
        bool stopped;
    } cases[] = {
        {"before it starts", true, CacheRescueStep::Begun, true},
        {"the new cache begun", false, CacheRescueStep::Begun, true},
        {"rows carried over", false, CacheRescueStep::CarryingOver, true},
        {"the new cache committed", false, CacheRescueStep::Built, false},
    };
    CacheCheck check;
    check.state = CacheCheck::State::Damaged;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (const QString &name : besideTheCache())
            ASSERT_TRUE(QFile::remove(name));
        ASSERT_TRUE(write(kCache, damagedBytes));
        stopFlag.store(c.before);
        stopAt = c.step;
        stepsSeenWithoutTheDamagedFile.store(0);
        setCacheRescueHook(stopAtStep);
        const CacheRescue rescue = rescueCacheFile(kCache, check, &stopFlag);
        setCacheRescueHook(nullptr);
        EXPECT_EQ(stepsSeenWithoutTheDamagedFile.load(), 0) << "the damaged file in place all along";
        EXPECT_EQ(rescue.stopped, c.stopped);
        EXPECT_EQ(rescue.movedAside, !c.stopped);
        if (c.stopped) {
            EXPECT_EQ(rescue.error.toStdString(), "the rescue was stopped");
            EXPECT_EQ(rescue.carriedOver, -1);
            EXPECT_TRUE(contents(kCache) == damagedBytes) << "the damaged file, as it was";
            EXPECT_EQ(besideTheCache(), QStringList({kCache, kCache + ".rescue-begun"}))
                << "nothing half-built left; the note that the rescue is owed stays";
        } else {
            EXPECT_TRUE(rescue.error.isEmpty()) << rescue.error.toStdString();
            EXPECT_EQ(rescue.carriedOver, kRecords);
            EXPECT_EQ(cacheRows(), kRecords);
            ASSERT_EQ(movedAside(), QStringList({QFileInfo(rescue.movedTo).fileName()}));
            EXPECT_FALSE(QFile::exists(kCache + ".rescue-begun")) << "none owed";
            EXPECT_TRUE(contents(rescue.movedTo) == damagedBytes);
        }
    }
}

// The stop flag set in the midst of each long step of the rescue of a
// cache of some 20 MB, as quitting sets it from another thread: the step
// ends there (it is not reached again) and so does the rescue, stopped,
// the damaged file in place as it was and nothing of the rescue beside it.
int stopAtCall;
int callsOfTheStep;
std::atomic<int> stepsAfterTheStop{0};

void stopInTheMidst(CacheRescueStep step, const QString &)
{
    if (step != stopAt)
        return;
    if (stopFlag.load())
        ++stepsAfterTheStop;
    else if (++callsOfTheStep == stopAtCall)
        stopFlag.store(true);
}

TEST_F(RescueSwapTest, StopInTheMidstOfALongStepEndsItThere)
{
    // Some 4 KB a record: the file is copied in many pieces, read by hand
    // over many pages and written to the new cache in several batches.
    fill(5000, "A123", 1, 1024);
    checkpointedSize();
    const int root = cacheInts("SELECT rootpage FROM sqlite_master WHERE name = 'db_upload_data'").value(0);
    const int pageSize = cacheInts("PRAGMA page_size").value(0);
    ASSERT_GT(root, 1);
    const QByteArray sound = contents(kCache);
    enum Damage { Header, RootLost };
    const struct {
        const char *name;
        Damage damage;
        CacheRescueStep step;
        int call;
        bool tooLargeToFree = false; // what it built is left for the next start
    } cases[] = {
        {"the copy of the damaged file", Header, CacheRescueStep::Copying, 2},
        {"the reading by hand of a file whose table's root is lost", RootLost, CacheRescueStep::ReadingPages, 2},
        {"the batches of the new cache, as one is checkpointed", Header, CacheRescueStep::Checkpointed, 1},
        {"the batches of a new cache too large to free at once", Header, CacheRescueStep::Checkpointed, 1, true},
    };
    CacheCheck check;
    check.state = CacheCheck::State::Damaged;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (const QString &name : besideTheCache())
            ASSERT_TRUE(QFile::remove(name));
        ASSERT_TRUE(write(kCache, sound));
        if (c.damage == Header)
            damageHeader(kCache);
        else
            overwrite(kCache, qint64(root - 1) * pageSize, QByteArray(pageSize, '\x5a'));
        const QByteArray damaged = contents(kCache);
        stopFlag.store(false);
        stopAt = c.step;
        stopAtCall = c.call;
        callsOfTheStep = 0;
        stepsAfterTheStop.store(0);
        setCacheRescueHook(stopInTheMidst);
        setCacheRescueLeftAtStopBytes(c.tooLargeToFree ? 0 : -1);
        const CacheRescue rescue = rescueCacheFile(kCache, check, &stopFlag);
        setCacheRescueLeftAtStopBytes(-1);
        setCacheRescueHook(nullptr);
        ASSERT_TRUE(stopFlag.load()) << "the step was reached";
        EXPECT_EQ(stepsAfterTheStop.load(), 0) << "the step ends at the stop";
        EXPECT_TRUE(rescue.stopped);
        EXPECT_FALSE(rescue.movedAside);
        EXPECT_EQ(rescue.error.toStdString(), "the rescue was stopped");
        EXPECT_EQ(rescue.carriedOver, -1);
        EXPECT_TRUE(contents(kCache) == damaged) << "the damaged file, as it was";
        if (c.tooLargeToFree) {
            // Left as it was at the stop, then removed by the next start,
            // which rescues the file again at once.
            EXPECT_TRUE(besideTheCache().contains(kCache + ".rescue-new"));
            const CutRescue cut = finishCutRescue(kCache);
            EXPECT_TRUE(cut.redo);
            EXPECT_TRUE(contents(kCache) == damaged);
        }
        EXPECT_EQ(besideTheCache(), QStringList({kCache, kCache + ".rescue-begun"}))
            << "nothing half-built left; the note that the rescue is owed stays";
    }
}

// A move aside never replaces a file: a name taken (the damaged file's, or
// one of its journal files') gives way to the next one, "-2", "-3", ...;
// two rescues within one second keep both damaged files.
TEST_F(RescueSwapTest, MoveAsideNeverReplacesAFile)
{
    CacheCheck check;
    check.state = CacheCheck::State::Damaged;
    const QByteArray taken = "taken before the rescue";
    // Names taken for every second a rescue of a few records may run in.
    auto takeNames = [&](const QStringList &suffixes) {
        const QDateTime now = QDateTime::currentDateTime();
        for (int s = -2; s <= 120; ++s)
            for (const QString &suffix : suffixes)
                ASSERT_TRUE(write(QString("%1.damaged-%2%3").arg(kCache, now.addSecs(s).toString("yyyyMMdd-hhmmss"), suffix),
                                  taken));
    };
    const struct {
        const char *name;
        QStringList taken;
        QString expected; // what the damaged file's name ends with
    } cases[] = {
        {"the name", {""}, "-2"},
        {"the name and the next one", {"", "-2"}, "-3"},
        {"only the name's log", {"-wal"}, "-2"},
        {"only the name's rollback journal", {"-journal"}, "-2"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (const QString &name : QDir().entryList({kCache + "*"}, QDir::Files))
            ASSERT_TRUE(QFile::remove(name));
        ASSERT_NO_FATAL_FAILURE(takeNames(c.taken));
        const QStringList before = QDir().entryList({kCache + "*"}, QDir::Files);
        ASSERT_TRUE(write(kCache, "not a database, damaged at start"));
        const CacheRescue rescue = rescueCacheFile(kCache, check);
        ASSERT_TRUE(rescue.movedAside) << rescue.error.toStdString();
        EXPECT_TRUE(rescue.movedTo.endsWith(c.expected)) << rescue.movedTo.toStdString();
        EXPECT_EQ(contents(rescue.movedTo).toStdString(), "not a database, damaged at start");
        EXPECT_FALSE(QFile::exists(rescue.movedTo + "-wal"));
        for (const QString &name : before)
            EXPECT_EQ(contents(name).toStdString(), taken.toStdString()) << name.toStdString();
    }

    SCOPED_TRACE("two rescues one after the other");
    for (const QString &name : QDir().entryList({kCache + "*"}, QDir::Files))
        ASSERT_TRUE(QFile::remove(name));
    QStringList movedTo;
    for (const char *bytes : {"first damaged file", "second damaged file"}) {
        ASSERT_TRUE(write(kCache, bytes));
        const CacheRescue rescue = rescueCacheFile(kCache, check);
        ASSERT_TRUE(rescue.movedAside) << rescue.error.toStdString();
        movedTo << rescue.movedTo;
    }
    ASSERT_EQ(movedTo.size(), 2);
    EXPECT_NE(movedTo[0].toStdString(), movedTo[1].toStdString());
    EXPECT_EQ(contents(movedTo[0]).toStdString(), "first damaged file");
    EXPECT_EQ(contents(movedTo[1]).toStdString(), "second damaged file");
}

// The damaged file's write-ahead log goes aside with it, never stays beside
// the new cache (SQLite would apply it there), and what it holds is carried
// over.
TEST_F(RescueSwapTest, DamagedFilesLogGoesAsideWithIt)
{
    fill(300, "A123", 1);
    checkpointedSize();
    ASSERT_GT(wipeMiddleLeaf(kCache), 0);
    // Five more records, in the log only: copied while a connection holds it.
    QByteArray file, log;
    {
        SqliteHelper writer("swap-log");
        ASSERT_TRUE(writer.openConnection(kCache));
        ASSERT_TRUE(QSqlQuery(*writer.database()).exec("PRAGMA wal_autocheckpoint = 0"));
        for (int i = 0; i < 5; ++i) {
            Rec r;
            r.groupId = 9;
            r.id = i;
            ASSERT_EQ(store(writer, r), SqliteHelper::AddResult::Stored);
        }
        file = contents(kCache);
        log = contents(kCache + "-wal");
    }
    ASSERT_FALSE(log.isEmpty());
    ASSERT_TRUE(write(kCache, file));
    ASSERT_TRUE(write(kCache + "-wal", log));

    CacheCheck check;
    check.state = CacheCheck::State::Damaged;
    const CacheRescue rescue = rescueCacheFile(kCache, check);
    ASSERT_TRUE(rescue.movedAside) << rescue.error.toStdString();
    EXPECT_TRUE(contents(rescue.movedTo) == file);
    EXPECT_TRUE(contents(rescue.movedTo + "-wal") == log);
    EXPECT_FALSE(QFile::exists(kCache + "-wal"));
    EXPECT_EQ(cacheRows("groupId = 9"), 5);
}

// What a crash leaves of a rescue, written by hand, and what the next start
// makes of it: a new cache not finished goes (the damaged file is rescued
// again, and that is noted beside it); a finished one takes the cache's name
// once the damaged file and every journal of it are aside, and never beside
// a log not its own.
TEST_F(RescueSwapTest, NextStartFinishesOrUndoesARescueCutShort)
{
    const QString aside = kCache + ".damaged-20240405-193438";
    const QString ready = kCache + ".rescue-ready.damaged-20240405-193438";
    enum Extra { None, CacheIsReady, CacheIsAside };
    const struct {
        const char *name;
        std::map<QString, QByteArray> before;
        Extra link; // a second name, as a rename by link and unlink leaves it
        std::map<QString, QByteArray> after;
        bool finished;
        bool failed;
        bool redo = false; // the damaged file in place is to be rescued again
    } cases[] = {
        {"nothing left", {{kCache, "cache"}}, None, {{kCache, "cache"}}, false, false},
        {"a rescue's note cut off as it was written", {{kCache, "cache"}, {kCache + ".rescue-begun.new", "12"}}, None,
         {{kCache, "cache"}}, false, false},
        {"a new cache half-built, a copy read from",
         {{kCache, "damaged"}, {kCache + "-wal", "damaged log"}, {kCache + ".rescue-new", "half"},
          {kCache + ".rescue-new-wal", "half log"}, {kCache + ".rescue-new-shm", "index"},
          {kCache + ".rescue-copy", "copy"}, {kCache + ".rescue-copy-wal", "copy log"},
          {kCache + ".rescue-scratch", "scratch"}, {kCache + ".rescue-scratch-journal", "journal"}},
         None, {{kCache, "damaged"}, {kCache + "-wal", "damaged log"}}, false, false, true},
        {"finished, the damaged file still in place",
         {{kCache, "damaged"}, {kCache + "-wal", "damaged log"}, {ready, "new"}}, None,
         {{kCache, "damaged"}, {kCache + "-wal", "damaged log"}}, false, false, true},
        {"the damaged file aside, its journals not",
         {{aside, "damaged"}, {kCache + "-wal", "damaged log"}, {kCache + "-shm", "index"},
          {kCache + "-journal", "journal"}, {ready, "new"}},
         None,
         {{kCache, "new"}, {aside, "damaged"}, {aside + "-wal", "damaged log"}, {aside + "-shm", "index"},
          {aside + "-journal", "journal"}},
         true, false},
        {"the damaged file aside with its log", {{aside, "damaged"}, {aside + "-wal", "damaged log"}, {ready, "new"}},
         None, {{kCache, "new"}, {aside, "damaged"}, {aside + "-wal", "damaged log"}}, true, false},
        {"the damaged file under both names", {{aside, "damaged"}, {ready, "new"}}, CacheIsAside,
         {{kCache, "new"}, {aside, "damaged"}}, true, false},
        {"the new cache under both names", {{aside, "damaged"}, {ready, "new"}}, CacheIsReady,
         {{kCache, "new"}, {aside, "damaged"}}, false, false},
        // Not from a crash: something started where the new one could not
        // go, which is no cache. Neither is given up: the new one waits for
        // the whole check of what has the name.
        {"a file that is no cache started since the damaged file went aside",
         {{aside, "damaged"}, {kCache, "later"}, {ready, "new"}},
         None, {{aside, "damaged"}, {kCache, "later"}, {ready, "new"}}, false, false},
        // Not from a crash: a log of that name is there already. The new
        // cache waits rather than stand beside the damaged file's log.
        {"the log's name aside taken",
         {{aside, "damaged"}, {aside + "-wal", "other log"}, {kCache + "-wal", "damaged log"}, {ready, "new"}}, None,
         {{aside, "damaged"}, {aside + "-wal", "other log"}, {kCache + "-wal", "damaged log"}, {ready, "new"}}, false,
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (const QString &name : QDir().entryList({kCache + "*"}, QDir::Files))
            ASSERT_TRUE(QFile::remove(name));
        for (const auto &f : c.before)
            ASSERT_TRUE(write(f.first, f.second));
        if (c.link != None) {
            const QString first = c.link == CacheIsAside ? aside : ready;
            ASSERT_EQ(::link(QFile::encodeName(first).constData(), QFile::encodeName(kCache).constData()), 0);
        }
        const CutRescue cut = finishCutRescue(kCache);
        EXPECT_EQ(cut.finished.toStdString(), (c.finished ? aside : QString()).toStdString());
        EXPECT_EQ(cut.error.isEmpty(), !c.failed) << cut.error.toStdString();
        EXPECT_EQ(cut.redo, c.redo);
        EXPECT_EQ(QFile::exists(kCache + ".rescue-begun"), c.redo) << "noted for the starts to come";
        std::map<std::string, std::string> after, expected;
        for (const QString &name : QDir().entryList({kCache + "*"}, QDir::Files))
            if (name != kCache + ".rescue-begun")
                after[name.toStdString()] = contents(name).toStdString();
        for (const auto &f : c.after)
            expected[f.first.toStdString()] = f.second.toStdString();
        EXPECT_EQ(after, expected);
    }
}


// A rescued cache waiting for the cache's name, as a rescue whose swap the
// folder refused leaves it: 300 records, of which every fifth uploaded and
// every seventh of the others refused by the server (to be tried again),
// with the note of a side file taken. Built as the cache, then renamed.
class CutRescueStartTest : public RescueSwapTest
{
protected:
    const QString aside = kCache + ".damaged-20240405-193438";
    const QString ready = kCache + ".rescue-ready.damaged-20240405-193438";

    // flipped: a value of the record of id 3 changed, its checksum not.
    void rescuedCacheWaits(bool flipped = false)
    {
        for (const QString &name : besideTheCache())
            ASSERT_TRUE(QFileInfo(name).isDir() ? QDir().rmdir(name) : QFile::remove(name));
        fill(300, "A123", 1, 16);
        sideExec("UPDATE db_upload_data SET uploaded = 1 WHERE spectId % 5 = 0");
        sideExec("UPDATE db_upload_data SET uploaded = 2 WHERE spectId % 7 = 0 AND uploaded = 0");
        sideExec(SqliteHelper::CREATE_HELD_TAKEN);
        sideExec("INSERT INTO held_taken (batch) VALUES ('side file of an earlier exit')");
        if (flipped)
            sideExec("UPDATE db_upload_data SET liveTime = liveTime + 1 WHERE spectId = 3");
        checkpointedSize();
        ASSERT_TRUE(QFile::rename(kCache, ready));
        ASSERT_TRUE(write(aside, "damaged"));
        ASSERT_EQ(besideTheCache(), QStringList({aside, ready}));
    }
    static std::set<int> waiting()
    {
        std::set<int> ids;
        for (int id = 1; id <= 300; ++id)
            if (id % 5 != 0)
                ids.insert(id);
        return ids;
    }
    // A cache started since at the name: two of the waiting records stored
    // again (a download), and five others.
    void cacheStartedSince()
    {
        fill(2, "A123", 1, 16);
        SqliteHelper since("since");
        ASSERT_TRUE(since.openConnection(kCache));
        for (int id = 1; id <= 5; ++id) {
            Rec r;
            r.groupId = 9;
            r.id = id;
            ASSERT_EQ(store(since, r), SqliteHelper::AddResult::Stored);
        }
    }
    // Rows per record (group, id) of the cache, read on a side connection.
    std::map<std::pair<int, int>, int> rowsPerRecord()
    {
        std::map<std::pair<int, int>, int> rows;
        for (const int key : cacheInts("SELECT groupId * 100000 + spectId FROM db_upload_data"))
            ++rows[{key / 100000, key % 100000}];
        return rows;
    }
    // Starts the program and gives what it said at its start.
    QStringList start()
    {
        PromptRecorder prompts;
        {
            FirstResponse cache;
            showMessages(cache);
            EXPECT_TRUE(waitForWorkEnded(cache));
        }
        QStringList texts;
        for (const PromptRecorder::Message &m : prompts.messages)
            texts << m.text;
        return texts;
    }
};

// The next start, beside a rescued cache that waits: it takes the cache's
// name where nothing has it; where a cache was started since, its waiting
// records go into that one, each once (also after a crash between that
// commit and the removal of the rescued cache), with its note of a side
// file taken; where a folder has the name, nothing is made or moved there,
// the user is told, and the rescued cache waits.
TEST_F(CutRescueStartTest, NextStartUsesTheRescuedCacheThatWaits)
{
    enum Since { Nothing, StartedSince, CrashAfterCommit, Folder, OneFailsItsCheck };
    const struct {
        const char *name;
        Since since;
        const char *said; // %1: the cache, %2: the damaged file aside, %3: the rescued cache
    } cases[] = {
        {"no cache at the name", Nothing,
         "was finished at this start: the repaired cache took its place as %1, and the damaged file is kept as %2."},
        {"a cache started since", StartedSince,
         "was finished at this start: 238 records waiting for upload were taken from the repaired cache into the "
         "cache started since at %1 (2 in it already). The damaged file is kept as %2."},
        {"a crash after the commit, before the rescued cache went", CrashAfterCommit,
         "was finished at this start: 0 records waiting for upload were taken from the repaired cache into the cache "
         "started since at %1 (240 in it already). The damaged file is kept as %2."},
        {"a folder at the name", Folder,
         "could not be finished at this start: the repaired cache %3 could not take the name %1: a folder has that "
         "name.\n"},
        {"a cache started since, a waiting record of the rescued one changed on the disk", OneFailsItsCheck,
         "was finished at this start: 237 records waiting for upload were taken from the repaired cache into the "
         "cache started since at %1 (2 in it already). The damaged file is kept as %2."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(rescuedCacheWaits(c.since == OneFailsItsCheck));
        const QByteArray rescued = contents(ready);
        if (c.since == StartedSince || c.since == CrashAfterCommit || c.since == OneFailsItsCheck) {
            ASSERT_NO_FATAL_FAILURE(cacheStartedSince());
        }
        if (c.since == CrashAfterCommit) {
            const CutRescue cut = finishCutRescue(kCache);
            EXPECT_TRUE(cut.error.isEmpty()) << cut.error.toStdString();
            ASSERT_EQ(cut.takeOwed.size(), 1) << "owed once the cache started since has passed its check";
            const CutRescue taken = takeCutRescue(kCache, cut.takeOwed[0]);
            EXPECT_TRUE(taken.error.isEmpty()) << taken.error.toStdString();
            EXPECT_EQ(taken.taken, 238);
            EXPECT_EQ(taken.present, 2);
            EXPECT_FALSE(QFile::exists(ready)) << "removed once taken";
            ASSERT_TRUE(write(ready, rescued)) << "as if the removal had not reached the disk";
        }
        if (c.since == Folder) {
            ASSERT_TRUE(QDir().mkdir(kCache));
        }

        const QStringList said = start();
        ASSERT_EQ(said.size(), 1) << said.join("\n").toStdString();
        const QString expected = QString("The repair of the first-response cache cut short at the last exit ") +
                                 QString(c.said)
                                     .replace("%1", QFileInfo(kCache).absoluteFilePath())
                                     .replace("%2", QFileInfo(aside).absoluteFilePath())
                                     .replace("%3", QFileInfo(ready).absoluteFilePath());
        EXPECT_TRUE(said[0].startsWith(expected)) << said[0].toStdString();
        if (c.since == Folder) {
            EXPECT_TRUE(QFileInfo(kCache).isDir());
            EXPECT_TRUE(QDir(kCache).isEmpty()) << "nothing made there";
            EXPECT_EQ(besideTheCache(), QStringList({kCache, aside, ready})) << "nothing moved";
            EXPECT_TRUE(contents(ready) == rescued) << "the rescued cache waits, as it was";
            continue;
        }
        if (c.since == OneFailsItsCheck) {
            // Kept, under a name no start takes from.
            const QString kept = kCache + ".rescued.damaged-20240405-193438";
            const QString end = QString(". The damaged file is kept as %1.\n1 record of the repaired cache could not "
                                        "be read and remains in %2.")
                                    .arg(QFileInfo(aside).absoluteFilePath(), QFileInfo(kept).absoluteFilePath());
            EXPECT_TRUE(said[0].endsWith(end)) << said[0].toStdString();
            EXPECT_EQ(besideTheCache(), QStringList({kCache, aside, kept}));
            EXPECT_TRUE(contents(kept) == rescued);
        } else {
            EXPECT_EQ(besideTheCache(), QStringList({kCache, aside})) << "the rescued cache is gone, nothing left";
        }
        EXPECT_EQ(contents(aside).toStdString(), "damaged");
        const std::map<std::pair<int, int>, int> rows = rowsPerRecord();
        std::map<std::pair<int, int>, int> records;
        for (const int id : waiting())
            if (!(c.since == OneFailsItsCheck && id == 3))
                records[{1, id}] = 1;
        if (c.since == Nothing) {
            for (int id = 5; id <= 300; id += 5)
                records[{1, id}] = 1; // uploaded, in the file put in place
        } else {
            for (int id = 1; id <= 5; ++id)
                records[{9, id}] = 1;
        }
        EXPECT_EQ(rows, records) << "every waiting record once, no uploaded one taken";
        EXPECT_EQ(cacheRows("uploaded IN (0, 2)"), int(records.size()) - (c.since == Nothing ? 60 : 0));
        EXPECT_EQ(cacheInts("SELECT count(*) FROM held_taken WHERE batch = 'side file of an earlier exit'"),
                  QVector<int>{1})
            << "the side file it had taken is not taken again";
    }
}

// What the start found as the whole check of the cache began: its file and
// log, and whether the rescued cache still waited.
std::mutex atCheckLock;
QByteArray atCheckFile, atCheckLog;
bool atCheckRescuedWaits = false;
QString atCheckRescued;
void noteAtTheCheck(const char *piece, const std::atomic<bool> &)
{
    if (std::strncmp(piece, "check", 5) != 0)
        return;
    std::lock_guard<std::mutex> lock(atCheckLock);
    for (const auto &[name, into] : {std::pair<QString, QByteArray *>{kCache, &atCheckFile},
                                     std::pair<QString, QByteArray *>{kCache + "-wal", &atCheckLog}}) {
        QFile f(name);
        *into = f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    atCheckRescuedWaits = QFile::exists(atCheckRescued);
}

// The records of a rescue cut short go into a cache started since only once
// that cache has passed its whole check: nothing is written into it before
// (it could be damaged), and the rescued cache waits until its records are
// in.
TEST_F(CutRescueStartTest, RecordsOfARescueCutShortWaitForTheWholeCheckOfTheCacheStartedSince)
{
    ASSERT_NO_FATAL_FAILURE(rescuedCacheWaits());
    ASSERT_NO_FATAL_FAILURE(cacheStartedSince());
    const QByteArray file = contents(kCache), log = contents(kCache + "-wal");
    atCheckRescued = ready;
    FirstResponse::setWorkHook(&noteAtTheCheck);
    const QStringList said = start();
    FirstResponse::setWorkHook(nullptr);
    {
        std::lock_guard<std::mutex> lock(atCheckLock);
        EXPECT_TRUE(atCheckFile == file && atCheckLog == log) << "written before its check";
        EXPECT_TRUE(atCheckRescuedWaits) << "the rescued cache waits for the check";
    }
    ASSERT_EQ(said.size(), 1) << said.join("\n").toStdString();
    EXPECT_TRUE(said[0].contains("238 records waiting for upload were taken")) << said[0].toStdString();
    EXPECT_EQ(besideTheCache(), QStringList({kCache, aside}));
    EXPECT_EQ(cacheRows("groupId = 1"), int(waiting().size()));
    EXPECT_EQ(cacheRows("groupId = 9"), 5);
}

// Both renames of the swap refused (a folder put at the cache's name as the
// damaged file goes aside): the rescued cache waits. A start while the
// folder is there makes nothing there and says so; once the folder is gone
// (at once, or while the program still runs, a record being stored then),
// the next start has every record that was waiting, and the one stored.
QString folderAtStep;
void folderAtTheNameWhenAside(CacheRescueStep step, const QString &)
{
    if (step == CacheRescueStep::MovedAside)
        QDir().mkdir(folderAtStep);
}

TEST_F(CutRescueStartTest, RescuedCacheThatCouldNotTakeItsPlaceIsUsedAtTheNextStart)
{
    const struct {
        const char *name;
        bool whileRunning; // the folder removed, and a record stored, before the program quits
    } cases[] = {
        {"a start with the folder there, then the folder removed", false},
        {"the folder removed while the program runs, a record stored", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (const QString &name : besideTheCache())
            ASSERT_TRUE(QFileInfo(name).isDir() ? QDir().rmdir(name) : QFile::remove(name));
        fill(300, "A123", 1, 16);
        sideExec("UPDATE db_upload_data SET uploaded = 1 WHERE spectId % 5 = 0");
        sideExec("UPDATE db_upload_data SET uploaded = 2 WHERE spectId % 7 = 0 AND uploaded = 0");
        checkpointedSize();
        damageHeader(kCache);

        folderAtStep = kCache;
        setCacheRescueHook(folderAtTheNameWhenAside);
        {
            PromptRecorder prompts;
            FirstResponse cache;
            showMessages(cache);
            ASSERT_TRUE(waitForWorkEnded(cache));
            setCacheRescueHook(nullptr);
            ASSERT_EQ(prompts.messages.size(), 1);
            EXPECT_TRUE(prompts.messages[0].text.contains("could not be moved back"))
                << prompts.messages[0].text.toStdString();
            ASSERT_TRUE(QFileInfo(kCache).isDir());
            if (c.whileRunning) {
                ASSERT_TRUE(QDir().rmdir(kCache));
                Rec r;
                r.groupId = 9;
                store(cache, r);
            }
        }
        const QStringList aside = movedAside();
        ASSERT_EQ(aside.size(), 1);
        const QString ready = kCache + ".rescue-ready" + aside[0].mid(kCache.size());
        ASSERT_TRUE(QFile::exists(ready));

        if (!c.whileRunning) {
            {
                // A store and an upload asked for meanwhile touch neither
                // the name nor the rescued cache: the record is held, in
                // the side file.
                PromptRecorder prompts;
                FirstResponse cache;
                showMessages(cache);
                ASSERT_TRUE(waitForWorkEnded(cache));
                EXPECT_EQ(cache.fileState(), FirstResponse::FileState::NothingInPlace);
                Rec r;
                r.groupId = 9;
                store(cache, r);
                cache.doUpload();
                ASSERT_TRUE(waitForWorkEnded(cache));
                EXPECT_TRUE(cache.holdingRecords());
                ASSERT_EQ(prompts.messages.size(), 1);
                EXPECT_TRUE(prompts.messages[0].text.contains("could not be finished at this start"))
                    << prompts.messages[0].text.toStdString();
            }
            EXPECT_TRUE(QDir(kCache).isEmpty()) << "nothing made there";
            EXPECT_EQ(besideTheCache(), QStringList({kCache, aside[0], FirstResponse::HELD_PATH, ready}));
            ASSERT_TRUE(QDir().rmdir(kCache));
        }

        // The record handed over while no cache was in place was held, in
        // the side file, and is stored now.
        const QStringList said = start();
        ASSERT_EQ(said.size(), 2) << said.join("\n").toStdString();
        EXPECT_TRUE(said[0].startsWith(
            "The repair of the first-response cache cut short at the last exit was finished at this start: "))
            << said[0].toStdString();
        const QVector<int> ids =
            cacheInts("SELECT spectId FROM db_upload_data WHERE groupId = 1 AND uploaded IN (0, 2)");
        const std::set<int> kept(ids.begin(), ids.end());
        int missing = 0;
        for (const int id : waiting())
            missing += kept.count(id) ? 0 : 1;
        std::cout << "[ figure ] both renames of the swap refused, " << c.name << ": "
                  << waiting().size() - missing << " of " << waiting().size()
                  << " waiting records in the cache after the next start" << std::endl;
        EXPECT_EQ(missing, 0);
        EXPECT_EQ(cacheRows("groupId = 1 AND uploaded IN (0, 2)"), int(waiting().size())) << "each once";
        EXPECT_EQ(cacheRows("groupId = 9"), 1);
        EXPECT_EQ(besideTheCache(), QStringList({kCache, aside[0]}));
    }
}

} // namespace
