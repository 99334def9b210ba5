// The first-response link without a window: its settings, the serial the
// records go under, the upload timer around a download, modem frames into
// the cache and the upload latch; and the window showing the cache's
// messages.
#include "app/first_response_link.h"

#include "app/main_window.h"
#include "data/cache/cache_opening.h"
#include "data/cache/cache_rescue.h"
#include "data/cache/held_records.h"
#include "data/first_response.h"
#include "export_fixture.h"
#include "mxx/m41_records.h"
#include "tests/data/data_test_support.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/test_support.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSettings>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTimer>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>

#include <sqlite3.h>

using velox_test::waitFor;

namespace {

class FirstResponseLinkTest : public app_test::WorkFolderTest
{
protected:
    static void storeSettings(bool mode, const QString &serial)
    {
        QSettings s;
        s.setValue("FirstResponseMode", mode);
        s.setValue("DbHostName", "127.0.0.1");
        s.setValue("DbPort", 1); // nothing listens: each run ends with -3
        s.setValue("DbUserName", "velox");
        s.setValue("DbPassword", "pa ss'word");
        s.setValue("DbDatabaseName", "fr");
        s.setValue("DeviceSerial", serial);
        s.setValue("FirstResponseInterval", 20000);
        s.sync();
    }

    // Serials of the cached records, in order.
    static QStringList cachedSerials()
    {
        QStringList serials;
        {
            QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "link_test");
            db.setDatabaseName(FirstResponse::SQLITE_PATH);
            if (db.open()) {
                QSqlQuery q("SELECT serial FROM db_upload_data ORDER BY id", db);
                while (q.next())
                    serials << q.value(0).toString();
            }
        }
        QSqlDatabase::removeDatabase("link_test");
        return serials;
    }

    static M41_frame frame()
    {
        M41_frame f;
        std::memset(static_cast<void *>(&f), 0, sizeof f);
        f.group_id = 3;
        f.record_id = 9;
        f.live_time_ms = 1000;
        f.real_time_ms = 1100;
        f.year = 2024;
        f.month = 4;
        f.day = 5;
        f.hour = 10;
        f.latitude = 48.1; // records without a position are not cached
        f.longitude = 17.1;
        f.altitude = 150.0f;
        for (int c = 0; c < 1024; ++c)
            f.counts[c] = quint16(c);
        return f;
    }
};

} // namespace

TEST_F(FirstResponseLinkTest, SettingsAreReadAppliedAndWrittenBackUnchanged)
{
    storeSettings(true, "B777");
    FirstResponseLink link;
    link.restore(QSettings());
    EXPECT_FALSE(link.uploadTimer()->isActive()) << "reading alone starts nothing";
    link.apply();
    EXPECT_TRUE(link.uploadTimer()->isActive());
    EXPECT_EQ(link.uploadTimer()->interval(), 20000);
    EXPECT_EQ(link.cache()->deviceSerial(), "B777");

    const QStringList keys = {"FirstResponseMode", "DbHostName", "DbPort", "DbUserName",
                              "DbPassword", "DbDatabaseName", "DeviceSerial",
                              "FirstResponseInterval"};
    QMap<QString, QString> before;
    for (const QString &k : keys)
        before[k] = QSettings().value(k).toString();
    QSettings().clear();
    {
        QSettings s;
        link.save(s);
    }
    for (const QString &k : keys)
        EXPECT_EQ(QSettings().value(k).toString(), before[k]) << k.toStdString();

    // Mode off: the timer stops, the cache keeps its serial.
    FirstResponseLink::Settings off = link.settings();
    off.mode = false;
    link.setSettings(off);
    link.apply();
    EXPECT_FALSE(link.uploadTimer()->isActive());
}

// A hand-edited interval reaches the timer bounded: 0 would connect to the
// server thousands of times a minute, a negative one never upload.
TEST_F(FirstResponseLinkTest, StoredUploadIntervalIsBoundedBeforeTheTimerTakesIt)
{
    const struct {
        const char *stored; // nullptr: no key
        int interval;
    } cases[] = {
        {nullptr, 5000},     {"0", 5000},          {"-1", 5000},
        {"-2147483648", 5000}, {"often", 5000},    {"", 5000},
        {"nan", 5000},       {"4999", 5000},       {"5000", 5000},
        {"7000", 7000},      {"45500", 45500},     {"300000", 300000},
        {"300001", 300000},  {"2000000000", 300000}, {"1e12", 300000},
    };
    FirstResponseLink link;
    QSettings settings(work.filePath("edited.conf"), QSettings::IniFormat);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.stored ? c.stored : "absent");
        settings.remove("FirstResponseInterval");
        if (c.stored)
            settings.setValue("FirstResponseInterval", QString(c.stored));
        link.restore(settings);
        link.apply();
        EXPECT_EQ(link.settings().interval, c.interval);
        EXPECT_EQ(link.uploadTimer()->interval(), c.interval);
    }
}

