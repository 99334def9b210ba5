// Records handed over before the side file an earlier run left is read
// (during its read) are on disk before addData returns, in a file of their
// own beside it; a quit during that read is bounded however the read
// hangs, and the next start takes every such record once.
#include "data_test_support.h"

#include "data/cache/held_file.h"
#include "data/cache/held_records.h"
#include "data/first_response.h"
#include "tests/support/test_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QScopeGuard>
#include <QThread>

#include <atomic>
#include <iostream>

using namespace data_test;

namespace {

constexpr auto kHang = std::chrono::minutes(3); // only catches a hang

QString meanwhileName()
{
    return FirstResponse::HELD_PATH + ".meanwhile-";
}

std::atomic<bool> readLetGo{false};
std::atomic<int> readsHung{0};

// A storage that no longer answers: the read ignores its stop flag until
// let go.
void readHangs(const std::atomic<bool> &)
{
    ++readsHung;
    while (!readLetGo.load())
        QThread::msleep(1);
    --readsHung;
}

class HeldMeanwhileTest : public WorkDirTest
{
protected:
    static QByteArray giveIdentity()
    {
        const QByteArray id = SqliteHelper::newIdentity();
        SqliteHelper writer("meanwhile-identity");
        EXPECT_TRUE(writer.openConnection(FirstResponse::SQLITE_PATH));
        EXPECT_TRUE(SqliteHelper::writeIdentity(*writer.database(), {id, false}));
        writer.closeConnection();
        return id;
    }
    // The files of records held beside a side file under read.
    static QStringList meanwhileFiles()
    {
        QStringList files = QDir(".").entryList({QFileInfo(meanwhileName()).fileName() + "*"}, QDir::Files, QDir::Name);
        files.erase(std::remove_if(files.begin(), files.end(),
                                   [](const QString &f) { return f.contains(".unreadable-"); }),
                    files.end());
        return files;
    }
    // The record ids a side file of any kind holds, in order.
    static QVector<int> idsIn(const QString &file)
    {
        QVector<int> ids;
        const HeldContents c = HeldFile::read(file);
        for (const HeldEntry &e : c.entries) {
            Rec r;
            r.groupId = 77;
            for (int id = 1; id < 20; ++id) {
                r.id = id;
                HeldEntry probe;
                if (HeldEntry::fromRecord(r.record(), e.batch, &probe) && probe.values == e.values)
                    ids << id;
            }
        }
        return ids;
    }
    // A file of records held beside a side file under read, as a run that
    // ended before that read did leaves it (made before the side file).
    static void leaveMeanwhile(const QString &name, const QByteArray &identity, const QVector<int> &ids,
                               const QString &batch)
    {
        leaveSideFile(identity, ids, false, batch);
        ASSERT_TRUE(QFile::rename(FirstResponse::HELD_PATH, name));
    }
};

// A side file's read that hangs (a failing card) does not hold the quit:
// the quit ends within its bound, the records handed over during the read
// are on disk (each before addData returned), and the next start stores
// them after the side file's own, each once.
TEST_F(HeldMeanwhileTest, AQuitDuringAHungReadIsBoundedAndTheRecordsHandedAreTakenAtTheNextStart)
{
    fill(3, "A123", 1);
    leaveSideFile(giveIdentity(), {1, 2, 3});
    readLetGo = false;
    HeldRecords::setReadHook(readHangs);
    const auto unhook = qScopeGuard([] {
        readLetGo = true;
        velox_test::waitFor([] { return readsHung.load() == 0; }, kHang);
        HeldRecords::setReadHook(nullptr);
    });
    QElapsedTimer quit;
    {
        FirstResponse cache;
        ASSERT_TRUE(velox_test::waitFor([] { return readsHung.load() == 1; }, kHang));
        Rec r;
        r.groupId = 77;
        for (int id : {4, 5}) {
            r.id = id;
            EXPECT_EQ(store(cache, r), SqliteHelper::AddResult::Stored);
            const QStringList files = meanwhileFiles();
            ASSERT_EQ(files.size(), 1);
            EXPECT_EQ(idsIn(files[0]).last(), id) << "on disk before addData returned";
        }
        quit.start();
    }
    const qint64 quitMs = quit.elapsed();
    std::cout << "[ figure ] quit with the side file's read hung: " << quitMs << " ms; records handed meanwhile "
              << "on disk: " << (meanwhileFiles().size() == 1 ? idsIn(meanwhileFiles()[0]).size() : 0) << " of 2"
              << std::endl;
    EXPECT_LT(quitMs, 30000) << "the hung read is left to end on its own";
    ASSERT_EQ(meanwhileFiles().size(), 1);
    EXPECT_EQ(idsIn(meanwhileFiles()[0]), (QVector<int>{4, 5}));
    readLetGo = true;
    ASSERT_TRUE(velox_test::waitFor([] { return readsHung.load() == 0; }, kHang));
    HeldRecords::setReadHook(nullptr);

    {
        FirstResponse cache;
        ASSERT_TRUE(waitForCacheReady(cache));
    }
    EXPECT_EQ(cacheInts("SELECT spectId FROM db_upload_data WHERE groupId = 77 ORDER BY id"),
              (QVector<int>{1, 2, 3, 4, 5}));
    EXPECT_TRUE(meanwhileFiles().isEmpty());
    EXPECT_FALSE(QFileInfo::exists(FirstResponse::HELD_PATH));
}

// What a start finds beside the side file, left by runs that ended before
// their read of it did (a quit, a kill), or after its records were copied
// into the side file and before their own file went: every record is
// stored once, and a file of another cache is kept and said.
TEST_F(HeldMeanwhileTest, FilesOfRecordsHeldDuringAnEarlierReadAreTakenOnce)
{
    const QString other = "The first-response records kept at the last exit in %1 belong to another cache (a file "
                          "copied or restored beside this one): 2 records are not stored, and the file is kept.";
    const struct {
        const char *name;
        QVector<int> sideFile;      // left by a run, in the side file
        QVector<int> copied;        // of the file below, copied into the side file already
        QVector<int> meanwhile;     // in the file of records held during the read
        const char *owner;          // that file's header: "cache", "none" (made before it was known), "other"
        QVector<int> stored;
        QString said;
    } cases[] = {
        {"a quit or kill during the read", {1, 2, 3}, {}, {4, 5}, "cache", {1, 2, 3, 4, 5}, {}},
        {"a kill after the copy began", {1, 2, 3}, {4}, {4, 5}, "cache", {1, 2, 3, 4, 5}, {}},
        {"a kill after the copy ended", {1, 2}, {4, 5}, {4, 5}, "cache", {1, 2, 4, 5}, {}},
        {"no side file left", {}, {}, {4, 5}, "cache", {4, 5}, {}},
        {"made before the cache was known", {1}, {}, {4, 5}, "none", {1, 4, 5}, {}},
        {"another cache's", {1}, {}, {4, 5}, "other", {1}, other},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (const QString &old : QDir(".").entryList({"firstResponse*"}, QDir::Files | QDir::Hidden))
            ASSERT_TRUE(QFile::remove(old));
        fill(3, "A123", 1);
        const QByteArray id = giveIdentity();
        const QString batch = "held during the read";
        const QByteArray owner = QByteArray(c.owner) == "cache" ? id
                                 : QByteArray(c.owner) == "none" ? QByteArray()
                                                                 : SqliteHelper::newIdentity();
        leaveMeanwhile(meanwhileName() + "20260101-000000-000", owner, c.meanwhile, batch);
        ASSERT_FALSE(HasFatalFailure());
        if (!c.sideFile.isEmpty() || !c.copied.isEmpty()) {
            HeldFile side(FirstResponse::HELD_PATH);
            ASSERT_TRUE(side.create(id, false));
            Rec r;
            r.groupId = 77;
            for (int i = 0; i < c.sideFile.size() + c.copied.size(); ++i) {
                const bool copied = i >= c.sideFile.size();
                r.id = copied ? c.copied[i - c.sideFile.size()] : c.sideFile[i];
                HeldEntry e;
                ASSERT_TRUE(HeldEntry::fromRecord(r.record(), copied ? batch : QString("left by a run"), &e));
                ASSERT_TRUE(side.append(e));
            }
        }
        ASSERT_FALSE(HasFatalFailure());
        PromptRecorder prompts;
        {
            FirstResponse cache;
            showMessages(cache);
            ASSERT_TRUE(waitForCacheReady(cache));
            QCoreApplication::processEvents();
        }
        EXPECT_EQ(cacheInts("SELECT spectId FROM db_upload_data WHERE groupId = 77 ORDER BY id"), c.stored);
        EXPECT_TRUE(meanwhileFiles().isEmpty());
        EXPECT_FALSE(QFileInfo::exists(FirstResponse::HELD_PATH));
        const QStringList apart =
            QDir(".").entryList({QFileInfo(meanwhileName()).fileName() + "*.unreadable-*"}, QDir::Files);
        QStringList warned;
        for (const auto &m : prompts.messages)
            if (m.text.contains("belong to another cache"))
                warned << m.text;
        if (c.said.isEmpty()) {
            EXPECT_TRUE(apart.isEmpty());
            EXPECT_TRUE(warned.isEmpty()) << warned.join("\n").toStdString();
        } else {
            ASSERT_EQ(apart.size(), 1);
            EXPECT_EQ(idsIn(apart[0]), c.meanwhile) << "kept as found";
            EXPECT_EQ(warned, QStringList(c.said.arg(QFileInfo(apart[0]).absoluteFilePath())));
        }
    }
}

} // namespace
