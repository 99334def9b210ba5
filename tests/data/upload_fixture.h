#pragma once
// The fixture of the upload tests: a working folder, the shared server
// emptied, and helpers to fill the cache, run uploads and check the server.
#include "data_test_support.h"

#include "data/first_response.h"
#include "data/upload/postgre_helper.h"
#include "data/cache/sqlite_helper.h"
#include "tests/support/pg_test_server.h"
#include "tests/support/test_support.h"

#include <QDateTime>
#include <QSqlDatabase>

#include <mutex>

namespace data_test {

using velox_test::waitFor;

// Every code the cache object reports, in order, from whatever thread.
class Codes
{
public:
    explicit Codes(FirstResponse &cache)
    {
        QObject::connect(&cache, &FirstResponse::uploadResults, &m_context,
                         [this](int code) {
                             std::lock_guard<std::mutex> lock(m_lock);
                             m_codes.append(code);
                         },
                         Qt::DirectConnection);
    }
    QVector<int> all() const
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_codes;
    }
    QVector<int> take()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        QVector<int> codes;
        codes.swap(m_codes);
        return codes;
    }
    // Waits for a run's final code (the first code after -2 that is not -2).
    bool waitForRunEnd(std::chrono::milliseconds timeout = std::chrono::seconds(180))
    {
        return waitFor(
            [this] {
                const QVector<int> c = all();
                const int start = c.indexOf(-2);
                return start >= 0 && start + 1 < c.size();
            },
            timeout);
    }

private:
    QObject m_context;
    mutable std::mutex m_lock; // a std::mutex, whose hand-over ThreadSanitizer sees
    QVector<int> m_codes;
};

// Of the unit's pending records, those the last run left for their time,
// and whether the unit had an active event (FirstResponse::cacheCounts).
class LeftForTheirTime
{
public:
    explicit LeftForTheirTime(FirstResponse &cache)
    {
        QObject::connect(&cache, &FirstResponse::cacheCounts, &m_context,
                         [this](qint64, qint64, qint64 outside, bool active) {
                             std::lock_guard<std::mutex> lock(m_lock);
                             m_last = {outside, active};
                         },
                         Qt::DirectConnection);
    }
    QPair<qint64, bool> last() const
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_last;
    }

private:
    QObject m_context;
    mutable std::mutex m_lock;
    QPair<qint64, bool> m_last{-2, false}; // -2: nothing reported
};

class UploadTest : public WorkDirTest
{
protected:
    void SetUp() override
    {
        WorkDirTest::SetUp();
        Server::instance();
        Server::reset();
    }
    void TearDown() override
    {
        PostgreHelper::setConnectTimeout(10);
        WorkDirTest::TearDown();
    }

    static void connectServer(FirstResponse &cache, const QString &password = Server::password(),
                              int port = Server::instance().port())
    {
        cache.setDBParametersPostgre("127.0.0.1", port, Server::user(), password, Server::database());
    }

    // An empty cache of device "A123", connected to a server where it is deployed.
    static void readyForUpload(FirstResponse &cache)
    {
        cache.clearCache();
        EXPECT_TRUE(waitForCacheReady(cache));
        cache.setDeviceSerial("A123");
        connectServer(cache);
        Server::deploy("A123");
    }

    // A cache of device "A123" as it is, connected to a server where it
    // is deployed.
    static void readyForUploadKeepingCache(FirstResponse &cache)
    {
        cache.setDeviceSerial("A123");
        connectServer(cache);
        Server::deploy("A123");
    }

    // One complete run: its codes.
    static QVector<int> runOnce(FirstResponse &cache)
    {
        Codes codes(cache);
        cache.doUpload();
        EXPECT_TRUE(codes.waitForRunEnd()) << "the run did not end";
        return codes.all();
    }

    // Server rows per record must come whole: as many positions, dose
    // rates, spectra and relations, each relation tying its own rows.
    static void expectNoOrphans()
    {
        const int relations = Server::count("relace");
        EXPECT_EQ(Server::count("gps"), relations);
        EXPECT_EQ(Server::count("data_davka"), relations);
        EXPECT_EQ(Server::count("data_spectrum"), relations);
        EXPECT_EQ(Server::value("SELECT count(*) FROM relace r JOIN data_davka d USING (data_davka_id) "
                                "JOIN data_spectrum s USING (data_spectrum_id) WHERE d.gps_id = s.gps_id")
                      .toInt(),
                  relations);
    }

    // Each cached record on the server exactly once (live times are unique).
    void expectEveryRecordOnceOnServer(int records)
    {
        EXPECT_EQ(cacheRows("uploaded = 1"), records);
        EXPECT_EQ(cacheRows("uploaded = 0"), 0);
        EXPECT_EQ(Server::count("data_spectrum"), records);
        EXPECT_EQ(Server::value("SELECT count(DISTINCT live_time) FROM data_spectrum").toInt(), records);
        expectNoOrphans();
    }

    // Records on the server counted by unit and time: how many distinct
    // ones, and how many rows beyond one per record.
    static int distinctRecords()
    {
        return Server::value("SELECT count(*) FROM (SELECT DISTINCT pristroj_id, cas FROM relace) r").toInt();
    }
    static int duplicateRecords() { return Server::count("relace") - distinctRecords(); }
    static int relationCounter()
    {
        return Server::value("SELECT coalesce(sum(pocet_relaci), 0) FROM nasazene_prostredky").toInt();
    }

    // Makes the server's spectrum insert sleep for the record with this
    // live time, and waits until a run sits in that sleep.
    static void sleepOnLiveTime(qint64 liveTime, int seconds)
    {
        Server::exec(QString("CREATE OR REPLACE FUNCTION test_sleep() RETURNS trigger AS $$ BEGIN IF "
                             "NEW.live_time = %1 THEN PERFORM pg_sleep(%2); END IF; RETURN NEW; END $$ "
                             "LANGUAGE plpgsql")
                         .arg(liveTime)
                         .arg(seconds));
        Server::exec("CREATE TRIGGER test_trigger BEFORE INSERT ON data_spectrum FOR EACH ROW EXECUTE "
                     "FUNCTION test_sleep()");
    }
    static bool waitForSleepingRun()
    {
        return waitFor(
            [] {
                return Server::value("SELECT count(*) FROM pg_stat_activity WHERE wait_event = 'PgSleep'")
                           .toInt() == 1;
            },
            std::chrono::seconds(60));
    }
};

} // namespace data_test