TEST_F(FirstResponseLinkTest, ModemSerialIsAskedForABoundedNumberOfTimes)
{
    struct Case {
        const char *reply;
        int asked;
        const char *serial;
        const char *cached; // the cache's serial afterwards
    } cases[] = {
        {"ABCD4321xyz", 1, "4321", "4321"},
        {"ABCD43", FirstResponseLink::kSerialAttempts, "43", ""},
        {"", FirstResponseLink::kSerialAttempts, "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reply);
        FirstResponseLink link;
        int asked = 0;
        link.setSerialSource([&] {
            ++asked;
            return QString(c.reply);
        });
        link.fetchDeviceSerial();
        EXPECT_EQ(asked, c.asked);
        EXPECT_EQ(link.deviceSerial(), c.serial);
        EXPECT_EQ(link.cache()->deviceSerial(), c.cached);
    }
}

// A download of the unit's log: no upload while it runs, the unit's serial
// taken unless it is short, the timer running again afterwards.
TEST_F(FirstResponseLinkTest, DownloadPausesTheTimerAndAdoptsTheUnitsSerial)
{
    struct Case {
        bool mode;
        const char *stored;
        const char *unit;
        const char *after;
    } cases[] = {
        {true, "", "0000A123xyz", "A123"},
        {true, "B777", "0000A123xyz", "A123"},
        {true, "B777", "0000A1", "B777"}, // a short unit serial is not taken
        {false, "", "0000A123xyz", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.stored) + " / " + c.unit + (c.mode ? "" : " / mode off"));
        storeSettings(c.mode, c.stored);
        FirstResponseLink link;
        link.restore(QSettings());
        link.apply();
        link.downloadStarting(c.unit);
        EXPECT_FALSE(link.uploadTimer()->isActive());
        EXPECT_EQ(link.deviceSerial(), c.after);
        link.downloadEnded();
        EXPECT_EQ(link.uploadTimer()->isActive(), c.mode);
    }
}

// The serial records are cached under is in the settings file as soon as it
// is adopted, whichever way, with the window still open: a program that
// crashes afterwards still uploads them under it. A serial fetched short
// later replaces it neither in the cache nor in the file.
TEST_F(FirstResponseLinkTest, AdoptedSerialIsInTheSettingsFileAtOnce)
{
    enum Way { Identification, Download, ModemFrame };
    const struct {
        const char *name;
        Way way;
        const char *stored;
    } cases[] = {
        {"at identification", Identification, "B777"},
        {"at a download", Download, "B777"},
        {"for a modem frame with no serial set", ModemFrame, ""},
    };
    // The file as a program started after a crash would read it: a copy, so
    // that nothing this process holds of its settings stands in for it.
    auto inTheFile = [&] {
        const QString copy = work.filePath("after-crash.conf");
        QFile::remove(copy);
        if (!QFile::copy(QSettings().fileName(), copy))
            return std::string("<no file>");
        return QSettings(copy, QSettings::IniFormat).value("DeviceSerial").toString().toStdString();
    };
    const QFileDevice::Permissions ownerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(FirstResponse::SQLITE_PATH);
        storeSettings(true, c.stored);
        ASSERT_TRUE(QFile::setPermissions(QSettings().fileName(), ownerOnly)); // it holds the password
        MainWindow window;
        FirstResponseLink &link = *window.firstResponseLink();
        link.uploadTimer()->stop();
        QString unit = "0000A123xyz";
        link.setSerialSource([&] { return unit; });
        switch (c.way) {
        case Identification:
            link.fetchDeviceSerial();
            break;
        case Download:
            link.downloadStarting(unit);
            break;
        case ModemFrame:
            link.handOff(frame());
            EXPECT_EQ(cachedSerials(), QStringList({"A123"}));
            break;
        }
        EXPECT_EQ(link.cache()->deviceSerial().toStdString(), "A123");
        EXPECT_EQ(inTheFile(), "A123");
        EXPECT_EQ(QFile::permissions(QSettings().fileName()) & ~(QFileDevice::ReadUser | QFileDevice::WriteUser),
                  ownerOnly);

        // The unit answers short at a later connection, then the settings
        // are applied again and written.
        unit = "0000A1";
        link.fetchDeviceSerial();
        EXPECT_EQ(link.deviceSerial(), "A1");
        link.apply();
        link.uploadTimer()->stop();
        EXPECT_EQ(link.cache()->deviceSerial().toStdString(), "A123");
        {
            QSettings s;
            link.save(s);
        }
        EXPECT_EQ(inTheFile(), "A123");
    }
}

