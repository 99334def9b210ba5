// Records handed to the cache while a check or a rescue holds its file are
// held, and outlive a kill at any point of that work: after a restart each
// of them is in the cache exactly once.
#include "data_test_support.h"

#include "data/cache/cache_rescue.h"
#include "data/first_response.h"
#include "data/cache/held_file.h"
#include "data/cache/held_records.h"
#include "tests/support/test_support.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTimer>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <unistd.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

using namespace data_test;

namespace {

const QString kCache = "firstResponse.sqlite";
const int kLiveGroup = 77;
const int kLeftGroup = 66; // in a side file left before

// The child below: the point where it waits to be killed, a piece of work
// on the file (by its hook's name) or a step of the rescue.
std::atomic<int> handed{0};
std::string killPiece;
int killStep = -1;

// Once at the point, a few more records are handed, so that some are held
// there; then the parent is told, and the child waits for its end.
void waitThere()
{
    const int target = handed.load() + 5;
    while (handed.load() < target)
        ::usleep(1000);
    std::printf("at the point\n");
    std::fflush(stdout);
    for (;;)
        ::pause();
}

void atPiece(const char *piece, const std::atomic<bool> &)
{
    if (killPiece == piece)
        waitThere();
}

void atStep(CacheRescueStep step, const QString &)
{
    if (int(step) == killStep)
        waitThere();
}

TEST(HeldKillChild, HandsLiveRecordsUntilKilled)
{
    const QByteArray folder = qgetenv("VELOX_HELD_CHILD_FOLDER");
    if (folder.isEmpty())
        GTEST_SKIP() << "runs only as the child of HeldKillTest.KilledAnywhereEveryRecordHandedIsInTheCacheOnce";
    ASSERT_TRUE(QDir::setCurrent(QString::fromLocal8Bit(folder)));
    killPiece = qgetenv("VELOX_HELD_CHILD_PIECE").toStdString();
    killStep = qEnvironmentVariableIsSet("VELOX_HELD_CHILD_STEP") ? qgetenv("VELOX_HELD_CHILD_STEP").toInt() : -1;
    const int firstId = qgetenv("VELOX_HELD_CHILD_FIRST_ID").toInt();
    FirstResponse::setWorkHook(atPiece);
    setCacheRescueHook(atStep);
    if (killPiece == "side file read")
        HeldRecords::setReadHook([](const std::atomic<bool> &) { waitThere(); });
    FirstResponse cache;
    // A live record every few milliseconds, as the unit's stream hands them.
    QTimer live;
    live.setInterval(5);
    QObject::connect(&live, &QTimer::timeout, [&] {
        Rec r;
        r.groupId = kLiveGroup;
        r.id = firstId + handed.load();
        // A kill may land between the store and the word that it returned.
        std::printf("handing %d\n", r.id);
        std::fflush(stdout);
        if (store(cache, r) == SqliteHelper::AddResult::Stored) {
            std::printf("handed %d\n", r.id);
            std::fflush(stdout);
        }
        ++handed;
    });
    live.start();
    QEventLoop().exec();
}

// The second child: a take whose side file is kept apart (it asks for a
// clearing the cache's lost notes cannot vouch for) while records held
// during the take were appended to it; killed at a step of the file's
// replacement by a new one that holds them.
std::atomic<int> childTakes{0};
std::atomic<bool> childTakeGo{false};
int killReplaceStep = -1;

void takeWaitsForGo(const std::atomic<bool> &stop)
{
    ++childTakes;
    while (!childTakeGo.load() && !stop.load())
        ::usleep(1000);
}

void atReplaceStep(HeldRecords::ReplaceStep at)
{
    if (int(at) == killReplaceStep) {
        std::printf("at the point\n");
        std::fflush(stdout);
        for (;;)
            ::pause();
    }
}

TEST(HeldKillChild, HoldsDuringATakeUntilKilled)
{
    const QByteArray folder = qgetenv("VELOX_HELD_REPLACE_FOLDER");
    if (folder.isEmpty())
        GTEST_SKIP() << "runs only as the child of HeldKillTest.RecordsHeldDuringATakeOutliveAKillAsTheFileGoesApart";
    ASSERT_TRUE(QDir::setCurrent(QString::fromLocal8Bit(folder)));
    killReplaceStep = qgetenv("VELOX_HELD_REPLACE_STEP").toInt();
    HeldRecords::setTakeHook(takeWaitsForGo);
    HeldRecords::setReplaceHook(atReplaceStep);
    HeldRecords held(FirstResponse::HELD_PATH, kCache);
    held.readFile();
    held.waitForRead();
    QSignalSpy ended(&held, &HeldRecords::takeEnded);
    ASSERT_TRUE(held.takeOnThread());
    while (childTakes.load() == 0)
        ::usleep(1000);
    Rec r;
    r.groupId = 88;
    for (int id : {1, 2, 3}) {
        // A clearing asked for during the take, when asked: before the last.
        if (id == 3 && qEnvironmentVariableIsSet("VELOX_HELD_REPLACE_CLEAR"))
            held.clear();
        r.id = id;
        held.hold(r.record(), false);
    }
    childTakeGo = true;
    ended.wait(60000);
    std::printf("the take ended\n");
}

class HeldKillTest : public WorkDirTest
{
protected:
    // Runs this executable's test `child` in a process of its own, and kills
    // it once it says it is at the point; *out: what it printed.
    static void killAtThePoint(QProcess &child, const QProcessEnvironment &env, const char *test, QByteArray *out)
    {
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(), {QString("--gtest_filter=%1").arg(test)});
        ASSERT_TRUE(child.waitForStarted(30000));
        QDeadlineTimer deadline(300000);
        while (!out->contains("at the point") && child.state() == QProcess::Running && !deadline.hasExpired()) {
            child.waitForReadyRead(1000);
            *out += child.readAllStandardOutput();
        }
        killChild(child);
        ASSERT_TRUE(child.waitForFinished(30000));
        *out += child.readAllStandardOutput();
        ASSERT_TRUE(out->contains("at the point")) << out->toStdString() << child.readAllStandardError().toStdString();
    }

