#pragma once
// Fixtures of the cache and upload tests: a working folder per test, a
// recorder of message boxes, a record builder and the shared server.
#include "data/cache/cache_rescue.h"
#include "data/cache/sqlite_helper.h"
#include "ui/prompts.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/pg_test_server.h"

#include <QDateTime>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QVector>

#include <gtest/gtest.h>

#include <map>
#include <memory>

class FirstResponse;

namespace data_test {

// One cached record, as the callers hand it over.
struct Rec {
    int groupId = 1;
    int id = 1;
    QVector<int> counts = ramp();
    qulonglong liveTime = 1000;
    qulonglong clockTime = 1100;
    float fwhm = 7.5f;
    double latitude = 50.087654321;
    double longitude = 14.421234567;
    float altitude = 312.25f;
    float barAltitude = 305.5f;
    float doseRate = 95.25f;
    int doseRateUnits = 0;
    int year = 2024, month = 4, day = 5, hour = 19, minute = 34, second = 38;
    QString serial = "A123";
    bool checkExist = false;
    QSharedPointer<CacheStoreCounts> tally;

    static QVector<int> ramp(int n = 1024);
    CacheRecord record() const;
    // Date and time fields from a local date-time.
    void setTime(const QDateTime &local);
};

SqliteHelper::AddResult store(FirstResponse &cache, const Rec &r);
// Stores `count` records of the group (ids from 1, a second apart, counts
// all equal to the id less one) as a download does, in one transaction;
// false when it was not committed.
bool storeDownloaded(FirstResponse &cache, int count, int groupId = 1);
// A message of the cache without the technical detail that ends it.
QString beforeDetail(const QString &text);
// Shows the cache's messages through the prompt seam, as the window does.
// Those of its construction arrive once events are processed.
void showMessages(FirstResponse &cache);
SqliteHelper::AddResult store(SqliteHelper &cache, const Rec &r);
// Waits, processing events, until the cache holds no records: a rescue of
// its file, or the check before a clearing, has ended and what was held is
// stored. False when that took longer than a hang would.
bool waitForCacheReady(FirstResponse &cache);
// The same, or until the file's work has ended with records still held
// because no cache could be had: none in place, or a damaged one that
// stays where it is.
bool waitForWorkEnded(FirstResponse &cache);

// The records a killed child handed (id -> times it said the record was
// stored; 0: its handing began only) against the ids a restart's cache
// holds: those said stored and missing, and ids held more than once.
struct HandedTally {
    int missing = 0;
    int twice = 0;
    std::map<int, int> stored; // id -> rows
};
HandedTally tallyHanded(const std::map<int, int> &handed, const QVector<int> &storedIds);

// The environment for a child that runs one test of this executable: ours
// without GoogleTest's sharding, which would hand the child another subset.
QProcessEnvironment childEnvironment();
// Kills a child with SIGKILL, only while it has a process of its own: the
// id of a child already gone is 0, and a kill of 0 is one of our whole
// process group (ctest and the shell that runs it).
void killChild(QProcess &child);

// Runs the test in a fresh working folder (the cache file is relative).
class WorkDirTest : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    // Rows of the cache file matching the condition (read on a side connection).
    int cacheRows(const QString &where = "1=1");
    // Ids of pending rows in id order.
    QVector<int> pendingIds();
    // The first column of each row a statement gives, read on a side
    // connection.
    QVector<int> cacheInts(const QString &select);
    // Fills the cache in one transaction through a side connection; the
    // records are a second apart from 2024-04-05 19:34:38 local time, their
    // record ids (and live times) counting up from firstLiveTime, their
    // counts a ramp of `channels`.
    void fill(int count, const QString &serial = "A123", int firstLiveTime = 0, int channels = 1024);
    // Runs one statement on a side connection to the cache file; fails
    // the test when it fails.
    static void sideExec(const QString &sql);
    // Closes the cache file's connections so it holds no journal, then
    // gives its size.
    qint64 checkpointedSize();

    QTemporaryDir m_dir;
    QString m_previousDir;
};

// The pages of a checkpointed cache file, read by hand after SQLite's file
// format: the kind of each b-tree page, and the rows a table leaf holds.
class FilePages
{
public:
    explicit FilePages(const QString &file);
    int pageSize() const { return m_pageSize; }
    int pages() const { return m_pageSize ? int(m_bytes.size() / m_pageSize) : 0; }
    // Where a page (numbered from 1) starts in the file.
    qint64 start(int page) const { return qint64(page - 1) * m_pageSize; }
    // The b-tree page type: 0x05 table interior, 0x0d table leaf, 0x02 and
    // 0x0a index pages; anything else on overflow pages.
    int kind(int page) const;