TEST_F(FirstResponseLinkTest, ModemFramesAreCachedUnderTheSerialOrRefusedWithout)
{
    struct Case {
        const char *what;
        bool mode;
        const char *stored;
        const char *unit; // what the serial source gives
        QStringList cached;
        QStringList status;
    } cases[] = {
        {"mode off", false, "B777", "0000A123", {}, {}},
        {"serial set", true, "B777", "", {"B777"}, {}},
        {"serial from the unit", true, "", "0000A123", {"A123"}, {}},
        {"no serial anywhere", true, "", "", {}, {"Cannot get device serial number! No data saved!"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        QFile::remove(FirstResponse::SQLITE_PATH);
        storeSettings(c.mode, c.stored);
        FirstResponseLink link;
        link.restore(QSettings());
        link.apply();
        link.uploadTimer()->stop(); // no run reads the cache meanwhile
        link.setSerialSource([&] { return QString(c.unit); });
        QStringList status;
        QObject::connect(&link, &FirstResponseLink::statusText, [&](const QString &t) { status << t; });
        link.handOff(frame());
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(cachedSerials(), c.cached);
    }
}

TEST_F(FirstResponseLinkTest, UploadLatchIsReleasedByTheRunsFinalCode)
{
    FirstResponseLink link; // no server set: a run ends without connecting
    QStringList status;
    QObject::connect(&link, &FirstResponseLink::statusText, [&](const QString &t) { status << t; });
    QStringList cacheTexts;
    QObject::connect(&link, &FirstResponseLink::cacheText, [&](const QString &t) { cacheTexts << t; });

    link.uploadTick();
    EXPECT_TRUE(link.uploadBusy());
    link.uploadTick(); // no second run
    ASSERT_TRUE(waitFor([&] { return !link.uploadBusy(); }, std::chrono::seconds(30)));
    EXPECT_EQ(status, QStringList({"Upload to server in progress...", "Error connecting to cloud!"}));

    link.cache()->clearCache();
    EXPECT_EQ(cacheTexts.value(cacheTexts.size() - 1), "Cache: 0 pending, 0 set aside");
}

// The debug line of each code, and the cache line after each run: records
// the run left for their time say so.
TEST_F(FirstResponseLinkTest, UploadResultsAreTracedAndTheCacheLineSaysWhyRecordsWait)
{
    FirstResponseLink link;
    static QStringList traced;
    traced.clear();
    const QtMessageHandler previous = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext &, const QString &text) { traced << text; });
    link.uploadResults(0);
    link.uploadResults(-2);
    qInstallMessageHandler(previous);
    EXPECT_EQ(traced, QStringList({"MainWindow Upload Results: 0", "MainWindow Upload Results: -2"}));

    // With the same in fewer words for the narrow line, ever fewer: the
    // counts least needed left out first.
    struct Case {
        qint64 pending, setAside, outsideEvent;
        bool eventActive;
        qint64 unmarked;
        const char *text;
        QStringList briefs;
    } cases[] = {
        {5, 1, -1, false, 0, "Cache: 5 pending, 1 set aside", {"Cache: 5 pending"}}, // the run did not learn the event
        {5, 1, 0, true, 0, "Cache: 5 pending, 1 set aside", {"Cache: 5 pending"}},
        {5, 1, 3, true, 0, "Cache: 5 pending (3 outside the active event's time window), 1 set aside",
         {"Cache: 5 pending (3 outside the event's time), 1 set aside", "Cache: 5 pending (3 outside the event's time)"}},
        {5, 0, 4, false, 0, "Cache: 5 pending (4 waiting for an active event), 0 set aside",
         {"Cache: 5 pending (4 await an event), 0 set aside", "Cache: 5 pending (4 await an event)"}},
        {47536, 1203, 47536, false, 2184,
         "Cache: 47536 pending (47536 waiting for an active event), 1203 set aside, 2184 uploaded but not yet marked "
         "in the cache",
         {"Cache: 47536 pending (47536 await an event), 1203 set aside, 2184 not yet marked",
          "Cache: 47536 pending (47536 await an event)"}},
    };
    QStringList texts;
    QList<QStringList> briefs;
    QObject::connect(&link, &FirstResponseLink::cacheText, [&](const QString &t, const QStringList &b) {
        texts << t;
        briefs << b;
    });
    for (const Case &c : cases) {
        texts.clear();
        briefs.clear();
        emit link.cache()->cacheCounts(c.pending, c.setAside, c.outsideEvent, c.eventActive, c.unmarked);
        EXPECT_EQ(texts, QStringList({c.text}));
        EXPECT_EQ(briefs, QList<QStringList>({c.briefs}));
        EXPECT_EQ(link.cacheLineBriefs(), c.briefs);
    }
}

// A run that found no active event for the unit says so, with the unit's
// records it counted waiting; a run that uploaded keeps its own words. A
// run whose count did not come says no number, not the last run's.
TEST_F(FirstResponseLinkTest, RunWithoutAnActiveEventSaysHowManyRecordsWait)
{
    FirstResponseLink link;
    QStringList status;
    QObject::connect(&link, &FirstResponseLink::statusText, [&](const QString &t) { status << t; });
    struct Run {
        bool counted;
        qint64 outsideEvent;
        bool eventActive;
        int code;
        const char *text;
    } runs[] = {
        {true, 73, false, 8, "No active event for this unit on the server: 73 records waiting."},
        {true, 1, false, 8, "No active event for this unit on the server: 1 record waiting."},
        {true, 0, false, 8, "No active event for this unit on the server: 0 records waiting."},
        {false, 0, false, 8, "No active event for this unit on the server."},
        {true, 0, true, 0, "Uploaded succesfully."},
        {true, 4, true, 0, "Uploaded succesfully."}, // the rest outside the event's time window
    };
    for (const Run &r : runs) {
        SCOPED_TRACE(r.text);
        status.clear();
        link.uploadResults(-2);
        if (r.counted)
            emit link.cache()->cacheCounts(80, 0, r.outsideEvent, r.eventActive);
        link.uploadResults(r.code);
        EXPECT_EQ(status, QStringList({"Upload to server in progress...", r.text}));
    }
}

// The cache reports through a signal; the window shows its messages from
// its event loop, never from inside the cache's own call, as boxes that
// stand without an event loop of their own; those of start-up once its
// event loop runs.
TEST_F(FirstResponseLinkTest, WindowShowsTheCachesMessages)
{
    FirstResponse holder; // another instance holds the cache file
    {
        MainWindow window;
        EXPECT_TRUE(prompts.notices.isEmpty());
        QCoreApplication::processEvents();
        ASSERT_EQ(prompts.notices.size(), 1);
        EXPECT_TRUE(prompts.notices[0].startsWith("First response error|The first-response cache "));
        EXPECT_TRUE(prompts.notices[0].contains("is in use by another running instance"));

        window.firstResponseLink()->cache()->setDeviceSerial("A1\n3");
        EXPECT_EQ(prompts.notices.size(), 1) << "not from inside the cache's call";
        QCoreApplication::processEvents();
        ASSERT_EQ(prompts.notices.size(), 2);
        EXPECT_EQ(prompts.notices[1], "First response error|Invalid serial number for device.");
        EXPECT_TRUE(prompts.criticals.isEmpty()) << "no box with a loop of its own";
    }
}

namespace {

// The cache line counts the records on the server whose cache mark could
// not be written yet, and says when an upload waits for the cache's check.
TEST_F(FirstResponseLinkTest, CacheLineCountsUnmarkedRecordsAndTheCheck)
{
    FirstResponseLink link;
    QStringList texts;
    QObject::connect(&link, &FirstResponseLink::cacheText, [&](const QString &t) { texts << t; });
    emit link.cache()->cacheCounts(0, 0, 0, true, 3);
    emit link.cache()->cacheCounts(2, 1, 0, true, 0);
    emit link.cache()->cacheBeingChecked();
    EXPECT_EQ(texts, QStringList({"Cache: 0 pending, 0 set aside, 3 uploaded but not yet marked in the cache",
                                  "Cache: 2 pending, 1 set aside",
                                  "Cache: being checked before the upload..."}));
}

} // namespace

