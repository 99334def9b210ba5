/*
 * Supports the cache and upload tests: it builds and stores records, reads the SQLite cache file
 * on side connections, parses that file's pages by hand so tests can damage chosen bytes, bounds
 * rescues and checks with a timeout, records prompts, and runs a shared PostgreSQL test server.
 * WorkDirTest moves into a temporary folder in SetUp, so the relative cache file name lands there,
 * and each side helper opens and removes its own named connection around its statements. FilePages
 * reads the whole file into memory once, so the file should be checkpointed first.
 * Server::instance prefers an OwnServer override, otherwise starts the shared server on first use,
 * and closeAdmin must run before any server is dropped.
 */
#include "data_test_support.h"

#include "data/first_response.h"
#include "data/cache/held_file.h"
#include "data/cache/sqlite_helper.h"
#include "tests/support/pg_test_server.h"
#include "tests/support/test_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>
#include <QtEndian>

#include <chrono>

#include <signal.h>
#include <cstdlib>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <thread>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <ctime>

namespace data_test {

QVector<int> Rec::ramp(int n)
{
    // Gives 0..n-1, for example n = 4 gives {0,1,2,3}; n = 0 gives an empty vector.
    QVector<int> v(n);
    for (int i = 0; i < n; ++i)
        v[i] = i;
    return v;
}

void Rec::setTime(const QDateTime &local)
{
    // Fields are taken as the date-time holds them, with no zone conversion; milliseconds are
    // dropped.
    year = local.date().year();
    month = local.date().month();
    day = local.date().day();
    hour = local.time().hour();
    minute = local.time().minute();
    second = local.time().second();
}

CacheRecord Rec::record() const
{
    // Copies field by field: counts become spectData and fwhm becomes fwhmCs137; tally is a shared
    // pointer, so the record refers to the same counter object as the Rec.
    CacheRecord r;
    r.groupId = groupId;
    r.id = id;
    r.spectData = counts;
    r.liveTime = liveTime;
    r.clockTime = clockTime;
    r.fwhmCs137 = fwhm;
    r.latitude = latitude;
    r.longitude = longitude;
    r.altitude = altitude;
    r.barAltitude = barAltitude;
    r.doseRate = doseRate;
    r.doseRateUnits = doseRateUnits;
    r.year = year;
    r.month = month;
    r.day = day;
    r.hour = hour;
    r.minute = minute;
    r.second = second;
    r.serial = serial;
    r.checkExist = checkExist;
    r.tally = tally;
    return r;
}

SqliteHelper::AddResult store(FirstResponse &cache, const Rec &r)
{
    return cache.addData(r.record());
}

QString beforeDetail(const QString &text)
{
    // Only the last marker cuts, and text without one comes back whole: "Lost.\nTechnical detail:
    // x" gives "Lost.".
    const int at = text.lastIndexOf("\nTechnical detail: ");
    return at < 0 ? text : text.left(at);
}

bool storeDownloaded(FirstResponse &cache, int count, int groupId)
{
    // Record i+1 has 1024 counts all equal to i, and its time splits i into minute and second: i =
    // 75 gives minute 1, second 15. Each store result is ignored, so only the commit decides the
    // return value.
    for (int i = 0; i < count; ++i) {
        Rec r;
        r.groupId = groupId;
        r.id = i + 1;
        r.counts = QVector<int>(1024, i);
        r.minute = i / 60;
        r.second = i % 60;
        r.checkExist = true;
        store(cache, r);
    }
    return cache.commitStored();
}

SqliteHelper::AddResult store(SqliteHelper &cache, const Rec &r)
{
    return cache.addData(r.record());
}

void WorkDirTest::SetUp()
{
    // Asserting here stops the test before it runs in the wrong folder when the temporary folder
    // could not be made.
    ASSERT_TRUE(m_dir.isValid());
    // Saved so TearDown can return the next test to the folder it started in.
    m_previousDir = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(m_dir.path()));
}

void WorkDirTest::TearDown()
{
    QDir::setCurrent(m_previousDir);
}