    // The first column of each row a statement gives, read from the cache
    // of the current folder on a side connection.
    static QVector<int> intsHere(const QString &select)
    {
        QVector<int> values;
        {
            QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "held-kill-read");
            db.setDatabaseName(kCache);
            EXPECT_TRUE(db.open());
            QSqlQuery q(db);
            EXPECT_TRUE(q.exec(select));
            while (q.next())
                values.append(q.value(0).toInt());
        }
        QSqlDatabase::removeDatabase("held-kill-read");
        return values;
    }
};

// A cache of 5,000 records whose group index is damaged: the first live
// record stored meets the damage, and from there on records are held while
// the file is checked and rescued. The program is killed at a point of
// that work (and, in one case, again at the next start's check); a restart
// then has every record handed, once, beside the records cached before.
TEST_F(HeldKillTest, KilledAnywhereEveryRecordHandedIsInTheCacheOnce)
{
    constexpr int kRecords = 5000;
    fill(kRecords, "A123", 1, 256);
    checkpointedSize();
    const int root = cacheInts("SELECT rootpage FROM sqlite_master WHERE name = 'db_upload_data_group_spect'").value(0);
    ASSERT_GT(root, 1);
    {
        const FilePages pages(kCache);
        ASSERT_GT(pages.pageSize(), 0);
        overwrite(kCache, pages.start(root), QByteArray(pages.pageSize(), 'Z'));
    }

    struct Point {
        const char *piece; // or
        CacheRescueStep step;
    };
    const Point check{"check", {}}, nextStartsCheck{"check before rescue", {}};
    auto step = [](CacheRescueStep s) { return Point{nullptr, s}; };
    const struct {
        const char *name;
        std::vector<Point> kills; // one run of the program each
        // The side file's last write cut off as well (a power cut inside it):
        // a part of an entry after the last whole one.
        bool cutInsideAWrite = false;
        // A side file an earlier run left, read as the program starts.
        bool sideFileLeft = false;
    } cases[] = {
        {"during the check", {check}},
        {"the rescue begun", {step(CacheRescueStep::Begun)}},
        {"mid carry-over", {step(CacheRescueStep::CarryingOver)}},
        {"the new cache built", {step(CacheRescueStep::Built)}},
        {"at the swap: the damaged file aside, the new cache not in its place", {step(CacheRescueStep::MovedAside)}},
        {"the rescue begun, then the next start's check", {step(CacheRescueStep::Begun), nextStartsCheck}},
        {"mid carry-over, inside a write of the side file", {step(CacheRescueStep::CarryingOver)}, true},
        {"during the read of a side file left before", {Point{"side file read", {}}}, false, true},
    };
    int folders = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString folder = m_dir.filePath(QString("kill-%1").arg(++folders));
        ASSERT_TRUE(QDir().mkpath(folder));
        ASSERT_TRUE(QFile::copy(m_dir.filePath(kCache), folder + "/" + kCache));
        if (c.sideFileLeft) {
            // Made for a cache without an identity, as this one is: the
            // identity is known once the read ends, and the start's work
            // on the file does not wait for it.
            HeldFile side(folder + "/" + FirstResponse::HELD_PATH);
            ASSERT_TRUE(side.create(QByteArray(), true));
            Rec r;
            r.groupId = kLeftGroup;
            for (int id : {1, 2, 3}) {
                r.id = id;
                HeldEntry e;
                ASSERT_TRUE(HeldEntry::fromRecord(r.record(), "left before", &e));
                ASSERT_TRUE(side.append(e));
            }
        }
        std::map<int, int> handedIds; // id: times said handed
        std::set<int> handingIds;     // begun to be handed (the last may have been cut off)
        int run = 0;
        for (const Point &p : c.kills) {
            QProcess child;
            QProcessEnvironment env = childEnvironment();
            env.insert("VELOX_HELD_CHILD_FOLDER", folder);
            env.insert("VELOX_HELD_CHILD_FIRST_ID", QString::number(100000 * ++run));
            if (p.piece)
                env.insert("VELOX_HELD_CHILD_PIECE", p.piece);
            else
                env.insert("VELOX_HELD_CHILD_STEP", QString::number(int(p.step)));
            QByteArray out;
            ASSERT_NO_FATAL_FAILURE(killAtThePoint(child, env, "HeldKillChild.HandsLiveRecordsUntilKilled", &out));
            const QRegularExpression line("^handed (\\d+)$", QRegularExpression::MultilineOption);
            for (auto m = line.globalMatch(QString::fromLatin1(out)); m.hasNext();)
                ++handedIds[m.next().captured(1).toInt()];
            const QRegularExpression begun("^handing (\\d+)$", QRegularExpression::MultilineOption);
            for (auto m = begun.globalMatch(QString::fromLatin1(out)); m.hasNext();)
                handingIds.insert(m.next().captured(1).toInt());
        }

        ASSERT_TRUE(QDir::setCurrent(folder));
        if (c.cutInsideAWrite) {
            Rec r;
            r.groupId = kLiveGroup;
            r.id = 999999;
            HeldEntry cut;
            ASSERT_TRUE(HeldEntry::fromRecord(r.record(), "cut", &cut));
            cut.seq = 1 << 20;
            QFile side(FirstResponse::HELD_PATH);
            ASSERT_TRUE(side.open(QIODevice::Append));
            const QByteArray bytes = held_journal::entry(cut);
            ASSERT_EQ(side.write(bytes.left(bytes.size() / 2)), bytes.size() / 2);
        }
        {
            FirstResponse cache;
            ASSERT_TRUE(waitForCacheReady(cache));
        }
        const HandedTally tally = tallyHanded(
            handedIds, intsHere(QString("SELECT spectId FROM db_upload_data WHERE groupId = %1").arg(kLiveGroup)));
        const int missing = tally.missing, twice = tally.twice;
        const std::map<int, int> &inCache = tally.stored;
        std::cout << "[ figure ] killed " << c.name << ": " << missing << " of " << handedIds.size()
                  << " handed records missing after a restart, " << twice << " in the cache twice" << std::endl;
        EXPECT_GE(handedIds.size(), 5u);
        EXPECT_EQ(missing, 0);
        EXPECT_EQ(twice, 0);
        // Nothing else: a record whose store the kill cut off before it
        // returned may be there or not, once.
        for (const auto &id : inCache)
            EXPECT_TRUE(handingIds.count(id.first)) << id.first << " was never handed";
        EXPECT_LE(inCache.size(), handedIds.size() + c.kills.size());
        EXPECT_EQ(intsHere("SELECT count(*) FROM db_upload_data WHERE groupId = 1"), QVector<int>{kRecords})
            << "the records cached before, carried over";
        EXPECT_FALSE(QFileInfo::exists(FirstResponse::HELD_PATH)) << "taken";
        EXPECT_TRUE(QDir().entryList({FirstResponse::HELD_PATH + ".meanwhile-*"}, QDir::Files).isEmpty());
        EXPECT_EQ(intsHere(QString("SELECT spectId FROM db_upload_data WHERE groupId = %1 ORDER BY id").arg(kLeftGroup)),
                  c.sideFileLeft ? (QVector<int>{1, 2, 3}) : QVector<int>());
        EXPECT_TRUE(QDir().entryList({"*.unreadable-*"}, QDir::Files).isEmpty())
            << "an entry never written whole is no damage";
        ASSERT_TRUE(QDir::setCurrent(m_dir.path()));
    }
}

} // namespace