    struct Row {
        qint64 id;
        qint64 payload; // where its record starts in the file
        int overflow;   // first page its record goes on to, 0 none
    };
    QVector<Row> leafRows(int page) const;
    // The table leaf nearest the middle of the file, 0 none.
    int middleLeaf() const;
    // The pages a table interior page points to, its right-most child last.
    QVector<int> children(int page) const;
    // Where a table interior page keeps the pointer to its child `index`
    // (in the order of children()), in the file.
    qint64 childPointerAt(int page, int index) const;
    // The leaves of the table whose root is given, left to right.
    QVector<int> tableLeaves(int root) const;
    // The overflow pages of a row's record, in the order of the chain.
    QVector<int> overflowChain(const Row &row) const;

private:
    int byte(qint64 at) const { return uchar(m_bytes.at(int(at))); }
    qint64 varint(qint64 &at) const;

    QByteArray m_bytes;
    int m_pageSize = 0;
};

// The rescue of a damaged cache on a thread of its own, so that one that
// never ends fails the run instead of hanging it (the thread cannot be
// stopped: the process ends); *ms: how long it took.
CacheRescue rescueWithin(const QString &file, const CacheCheck &check, qint64 *ms);
// The whole-file check of `file`, under the same bound.
CacheCheck checkWithin(const QString &file, qint64 *ms);

// Leaves a side file of held records as a run of the cache naming
// `identity` left it: records of group 77 with the ids given, after a
// clearing when asked, in one batch.
void leaveSideFile(const QByteArray &identity, const QVector<int> &ids, bool clearingFirst = false,
                   const QString &batch = "left by a run");

// Writes bytes over the file at the offset.
void overwrite(const QString &file, qint64 at, const QByteArray &bytes);
// Writes junk over the table leaf nearest the middle of the checkpointed
// cache file; the rows it held, -1 when the file has no such leaf.
int wipeMiddleLeaf(const QString &file);

// Records every prompt instead of showing it; installed for its lifetime.
class PromptRecorder : public Prompts
{
public:
    struct Message {
        QString title;
        QString text;
        Icon icon = Icon::Critical;
    };
    PromptRecorder();
    ~PromptRecorder() override;
    void errorMessage(const QString &text) override;
    void critical(QWidget *parent, const QString &title, const QString &text) override;
    void notice(QWidget *parent, Icon icon, const QString &title, const QString &text) override;
    QVector<Message> messages;
};

// Sets TZ for the lifetime of the object.
class TimeZone
{
public:
    explicit TimeZone(const char *tz);
    ~TimeZone();

private:
    QByteArray m_previous;
    bool m_had;
};

// The throwaway server shared by the upload tests (started on first use).
struct Server {
    static velox_test::PgTestServer &instance();
    static QString database() { return "firstresponse"; }
    static QString user() { return "velox_upload"; }
    // With a blank, a quote and a backslash, so that quoting is exercised.
    static QString password() { return "s3cret pa'ss\\word"; }
    // Empties every table and restarts the ids.
    static void reset();
    // Superuser connection on the test thread, for arranging and checking.
    static QSqlDatabase admin();
    static void closeAdmin();
    // Runs SQL on the admin connection; fails the test when it fails.
    static void exec(const QString &sql);
    // First column of every row as text.
    static QStringList column(const QString &sql);
    static QString value(const QString &sql);
    static int count(const QString &table);
    // Registers a unit under the type name and deploys it in an active event
    // from 2000 with an open end; returns the deployment id.
    static int deploy(const QString &serial, const QString &end = QString());
};

// A server of its own, with the same role, database and schema, that the
// Server helpers use for the object's lifetime.
class OwnServer
{
public:
    explicit OwnServer(velox_test::PgTestServer::Options options);
    ~OwnServer();
    bool ok() const { return m_server != nullptr; }
    velox_test::PgTestServer &server() { return *m_server; }

private:
    std::unique_ptr<velox_test::PgTestServer> m_server;
};

} // namespace data_test

namespace data_test {

// Makes a folder or a file read-only for its lifetime: write permission
// taken away, or for root (who writes anyway) the immutable attribute.
// ok() is false where neither works.
class ReadOnlyFolder
{
public:
    explicit ReadOnlyFolder(const QString &path);
    ~ReadOnlyFolder();
    bool ok() const { return m_ok; }

private:
    QString m_path;
    QFile::Permissions m_permissions;
    bool m_ok = false;
    bool m_immutable = false;
};
using ReadOnlyFile = ReadOnlyFolder;

using FileSizeLimit = velox_test::FileSizeLimit;

} // namespace data_test
