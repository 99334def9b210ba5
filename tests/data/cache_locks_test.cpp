// A reader beside the running program (the sqlite3 shell, a backup tool)
// never costs a record: whatever the program reads of its cache's files
// while a connection has them open, SQLite's locks on them stay, so that
// the reader's close leaves the log and its index in place.
#include "data_test_support.h"

#include "data/cache/cache_file.h"
#include "data/cache/sqlite_helper.h"
#include "data/cache/sqlite_log.h"
#include "data/cache/sqlite_pages.h"
#include "data/cache/step_budget.h"
#include "data/cache/work_progress.h"
#include "data/first_response.h"
#include "tests/support/test_support.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QDir>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTimer>

#include <sqlite3.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <map>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

using namespace data_test;

namespace {

const QString kCache = "firstResponse.sqlite";
const int kLiveGroup = 77;

// Whether this process holds a POSIX lock on the file, as the kernel lists
// it in /proc/locks ("1: POSIX ADVISORY READ <pid> <major>:<minor>:<inode>
// <start> <end>", the device in hex).
bool holdsPosixLock(const QString &path)
{
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return false;
    QFile locks("/proc/locks");
    if (!locks.open(QIODevice::ReadOnly))
        return false;
    const QString inode = QString("%1:%2:%3")
                              .arg(major(st.st_dev), 2, 16, QChar('0'))
                              .arg(minor(st.st_dev), 2, 16, QChar('0'))
                              .arg(quint64(st.st_ino));
    for (const QString &line : QString::fromLatin1(locks.readAll()).split('\n')) {
        const QStringList f = line.simplified().split(' ');
        if (f.size() >= 6 && f[1] == "POSIX" && f[4] == QString::number(::getpid()) && f[5] == inode)
            return true;
    }
    return false;
}

QString sqliteShell()
{
    return QStandardPaths::findExecutable("sqlite3");
}

// A read by another process, as a user makes it from a shell: the shell
// opens the cache, reads, and closes. Its rows, -1 when it failed.
int outsideCount(const QString &where = "1=1")
{
    QProcess shell;
    shell.start(sqliteShell(), {kCache, QString("SELECT count(*) FROM db_upload_data WHERE %1").arg(where)});
    if (!shell.waitForFinished(60000) || shell.exitCode() != 0)
        return -1;
    bool ok = false;
    const int rows = shell.readAllStandardOutput().trimmed().toInt(&ok);
    return ok ? rows : -1;
}

// A row copied from the first one under a new group, through `db`.
bool addCopy(sqlite3 *db, int groupId)
{
    const QByteArray sql =
        QString("INSERT INTO db_upload_data (timestamp, groupId, spectId, spectData, liveTime, clockTime, uploaded, "
                "serial, checksum) SELECT timestamp, %1, spectId, spectData, liveTime, clockTime, 0, serial, checksum "
                "FROM db_upload_data ORDER BY id LIMIT 1")
            .arg(groupId)
            .toUtf8();
    return sqlite3_exec(db, sql.constData(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

class CacheLocksTest : public WorkDirTest
{
protected:
    void SetUp() override
    {
        WorkDirTest::SetUp();
        if (sqliteShell().isEmpty())
            GTEST_SKIP() << "needs the sqlite3 command line (Debian package sqlite3)";
    }
};

// Each of the program's looks at its cache is made beside a connection
// that has the file open in WAL mode, as the cache's own has while it
// stores. Afterwards the process still holds SQLite's locks on the file
// and its index; a read from a shell leaves the log and its index in
// place, and a row the connection stores then is one the next shell read
// finds (not one gone into a deleted log).
TEST_F(CacheLocksTest, NoLookAtAnOpenCacheDropsSqlitesLocks)
{
    fill(200);
    const struct {
        const char *name;
        std::function<void()> look;
    } cases[] = {
        {"the quick look at start", [] { checkCacheFile(kCache, CheckDepth::Quick); }},
        {"the whole check", [] { EXPECT_EQ(checkCacheFile(kCache, CheckDepth::Full).state, CacheCheck::State::Fine); }},
        {"the whole check that copies a log", [] {
             const LogCopy copy;
             EXPECT_EQ(checkCacheFile(kCache, CheckDepth::Full, nullptr, &copy).state, CacheCheck::State::Fine);
         }},
        {"the log left to copy", [] { EXPECT_GE(logBytesLeftToCopy(kCache), 0); }},
        {"the pages read by hand", [] {
             SqlitePages pages(kCache);
             QString problem;
             EXPECT_EQ(pages.walkTrees({{1, true}}, nullptr, &problem), SqlitePages::Walk::Sound) << problem.toStdString();
         }},
        {"the line's count, telling how far it is", [] {
             WorkProgress progress;
             const WorkProgress::Scope scope(&progress);
             SqliteHelper reader("locks-count");
             ASSERT_TRUE(reader.openReadOnly(kCache, 250));
             sqlite3 *db = sqliteHandle(*reader.database());
             StepBudget budget(nullptr);
             budget.limit(db, QFileInfo(kCache).size());
             qint64 pending = 0, setAside = 0;
             EXPECT_TRUE(reader.countRecords(&pending, &setAside));
             budget.forget(db);
             reader.closeConnection();
         }},
        {"the start's read of a log, refused while it is open",
         [] { EXPECT_FALSE(readSqliteLogEnd(kCache + "-wal").read); }},
    };
    int group = 1000;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(QFile::encodeName(kCache).constData(), &db), SQLITE_OK);
        const auto close = qScopeGuard([db] { sqlite3_close(db); });
        ASSERT_EQ(sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr), SQLITE_OK);
        ASSERT_TRUE(addCopy(db, ++group));
        ASSERT_TRUE(holdsPosixLock(kCache) && holdsPosixLock(kCache + "-shm")) << "the connection holds its locks";

        c.look();

        EXPECT_TRUE(holdsPosixLock(kCache)) << "the shared lock on the file";
        EXPECT_TRUE(holdsPosixLock(kCache + "-shm")) << "the lock on the log's index";
        EXPECT_EQ(outsideCount(QString("groupId = %1").arg(group)), 1);
        EXPECT_TRUE(QFileInfo::exists(kCache + "-wal")) << "the log after a read beside it";
        EXPECT_TRUE(QFileInfo::exists(kCache + "-shm")) << "its index after a read beside it";
        ASSERT_TRUE(addCopy(db, ++group));
        EXPECT_EQ(outsideCount(QString("groupId = %1").arg(group)), 1) << "a row stored after the read is found";
    }
}

// The child below hands live records to the cache every few milliseconds
// until it is killed, and says so for each one stored. Also the program
// of tests/scripts/readers_beside.sh, which sets the group and the pace.
TEST(CacheLocksChild, HandsRecordsUntilKilled)
{
    const QByteArray folder = qgetenv("VELOX_LOCKS_CHILD_FOLDER");
    if (folder.isEmpty())
        GTEST_SKIP() << "runs only as the child of CacheLocksTest.AReaderBesideTheProgramCostsNoRecord";
    ASSERT_TRUE(QDir::setCurrent(QString::fromLocal8Bit(folder)));
    const int group = qEnvironmentVariableIsSet("VELOX_LOCKS_CHILD_GROUP") ? qgetenv("VELOX_LOCKS_CHILD_GROUP").toInt()
                                                                           : kLiveGroup;
    const int every = qEnvironmentVariableIsSet("VELOX_LOCKS_CHILD_MS") ? qgetenv("VELOX_LOCKS_CHILD_MS").toInt() : 5;
    FirstResponse cache;
    int next = 1;
    bool told = false;
    QTimer live;
    live.setInterval(every);
    QObject::connect(&live, &QTimer::timeout, [&] {
        Rec r;
        r.groupId = group;
        r.id = next++;
        // A kill may land between the store and the word that it returned.
        std::printf("handing %d\n", r.id);
        std::fflush(stdout);
        if (store(cache, r) == SqliteHelper::AddResult::Stored) {
            std::printf("handed %d\n", r.id);
            std::fflush(stdout);
        }
        // The whole check of first use passed and what was held is stored.
        if (!told && cache.cachePassedCheck() && !cache.holdingRecords()) {
            told = true;
            std::printf("checked\n");
            std::fflush(stdout);
        }
    });
    live.start();
    QEventLoop().exec();
}

// The program opens an existing cache with a log left beside it, checks
// it, and stores records; a shell reads the cache beside it and closes;
// the log and its index are still there; the program stores more and is
// killed. The next start finds every record handed stored once, beside
// those the cache held before.
TEST_F(CacheLocksTest, AReaderBesideTheProgramCostsNoRecord)
{
    fill(200);
    checkpointedSize();
    {
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(QFile::encodeName(kCache).constData(), &db), SQLITE_OK);
        sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        ASSERT_EQ(sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr), SQLITE_OK);
        for (int group = 2; group <= 51; ++group)
            ASSERT_TRUE(addCopy(db, group));
        sqlite3_close(db);
    }
    ASSERT_GT(QFileInfo(kCache + "-wal").size(), 0) << "a log left beside the file";
    const int before = cacheRows();
    ASSERT_EQ(before, 250);

    QProcess child;
    QProcessEnvironment env = childEnvironment();
    env.insert("VELOX_LOCKS_CHILD_FOLDER", QDir::currentPath());
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(), {"--gtest_filter=CacheLocksChild.HandsRecordsUntilKilled"});
    ASSERT_TRUE(child.waitForStarted(30000));
    const auto killed = qScopeGuard([&child] {
        if (child.state() != QProcess::NotRunning) {
            killChild(child);
            child.waitForFinished(30000);
        }
    });
    QByteArray out;
    auto readUntil = [&](const std::function<bool()> &done) {
        QDeadlineTimer deadline(300000); // only catches a hang
        while (!done() && child.state() == QProcess::Running && !deadline.hasExpired()) {
            child.waitForReadyRead(1000);
            out += child.readAllStandardOutput();
        }
        return done();
    };
    auto handed = [&out] { return out.count("handed "); };
    ASSERT_TRUE(readUntil([&] { return out.contains("checked"); })) << out.toStdString();

    const int seen = outsideCount();
    EXPECT_GE(seen, before) << "the shell reads the cache";
    const bool logThere = QFileInfo::exists(kCache + "-wal"), indexThere = QFileInfo::exists(kCache + "-shm");
    EXPECT_TRUE(logThere) << "the log after a read beside the program";
    EXPECT_TRUE(indexThere) << "its index after a read beside the program";

    const int handedAtRead = handed();
    ASSERT_TRUE(readUntil([&] { return handed() >= handedAtRead + 100; })) << out.toStdString();
    killChild(child);
    ASSERT_TRUE(child.waitForFinished(30000));
    out += child.readAllStandardOutput();

    std::map<int, int> handedIds; // id -> 1 stored, 0 handed without the word that it was
    for (const QString &line : QString::fromLatin1(out).split('\n')) {
        const QStringList f = line.split(' ');
        if (f.size() == 2 && f[0] == "handing")
            handedIds.emplace(f[1].toInt(), 0);
        else if (f.size() == 2 && f[0] == "handed")
            handedIds[f[1].toInt()] = 1;
    }
    {
        FirstResponse cache;
        ASSERT_TRUE(waitForCacheReady(cache));
    }
    const HandedTally tally =
        tallyHanded(handedIds, cacheInts(QString("SELECT spectId FROM db_upload_data WHERE groupId = %1").arg(kLiveGroup)));
    const int lost = tally.missing, doubled = tally.twice;
    std::printf("log there after the read: %d, index: %d; records handed %d, lost %d, doubled %d\n", int(logThere),
                int(indexThere), handed(), lost, doubled);
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(doubled, 0);
    EXPECT_EQ(cacheRows(QString("groupId <> %1").arg(kLiveGroup)), before);
    for (const auto &s : tally.stored)
        EXPECT_EQ(handedIds.count(s.first), 1u) << "record " << s.first << " was handed";
}

} // namespace