// The cache line while the cache's file is worked on: it says that the file
// is checked, then repaired with the counts the window had before; after a
// check it goes back to the counts, after a repair (which makes them untrue)
// it says the file is counted again until new counts come. An upload
// waiting for a repair does not hide the repair.
TEST_F(FirstResponseLinkTest, CacheLineSaysWhatIsDoneToTheFile)
{
    using A = FirstResponse::Activity;
    struct Step {
        enum Kind { Counts, Activity, UploadWaits } kind;
        A activity = A::Idle;
        qint64 pending = 0, setAside = 0;
        const char *line = "";
    };
    const auto counts = [](qint64 pending, qint64 setAside, const char *line) {
        return Step{Step::Counts, A::Idle, pending, setAside, line};
    };
    const auto activity = [](A a, const char *line) { return Step{Step::Activity, a, 0, 0, line}; };
    const auto uploadWaits = [](const char *line) { return Step{Step::UploadWaits, A::Idle, 0, 0, line}; };
    const char *const checked = "Cache: being checked...";
    const char *const waitsForCheck = "Cache: being checked before the upload...";
    const struct {
        const char *what;
        std::vector<Step> steps;
    } cases[] = {
        {"repair after counts",
         {counts(52, 0, "Cache: 52 pending, 0 set aside"), activity(A::Checking, checked),
          uploadWaits(waitsForCheck),
          activity(A::Repairing, "Cache: being repaired (52 pending, 0 set aside before the repair)..."),
          uploadWaits("Cache: being repaired (52 pending, 0 set aside before the repair)..."),
          counts(60, 2, "Cache: being repaired (52 pending, 0 set aside before the repair)..."),
          activity(A::Idle, "Cache: repaired, counting its records..."),
          counts(61, 2, "Cache: 61 pending, 2 set aside")}},
        {"repair before any run",
         {activity(A::Checking, checked), activity(A::Repairing, "Cache: being repaired..."),
          activity(A::Idle, "Cache: repaired, counting its records..."), counts(7, 1, "Cache: 7 pending, 1 set aside")}},
        {"a check that passes",
         {counts(3, 0, "Cache: 3 pending, 0 set aside"), activity(A::Checking, checked),
          activity(A::Idle, "Cache: 3 pending, 0 set aside")}},
        {"a repair found at a store, no check before it",
         {counts(5, 5, "Cache: 5 pending, 5 set aside"),
          activity(A::Repairing, "Cache: being repaired (5 pending, 5 set aside before the repair)..."),
          activity(A::Idle, "Cache: repaired, counting its records...")}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        FirstResponseLink link;
        QStringList sent;
        QObject::connect(&link, &FirstResponseLink::cacheText, [&](const QString &t) { sent << t; });
        int n = 0;
        for (const Step &s : c.steps) {
            SCOPED_TRACE(n++);
            sent.clear();
            FirstResponse *cache = link.cache();
            switch (s.kind) {
            case Step::Counts:
                emit cache->cacheCounts(s.pending, s.setAside, 0, true);
                break;
            case Step::Activity:
                emit cache->activityChanged(s.activity);
                break;
            case Step::UploadWaits:
                emit cache->cacheBeingChecked();
                break;
            }
            EXPECT_EQ(link.cacheLine().toStdString(), s.line);
            if (!sent.isEmpty()) {
                EXPECT_EQ(sent.last(), link.cacheLine()) << "the window is told what the line says";
            }
        }
    }
}

// A real damaged cache: its whole check at the first upload finds the
// damage, and the window's cache line says so, then that the file is
// repaired, then counts the records again.
TEST_F(FirstResponseLinkTest, CacheLineFollowsTheCheckAndRepairOfADamagedCache)
{
    storeSettings(true, "A123");
    constexpr int kRecords = 300;
    {
        MainWindow window;
        window.firstResponseLink()->uploadTimer()->stop();
        FirstResponse *cache = window.firstResponseLink()->cache();
        M41_frame f = frame();
        for (int i = 0; i < kRecords; ++i) {
            CacheRecord r;
            r.groupId = 3;
            r.id = i + 1;
            r.spectData = QVector<int>(1024, i);
            r.liveTime = r.clockTime = 1000;
            r.latitude = f.latitude.get();
            r.longitude = f.longitude.get();
            r.altitude = 150.0f;
            r.year = 2024;
            r.month = 4;
            r.day = 5;
            r.hour = 10;
            r.minute = i / 60;
            r.second = i % 60;
            r.serial = "A123";
            r.checkExist = true; // one transaction
            cache->addData(r);
        }
        ASSERT_TRUE(cache->commitStored());
        ASSERT_TRUE(waitFor([&] { return !cache->holdingRecords() && !cache->cacheCheckRunning(); },
                            std::chrono::minutes(2)));
    }
    ASSERT_EQ(app_test::cachedRecords(FirstResponse::SQLITE_PATH), kRecords);
    ASSERT_GT(data_test::wipeMiddleLeaf(FirstResponse::SQLITE_PATH), 0);
    prompts.notices.clear();

    MainWindow window;
    FirstResponseLink *link = window.firstResponseLink();
    link->uploadTimer()->stop();
    auto *label = window.findChild<QLabel *>("lblCache");
    ASSERT_NE(label, nullptr);
    QStringList shown;
    QObject::connect(link, &FirstResponseLink::cacheText, [&](const QString &t) {
        if (shown.isEmpty() || shown.last() != t)
            shown << t;
    });
    link->uploadTick();
    ASSERT_TRUE(waitFor([&] { return label->text().contains(" pending, "); }, std::chrono::minutes(3)))
        << shown.join(" / ").toStdString();
    const int checking = shown.indexOf("Cache: being checked...");
    const int repairing = shown.indexOf("Cache: being repaired...");
    EXPECT_GE(checking, 0) << shown.join(" / ").toStdString();
    EXPECT_GT(repairing, checking) << shown.join(" / ").toStdString();
    for (int i = repairing + 1; i < shown.size() - 1; ++i)
        EXPECT_FALSE(shown[i].startsWith("Cache: being checked")) << shown.join(" / ").toStdString();
    ASSERT_TRUE(waitFor([&] { return !link->uploadBusy(); }, std::chrono::minutes(1)));
    const int rows = app_test::cachedRecords(FirstResponse::SQLITE_PATH);
    EXPECT_LT(rows, kRecords) << "the wiped leaf's records are lost";
    EXPECT_EQ(label->text(), QString("Cache: %1 pending, 0 set aside").arg(rows));
    EXPECT_EQ(prompts.notices.size(), 1) << "the repair is told";
}

// The cache line says what the file holds as soon as that is known, not
// only once an upload run has ended: right after the start, and after a
// repair that no run follows. The upload timer is stopped throughout.
TEST_F(FirstResponseLinkTest, CacheLineCountsTheFileAtTheStartAndAfterARepair)
{
    storeSettings(true, "A123");
    constexpr int kRecords = 300;
    {
        FirstResponse cache;
        ASSERT_TRUE(data_test::storeDownloaded(cache, kRecords));
    }
    const QString all = QString("Cache: %1 pending, 0 set aside").arg(kRecords);
    {
        MainWindow window;
        window.firstResponseLink()->uploadTimer()->stop();
        auto *label = window.findChild<QLabel *>("lblCache");
        ASSERT_NE(label, nullptr);
        EXPECT_TRUE(waitFor([&] { return label->text() == all; }, std::chrono::minutes(1)))
            << label->text().toStdString();
    }

    // One page of the table overwritten: the first record stored starts
    // the whole check, which finds it; the repair follows.
    ASSERT_GT(data_test::wipeMiddleLeaf(FirstResponse::SQLITE_PATH), 0);
    prompts.notices.clear();
    MainWindow window;
    FirstResponseLink *link = window.firstResponseLink();
    link->uploadTimer()->stop();
    auto *label = window.findChild<QLabel *>("lblCache");
    QStringList shown;
    QObject::connect(link, &FirstResponseLink::cacheText, [&](const QString &t) {
        if (shown.isEmpty() || shown.last() != t)
            shown << t;
    });
    ASSERT_TRUE(waitFor([&] { return label->text() == all; }, std::chrono::minutes(1)))
        << "what the file says before its check: " << label->text().toStdString();
    data_test::Rec late;
    late.id = kRecords + 1;
    data_test::store(*link->cache(), late);
    // The late record is held while the file is repaired.
    const QRegularExpression repairing("^Cache: being repaired(, \\d+ %)? \\(300 pending, 0 set aside before the "
                                       "repair, 1 held\\)\\.\\.\\.$");
    ASSERT_TRUE(waitFor([&] { return !shown.filter(repairing).isEmpty(); }, std::chrono::minutes(3)))
        << shown.join(" / ").toStdString();
    ASSERT_TRUE(waitFor([&] { return !link->cache()->holdingRecords() && shown.last().contains(" pending, "); },
                        std::chrono::minutes(3)))
        << shown.join(" / ").toStdString();
    QCoreApplication::processEvents();
    const int rows = app_test::cachedRecords(FirstResponse::SQLITE_PATH);
    EXPECT_LT(rows, kRecords + 1) << "the wiped leaf's records are lost";
    EXPECT_TRUE(waitFor([&] { return label->text() == QString("Cache: %1 pending, 0 set aside").arg(rows); },
                        std::chrono::minutes(1)))
        << shown.join(" / ").toStdString();
    EXPECT_FALSE(link->uploadBusy()) << "no upload run fed the line";
    EXPECT_EQ(prompts.notices.size(), 1) << "the repair is told";
}

namespace {
// A rescue that cannot be built for want of room: a file-size limit below
// the damaged file's size, imposed once the rescue has begun.
std::unique_ptr<velox_test::FileSizeLimit> rescueLimit;
rlim_t rescueLimitBytes = 0;
bool rescueLimitImposed = false; // the first rescue only
void limitTheRescue(CacheRescueStep step, const QString &)
{
    if (step == CacheRescueStep::Begun && !rescueLimitImposed) {
        rescueLimitImposed = true;
        rescueLimit = std::make_unique<velox_test::FileSizeLimit>(rescueLimitBytes);
    }
}

// Holds the rescue at its first copied piece until let go.
struct CopyGate {
    static std::mutex lock;
    static std::condition_variable changed;
    static bool held, reached;
    static void wait(CacheRescueStep step, const QString &)
    {
        if (step != CacheRescueStep::Copying)
            return;
        std::unique_lock<std::mutex> l(lock);
        reached = true;
        changed.wait(l, [] { return !held; });
    }
    static void let()
    {
        {
            std::lock_guard<std::mutex> l(lock);
            held = false;
        }
        changed.notify_all();
    }
    static void letAndForget()
    {
        let();
        setCacheRescueHook(nullptr);
    }
};
// A cache of 300 records, damaged, whose repair will be held at its first
// copied piece.
void damageWithRepairHeld()
{
    {
        FirstResponse cache;
        ASSERT_TRUE(data_test::storeDownloaded(cache, 300));
    }
    ASSERT_GT(data_test::wipeMiddleLeaf(FirstResponse::SQLITE_PATH), 0);
    CopyGate::held = true;
    CopyGate::reached = false;
    setCacheRescueHook(&CopyGate::wait);
}
std::mutex CopyGate::lock;
std::condition_variable CopyGate::changed;
bool CopyGate::held = false;
bool CopyGate::reached = false;
} // namespace

// A repair that cannot go on (here: a file-size limit below the cache's
// size) leaves the cache damaged in place, and records are held: the line
// says so, first, with the records held and then what the repair waits for,
// as long as it lasts; once the limit goes, the next record brings the repair
// and the line counts the repaired cache. Before, the line kept reading
// "Cache: 300 pending, 0 set aside" as on a sound cache.
TEST_F(FirstResponseLinkTest, CacheLineNamesARepairThatWaitsAndTheRecordsHeld)
{
    {
        FirstResponse cache;
        ASSERT_TRUE(data_test::storeDownloaded(cache, 300));
    }
    ASSERT_GT(data_test::wipeMiddleLeaf(FirstResponse::SQLITE_PATH), 0);
    rescueLimitBytes = rlim_t(QFileInfo(FirstResponse::SQLITE_PATH).size() / 2);
    rescueLimitImposed = false;
    setCacheRescueHook(&limitTheRescue);
    auto lift = qScopeGuard([] {
        setCacheRescueHook(nullptr);
        rescueLimit.reset();
    });
    FirstResponseLink link;
    FirstResponse *cache = link.cache();
    ASSERT_TRUE(waitFor([&] { return link.cacheLine() == "Cache: 300 pending, 0 set aside"; }, std::chrono::minutes(1)))
        << link.cacheLine().toStdString();
    data_test::Rec r;
    r.groupId = 40;
    for (r.id = 1; r.id <= 5; ++r.id) {
        data_test::store(*cache, r);
        if (r.id == 1) {
            ASSERT_TRUE(waitFor([&] { return cache->fileState() == FirstResponse::FileState::DamagedInPlace; },
                                std::chrono::minutes(2)));
        }
    }
    ASSERT_TRUE(rescueLimit && rescueLimit->ok());
    const QString waiting =
        "Cache: damaged (300 pending, 0 set aside, 5 held), repair waiting for a larger file-size limit";
    EXPECT_TRUE(waitFor([&] { return link.cacheLine() == waiting; }, std::chrono::minutes(1)))
        << link.cacheLine().toStdString();
    EXPECT_EQ(link.cacheLineBriefs(),
              QStringList({"Cache: damaged, repair waits for a larger size limit (300 pending, 0 set aside, 5 held)",
                           "Cache: damaged, repair waits for a larger size limit (300 pending, 5 held)"}));

    // The limit goes: the next record brings the repair; the six records
    // held go into the repaired cache and the line counts it.
    rescueLimit.reset();
    data_test::store(*cache, r);
    EXPECT_TRUE(waitFor([&] { return !cache->holdingRecords() && link.cacheLine().endsWith(" pending, 0 set aside"); },
                        std::chrono::minutes(2)))
        << link.cacheLine().toStdString();
    EXPECT_EQ(cache->heldCount(), 0);
}

// A second instance in the same folder: its line says the cache is another
// instance's, and it does what its box says: no upload, and no try of the
// server, neither at its settings nor on its timer. Before, the line stayed
// blank and the instance tried the server every few seconds ("Error
// connecting to cloud!").
TEST_F(FirstResponseLinkTest, ASecondInstanceSaysTheCacheIsAnothersAndNeverTriesTheServer)
{
    storeSettings(true, "A123"); // nothing listens on the server's port
    FirstResponseLink owner;
    owner.restore(QSettings());
    FirstResponseLink second;
    second.restore(QSettings());
    QStringList status;
    QObject::connect(&second, &FirstResponseLink::statusText, [&](const QString &t) { status << t; });
    QSignalSpy results(second.cache(), &FirstResponse::uploadResults);
    second.apply();
    EXPECT_FALSE(second.uploadTimer()->isActive()) << "no upload is due";
    second.uploadTick();
    EXPECT_FALSE(second.uploadBusy());
    EXPECT_EQ(second.cacheLine(),
              "Cache: in use by another running instance of the program; this one does not store or upload records");
    EXPECT_EQ(second.cacheLineBriefs(),
              QStringList({"Cache: in use by another running instance; this one does not store or upload"}));

    // The owner's try of the same server, begun after, fails and is told;
    // the second instance has told nothing meanwhile.
    QStringList ownerStatus;
    QObject::connect(&owner, &FirstResponseLink::statusText, [&](const QString &t) { ownerStatus << t; });
    owner.apply();
    ASSERT_TRUE(waitFor([&] { return ownerStatus.contains("Error connecting to cloud!"); }, std::chrono::minutes(1)));
    QCoreApplication::processEvents();
    EXPECT_TRUE(status.isEmpty()) << status.join(" / ").toStdString();
    EXPECT_EQ(results.count(), 0);
    owner.uploadTimer()->stop();
}

// A repair shows how far it is, in the line, with the state first and the
// counts after; the figure is read from the repair's thread a few times a
// second. Before, the line said "Cache: being repaired (300 pending, ...)"
// from its start to its end.
TEST_F(FirstResponseLinkTest, CacheLineShowsHowFarARepairIs)
{
    ASSERT_NO_FATAL_FAILURE(damageWithRepairHeld());
    auto release = qScopeGuard(&CopyGate::letAndForget);
    FirstResponseLink link;
    FirstResponse *cache = link.cache();
    ASSERT_TRUE(waitFor([&] { return link.cacheLine() == "Cache: 300 pending, 0 set aside"; }, std::chrono::minutes(1)));
    QStringList shown;
    QObject::connect(&link, &FirstResponseLink::cacheText, [&](const QString &t) { shown << t; });
    data_test::Rec r;
    r.groupId = 40;
    data_test::store(*cache, r);
    const QRegularExpression repairing(
        "^Cache: being repaired, (\\d+) % \\(300 pending, 0 set aside before the repair, 1 held\\)\\.\\.\\.$");
    ASSERT_TRUE(waitFor([&] { return repairing.match(link.cacheLine()).hasMatch(); }, std::chrono::minutes(2)))
        << shown.join(" / ").toStdString();
    const int percent = repairing.match(link.cacheLine()).captured(1).toInt();
    EXPECT_GT(percent, 0) << "a piece of the file is copied";
    EXPECT_LT(percent, 100);
    CopyGate::let();
    EXPECT_TRUE(waitFor([&] { return !cache->holdingRecords() && link.cacheLine().endsWith(" pending, 0 set aside"); },
                        std::chrono::minutes(2)))
        << shown.join(" / ").toStdString();
    // The check's progress came before, the repair's after; the line never
    // said 100 % before the work had ended.
    EXPECT_TRUE(std::any_of(shown.begin(), shown.end(),
                            [](const QString &t) { return t.startsWith("Cache: being checked"); }))
        << shown.join(" / ").toStdString();
    EXPECT_FALSE(shown.join("\n").contains("100 %"));
}

// Records that every store refuses (here: the file-size limit) make the line
// say so and why, with the records lost, until one is stored again. Before,
// it read "Cache: 0 pending, 0 set aside, 4 uploaded but not yet marked in
// the cache" as on a cache that works.
TEST_F(FirstResponseLinkTest, CacheLineSaysThatRecordsCannotBeStoredAndWhy)
{
    constexpr rlim_t kLimit = 256 * 1024;
    FirstResponseLink link;
    FirstResponse *cache = link.cache();
    data_test::Rec r;
    r.groupId = 8;
    auto next = [&r] {
        ++r.id;
        r.second = r.id % 60;
        r.minute = r.id / 60 % 60;
    };
    const QString counts = "0 pending, 0 set aside, 4 uploaded but not yet marked in the cache";
    // The start's count of the new file has landed: no other comes.
    ASSERT_TRUE(waitFor([&] { return link.cacheLine() == "Cache: 0 pending, 0 set aside"; }, std::chrono::minutes(1)))
        << link.cacheLine().toStdString();
    {
        velox_test::FileSizeLimit limit(kLimit);
        ASSERT_TRUE(limit.ok());
        SqliteHelper::AddResult last = SqliteHelper::AddResult::Stored;
        for (r.id = 1; r.id <= 1000 && last == SqliteHelper::AddResult::Stored; next())
            last = data_test::store(*cache, r);
        ASSERT_EQ(last, SqliteHelper::AddResult::Failed) << "the limit was never met";
        data_test::store(*cache, r);
        next();
        // As the next run reports them, its marks refused too.
        emit cache->cacheCounts(0, 0, 0, true, 4);
        QCoreApplication::processEvents();
        EXPECT_EQ(link.cacheLine(),
                  "Cache: records cannot be stored: file-size limit of 262 kB reached (2 not stored, " + counts +
                      ")");
        // In fewer words: what and why, then the records not stored and
        // held first.
        EXPECT_EQ(link.cacheLineBriefs(),
                  QStringList({"Cache: cannot store, 262 kB file-size limit (2 not stored, 0 pending, 0 set aside, 4 "
                               "not yet marked)",
                               "Cache: cannot store, 262 kB file-size limit (2 not stored, 0 pending)",
                               "Cache: cannot store, 262 kB file-size limit (2 not stored)"}));
    }
    EXPECT_EQ(data_test::store(*cache, r), SqliteHelper::AddResult::Stored);
    QCoreApplication::processEvents();
    EXPECT_EQ(link.cacheLine(), "Cache: " + counts);
}

namespace {
std::atomic<bool> sideReadGo{false};
void sideReadWhenGo(const std::atomic<bool> &stop)
{
    while (!sideReadGo.load() && !stop.load())
        QThread::yieldCurrentThread();
}
} // namespace

// Records held before the cache's counts are known (the side file an
// earlier run left is still read; a record comes meanwhile) are on the line
// from the first. Before, the line stayed blank.
TEST_F(FirstResponseLinkTest, CacheLineCountsRecordsHeldBeforeTheCacheIsCounted)
{
    {
        FirstResponse cache;
        ASSERT_TRUE(data_test::storeDownloaded(cache, 3));
    }
    const QByteArray identity = SqliteHelper::newIdentity();
    {
        SqliteHelper writer("identity");
        ASSERT_TRUE(writer.openConnection(FirstResponse::SQLITE_PATH));
        ASSERT_TRUE(SqliteHelper::writeIdentity(*writer.database(), {identity, false}));
    }
    data_test::leaveSideFile(identity, {1, 2, 3});
    sideReadGo = false;
    HeldRecords::setReadHook(sideReadWhenGo);
    const auto unhook = qScopeGuard([] {
        sideReadGo = true;
        HeldRecords::setReadHook(nullptr);
    });
    FirstResponseLink link;
    FirstResponse *cache = link.cache();
    ASSERT_TRUE(waitFor([&] { return cache->fileState() == FirstResponse::FileState::Taking; }, std::chrono::minutes(3)));
    data_test::Rec r;
    r.groupId = 9;
    data_test::store(*cache, r);
    QCoreApplication::processEvents();
    EXPECT_EQ(link.cacheLine(), "Cache: 1 held");
    sideReadGo = true;
    EXPECT_TRUE(waitFor([&] { return link.cacheLine() == "Cache: 7 pending, 0 set aside"; }, std::chrono::minutes(3)))
        << link.cacheLine().toStdString();
}

namespace {
std::mutex passLock;
std::condition_variable passChanged;
bool passEntered = false, passGo = false;
void holdThePass()
{
    std::unique_lock<std::mutex> l(passLock);
    passEntered = true;
    passChanged.notify_all();
    passChanged.wait(l, [] { return passGo; });
}
void letThePassGo()
{
    std::lock_guard<std::mutex> l(passLock);
    passGo = true;
    passChanged.notify_all();
}
} // namespace

// While the start reads a large log left beside the file (a kill's), the
// line says so, and how far that is once it tells. Before, it was blank.
TEST_F(FirstResponseLinkTest, CacheLineSaysTheStartReadsALogLeftBesideTheFile)
{
    {
        FirstResponse cache;
        ASSERT_TRUE(data_test::storeDownloaded(cache, 100));
    }
    // Changes left in the log, as a kill leaves them.
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(FirstResponse::SQLITE_PATH.toUtf8().constData(), &db), SQLITE_OK);
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA wal_autocheckpoint=0", nullptr, nullptr, nullptr), SQLITE_OK);
    while (QFileInfo(FirstResponse::SQLITE_PATH + "-wal").size() <= SqliteHelper::LARGE_LOG_BYTES)
        ASSERT_EQ(sqlite3_exec(db, "UPDATE db_upload_data SET uploaded = uploaded", nullptr, nullptr, nullptr),
                  SQLITE_OK);
    sqlite3_close(db);
    passEntered = passGo = false;
    CacheOpening::setHook(&holdThePass);
    const auto unhook = qScopeGuard([] {
        letThePassGo();
        CacheOpening::setHook(nullptr);
    });
    FirstResponseLink link;
    ASSERT_EQ(link.cache()->fileState(), FirstResponse::FileState::Opening);
    QCoreApplication::processEvents();
    EXPECT_EQ(link.cacheLine(), "Cache: being opened...") << "the pass is held before it tells";
    letThePassGo();
    EXPECT_TRUE(waitFor([&] { return link.cacheLine() == "Cache: 100 pending, 0 set aside"; }, std::chrono::minutes(3)))
        << link.cacheLine().toStdString();
}

