#pragma once
// Fixtures of the cache and upload tests: a working folder per test, a
// recorder of message boxes, a record builder and the shared server.
#include "data/sqlite_helper.h"
#include "ui/prompts.h"
#include "tests/support/pg_test_server.h"

#include <QDateTime>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QVector>

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <sys/resource.h>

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

    static QVector<int> ramp(int n = 1024);
    // Date and time fields from a local date-time.
    void setTime(const QDateTime &local);
};

SqliteHelper::AddResult store(FirstResponse &cache, const Rec &r);
// Shows the cache's messages through the prompt seam, as the window does.
// Those of its construction arrive once events are processed.
void showMessages(FirstResponse &cache);
SqliteHelper::AddResult store(SqliteHelper &cache, const Rec &r);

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

    QTemporaryDir m_dir;
    QString m_previousDir;
};

// Records every prompt instead of showing it; installed for its lifetime.
class PromptRecorder : public Prompts
{
public:
    struct Message {
        QString title;
        QString text;
    };
    PromptRecorder();
    ~PromptRecorder() override;
    void errorMessage(const QString &text) override;
    void critical(QWidget *parent, const QString &title, const QString &text) override;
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

// Makes a folder read-only for its lifetime: mode 0555, or for root (who
// writes anyway) the immutable attribute. ok() is false where neither works.
class ReadOnlyFolder
{
public:
    explicit ReadOnlyFolder(const QString &path);
    ~ReadOnlyFolder();
    bool ok() const { return m_ok; }

private:
    QString m_path;
    bool m_ok = false;
    bool m_immutable = false;
};

// A limit on the size of the files this process writes stands in for a
// full disk (no tmpfs needed) for its lifetime.
class FileSizeLimit
{
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        ::getrlimit(RLIMIT_FSIZE, &m_previous);
        m_handler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = m_previous;
        limit.rlim_cur = bytes;
        m_ok = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &m_previous);
        std::signal(SIGXFSZ, m_handler);
    }
    bool ok() const { return m_ok; }

private:
    rlimit m_previous{};
    void (*m_handler)(int) = nullptr;
    bool m_ok = false;
};

} // namespace data_test