namespace {

// Records held during a take went into the side file after what the take
// takes; the take finds the file must be kept apart (here: a clearing its
// lost notes cannot vouch for), so they go into a new file that takes the
// name. A kill at either step of that (the new file written, the old one
// not yet apart; the old one apart, the new one not yet at the name) loses
// none of them and stores none twice; a clearing asked for during the take
// is done at the restart, after what was handed before it.
TEST_F(HeldKillTest, RecordsHeldDuringATakeOutliveAKillAsTheFileGoesApart)
{
    using Step = HeldRecords::ReplaceStep;
    for (const bool clearing : {false, true})
    for (const Step step : {Step::NewWritten, Step::OldApart}) {
        SCOPED_TRACE(QString("step %1%2").arg(int(step)).arg(clearing ? ", a clearing" : "").toStdString());
        const QString folder = m_dir.filePath(QString("replace-%1-%2").arg(int(step)).arg(clearing));
        ASSERT_TRUE(QDir().mkpath(folder));
        ASSERT_TRUE(QDir::setCurrent(folder));
        {
            SqliteHelper write("held-replace");
            ASSERT_TRUE(write.openConnection(kCache));
            ASSERT_TRUE(write.upgrade());
            const QByteArray id = SqliteHelper::newIdentity();
            ASSERT_TRUE(SqliteHelper::writeIdentity(*write.database(), {id, true})); // notes lost
            write.closeConnection();
            leaveSideFile(id, {1, 2}, true);
        }
        QProcess child;
        QProcessEnvironment env = childEnvironment();
        env.insert("VELOX_HELD_REPLACE_FOLDER", folder);
        env.insert("VELOX_HELD_REPLACE_STEP", QString::number(int(step)));
        if (clearing)
            env.insert("VELOX_HELD_REPLACE_CLEAR", "1");
        QByteArray out;
        ASSERT_NO_FATAL_FAILURE(killAtThePoint(child, env, "HeldKillChild.HoldsDuringATakeUntilKilled", &out));
        EXPECT_EQ(QDir().entryList({"*.unreadable-*"}, QDir::Files).size(), step == Step::OldApart ? 1 : 0);
        {
            FirstResponse cache;
            ASSERT_TRUE(waitForCacheReady(cache));
        }
        const QVector<int> held = intsHere("SELECT spectId FROM db_upload_data WHERE groupId = 88 ORDER BY spectId");
        std::cout << "[ figure ] killed as a side file goes apart ("
                  << (step == Step::NewWritten ? "the new file written" : "the old one apart")
                  << (clearing ? ", a clearing asked for during the take" : "") << "): records held during the take "
                  << held.size() << " in the cache after a restart"
                  << std::endl;
        EXPECT_EQ(held, (clearing ? QVector<int>{3} : QVector<int>{1, 2, 3})) << "each once, after the clearing";
        EXPECT_EQ(intsHere("SELECT spectId FROM db_upload_data WHERE groupId = 77 ORDER BY spectId"),
                  (clearing ? QVector<int>{} : QVector<int>{1, 2}))
            << "the earlier run's, taken once before the kill (and cleared)";
        EXPECT_FALSE(QFileInfo::exists(FirstResponse::HELD_PATH)) << "taken";
        EXPECT_FALSE(QFileInfo::exists(FirstResponse::HELD_PATH + ".new"));
        ASSERT_TRUE(QDir::setCurrent(m_dir.path()));
    }
}

} // namespace