// "Clear cached data" asks, with No the default, and says how many records
// not yet uploaded the clearing would lose, counted as it asks: records
// stored since the line last counted are in it. In a second instance it
// asks nothing and says why nothing is cleared. Before, the question named
// no loss, and the second instance asked and then did nothing.
TEST_F(FirstResponseLinkTest, ClearingSaysWhatItWouldLoseOrWhyItCannot)
{
    const QString ask = "Clear cache|Do you want to delete all data?\n";
    FirstResponseLink link;
    FirstResponse *cache = link.cache();
    // What the cache holds, as the line says once the file is counted.
    auto holds = [&](const char *line) {
        cache->refreshCounts();
        return waitFor([&] { return link.cacheLine() == line; }, std::chrono::minutes(1));
    };
    prompts.questionAnswer = false;
    link.clearCache(nullptr);
    EXPECT_EQ(prompts.questions, QStringList({ask + "No record in the cache waits for upload: none will be lost."}));

    data_test::Rec r;
    for (r.id = 1; r.id <= 3; ++r.id)
        ASSERT_EQ(data_test::store(*cache, r), SqliteHelper::AddResult::Stored);
    ASSERT_EQ(link.cacheLine(), "Cache: 0 pending, 0 set aside") << "not counted since";
    prompts.questions.clear();
    link.clearCache(nullptr);
    EXPECT_EQ(prompts.questions,
              QStringList({ask + "3 records are not yet uploaded and will be lost (3 pending, 0 set aside)."}));
    EXPECT_EQ(prompts.questionDefaults.value(prompts.questionDefaults.size() - 1), Prompts::DefaultButton::No);
    EXPECT_TRUE(holds("Cache: 3 pending, 0 set aside")) << "answered No: " << link.cacheLine().toStdString();

    // A second instance: nothing asked, the reason said, nothing cleared.
    FirstResponseLink second;
    ASSERT_TRUE(second.cache()->inUseByAnother());
    prompts.questions.clear();
    prompts.questionAnswer = true;
    second.clearCache(nullptr);
    EXPECT_TRUE(prompts.questions.isEmpty());
    EXPECT_EQ(prompts.informations, QStringList({"Clear cache|The first-response cache is in use by another running "
                                                 "instance of the program; only that instance can clear it."}));
    EXPECT_TRUE(holds("Cache: 3 pending, 0 set aside")) << link.cacheLine().toStdString();

    link.clearCache(nullptr);
    EXPECT_TRUE(holds("Cache: 0 pending, 0 set aside")) << link.cacheLine().toStdString();
}