QVector<int> WorkDirTest::cacheInts(const QString &select)
{
    QVector<int> values;
    {
        // A connection of its own, apart from the cache's. The inner block destroys the handle and
        // query before removeDatabase, which warns while copies are alive.
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "test-side");
        db.setDatabaseName(m_dir.filePath("firstResponse.sqlite"));
        // A failed open or statement leaves the vector empty.
        if (db.open()) {
            QSqlQuery q(db);
            q.exec(select);
            while (q.next())
                values.append(q.value(0).toInt());
        }
    }
    QSqlDatabase::removeDatabase("test-side");
    return values;
}

int WorkDirTest::cacheRows(const QString &where)
{
    // value(0, -1) turns an empty result into -1, so a failed read is told apart from a count of
    // 0.
    return cacheInts("SELECT count(*) FROM db_upload_data WHERE " + where).value(0, -1);
}

QVector<int> WorkDirTest::pendingIds()
{
    return cacheInts("SELECT id FROM db_upload_data WHERE uploaded = 0 ORDER BY id");
}

void WorkDirTest::fill(int count, const QString &serial, int firstLiveTime, int channels)
{
    // The relative file name resolves in the folder SetUp moved into.
    SqliteHelper writer("fill");
    ASSERT_TRUE(writer.openConnection("firstResponse.sqlite"));
    // A file made before (a page size set) is brought to this release's shape.
    ASSERT_TRUE(writer.upgrade());
    // One transaction, so every row appears at once; an assertion failure inside the loop returns
    // without a commit.
    ASSERT_TRUE(writer.database()->transaction());
    const QDateTime first(QDate(2024, 4, 5), QTime(19, 34, 38), Qt::LocalTime);
    for (int i = 0; i < count; ++i) {
        Rec r;
        // Ids and live times share one sequence: fill(3, "A123", 10) gives 10, 11 and 12.
        r.id = firstLiveTime + i;
        r.liveTime = firstLiveTime + i;
        r.counts = Rec::ramp(channels);
        r.serial = serial;
        r.setTime(first.addSecs(i));
        // Every record must come back Stored; a rejected one stops the fill at that row.
        ASSERT_EQ(store(writer, r), SqliteHelper::AddResult::Stored);
    }
    ASSERT_TRUE(writer.database()->commit());
}

void WorkDirTest::sideExec(const QString &sql)
{
    {
        // Static, so it uses the relative name and depends on the working folder set in SetUp.
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "side");
        db.setDatabaseName("firstResponse.sqlite");
        ASSERT_TRUE(db.open());
        QSqlQuery q(db);
        // The failing statement's text is printed with the failure.
        ASSERT_TRUE(q.exec(sql)) << sql.toStdString();
    }
    QSqlDatabase::removeDatabase("side");
}