namespace {

// An empty cache in the current folder with an identity, which it returns.
QByteArray cacheWithAnIdentity()
{
    SqliteHelper write("held-identity");
    EXPECT_TRUE(write.openConnection(kCache));
    EXPECT_TRUE(write.upgrade());
    const QByteArray id = SqliteHelper::newIdentity();
    EXPECT_TRUE(SqliteHelper::writeIdentity(*write.database(), {id, false}));
    write.closeConnection();
    return id;
}

// A kill as a side file goes apart leaves its new file at "<file>.new":
// beside the earlier file when that one had not gone apart yet, or alone
// once it had. The next start removes the new file only where the file
// kept at the name holds all it does, and never loses what the new file
// alone holds: each record is stored once, and what cannot be stored is
// kept and told.
TEST_F(HeldKillTest, ANewSideFileLeftByAKillIsRemovedOnlyWhenTheFileKeptHoldsIt)
{
    const QString next = FirstResponse::HELD_PATH + ".new";
    const struct {
        const char *name;
        QVector<int> atTheName; // none: the earlier file went apart
        QVector<int> inTheNew;
        int cutNewBy;           // bytes the new file's last write lacks
        bool newReadFails;      // its read (and the earlier file's) fails at the start
        QVector<int> stored;
        bool newStays;          // where the start left it (not read now)
        bool newKeptApart;      // holds more than the file at the name
    } cases[] = {
        {"the earlier one apart, the new one whole", {}, {1, 2, 3}, 0, false, {1, 2, 3}, false, false},
        {"the earlier one apart, the new one not read now", {}, {1, 2, 3}, 0, true, {1, 2, 3}, false, false},
        {"the earlier one at the name, the new one cut inside its write", {1, 2, 3}, {1, 2, 3}, 9, false, {1, 2, 3},
         false, false},
        {"the earlier one at the name, the new one not read now", {1, 2, 3}, {1, 2, 3}, 0, true, {1, 2, 3}, true,
         false},
        {"the earlier one at the name, the new one holding a record it does not", {1, 2}, {1, 2, 3}, 0, false, {1, 2},
         false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString folder = m_dir.filePath(QString("new-%1").arg(&c - cases));
        ASSERT_TRUE(QDir().mkpath(folder));
        ASSERT_TRUE(QDir::setCurrent(folder));
        QByteArray id;
        ASSERT_NO_FATAL_FAILURE(id = cacheWithAnIdentity());
        leaveSideFile(id, c.inTheNew);
        ASSERT_TRUE(QFile::rename(FirstResponse::HELD_PATH, next));
        if (c.cutNewBy > 0) {
            ASSERT_TRUE(QFile::resize(next, QFileInfo(next).size() - c.cutNewBy));
        }
        const QByteArray newBytes = [&] {
            QFile f(next);
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        }();
        if (!c.atTheName.isEmpty())
            leaveSideFile(id, c.atTheName);

        QStringList told;
        {
            HeldRecords held(FirstResponse::HELD_PATH, kCache);
            QObject::connect(&held, &HeldRecords::tell,
                             [&told](const QString &text, HeldRecords::Told) { told << text; });
            if (c.newReadFails)
                HeldFile::setReadErrorForTest(EIO);
            held.readFile();
            held.waitForRead();
            HeldFile::setReadErrorForTest(0);
            EXPECT_EQ(QFileInfo::exists(next), c.newStays);
            SqliteHelper write("held-new-take");
            ASSERT_TRUE(write.openConnection(kCache));
            EXPECT_TRUE(held.take(write, false).ok);
            write.closeConnection();
        }
        const QVector<int> stored = intsHere("SELECT spectId FROM db_upload_data WHERE groupId = 77 ORDER BY spectId");
        std::cout << "[ figure ] a side file's new file left by a kill, " << c.name << ": " << stored.size() << " of "
                  << c.inTheNew.size() << " records stored, told: " << told.join(" | ").toStdString() << std::endl;
        EXPECT_EQ(stored, c.stored) << "each once";
        const QStringList apart = QDir().entryList({"*.unreadable-*"}, QDir::Files);
        if (c.newKeptApart) {
            ASSERT_EQ(apart.size(), 1);
            QFile f(apart[0]);
            ASSERT_TRUE(f.open(QIODevice::ReadOnly));
            EXPECT_TRUE(f.readAll() == newBytes) << "kept as it was found";
            EXPECT_EQ(told.value(0).toStdString(),
                      QString("The first-response records kept at the last exit in %1 hold records %2 does not: they "
                              "are not stored, and the file is kept.")
                          .arg(QDir::current().absoluteFilePath(apart[0]),
                               QDir::current().absoluteFilePath(FirstResponse::HELD_PATH))
                          .toStdString());
        } else {
            EXPECT_TRUE(apart.isEmpty());
        }
        ASSERT_TRUE(QDir::setCurrent(m_dir.path()));
    }
}

} // namespace

namespace {

// Sets or clears the immutable flag of a file (no rename, no write, even
// for root); false where the file system or the rights do not allow it.
bool setImmutable(const QString &file, bool on)
{
    const int fd = ::open(QFile::encodeName(file).constData(), O_RDONLY);
    if (fd < 0)
        return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return ok;
}

// The new side file a kill left alone cannot take the name (the system
// refuses the rename): the user is told, nothing is written at the name
// meanwhile (the records held are said to be in memory only, and why), and
// a later start that can move it stores its records.
TEST_F(HeldKillTest, ANewSideFileThatCannotTakeTheNameIsToldAndWaits)
{
    const QString next = FirstResponse::HELD_PATH + ".new";
    QByteArray id;
    ASSERT_NO_FATAL_FAILURE(id = cacheWithAnIdentity());
    leaveSideFile(id, {1, 2, 3});
    ASSERT_TRUE(QFile::rename(FirstResponse::HELD_PATH, next));
    if (!setImmutable(next, true))
        GTEST_SKIP() << "no immutable files here";
    const auto unset = qScopeGuard([&] { setImmutable(next, false); });
    QStringList told;
    {
        HeldRecords held(FirstResponse::HELD_PATH, kCache);
        QObject::connect(&held, &HeldRecords::tell, [&told](const QString &text, HeldRecords::Told) { told << text; });
        held.readFile();
        held.waitForRead();
        Rec r;
        r.groupId = 88;
        r.id = 1;
        held.hold(r.record(), false);
        EXPECT_FALSE(QFileInfo::exists(FirstResponse::HELD_PATH)) << "nothing written at the name";
        EXPECT_TRUE(QFileInfo::exists(next));
    }
    std::cout << "[ figure ] a new side file that cannot take the name, told: " << told.join(" | ").toStdString()
              << std::endl;
    const QString newFile = QDir::current().absoluteFilePath(next);
    const QString file = QDir::current().absoluteFilePath(FirstResponse::HELD_PATH);
    ASSERT_EQ(told.size(), 2);
    EXPECT_EQ(told[0].toStdString(), QString("The first-response records kept at the last exit in %1 could not be "
                                             "moved to %2 (Operation not permitted): they are not stored until they "
                                             "can be, and the file is kept.")
                                         .arg(newFile, file)
                                         .toStdString());
    EXPECT_TRUE(told[1].startsWith(QString("First-response records held while the cache is checked or repaired "
                                           "cannot be written to %1 (%2 could not be renamed: Operation not "
                                           "permitted).")
                                       .arg(file, newFile)))
        << told[1].toStdString();

    ASSERT_TRUE(setImmutable(next, false));
    {
        HeldRecords held(FirstResponse::HELD_PATH, kCache);
        held.readFile();
        held.waitForRead();
        SqliteHelper write("held-stuck-take");
        ASSERT_TRUE(write.openConnection(kCache));
        EXPECT_TRUE(held.take(write, false).ok);
        write.closeConnection();
    }
    EXPECT_EQ(intsHere("SELECT spectId FROM db_upload_data WHERE groupId = 77 ORDER BY spectId"),
              (QVector<int>{1, 2, 3}));
    EXPECT_FALSE(QFileInfo::exists(next));
}

} // namespace