// While the cache is repaired its records cannot be counted: the question
// of a clearing says so instead of the counts from before the repair.
TEST_F(FirstResponseLinkTest, ClearingDuringARepairSaysTheLossCannotBeCounted)
{
    ASSERT_NO_FATAL_FAILURE(damageWithRepairHeld());
    auto release = qScopeGuard(&CopyGate::letAndForget);
    FirstResponseLink link;
    FirstResponse *cache = link.cache();
    ASSERT_TRUE(waitFor([&] { return link.cacheLine() == "Cache: 300 pending, 0 set aside"; }, std::chrono::minutes(1)));
    data_test::Rec r;
    r.groupId = 40;
    data_test::store(*cache, r);
    ASSERT_TRUE(waitFor([&] { return cache->activity() == FirstResponse::Activity::Repairing; }, std::chrono::minutes(2)));
    prompts.questionAnswer = false;
    link.clearCache(nullptr);
    EXPECT_EQ(prompts.questions, QStringList({"Clear cache|Do you want to delete all data?\nHow many of its records "
                                              "are not yet uploaded cannot be counted at the moment; those not yet "
                                              "uploaded will be lost."}));
    CopyGate::let();
    EXPECT_TRUE(waitFor([&] { return !cache->holdingRecords(); }, std::chrono::minutes(2)));
}
