// One piece of work on the cache file, on its own thread: what it tells
// and when, and a rescue that finds another file at the name leaves it be.
#include "data_test_support.h"

#include "data/cache/cache_work.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QStringList>

using namespace data_test;

namespace {

class CachePieceTest : public WorkDirTest
{
protected:
    // 300 records with a table leaf of the middle wiped: damage only the
    // whole check sees.
    void damaged()
    {
        fill(300, "A123", 1);
        checkpointedSize();
        ASSERT_GT(wipeMiddleLeaf(kFile), 0);
    }
    // Runs the piece to its end; what the work told, in turn.
    QSharedPointer<CacheWork::Piece> run(QSharedPointer<CacheWork::Piece> piece, QStringList *told)
    {
        CacheWork work;
        QSharedPointer<CacheWork::Piece> ended;
        QObject::connect(&work, &CacheWork::rescueBegins, &work,
                         [&](const CacheCheck &damage, const CacheWork::FileNode &file) {
                             *told << QString("rescue begins: %1").arg(damage.words);
                             EXPECT_EQ(file, CacheWork::nodeOf(kFile));
                         });
        QObject::connect(&work, &CacheWork::ended, &work, [&](QSharedPointer<CacheWork::Piece> p) {
            *told << "ended";
            ended = p;
        });
        piece->file = QDir::current().absoluteFilePath(kFile);
        work.start(piece);
        QElapsedTimer bound;
        bound.start();
        while (!ended && bound.elapsed() < 120000)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
        EXPECT_TRUE(ended) << "the piece never ended";
        return ended;
    }
    QStringList filesHere() { return QDir().entryList(QDir::Files | QDir::Hidden, QDir::Name); }

    static constexpr const char *kFile = "firstResponse.sqlite";
};

TEST_F(CachePieceTest, ACheckThatFindsDamageSaysWhatItRescuesBeforeItsEnd)
{
    ASSERT_NO_FATAL_FAILURE(damaged());
    QSharedPointer<CacheWork::Piece> piece(new CacheWork::Piece);
    piece->kind = CacheWork::Kind::CheckThenRescue;
    QStringList told;
    const auto ended = run(piece, &told);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->outcome, CacheWork::Outcome::Rescued);
    ASSERT_EQ(told.size(), 2) << told.join(" | ").toStdString();
    EXPECT_EQ(told.at(0), "rescue begins: " + ended->damage.words);
    EXPECT_FALSE(ended->damage.words.isEmpty());
    EXPECT_EQ(told.at(1), "ended");
    EXPECT_GT(ended->moved.carriedOver, 0);
}

// Damage found in one file, and the rescue meets another at the name (a
// folder restored meanwhile): the other file is not the damaged one, and
// nothing of it is moved or written.
TEST_F(CachePieceTest, ARescueOfAFileReplacedSinceItsDamageWasFoundLeavesTheNewOneAlone)
{
    ASSERT_NO_FATAL_FAILURE(damaged());
    const CacheCheck damage = checkCacheFile(kFile, CheckDepth::Full);
    ASSERT_EQ(damage.state, CacheCheck::State::Damaged);
    const CacheWork::FileNode damagedNode = CacheWork::nodeOf(kFile);
    // Another file takes the name (a new inode, the same bytes).
    ASSERT_TRUE(QFile::copy(kFile, "other"));
    ASSERT_TRUE(QFile::remove(kFile));
    ASSERT_TRUE(QFile::rename("other", kFile));
    ASSERT_NE(CacheWork::nodeOf(kFile), damagedNode);
    QFile file(kFile);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray before = file.readAll();
    file.close();
    const QStringList filesBefore = filesHere();

    QSharedPointer<CacheWork::Piece> piece(new CacheWork::Piece);
    piece->kind = CacheWork::Kind::Rescue;
    piece->damage = damage;
    piece->damagedNode = damagedNode;
    QStringList told;
    const auto ended = run(piece, &told);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->outcome, CacheWork::Outcome::Replaced);
    EXPECT_EQ(told, QStringList{"ended"});
    EXPECT_EQ(filesHere(), filesBefore);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_TRUE(file.readAll() == before);
}

} // namespace
