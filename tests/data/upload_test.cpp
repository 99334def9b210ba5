// Upload runs against a real PostgreSQL server on loopback.
#include "upload_fixture.h"

#include "data/first_response.h"
#include "data/upload/first_response_worker.h"
#include "data/upload/postgre_helper.h"
#include "data/cache/sqlite_helper.h"
#include "tests/support/pg_test_server.h"
#include "tests/support/test_support.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QThread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <memory>
#include <mutex>

using namespace data_test;
using velox_test::waitFor;

namespace {

// Captures the debug stream of every thread.
class LogCapture
{
public:
    // The text is static because a message handler is a plain function. Clearing it here starts
    // each capture empty, and since every capture shares the text, only one should be live at a
    // time.
    LogCapture()
    {
        std::lock_guard<std::mutex> lock(s_lock);
        s_text.clear();
        m_previous = qInstallMessageHandler(&LogCapture::handler);
    }
    // Restores whatever handler was installed before this capture.
    ~LogCapture() { qInstallMessageHandler(m_previous); }
    static QString text()
    {
        std::lock_guard<std::mutex> lock(s_lock);
        return s_text;
    }

private:
    // Messages from every thread land here, so the mutex guards the text; the previous handler is
    // not called, so captured messages do not reach the usual output.
    static void handler(QtMsgType, const QMessageLogContext &, const QString &message)
    {
        std::lock_guard<std::mutex> lock(s_lock);
        s_text += message + '\n';
    }
    static std::mutex s_lock;
    static QString s_text;
    QtMessageHandler m_previous;
};
std::mutex LogCapture::s_lock;
QString LogCapture::s_text;

// A server on loopback that takes connections (the kernel does) but never
// says a word, until it is closed.
class SilentListener
{
public:
    // The kernel completes connections into the listen backlog of 8 without any accept, so a
    // client connects and then waits for bytes that never come. Binding to port 0 lets the kernel
    // choose the port; if any step fails, m_port stays 0 and ok() is false.
    SilentListener()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
            ::listen(m_fd, 8) != 0 || ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
            return;
        m_port = ntohs(addr.sin_port);
    }
    ~SilentListener() { close(); }
    SilentListener(const SilentListener &) = delete;
    SilentListener &operator=(const SilentListener &) = delete;
    bool ok() const { return m_port > 0; }
    int port() const { return m_port; }
    // Closing the listener also ends the connections waiting in its backlog, which the tests use
    // to make a stuck check or run fail at a chosen moment.
    void close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd = -1;
    int m_port = 0;
};

TEST_F(UploadTest, UnreachableServerGivesMinus3)
{
    struct Case {
        const char *name;
        bool setParameters;
        bool closedPort;
        QString password;
    } cases[] = {
        {"never set", false, false, {}},
        {"server down", true, true, Server::password()},
        {"wrong password", true, false, "not the password"},
    };
    // Each case makes a fresh cache with one pending record, which stays pending: the run starts
    // with -2 and ends at -3.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FirstResponse cache;
        cache.clearCache();
        cache.setDeviceSerial("A123");
        store(cache, Rec{});
        Codes codes(cache);
        // The "never set" case skips this, so its -3 comes from the run alone and not from an
        // earlier check.
        if (c.setParameters) {
            connectServer(cache, c.password, c.closedPort ? velox_test::freeLoopbackPort() : Server::instance().port());
            // The parameters are tried at once.
            ASSERT_TRUE(waitFor([&] { return codes.all() == QVector<int>{-3}; }));
        }
        EXPECT_EQ(runOnce(cache), (QVector<int>{-2, -3}));
        EXPECT_EQ(cacheRows("uploaded = 0"), 1);
    }
}