qint64 WorkDirTest::checkpointedSize()
{
    {
        // A TRUNCATE checkpoint copies the write-ahead log into the main file and empties the log,
        // so the file's size and bytes show every committed page. A failed open still returns the
        // size.
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "checkpoint");
        db.setDatabaseName(m_dir.filePath("firstResponse.sqlite"));
        if (db.open())
            QSqlQuery(db).exec("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    QSqlDatabase::removeDatabase("checkpoint");
    return QFileInfo(m_dir.filePath("firstResponse.sqlite")).size();
}

FilePages::FilePages(const QString &file)
{
    QFile f(file);
    // An unreadable file leaves the bytes empty and the page size 0, so pages() is 0.
    if (f.open(QIODevice::ReadOnly))
        m_bytes = f.readAll();
    // The page size is the big-endian pair at header offsets 16 and 17 of the 100-byte database
    // header: 0x10 0x00 gives 4096.
    if (m_bytes.size() >= 100)
        m_pageSize = (byte(16) << 8) | byte(17);
}

int FilePages::kind(int page) const
{
    // Page 1 carries the 100-byte database header before its b-tree header, so only there the type
    // byte is shifted by 100.
    return byte(start(page) + (page == 1 ? 100 : 0));
}

QVector<FilePages::Row> FilePages::leafRows(int page) const
{
    QVector<Row> rows;
    const qint64 header = start(page) + (page == 1 ? 100 : 0);
    // Cell count, big-endian, at offsets 3 and 4 of the b-tree header.
    const int cells = (byte(header + 3) << 8) | byte(header + 4);
    for (int i = 0; i < cells; ++i) {
        // A leaf header is 8 bytes, so the cell pointer array starts at header+8; each 2-byte
        // offset counts from the page start, even on page 1.
        qint64 at = start(page) + ((byte(header + 8 + 2 * i) << 8) | byte(header + 9 + 2 * i));
        // A cell starts with the payload size and then the row id, both varints; varint advances
        // at, leaving it where the record begins.
        const qint64 size = varint(at);
        Row row{varint(at), at, 0};
        // The part of the record kept on the leaf; the rest goes on.
        const qint64 usable = m_pageSize, most = usable - 35;
        if (size > most) {
            // Worked for 4096-byte pages: most = 4061, least = 4084*32/255 - 23 = 489; a 5000-byte
            // record gives k = 489 + 4511 % 4092 = 908, so 908 bytes stay local.
            const qint64 least = (usable - 12) * 32 / 255 - 23;
            const qint64 k = least + (size - least) % (usable - 4);
            const qint64 local = k <= most ? k : least;
            // The first overflow page number is the big-endian 4 bytes right after the local part.
            row.overflow = int(qFromBigEndian<quint32>(m_bytes.constData() + at + local));
        }
        rows.append(row);
    }
    return rows;
}

int FilePages::middleLeaf() const
{
    int best = 0;
    // Page 1 is skipped. The strict comparison keeps the lower page on a tie: with 10 pages,
    // leaves 4 and 6 are both 1 from 5, and 4 wins.
    for (int page = 2; page <= pages(); ++page)
        if (kind(page) == 0x0d && (best == 0 || std::abs(page - pages() / 2) < std::abs(best - pages() / 2)))
            best = page;
    return best;
}

QVector<int> FilePages::children(int page) const
{
    QVector<int> pages;
    const qint64 header = start(page) + (page == 1 ? 100 : 0);
    // Only table interior pages have children; leaves, index pages and junk give an empty list.
    if (byte(header) != 0x05)
        return pages;
    const int cells = (byte(header + 3) << 8) | byte(header + 4);
    for (int i = 0; i < cells; ++i) {
        // An interior header is 12 bytes; each cell begins with its 4-byte left child page number.
        const qint64 at = start(page) + ((byte(header + 12 + 2 * i) << 8) | byte(header + 13 + 2 * i));
        pages.append(int(qFromBigEndian<quint32>(m_bytes.constData() + at)));
    }
    // The right-most child pointer sits at header+8 and is appended last.
    pages.append(int(qFromBigEndian<quint32>(m_bytes.constData() + header + 8)));
    return pages;
}

qint64 FilePages::childPointerAt(int page, int index) const
{
    const qint64 header = start(page) + (page == 1 ? 100 : 0);
    const int cells = (byte(header + 3) << 8) | byte(header + 4);
    // An index at or past the cell count names the right-most pointer, as children() lists it
    // last.
    if (index >= cells)
        return header + 8;
    return start(page) + ((byte(header + 12 + 2 * index) << 8) | byte(header + 13 + 2 * index));
}

QVector<int> FilePages::tableLeaves(int root) const
{
    // Other kinds recurse through children(), which is empty for anything but an interior page, so
    // an index or wiped page adds no leaves.
    if (kind(root) == 0x0d)
        return {root};
    QVector<int> leaves;
    for (int child : children(root))
        leaves += tableLeaves(child);
    return leaves;
}

QVector<int> FilePages::overflowChain(const Row &row) const
{
    QVector<int> chain;
    // Each overflow page starts with the next page number, 0 ending the chain. Out-of-range or
    // repeated pages stop the walk, so a looped chain cannot run forever.
    for (int page = row.overflow; page > 0 && page <= pages() && !chain.contains(page);
         page = int(qFromBigEndian<quint32>(m_bytes.constData() + start(page))))
        chain.append(page);
    return chain;
}

qint64 FilePages::varint(qint64 &at) const
{
    qint64 v = 0;
    // A SQLite varint is big-endian, 7 bits per byte with the high bit for "more", and a ninth
    // byte adds all 8 bits: 0x81 0x00 gives 128.
    for (int i = 0; i < 9; ++i) {
        const int b = byte(at++);
        if (i == 8)
            return (v << 8) | b;
        v = (v << 7) | (b & 0x7f);
        if (!(b & 0x80))
            break;
    }
    return v;
}

namespace {

// Runs `work` on a thread of its own; a work that does not end within a
// generous bound ends the test program (a hang, not slowness).
template <typename Result>
Result endsWithin(const char *what, const QString &file, std::function<Result()> work, qint64 *ms)
{
    const auto limit = std::chrono::seconds(120);
    // Shared with the worker's lambda, so the promise stays alive for as long as the thread holds
    // it.
    auto done = std::make_shared<std::promise<Result>>();
    std::future<Result> result = done->get_future();
    QElapsedTimer took;
    took.start();
    std::thread worker([done, work] { done->set_value(work()); });
    // On timeout _Exit ends the process at once without running destructors; the stuck thread
    // cannot be stopped or joined.
    if (result.wait_for(limit) != std::future_status::ready) {
        std::cerr << "FAILED: the " << what << " of " << file.toStdString() << " did not end within " << limit.count()
                  << " s" << std::endl;
        std::_Exit(1);
    }
    // Joined only once the result is ready; the elapsed time includes the join.
    worker.join();
    *ms = took.elapsed();
    return result.get();
}

} // namespace

CacheRescue rescueWithin(const QString &file, const CacheCheck &check, qint64 *ms)
{
    // file and check are captured by value, so the worker thread owns its own copies.
    return endsWithin<CacheRescue>("rescue", file, [file, check] { return rescueCacheFile(file, check); }, ms);
}

CacheCheck checkWithin(const QString &file, qint64 *ms)
{
    return endsWithin<CacheCheck>("whole-file check", file, [file] { return checkCacheFile(file); }, ms);
}

void leaveSideFile(const QByteArray &identity, const QVector<int> &ids, bool clearingFirst, const QString &batch)
{
    HeldFile side(FirstResponse::HELD_PATH);
    ASSERT_TRUE(side.create(identity, false));
    // The clearing entry goes ahead of the records only when asked.
    if (clearingFirst) {
        ASSERT_TRUE(side.append(HeldEntry::clearingEntry(batch)));
    }
    // One Rec is reused with only the id changing, so every entry has the same default fields and
    // group 77.
    Rec r;
    r.groupId = 77;
    for (int id : ids) {
        r.id = id;
        HeldEntry e;
        ASSERT_TRUE(HeldEntry::fromRecord(r.record(), batch, &e));
        ASSERT_TRUE(side.append(e));
    }
}

void overwrite(const QString &file, qint64 at, const QByteArray &bytes)
{
    QFile f(file);
    // ReadWrite keeps the contents, so only the given range is replaced; writing past the end
    // lengthens the file.
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    ASSERT_TRUE(f.seek(at));
    ASSERT_EQ(f.write(bytes), bytes.size());
}

int wipeMiddleLeaf(const QString &file)
{
    const FilePages pages(file);
    const int leaf = pages.middleLeaf();
    // middleLeaf gives 0 when there is no table leaf past page 1.
    if (leaf <= 0)
        return -1;
    // The whole page becomes one repeated byte. The row count comes from the copy read before the
    // write, so it is the number of rows the leaf held.
    overwrite(file, pages.start(leaf), QByteArray(pages.pageSize(), '\x5a'));
    return pages.leafRows(leaf).size();
}

bool waitForCacheReady(FirstResponse &cache)
{
    // Events are processed after the wait so queued signals reach the test before it checks.
    const bool ready = velox_test::waitFor([&] { return !cache.holdingRecords(); }, std::chrono::minutes(3));
    QCoreApplication::processEvents();
    return ready;
}

bool waitForWorkEnded(FirstResponse &cache)
{
    using S = FirstResponse::FileState;
    const bool ended = velox_test::waitFor(
        [&] {
            // Also ends when the file state is NothingInPlace or DamagedInPlace, with records
            // still held.
            return !cache.holdingRecords() || cache.fileState() == S::NothingInPlace ||
                   cache.fileState() == S::DamagedInPlace;
        },
        std::chrono::minutes(3));
    QCoreApplication::processEvents();
    return ended;
}

void showMessages(FirstResponse &cache)
{
    // The cache is the context object, so the connection goes away with the cache. Information and
    // Warning map to their icons; any other kind shows Critical.
    QObject::connect(&cache, &FirstResponse::message, &cache,
                     [](const QString &text, FirstResponse::MessageKind kind) {
                         using K = FirstResponse::MessageKind;
                         Prompts::current().notice(nullptr,
                                                   kind == K::Information ? Prompts::Icon::Information
                                                   : kind == K::Warning   ? Prompts::Icon::Warning
                                                                          : Prompts::Icon::Critical,
                                                   FirstResponse::messageTitle(kind), text);
                     });
}

PromptRecorder::PromptRecorder()
{
    // The destructor installs nullptr rather than whatever was installed before.
    Prompts::install(this);
}

PromptRecorder::~PromptRecorder()
{
    Prompts::install(nullptr);
}

void PromptRecorder::errorMessage(const QString &text)
{
    // Kept with an empty title and the default Critical icon.
    messages.append({QString(), text});
}

void PromptRecorder::critical(QWidget *, const QString &title, const QString &text)
{
    messages.append({title, text, Icon::Critical});
}

void PromptRecorder::notice(QWidget *, Icon icon, const QString &title, const QString &text)
{
    messages.append({title, text, icon});
}

// Whether TZ was set is kept apart from its value, since an empty TZ is not the same as an unset
// one.
TimeZone::TimeZone(const char *tz) : m_previous(qgetenv("TZ")), m_had(qEnvironmentVariableIsSet("TZ"))
{
    qputenv("TZ", tz);
    // tzset makes the C library's local-time functions read the new TZ.
    tzset();
}

TimeZone::~TimeZone()
{
    if (m_had)
        qputenv("TZ", m_previous);
    else
        qunsetenv("TZ");
    tzset();
}

namespace {

std::unique_ptr<velox_test::PgTestServer> &serverSlot()
{
    // Created lazily by startServer and reset by ServerEnvironment at program end.
    static std::unique_ptr<velox_test::PgTestServer> server;
    return server;
}

// Stops the server when the test program ends.
class ServerEnvironment : public ::testing::Environment
{
public:
    void TearDown() override
    {
        // Closed first so the admin connection is not left pointing at a stopped server.
        Server::closeAdmin();
        serverSlot().reset();
    }
};

// Registered during static initialisation; GoogleTest takes ownership of the environment.
const auto *const environment = ::testing::AddGlobalTestEnvironment(new ServerEnvironment);

velox_test::PgTestServer *&serverOverride()
{
    // Set by OwnServer and checked first by Server::instance.
    static velox_test::PgTestServer *server = nullptr;
    return server;
}

void startServer(std::unique_ptr<velox_test::PgTestServer> &slot, velox_test::PgTestServer::Options options)
{
    auto server = std::make_unique<velox_test::PgTestServer>(options);
    QString error;
    // FAIL() returns from this function, leaving slot empty for the caller to check.
    if (!server->start(&error))
        FAIL() << "test server: " << error.toStdString();
    // Single quotes in the password are doubled for the SQL literal: pa'ss becomes pa''ss.
    const QString role = QString("CREATE ROLE %1 LOGIN PASSWORD '%2'")
                             .arg(Server::user(), QString(Server::password()).replace("'", "''"));
    const QString database = QString("CREATE DATABASE %1 OWNER %2").arg(Server::database(), Server::user());
    if (!server->psql("postgres", role, nullptr, &error) || !server->psql("postgres", database, nullptr, &error))
        FAIL() << "test server: " << error.toStdString();
    const QByteArray schema = qgetenv("VELOX_SERVER_SCHEMA");
    // The schema file's path comes from this variable; without it the start ends here.
    ASSERT_FALSE(schema.isEmpty()) << "VELOX_SERVER_SCHEMA not set";
    if (!server->psqlFile(Server::database(), QString::fromLocal8Bit(schema), &error))
        FAIL() << "schema: " << error.toStdString();
    // The tables belong to the upload role, as on a real server.
    if (!server->psql(Server::database(),
                      QString("DO $$ DECLARE t text; BEGIN FOR t IN SELECT tablename FROM pg_tables "
                              "WHERE schemaname = 'public' LOOP EXECUTE format('ALTER TABLE %I OWNER TO "
                              "%s', t, '%1'); END LOOP; END $$;")
                          .arg(Server::user()),
                      nullptr, &error))
        FAIL() << "owner: " << error.toStdString();
    // The slot is set only after every step has succeeded.
    slot = std::move(server);
}

} // namespace

velox_test::PgTestServer &Server::instance()
{
    if (serverOverride())
        return *serverOverride();
    if (!serverSlot()) {
        startServer(serverSlot(), {});
        // startServer reports its failure by leaving the slot empty; aborting avoids handing back
        // a dangling reference.
        if (!serverSlot()) {
            ADD_FAILURE() << "no test server";
            std::abort();
        }
    }
    return *serverSlot();
}

OwnServer::OwnServer(velox_test::PgTestServer::Options options)
{
    Server::closeAdmin();
    startServer(m_server, options);
    // Installed only when it started, which ok() reports.
    if (m_server)
        serverOverride() = m_server.get();
}

OwnServer::~OwnServer()
{
    // The admin connection is closed before the override is cleared, and m_server is destroyed
    // after this body.
    Server::closeAdmin();
    serverOverride() = nullptr;
}

QSqlDatabase Server::admin()
{
    // An open admin connection is reused across calls.
    if (QSqlDatabase::contains("test-admin")) {
        QSqlDatabase db = QSqlDatabase::database("test-admin");
        if (db.isOpen())
            return db;
    }
    velox_test::PgTestServer &server = instance();
    // A closed registration is reused rather than added twice.
    QSqlDatabase db = QSqlDatabase::contains("test-admin") ? QSqlDatabase::database("test-admin", false)
                                                           : QSqlDatabase::addDatabase("QPSQL", "test-admin");
    // libpq treats a host that is a path as the folder of a Unix socket.
    db.setHostName(server.socketDir());
    db.setPort(server.port());
    db.setUserName(server.superUser());
    db.setDatabaseName(database());
    if (!db.open())
        ADD_FAILURE() << "admin connection: " << db.lastError().text().toStdString();
    // Session settings are redone on each new open; their results are ignored.
    QSqlQuery(db).exec("SET TIME ZONE 'UTC'");
    QSqlQuery(db).exec("SET client_min_messages = warning");
    return db;
}

void Server::closeAdmin()
{
    if (QSqlDatabase::contains("test-admin")) {
        // Closed and removed, so the next admin() opens afresh, possibly against another server.
        QSqlDatabase::database("test-admin", false).close();
        QSqlDatabase::removeDatabase("test-admin");
    }
}

void Server::exec(const QString &sql)
{
    QSqlQuery q(admin());
    if (!q.exec(sql))
        ADD_FAILURE() << sql.toStdString() << ": " << q.lastError().text().toStdString();
}

QStringList Server::column(const QString &sql)
{
    QStringList out;
    QSqlQuery q(admin());
    if (!q.exec(sql))
        ADD_FAILURE() << sql.toStdString() << ": " << q.lastError().text().toStdString();
    while (q.next())
        out << (q.value(0).isNull() ? QString("NULL") : q.value(0).toString());
    return out;
}

QString Server::value(const QString &sql)
{
    const QStringList c = column(sql);
    return c.isEmpty() ? QString() : c.first();
}

int Server::count(const QString &table)
{
    // An empty value, from no rows or a failed query, gives 0.
    return value("SELECT count(*) FROM " + table).toInt();
}

void Server::reset()
{
    exec("DROP TRIGGER IF EXISTS test_trigger ON data_spectrum");
    exec("DROP TRIGGER IF EXISTS test_trigger ON relace");
    // RESTART IDENTITY starts generated ids over, and CASCADE also empties tables that reference
    // these.
    exec("TRUNCATE relace, data_spectrum, data_davka, gps, nasazene_prostredky, udalost, pristroje "
         "RESTART IDENTITY CASCADE");
}

int Server::deploy(const QString &serial, const QString &end)
{
    QSqlQuery q(admin());
    // One statement inserts the unit and the event, then the deployment joining their returned
    // ids, so the three rows are made together.
    q.prepare("WITH p AS (INSERT INTO pristroje (nazev, seriove_cislo) VALUES ('Velox', ?) RETURNING "
              "pristroj_id), u AS (INSERT INTO udalost (zahajeni, ukonceni, aktivni) VALUES "
              "('2000-01-01 00:00:00+00', ?, true) RETURNING udalost_id) INSERT INTO nasazene_prostredky "
              "(udalost_id, pristroj_id, pocet_relaci) SELECT udalost_id, pristroj_id, 0 FROM p, u "
              "RETURNING nasazene_prostredky_id");
    q.addBindValue(serial);
    // An empty end binds a typed null rather than an empty string.
    q.addBindValue(end.isEmpty() ? QVariant(QVariant::String) : QVariant(end));
    if (!q.exec() || !q.next()) {
        ADD_FAILURE() << "deploy: " << q.lastError().text().toStdString();
        return -1;
    }
    return q.value(0).toInt();
}

} // namespace data_test

namespace data_test {

namespace {
bool setImmutable(const QString &path, bool on)
{
    // O_RDONLY | O_NONBLOCK opens folders and files alike for the attribute ioctls.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK);
    if (fd < 0)
        return false;
    int flags = 0;
    // Flags are read and then written back with only the immutable bit changed; either ioctl can
    // fail where the filesystem lacks the attribute.
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
}
} // namespace

ReadOnlyFolder::ReadOnlyFolder(const QString &path) : m_path(path), m_permissions(QFile::permissions(path))
{
    // Root writes despite the permission bits, so the immutable attribute is used instead.
    if (::geteuid() == 0) {
        m_immutable = setImmutable(path, true);
        m_ok = m_immutable;
    } else {
        // Only the write bits are removed; the original permissions are kept for the destructor.
        m_ok = QFile::setPermissions(path, m_permissions & ~(QFile::WriteOwner | QFile::WriteUser |
                                                              QFile::WriteGroup | QFile::WriteOther));
    }
}

ReadOnlyFolder::~ReadOnlyFolder()
{
    // Undoes whichever change was made; nothing is restored when neither worked.
    if (m_immutable)
        setImmutable(m_path, false);
    else if (m_ok)
        QFile::setPermissions(m_path, m_permissions);
}

HandedTally tallyHanded(const std::map<int, int> &handed, const QVector<int> &storedIds)
{
    HandedTally tally;
    for (const int id : storedIds)
        ++tally.stored[id];
    for (const auto &h : handed)
        tally.missing += h.second > 0 && !tally.stored.count(h.first) ? 1 : 0;
    for (const auto &s : tally.stored)
        tally.twice += s.second > 1 ? 1 : 0;
    return tally;
}

QProcessEnvironment childEnvironment()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("GTEST_TOTAL_SHARDS");
    env.remove("GTEST_SHARD_INDEX");
    return env;
}

void killChild(QProcess &child)
{
    const qint64 pid = child.processId();
    if (pid > 0 && child.state() != QProcess::NotRunning)
        ::kill(pid_t(pid), SIGKILL);
}

} // namespace data_test