TEST_F(UploadTest, RunsThatEndEarlyLeaveCacheAndServerAlone)
{
    struct Case {
        const char *name;
        QString serial;
        bool registered;
        bool active;
        bool cached;
        QVector<int> codes;
        QPair<qint64, bool> left; // records left for their time, event active
    } cases[] = {
        {"serial of 3 characters", "A12", true, true, true, {-2, -1}, {-1, false}},
        {"empty serial", "", true, true, true, {-2, -1}, {-1, false}},
        {"unit not registered", "Z999", false, false, true, {-2, -1}, {-1, false}},
        {"no active event", "A123", true, false, true, {-2, 8}, {1, false}},
        {"nothing pending", "A123", true, true, false, {-2, 1}, {0, true}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The server is emptied for each case, because deploying a serial and ending the events
        // would carry into the next case.
        Server::reset();
        {
            FirstResponse cache;
            cache.clearCache();
            cache.setDeviceSerial(c.serial);
            connectServer(cache);
            if (c.registered)
                Server::deploy(c.serial);
            if (!c.active)
                Server::exec("UPDATE udalost SET aktivni = false");
            if (c.cached) {
                Rec r;
                r.serial = c.serial;
                store(cache, r);
            }
            LeftForTheirTime left(cache);
            // A serial of three characters, an empty one, or one not deployed ends the run at -1
            // before anything is counted. No active event gives 8, with the one record left for
            // its time. Nothing pending gives 1, with the event active.
            EXPECT_EQ(runOnce(cache), c.codes);
            EXPECT_EQ(left.last(), c.left);
        }
        // Checked after the cache object is gone, so nothing it does on its way out can mark a
        // record or add server rows unseen.
        EXPECT_EQ(cacheRows("uploaded = 1"), 0);
        EXPECT_EQ(Server::count("gps") + Server::count("relace"), 0);
    }
}

TEST_F(UploadTest, RecordsReachTheServerAsTheServerWouldReadThem)
{
    // Local time is UTC here, which fixes the times that the relation text below checks.
    TimeZone utc("UTC");
    FirstResponse cache;
    cache.setDeviceSerial("A123");
    connectServer(cache);
    const int deployment = Server::deploy("A123");

    Rec a;
    a.id = 1;
    a.latitude = 50.0876543219;
    a.longitude = -14.4212345675;
    a.altitude = 312.256f;
    a.doseRate = 95.123456f;
    a.liveTime = 5000000000ULL;
    a.clockTime = 5000000123ULL;
    store(cache, a);
    Rec b; // no finite position or dose rate: sent as unknown, not refused forever
    b.id = 2;
    b.second = 39;
    b.latitude = std::numeric_limits<double>::quiet_NaN();
    b.altitude = std::numeric_limits<float>::infinity();
    b.doseRate = std::numeric_limits<float>::quiet_NaN();
    b.liveTime = 7;
    b.counts = QVector<int>(1100, 3); // only the first 1024 counts go
    store(cache, b);

    // A receiver on this thread gets the codes here, not on the run's thread.
    QVector<int> received;
    // The receiver lives on this thread, so its lambda runs only as this thread handles events;
    // hence the wait below for both codes.
    QObject receiver;
    QObject::connect(&cache, &FirstResponse::uploadResults, &receiver, [&](int code) {
        EXPECT_EQ(QThread::currentThread(), qApp->thread());
        received.append(code);
    });
    EXPECT_EQ(runOnce(cache), (QVector<int>{-2, 0}));
    EXPECT_TRUE(waitFor([&] { return received.size() == 2; }));

    // concat_ws skips NULLs, so record b's row shows only its longitude. Record a's values come
    // back as the server's columns keep them: 50.0876543219 as 50.087654322, and 312.256 as
    // 312.26.
    EXPECT_EQ(Server::column("SELECT concat_ws(' ', latitude, longitude, altitude) FROM gps ORDER BY gps_id"),
              (QStringList{"50.087654322 -14.421234568 312.26", "14.421234567"}));
    EXPECT_EQ(Server::column("SELECT count(*) FROM gps WHERE latitude IS NULL AND altitude IS NULL"),
              QStringList{"1"});
    // Record a's 95.123456 comes back as 95.1235, and b's NaN as NULL.
    EXPECT_EQ(Server::column("SELECT coalesce(dose_rate::text, 'NULL') FROM data_davka ORDER BY data_davka_id"),
              (QStringList{"95.1235", "NULL"}));
    // Both spectra hold 1024 counts; b's 1100 counts are cut to the first 1024.
    EXPECT_EQ(Server::column("SELECT concat_ws(' ', live_time, clock_time, spec_ref, cardinality(spec)) FROM "
                             "data_spectrum ORDER BY data_spectrum_id"),
              (QStringList{"5000000000 5000000123 0 1024", "7 1100 0 1024"}));
    // Record a keeps Rec's default counts, which this check expects to be the ramp 0 to 1023.
    QStringList ramp;
    for (int i = 0; i < 1024; ++i)
        ramp << QString::number(i);
    EXPECT_EQ(Server::value("SELECT array_to_string(spec, ',') FROM data_spectrum ORDER BY data_spectrum_id LIMIT 1"),
              ramp.join(','));
    // Both relations belong to unit 1 and lie one second apart, because b's second is 39.
    EXPECT_EQ(Server::column("SELECT concat_ws(' ', pristroj_id, cas) FROM relace ORDER BY relace_id"),
              (QStringList{"1 2024-04-05 19:34:38.001+00", "1 2024-04-05 19:34:39.001+00"}));
    // The deployment counts two relations and keeps the later one's time.
    EXPECT_EQ(Server::value(QString("SELECT concat_ws(' ', pocet_relaci, posledni_relace) FROM nasazene_prostredky "
                                    "WHERE nasazene_prostredky_id = %1")
                                .arg(deployment)),
              "2 2024-04-05 19:34:39.001+00");
    expectNoOrphans();
    EXPECT_EQ(cacheRows("uploaded = 1"), 2);

    // Nothing is left pending, so the second run ends at 1 and adds no relation.
    EXPECT_EQ(runOnce(cache), (QVector<int>{-2, 1}));
    EXPECT_EQ(Server::count("relace"), 2);
}

TEST_F(UploadTest, RelationTimeIsTheTrueInstantInUtc)
{
    struct Case {
        const char *tz;
        int year, hour;
        qint64 timestamp;
        QString cas;
    } cases[] = {
        {"UTC", 2024, 19, 1712345678, "2024-04-05 19:34:38.001+00"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", 2024, 21, 1712345678, "2024-04-05 19:34:38.001+00"},
        {"EST5", 2024, 14, 1712345678, "2024-04-05 19:34:38.001+00"},
        // Beyond 32 bits.
        {"UTC", 2100, 19, 4110636878LL, "2100-04-05 19:34:38.001+00"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tz);
        // Every zone sees the same instant. 1712345678 is 19:34:38 UTC, which is 21:34 in CEST
        // (UTC+2 in April) and 14:34 in EST5 (UTC-5). So the hour stored differs while the
        // relation time does not.
        TimeZone tz(c.tz);
        Server::reset();
        FirstResponse cache;
        readyForUpload(cache);
        Rec r;
        r.year = c.year;
        r.hour = c.hour;
        store(cache, r);
        // The cache must turn the local fields back into the same epoch second.
        EXPECT_EQ(cacheRows(QString("timestamp = %1").arg(c.timestamp)), 1);
        EXPECT_EQ(FirstResponseWorker::timeText(c.timestamp), c.cas);
        // The event ends one second after the record, here at 1712345679, so the record lies
        // inside the window.
        Server::exec(QString("UPDATE udalost SET ukonceni = to_timestamp(%1)").arg(c.timestamp + 1));
        EXPECT_EQ(runOnce(cache), (QVector<int>{-2, 0}));
        EXPECT_EQ(Server::value("SELECT cas::text FROM relace"), c.cas);
        EXPECT_EQ(Server::value("SELECT posledni_relace::text FROM nasazene_prostredky"), c.cas);
    }
}

TEST_F(UploadTest, EventWindowSelectsTheRecords)
{
    struct Case {
        const char *tz;
    } zones[] = {{"UTC"}, {"CET-1CEST,M3.5.0,M10.5.0/3"}, {"EST5"}};
    for (const Case &z : zones) {
        SCOPED_TRACE(z.tz);
        TimeZone tz(z.tz);
        Server::reset();
        FirstResponse cache;
        readyForUpload(cache);
        const qint64 begin = 1712345678;
        const qint64 end = begin + 3600;
        Server::exec(QString("UPDATE udalost SET zahajeni = to_timestamp(%1), ukonceni = to_timestamp(%2)")
                         .arg(begin)
                         .arg(end));
        // Records at begin-1, begin, end, end+1 (local time of this zone).
        const qint64 times[] = {begin - 1, begin, end, end + 1};
        int id = 0;
        for (qint64 t : times) {
            Rec r;
            r.id = ++id;
            r.liveTime = t;
            // The record's fields are set in this zone's local time, so the cache turns them back
            // into t.
            r.setTime(QDateTime::fromSecsSinceEpoch(t, Qt::LocalTime));
            store(cache, r);
        }
        LeftForTheirTime left(cache);
        EXPECT_EQ(runOnce(cache), (QVector<int>{-2, 0}));
        // Of begin-1, begin, end and end+1, only the two at the edges go: both ends of the window
        // count as inside it.
        EXPECT_EQ(Server::column("SELECT live_time FROM data_spectrum ORDER BY live_time"),
                  (QStringList{QString::number(begin), QString::number(end)}));
        EXPECT_EQ(left.last(), qMakePair(qint64(2), true)) << "the records before and after the event";

        // An open event runs up to now: the record after the old end and one
        // of a minute ago go, one of tomorrow waits.
        Server::exec("UPDATE udalost SET ukonceni = NULL");
        const QDateTime now = QDateTime::currentDateTime();
        // Once the event is open, ids 4 (end+1) and 5 (a minute ago) go, 6 (tomorrow) waits, and 1
        // (before begin) stays pending.
        for (const QDateTime &t : {now.addSecs(-60), now.addDays(1)}) {
            Rec r;
            r.id = ++id;
            r.liveTime = t.toSecsSinceEpoch();
            r.setTime(t);
            store(cache, r);
        }
        EXPECT_EQ(runOnce(cache), (QVector<int>{-2, 0}));
        EXPECT_EQ(Server::column("SELECT live_time FROM data_spectrum ORDER BY live_time"),
                  (QStringList{QString::number(begin), QString::number(end), QString::number(end + 1),
                               QString::number(now.addSecs(-60).toSecsSinceEpoch())}));
        EXPECT_EQ(pendingIds(), (QVector<int>{1, 6}));
    }
}

TEST_F(UploadTest, ARunTakesAtMost300RecordsLowestIdsFirst)
{
    // With 301 records, the first run sends ids 1 to 300 and leaves 301. The second run sends 301,
    // and the third finds nothing and ends at 1.
    fill(301);
    FirstResponse cache;
    cache.setDeviceSerial("A123");
    connectServer(cache);
    Server::deploy("A123");
    EXPECT_EQ(runOnce(cache), (QVector<int>{-2, 0}));
    EXPECT_EQ(pendingIds(), QVector<int>{301});
    EXPECT_EQ(Server::value("SELECT max(live_time) FROM data_spectrum"), "299");
    EXPECT_EQ(runOnce(cache), (QVector<int>{-2, 0}));
    EXPECT_EQ(runOnce(cache), (QVector<int>{-2, 1}));
    expectEveryRecordOnceOnServer(301);
    // Every record adds one to the deployment's relation count.
    EXPECT_EQ(Server::value("SELECT pocet_relaci FROM nasazene_prostredky"), "301");
}

TEST_F(UploadTest, EachRelationTiesTheRowsOfItsOwnRecord)
{
    // Records that differ in every value, over several transactions: each
    // relation must join the position, dose rate and spectrum of its record.
    const int records = 250;
    const QDateTime first(QDate(2024, 4, 5), QTime(19, 34, 38), Qt::LocalTime);
    {
        // Filled through a connection of its own, in one transaction, before the cache object
        // opens the file.
        SqliteHelper writer("fill");
        ASSERT_TRUE(writer.openConnection("firstResponse.sqlite"));
        ASSERT_TRUE(writer.database()->transaction());
        for (int i = 1; i <= records; ++i) {
            Rec r;
            r.id = i;
            r.liveTime = i;
            r.latitude = 50 + i / 1000.0;
            r.doseRate = i;
            // Every third record has an empty spectrum, so ids 3, 6, 9 and so on send no counts.
            r.counts = Rec::ramp(i % 3 == 0 ? 0 : 1024); // spectra of two lengths side by side
            r.setTime(first.addSecs(i));
            ASSERT_EQ(store(writer, r), SqliteHelper::AddResult::Stored);
        }
        ASSERT_TRUE(writer.database()->commit());
    }
    FirstResponse cache;
    readyForUploadKeepingCache(cache);
    // Capture starts here, so only the run's messages are searched.
    LogCapture log;
    EXPECT_EQ(runOnce(cache), (QVector<int>{-2, 0}));
    // Sent together: no statement failed and fell back to one by one.
    EXPECT_FALSE(LogCapture::text().contains("failed")) << LogCapture::text().toStdString();
    expectEveryRecordOnceOnServer(records);
    // Each relation must join the rows of a single record. For i = 7: latitude 50.007 gives 50007
    // - 50000 = 7, the dose rate is 7, and the time is 7 seconds past first, all equal to the live
    // time 7.
    EXPECT_EQ(Server::value(QString("SELECT count(*) FROM relace r JOIN data_davka d USING (data_davka_id) "
                                    "JOIN data_spectrum s USING (data_spectrum_id) JOIN gps g ON g.gps_id = "
                                    "s.gps_id WHERE round(g.latitude * 1000) - 50000 = s.live_time AND "
                                    "d.dose_rate = s.live_time AND extract(epoch FROM r.cas)::bigint - %1 = "
                                    "s.live_time AND cardinality(s.spec) = CASE WHEN s.live_time % 3 = 0 "
                                    "THEN 0 ELSE 1024 END")
                                .arg(first.toSecsSinceEpoch())),
              QString::number(records));
    // The last relation's time, the count of all.
    EXPECT_EQ(Server::value("SELECT pocet_relaci || ' ' || extract(epoch FROM posledni_relace)::bigint FROM "
                            "nasazene_prostredky"),
              QString("%1 %2").arg(records).arg(first.addSecs(records).toSecsSinceEpoch()));
}

TEST_F(UploadTest, RecordsAlikeGoOnceOnlyWhenAllTheySendIsTheSame)
{
    FirstResponse cache;
    readyForUpload(cache);
    QVector<int> otherCounts = Rec::ramp();
    otherCounts[1023] += 1;
    QVector<int> longer = Rec::ramp(1100); // sends the same first 1024 counts
    longer[1050] = 7;
    struct Case {
        const char *name;
        qulonglong liveTime;
        qulonglong clockTime;
        int second;
        QVector<int> counts;
        bool sent; // false: the same as a record before it
    } cases[] = {
        {"first", 1, 11, 38, Rec::ramp(), true},
        {"the same again", 1, 11, 38, Rec::ramp(), false},
        {"counts beyond the sent ones differ", 1, 11, 38, longer, false},
        {"another count", 1, 11, 38, otherCounts, true},
        {"another live time", 2, 11, 38, Rec::ramp(), true},
        {"another clock time", 1, 12, 38, Rec::ramp(), true},
        {"another second", 1, 11, 39, Rec::ramp(), true},
    };
    int id = 0;
    int sent = 0;
    for (const Case &c : cases) {
        Rec r;
        r.id = ++id;
        r.liveTime = c.liveTime;
        r.clockTime = c.clockTime;
        r.second = c.second;
        r.counts = c.counts;
        store(cache, r);
        // Five of the seven are sent. "the same again" and "counts beyond the sent ones differ"
        // match the first record in live time, clock time, second and the first 1024 counts.
        sent += c.sent ? 1 : 0;
    }
    EXPECT_EQ(runOnce(cache), (QVector<int>{-2, 0}));
    // All seven are marked uploaded, the two duplicates included.
    EXPECT_EQ(cacheRows("uploaded = 1"), id);
    EXPECT_EQ(Server::count("relace"), sent);
    EXPECT_EQ(relationCounter(), sent);
    expectNoOrphans();

    // Sent again beside a new record (its mark lost): only the new one is
    // added and counted.
    {
        // A connection of its own, gone at the closing brace, so removeDatabase finds no handle
        // still using it.
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "unmark");
        db.setDatabaseName("firstResponse.sqlite");
        ASSERT_TRUE(db.open());
        // Ids 1 and 2 are pending again, although the server already holds their relation.
        QSqlQuery(db).exec("UPDATE db_upload_data SET uploaded = 0 WHERE id <= 2");
    }
    QSqlDatabase::removeDatabase("unmark");
    Rec r;
    r.id = ++id;
    r.second = 40;
    store(cache, r);
    EXPECT_EQ(runOnce(cache), (QVector<int>{-2, 0}));
    EXPECT_EQ(cacheRows("uploaded = 0"), 0);
    EXPECT_EQ(Server::count("relace"), sent + 1);
    EXPECT_EQ(relationCounter(), sent + 1);
    // The deployment's last relation is the new record's, at second 40.
    EXPECT_EQ(Server::value("SELECT extract(second FROM posledni_relace)::int FROM nasazene_prostredky"), "40");
}

TEST_F(UploadTest, FailingStepLeavesNothingOfItsRecord)
{
    // The server refuses the second record: it is set aside and the run
    // goes on, or (deployment gone) the run ends and the rest waits.
    struct Case {
        const char *name;
        const char *table;
        const char *trigger; // body run on insert of the second record
        int code;
        QVector<int> pending;
        QStringList uploaded;
    } cases[] = {
        {"spectrum refused", "data_spectrum", "RAISE EXCEPTION 'refused'", 7, {}, {"1", "3"}},
        {"relation refused", "relace", "RAISE EXCEPTION 'refused'", 4, {}, {"1", "3"}},
        {"deployment row vanishes", "relace",
         "DELETE FROM nasazene_prostredky WHERE pristroj_id = NEW.pristroj_id", 5, {2, 3}, {"1"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Server::reset();
        FirstResponse cache;
        readyForUpload(cache);
        for (int i = 1; i <= 3; ++i) {
            Rec r;
            r.id = i;
            r.liveTime = i;
            store(cache, r);
        }
        // A relation row holds no live time, so its trigger finds the record through the spectrum
        // row that the relation points at.
        const QString condition = QString(c.table) == "relace"
                                      ? "(SELECT live_time FROM data_spectrum WHERE data_spectrum_id = "
                                        "NEW.data_spectrum_id) = 2"
                                      : "NEW.live_time = 2";
        Server::exec(QString("CREATE OR REPLACE FUNCTION test_fail() RETURNS trigger AS $$ BEGIN IF %1 THEN "
                             "%2; END IF; RETURN NEW; END $$ LANGUAGE plpgsql")
                         .arg(condition, c.trigger));
        // An AFTER trigger runs once the row is in; a raised error then undoes the statement.
        Server::exec(QString("CREATE TRIGGER test_trigger AFTER INSERT ON %1 FOR EACH ROW EXECUTE FUNCTION "
                             "test_fail()")
                         .arg(c.table));

        // A refused spectrum gives 7 and a refused relation gives 4; in both, record 2 is set
        // aside and record 3 is still sent. A vanished deployment gives 5 and ends the run,
        // leaving 2 and 3 pending.
        EXPECT_EQ(runOnce(cache), (QVector<int>{-2, c.code}));
        EXPECT_EQ(pendingIds(), c.pending);
        EXPECT_EQ(Server::column("SELECT live_time FROM data_spectrum ORDER BY 1"), c.uploaded);
        // The relation count matches the records that got through.
        EXPECT_EQ(Server::value("SELECT pocet_relaci FROM nasazene_prostredky").toInt(), c.uploaded.size());
        expectNoOrphans();
        // A set-aside record no longer holds up later runs.
        if (c.pending.isEmpty()) {
            EXPECT_EQ(runOnce(cache), (QVector<int>{-2, 1}));
        }

        // Fixed on the server; new settings (or the next start) bring the
        // set-aside record back.
        Server::exec(QString("DROP TRIGGER test_trigger ON %1").arg(c.table));
        // Setting the same parameters again brings record 2 back, so this run sends it and the
        // server then holds all three records.
        connectServer(cache);
        EXPECT_EQ(runOnce(cache), (QVector<int>{-2, 0}));
        expectEveryRecordOnceOnServer(3);
        EXPECT_EQ(Server::value("SELECT pocet_relaci FROM nasazene_prostredky"), "3");
    }
}

TEST_F(UploadTest, ServerLostDuringARunLosesNothingAndTheNextRunGoesOn)
{
    // On a loaded machine a connection may take longer than the usual
    // bound; what counts here is that the runs reconnect, not how fast.
    PostgreHelper::setConnectTimeout(120);
    for (const bool restart : {false, true}) {
        SCOPED_TRACE(restart ? "server restarted" : "backend terminated");
        Server::reset();
        FirstResponse cache;
        readyForUpload(cache);
        fill(5, "A123", 1);
        // The insert for live time 3 sleeps 120 seconds, holding the run in the middle of its
        // transaction until the backend is ended or the server restarts.
        sleepOnLiveTime(3, 120);

        Codes codes(cache);
        cache.doUpload();
        ASSERT_TRUE(waitForSleepingRun());
        if (restart) {
            Server::closeAdmin();
            ASSERT_TRUE(Server::instance().stop("fast"));
            ASSERT_TRUE(Server::instance().restart());
        } else {
            // Ends only the backend asleep in pg_sleep, which is the run's.
            Server::exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE wait_event = 'PgSleep'");
        }
        ASSERT_TRUE(codes.waitForRunEnd());
        // The connection went while the records were on their way.
        EXPECT_EQ(codes.all(), (QVector<int>{-2, -3}));
        // The records travel together: none of the lost transaction is on
        // the server, all are pending.
        EXPECT_EQ(pendingIds(), (QVector<int>{1, 2, 3, 4, 5}));
        EXPECT_EQ(Server::count("relace"), 0);
        expectNoOrphans();

        // The same object, no new parameters: the next run reconnects.
        Server::exec("DROP TRIGGER test_trigger ON data_spectrum");
        // With the trigger gone, the run sends all five records.
        EXPECT_EQ(runOnce(cache), (QVector<int>{-2, 0}));
        expectEveryRecordOnceOnServer(5);
    }
}

TEST_F(UploadTest, NewParametersWaitForTheRunningRunAndRunsDoNotOverlap)
{
    FirstResponse cache;
    cache.setDeviceSerial("A123");
    connectServer(cache);
    Server::deploy("A123");
    fill(3, "A123", 1);
    // The run sleeps 3 seconds on record 1, long enough to try a second run and new parameters
    // meanwhile.
    sleepOnLiveTime(1, 3);

    Codes codes(cache);
    cache.doUpload();
    ASSERT_TRUE(waitForSleepingRun());
    cache.doUpload(); // refused: a run is in progress
    // Parameters of a server that is down: reported at once, yet the
    // running run keeps its connection.
    connectServer(cache, Server::password(), velox_test::freeLoopbackPort());
    ASSERT_TRUE(waitFor([&] { return codes.all().contains(-3); }));
    // Three codes are expected: the run's -2, the check's -3, and the run's 0 once the sleep ends;
    // the refused doUpload adds none.
    ASSERT_TRUE(waitFor([&] { return codes.all().size() == 3; }, std::chrono::seconds(120)));
    EXPECT_EQ(codes.all(), (QVector<int>{-2, -3, 0}));
    expectEveryRecordOnceOnServer(3);

    // The down server's parameters now hold, so this run ends at -3; with the real server's
    // parameters, the next run finds nothing left and ends at 1.
    EXPECT_EQ(runOnce(cache), (QVector<int>{-2, -3}));
    connectServer(cache);
    EXPECT_EQ(runOnce(cache), (QVector<int>{-2, 1}));
}

TEST_F(UploadTest, UnansweringServerTimesOutWithoutHoldingTheCaller)
{
    // A 2-second connect bound lets the silent listener fail both the check and the run quickly.
    PostgreHelper::setConnectTimeout(2);
    SilentListener silent;
    ASSERT_TRUE(silent.ok());
    {
        FirstResponse cache;
        cache.setDeviceSerial("A123");
        Codes codes(cache);
        connectServer(cache, Server::password(), silent.port());
        EXPECT_TRUE(codes.all().isEmpty()); // returned before the server could fail
        ASSERT_TRUE(waitFor([&] { return codes.all() == QVector<int>{-3}; }, std::chrono::seconds(60)));
        codes.take();
        // The run also times out against the silent server and ends at -3.
        EXPECT_EQ(runOnce(cache), (QVector<int>{-2, -3}));
    }
}

// A parameter check still trying its server when newer parameters are set,
// or when a run begins, fails later: what it says is old news by then (the
// run reports the server itself), and it must not land among the run's
// codes as if it were the run's end.
TEST_F(UploadTest, ParameterCheckOvertakenByNewParametersOrARunSaysNothing)
{
    PostgreHelper::setConnectTimeout(600); // only the listener's end fails them
    enum Overtaken { ByNewParameters, ByARun };
    const struct {
        const char *name;
        Overtaken by;
        QVector<int> codes;
    } cases[] = {
        {"new parameters", ByNewParameters, {}},
        {"a run", ByARun, {-2, -3}}, // the run's own, on the same parameters
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SilentListener silent;
        ASSERT_TRUE(silent.ok());
        LogCapture log;
        // Held by pointer so the cache can be destroyed before the codes and the log are checked.
        auto cache = std::make_unique<FirstResponse>();
        cache->setDeviceSerial("A123");
        Codes codes(*cache);
        connectServer(*cache, Server::password(), silent.port());
        if (c.by == ByNewParameters) {
            // The new parameters are the real server's; their check succeeds and reports nothing,
            // so this case expects no codes at all.
            connectServer(*cache);
        } else {
            cache->doUpload();
            ASSERT_TRUE(waitFor([&] { return codes.all().contains(-2); }));
        }
        silent.close(); // the old check (and the run) fail now
        ASSERT_TRUE(waitFor(
            [&] {
                // For a run, the wait also needs the run's -3, so that both the old check and the
                // run have failed.
                return LogCapture::text().contains("error open POSTGRE") &&
                       (c.by != ByARun || codes.all().contains(-3));
            },
            std::chrono::seconds(60)));
        cache.reset(); // waits for its run and checks: all is said
        EXPECT_EQ(codes.all(), c.codes);
        // In either case only one failure to open is logged.
        EXPECT_EQ(LogCapture::text().count("error open POSTGRE"), 1);
    }
}

// With no server to be had, every run (every tick of the upload timer)
// fails to open it: said once, and counted once a run opens it again.
// Before, "server open failed" came every few seconds.
TEST_F(UploadTest, AServerThatCannotBeOpenedIsSaidOncePerStretch)
{
    // Opens the server directly, without a cache object, to count what one stretch of failures
    // logs.
    PostgreHelper server("stretch-test", nullptr);
    const int closed = velox_test::freeLoopbackPort();
    auto open = [&server](int port) {
        const bool ok =
            server.openConnection("127.0.0.1", port, Server::user(), Server::password(), Server::database());
        server.closeConnection();
        return ok;
    };
    ASSERT_TRUE(open(Server::instance().port())); // no stretch runs
    LogCapture log;
    for (int run = 0; run < 3; ++run)
        EXPECT_FALSE(open(closed));
    // Three failed opens in a row log one line, not three.
    EXPECT_EQ(LogCapture::text().count("server open failed"), 1) << LogCapture::text().toStdString();
    EXPECT_TRUE(open(Server::instance().port()));
    const QString text = LogCapture::text();
    // The first success after them logs the second line, which counts the three failures.
    EXPECT_EQ(text.count("server open failed"), 2) << text.toStdString();
    EXPECT_EQ(text.count("server open failed (3 times in a row, now ended): "), 1) << text.toStdString();
}

TEST_F(UploadTest, SerialsAreDataNotStatements)
{
    // A quote with SQL after it, and %-markers that QString::arg would replace: a serial pasted
    // into a statement or formatted by arg would break it or come out changed.
    const QStringList serials{"ab'; DROP TABLE relace;--", "%4x%1", "A123"};
    for (const QString &s : serials)
        Server::deploy(s);
    FirstResponse cache;
    connectServer(cache);
    // Each serial gets two records with unique live times: ids 1-2, 3-4 and 5-6.
    int id = 0;
    for (const QString &s : serials) {
        for (int i = 0; i < 2; ++i) {
            Rec r;
            r.id = ++id;
            r.liveTime = id;
            r.serial = s;
            store(cache, r);
        }
    }
    // Only the first two serials run. A123 is deployed but never set as the device serial, so it
    // keeps records 5 and 6 pending and a relation count of 0.
    for (int i = 0; i < 2; ++i) {
        cache.setDeviceSerial(serials[i]);
        EXPECT_EQ(runOnce(cache), (QVector<int>{-2, 0})) << serials[i].toStdString();
    }
    // Each unit got its own two records; the third unit's stay pending.
    EXPECT_EQ(Server::column("SELECT p.seriove_cislo || ':' || count(*) FROM relace JOIN pristroje p USING "
                             "(pristroj_id) GROUP BY p.seriove_cislo ORDER BY 1"),
              (QStringList{"%4x%1:2", "ab'; DROP TABLE relace;--:2"}));
    EXPECT_EQ(Server::column("SELECT seriove_cislo || ':' || pocet_relaci FROM nasazene_prostredky JOIN "
                             "pristroje USING (pristroj_id) ORDER BY 1"),
              (QStringList{"%4x%1:2", "A123:0", "ab'; DROP TABLE relace;--:2"}));
    EXPECT_EQ(pendingIds(), (QVector<int>{5, 6}));
    expectNoOrphans();
}

TEST_F(UploadTest, PasswordIsNeverLogged)
{
    LogCapture log;
    {
        FirstResponse cache;
        cache.setDeviceSerial("A123");
        store(cache, Rec{});
        Codes codes(cache);
        // A wrong password fails both the check and the run with -3, and logs the failed open.
        connectServer(cache, "wrong " + Server::password());
        ASSERT_TRUE(waitFor([&] { return codes.all() == QVector<int>{-3}; }));
        EXPECT_EQ(runOnce(cache), (QVector<int>{-2, -3}));
        connectServer(cache);
        // With the right password the run gets past the server, and A123, never deployed here,
        // ends it at -1.
        EXPECT_EQ(runOnce(cache), (QVector<int>{-2, -1}));
    }
    const QString text = LogCapture::text();
    EXPECT_TRUE(text.contains("error open POSTGRE"));
    // Neither fragment shows up anywhere in the log.
    EXPECT_FALSE(text.contains("pa'ss")) << text.toStdString();
    EXPECT_FALSE(text.contains("s3cret")) << text.toStdString();
}

TEST_F(UploadTest, TenThousandRecordsWithInsertsMeanwhile)
{
    const int initial = 10000;
    fill(initial, "A123", 0);
    FirstResponse cache;
    cache.setDeviceSerial("A123");
    connectServer(cache);
    Server::deploy("A123");

    // total counts every record; each new one takes it as both id and live time, so all of them
    // stay unique.
    int total = initial;
    int uploadingRuns = 0;
    for (int run = 0; run < 100; ++run) {
        Codes codes(cache);
        cache.doUpload();
        // New live records arrive while the first runs work.
        if (run < 20) {
            for (int i = 0; i < 7; ++i) {
                Rec r;
                r.id = total;
                r.liveTime = total++;
                store(cache, r);
            }
        }
        ASSERT_TRUE(codes.waitForRunEnd());
        const QVector<int> c = codes.all();
        // A run that finds nothing ends the loop; every other run must upload.
        if (c == QVector<int>{-2, 1})
            break;
        ASSERT_EQ(c, (QVector<int>{-2, 0})) << "run " << run;
        ++uploadingRuns;
    }
    // At most 300 go per run, so 10140 records need (10140 + 299) / 300 = 34 runs.
    EXPECT_EQ(uploadingRuns, (total + 299) / 300);
    EXPECT_EQ(cacheRows(), total);
    expectEveryRecordOnceOnServer(total);
}

} // namespace
