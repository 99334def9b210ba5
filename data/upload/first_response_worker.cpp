#include "data/upload/first_response_worker.h"

#include "data/cache/cache_log.h"
#include "data/upload/current_events.h"
#include "data/upload/postgre_helper.h"
#include "data/cache/sqlite_helper.h"
#include "data/upload/upload_data.h"

#include <libpq-fe.h>

#include <QDateTime>
#include <QDebug>
#include <QMultiHash>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <algorithm>
#include <charconv>
#include <cmath>

const QString FirstResponseWorker::DEVICE_TYPE = QStringLiteral("Velox");

namespace {

const char *const kDeviceId =
    "select pristroj_id from pristroje WHERE nazev = ? AND seriove_cislo = ?";

const char *const kActiveEvent =
    "select udalost.udalost_id, udalost.zahajeni, udalost.ukonceni, "
    "nasazene_prostredky.pocet_relaci, nasazene_prostredky.nasazene_prostredky_id, "
    "nasazene_prostredky.posledni_relace from udalost left join nasazene_prostredky on "
    "udalost.udalost_id = nasazene_prostredky.udalost_id WHERE nasazene_prostredky.pristroj_id = ? "
    "AND aktivni = true";

const char *const kStatements[] = {
    // Each insert returns its row's id: no second query for it.
    "INSERT INTO gps(latitude,longitude,altitude) VALUES (?,?,?) RETURNING gps_id",
    "INSERT INTO data_davka(gps_id, dose_rate) VALUES (?,?) RETURNING data_davka_id",
    "INSERT INTO data_spectrum (gps_id, live_time, clock_time, spec_ref, spec) VALUES (?,?,?,?,?) "
    "RETURNING data_spectrum_id",
    "INSERT INTO relace(pristroj_id, cas, data_davka_id, data_spectrum_id ) VALUES (?,?,?, ?) "
    "RETURNING relace_id",
    // One statement reads and raises the count, so concurrent uploads
    // cannot lose an increment.
    "UPDATE nasazene_prostredky SET posledni_relace= ?, pocet_relaci= pocet_relaci + ? WHERE "
    "pristroj_id = ? AND nasazene_prostredky_id = ? RETURNING pocet_relaci",
    // Held to the end of the record's transaction: two uploaders of one
    // unit take turns, so the look-up below sees the other's commit.
    "SELECT pg_advisory_xact_lock(?, ?)",
    "SELECT 1 FROM relace r JOIN data_spectrum s ON s.data_spectrum_id = r.data_spectrum_id "
    "WHERE r.pristroj_id = ? AND r.cas = CAST(? AS timestamptz) AND s.live_time = ? AND "
    "s.clock_time = ? AND s.spec = CAST(? AS integer[]) LIMIT 1",
};

// Records sent together, through libpq itself: the values go as they are,
// with no quoting and no copy into the statement's text. One array per
// column; the spectra follow each other in one array, each record giving
// where its own begins and ends. The records not yet on the server take their
// ids from the tables' own sequences, so that each row of a record knows
// the ids of the others; their ordinals come back.
const char *const kRecordsName = "velox_records";
const int kRecordsParameters = 11;
const char *const kRecords =
    "WITH counts AS (SELECT CAST($1 AS integer[]) AS c), batch AS ("
    " SELECT b.n, b.cas, b.live_time, b.clock_time, (SELECT c FROM counts)[b.first : b.last] AS spec,"
    " b.latitude, b.longitude, b.altitude, b.dose_rate"
    " FROM unnest(CAST($2 AS timestamptz[]), CAST($3 AS bigint[]), CAST($4 AS bigint[]),"
    " CAST($5 AS integer[]), CAST($6 AS integer[]), CAST($7 AS float8[]), CAST($8 AS float8[]),"
    " CAST($9 AS float8[]), CAST($10 AS float8[])) WITH ORDINALITY"
    " AS b(cas, live_time, clock_time, first, last, latitude, longitude, altitude, dose_rate, n)"
    "), fresh AS ("
    " SELECT b.*,"
    " nextval(CAST(pg_get_serial_sequence('gps', 'gps_id') AS regclass)) AS gps_id,"
    " nextval(CAST(pg_get_serial_sequence('data_davka', 'data_davka_id') AS regclass)) AS data_davka_id,"
    " nextval(CAST(pg_get_serial_sequence('data_spectrum', 'data_spectrum_id') AS regclass))"
    " AS data_spectrum_id"
    " FROM batch b LEFT JOIN LATERAL (SELECT 1 AS found FROM relace r JOIN data_spectrum s"
    " ON s.data_spectrum_id = r.data_spectrum_id WHERE r.pristroj_id = CAST($11 AS integer) AND r.cas = b.cas"
    " AND s.live_time = b.live_time AND s.clock_time = b.clock_time AND s.spec = b.spec LIMIT 1) there ON true"
    " WHERE there.found IS NULL ORDER BY b.n"
    "), gps_rows AS ("
    " INSERT INTO gps(gps_id, latitude, longitude, altitude)"
    " SELECT gps_id, latitude, longitude, altitude FROM fresh"
    "), dose_rate_rows AS ("
    " INSERT INTO data_davka(data_davka_id, gps_id, dose_rate) SELECT data_davka_id, gps_id, dose_rate FROM fresh"
    "), spectrum_rows AS ("
    " INSERT INTO data_spectrum (data_spectrum_id, gps_id, live_time, clock_time, spec_ref, spec)"
    " SELECT data_spectrum_id, gps_id, live_time, clock_time, 0, spec FROM fresh"
    "), relation_rows AS ("
    " INSERT INTO relace(pristroj_id, cas, data_davka_id, data_spectrum_id)"
    " SELECT CAST($11 AS integer), cas, data_davka_id, data_spectrum_id FROM fresh ORDER BY n"
    ") SELECT n FROM fresh ORDER BY n";

// Undo one record of a transaction and keep the others (not preparable).
const char *const kSavepoint = "SAVEPOINT record";
const char *const kRollbackToSavepoint = "ROLLBACK TO SAVEPOINT record";

// First key of the per-unit advisory lock: "VELO".
const int kLockClass = 0x56454c4f;

// Counts sent per spectrum.
const int kChannels = 1024;

// SQLSTATE classes of failures that are the server's or the link's, not
// the record's: connection, rollback, resources, lock not available,
// operator intervention (statement time-out, shutdown), system, internal.
const char *const kTransientClasses[] = {"08", "40", "53", "55", "57", "58", "XX"};

// A value as text with that many decimals (or significant digits for
// 'g'); a null text for NaN and infinities, which are no measurement and no
// column accepts as a number.
QString numberText(double value, char format, int precision)
{
    return std::isfinite(value) ? QString::number(value, format, precision) : QString();
}

// The value the server reads from that text; NULL for no number.
QVariant rounded(double value, char format, int precision)
{
    const QString text = numberText(value, format, precision);
    return text.isNull() ? QVariant(QVariant::Double) : QVariant(text.toDouble());
}

qint64 secondsOr(const QVariant &value, qint64 fallback)
{
    const QDateTime time = value.toDateTime();
    return value.isNull() || !time.isValid() ? fallback : time.toSecsSinceEpoch();
}

void appendNumber(QByteArray &out, qint64 value)
{
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, int(end - digits));
}

// The first 1024 counts, separated by commas; how many.
int appendCounts(QByteArray &out, const QVector<int> &counts)
{
    const int n = qMin(counts.size(), kChannels);
    for (int i = 0; i < n; ++i) {
        if (i)
            out += ',';
        appendNumber(out, counts[i]);
    }
    return n;
}

// Array literal of the first 1024 counts.
QString arrayText(const QVector<int> &counts)
{
    QByteArray array;
    array.reserve(12 * kChannels);
    array += '{';
    appendCounts(array, counts);
    array += '}';
    return QString::fromLatin1(array);
}

// Whether two records would leave the same rows: same time, spectrum times
// and sent counts.
bool sameRecord(const UploadData &a, const UploadData &b)
{
    if (a.timestamp() != b.timestamp() || a.liveTime() != b.liveTime() || a.clockTime() != b.clockTime())
        return false;
    const int n = qMin(a.spectData().size(), kChannels);
    return n == qMin(b.spectData().size(), kChannels) &&
           std::equal(a.spectData().cbegin(), a.spectData().cbegin() + n, b.spectData().cbegin());
}

void appendBigEndian(QByteArray &out, qint32 value)
{
    const quint32 v = static_cast<quint32>(value);
    const char bytes[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    out.append(bytes, 4);
}

// The columns of records sent together: the counts as a binary array of
// 32-bit integers (read without parsing), the others as array literals.
class Columns
{
public:
    enum Column {
        Counts, // every record's counts, one after the other
        Time,
        LiveTime,
        ClockTime,
        First, // where a record's counts begin and end in Counts
        Last,
        Latitude,
        Longitude,
        Altitude,
        DoseRate,
        Count
    };

    Columns()
    {
        for (QByteArray &values : m_values)
            values += '{';
        m_counts.reserve(8 * kChannels * FirstResponseWorker::BATCH_RECORDS);
    }
    void add(const UploadData &record)
    {
        // Times hold blanks: quoted (they hold no quote or backslash).
        separate(Time) += '"' + FirstResponseWorker::timeText(record.timestamp()).toLatin1() + '"';
        appendNumber(separate(LiveTime), record.liveTime());
        appendNumber(separate(ClockTime), record.clockTime());
        appendNumber(separate(First), m_countsSent + 1);
        const int n = qMin(record.spectData().size(), kChannels);
        for (int i = 0; i < n; ++i) {
            appendBigEndian(m_counts, 4); // element length
            appendBigEndian(m_counts, record.spectData()[i]);
        }
        m_countsSent += n;
        appendNumber(separate(Last), m_countsSent);
        separate(Latitude) += orNull(numberText(record.latitude(), 'f', 9));
        separate(Longitude) += orNull(numberText(record.longitude(), 'f', 9));
        separate(Altitude) += orNull(numberText(record.altitude(), 'f', 2));
        separate(DoseRate) += orNull(numberText(record.doseRate(), 'g', 6));
        ++m_records;
    }
    bool binary(Column column) const { return column == Counts; }
    QByteArray value(Column column) const
    {
        if (column != Counts)
            return m_values[column] + '}';
        // Dimensions, no nulls, element type int4 (oid 23); then the
        // elements. No counts at all: an array of no dimension.
        QByteArray array;
        appendBigEndian(array, m_countsSent > 0 ? 1 : 0);
        appendBigEndian(array, 0);
        appendBigEndian(array, 23);
        if (m_countsSent > 0) {
            appendBigEndian(array, m_countsSent);
            appendBigEndian(array, 1);
        }
        return array + m_counts;
    }

private:
    QByteArray &separate(Column column)
    {
        if (m_records > 0)
            m_values[column] += ',';
        return m_values[column];
    }
    static QByteArray orNull(const QString &text) { return text.isNull() ? QByteArray("NULL") : text.toLatin1(); }

    QByteArray m_values[Count];
    QByteArray m_counts;
    int m_records = 0;
    int m_countsSent = 0;
};

struct ResultDeleter {
    void operator()(PGresult *result) const { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

} // namespace

FirstResponseWorker::FirstResponseWorker(QSharedPointer<SqliteHelper> cache,
                                         QSharedPointer<PostgreHelper> server, QString serial,
                                         QObject *parent)
    : QThread(parent), m_cache(std::move(cache)), m_server(std::move(server)), m_serial(std::move(serial))
{
}

FirstResponseWorker::~FirstResponseWorker()
{
    quit();
    wait();
}

void FirstResponseWorker::setDeviceSerial(const QString &serial)
{
    m_serial = serial;
}

void FirstResponseWorker::setUnmarked(QSharedPointer<UnmarkedRecords> unmarked)
{
    m_unmarked = std::move(unmarked);
}

void FirstResponseWorker::requestStop()
{
    m_stop.store(true);
}

void FirstResponseWorker::abortNow()
{
    m_stop.store(true);
    m_watchdog.abort();
}

QString FirstResponseWorker::timeText(qint64 timestamp)
{
    return QDateTime::fromSecsSinceEpoch(timestamp, Qt::UTC).toString("yyyy-MM-dd hh:mm:ss") + ".001+00";
}

void FirstResponseWorker::run()
{
    emit resultReady(-2);
    const int code = execute();
    emit resultReady(code);
}

int FirstResponseWorker::execute()
{
    int code;
    if (!m_server || !m_server->openConnection())
        code = -3;
    else if (!m_watchdog.watch(*m_server->database(),
                               std::chrono::milliseconds(PostgreHelper::silenceBound())) ||
             !m_server->limitSession())
        code = -3;
    else if (!m_cache || !m_cache->openConnection(m_cache->databaseName()))
        code = -4;
    else {
        relaxMarks();
        planOnce();
        code = uploadRecords();
    }
    for (auto &s : m_statements)
        s.reset();
    m_watchdog.release();
    // Also when the server could not be reached: the window shows what waits.
    if (m_cache && code != -4 && (m_cache->testConnection() || m_cache->openConnection(m_cache->databaseName()))) {
        qint64 pending = 0, setAside = 0, unmarked = 0;
        if (m_cache->countRecords(&pending, &setAside)) {
            if (m_unmarked) {
                QMutexLocker lock(&m_unmarked->lock);
                unmarked = m_unmarked->adjustCounts(&pending, &setAside);
            }
            // No active event: every record of the unit waits, as outside an
            // empty window.
            qint64 outside = -1;
            if (m_event == EventState::Active)
                outside = m_cache->countPendingOutside(m_serial, m_eventBegin, m_eventEnd);
            else if (m_event == EventState::None)
                outside = m_cache->countPendingOutside(m_serial, 1, 0);
            emit cacheCounts(pending, setAside, outside, m_event == EventState::Active, unmarked);
        }
    }
    // Stopped at quit: a large log the cache's file has is left to the next
    // start.
    if (m_cache && m_stop.load())
        m_cache->closeLeavingALargeLog();
    else if (m_cache)
        m_cache->closeConnection();
    if (m_server)
        m_server->closeConnection();
    return code;
}

int FirstResponseWorker::uploadRecords()
{
    if (m_serial.size() <= 3)
        return -1;
    retryMarks();
    // A failing lookup is a server fault, not an unknown unit or no event.
    bool ok = false;
    m_deviceId = getDeviceId(m_serial, &ok);
    if (!ok)
        return -3;
    if (m_deviceId == -1)
        return -1;

    const QVector<CurrentEvents *> events = currentEvents(m_deviceId, &ok);
    if (!ok)
        return -3;
    if (events.isEmpty()) {
        m_event = EventState::None;
        return NO_ACTIVE_EVENT;
    }
    const qint64 begin = events.first()->beginTimestamp();
    const qint64 end = events.first()->endTimestamp();
    m_event = EventState::Active;
    m_eventBegin = begin;
    m_eventEnd = end;
    const int deploymentId = events.first()->usedDeviceId();
    const qint64 lastRelation = events.first()->lastRelationTimestamp();
    qDeleteAll(events);

    QVector<CacheRowKey> damaged;
    const QVector<UploadData *> records = dataToUpload(begin, end, m_serial, &ok, &damaged);
    if (!ok)
        return -4;
    setDamagedAside(damaged);
    if (records.isEmpty())
        return 1;
    const int code = uploadDataToDatabase(records, m_deviceId, deploymentId, lastRelation);
    qDeleteAll(records);
    return code;
}

int FirstResponseWorker::getDeviceId(const QString &serial, bool *ok)
{
    if (ok)
        *ok = false;
    QSqlQuery query(*m_server->database());
    query.setForwardOnly(true);
    if (!query.prepare(kDeviceId)) {
        qDebug() << "unit lookup failed:" << query.lastError().text();
        return -1;
    }
    query.addBindValue(DEVICE_TYPE);
    query.addBindValue(serial);
    if (!exec(query)) {
        qDebug() << "unit lookup failed:" << query.lastError().text();
        return -1;
    }
    if (ok)
        *ok = true;
    return query.next() ? query.value(0).toInt() : -1;
}

QVector<CurrentEvents *> FirstResponseWorker::currentEvents(int deviceId, bool *ok)
{
    if (ok)
        *ok = false;
    QVector<CurrentEvents *> events;
    QSqlQuery query(*m_server->database());
    query.setForwardOnly(true);
    if (!query.prepare(kActiveEvent)) {
        qDebug() << "event lookup failed:" << query.lastError().text();
        return events;
    }
    query.addBindValue(deviceId);
    if (!exec(query)) {
        qDebug() << "event lookup failed:" << query.lastError().text();
        return events;
    }
    if (query.next()) {
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        const qint64 begin = secondsOr(query.value(1), now);
        const qint64 end = secondsOr(query.value(2), now);
        const qint64 last = secondsOr(query.value(5), begin);
        events.append(new CurrentEvents(query.value(0).toInt(), begin, end, query.value(3).toInt(),
                                        query.value(4).toInt(), last));
    }
    if (ok)
        *ok = true;
    return events;
}

QVector<UploadData *> FirstResponseWorker::dataToUpload(qint64 begin, qint64 end, const QString &serial,
                                                        bool *ok, QVector<CacheRowKey> *damaged)
{
    return m_cache->pendingRecords(begin, end, serial, BATCH_SIZE, ok, unmarkedIds(), damaged);
}

// The records in order, in transactions of BATCH_RECORDS. A record the
// server refuses on its own is set aside and the run goes on; the run's code
// is then that record's. A failure of the server or the link ends the run
// with its code.
int FirstResponseWorker::uploadDataToDatabase(const QVector<UploadData *> &records, int deviceId,
                                              int deploymentId, qint64 /*lastRelation*/)
{
    int result = 0;
    for (int at = 0; at < records.size(); at += BATCH_RECORDS) {
        if (m_stop.load())
            return result != 0 ? result : -3;
        Records batch;
        for (int i = at; i < qMin(records.size(), at + BATCH_RECORDS); ++i)
            batch.append(records[i]);
        int problem = 0;
        const int code = uploadBatch(batch, deviceId, deploymentId, &problem);
        if (code != 0)
            return code;
        if (problem != 0 && result == 0)
            result = problem;
    }
    return result;
}

// One transaction. Returns 0 when it committed (*problem: the code of a
// record set aside, or 6 when marks could not be written), else the code
// that ends the run.
int FirstResponseWorker::uploadBatch(const Records &batch, int deviceId, int deploymentId, int *problem)
{
    *problem = 0;
    if (m_together) {
        int code = 0;
        switch (uploadTogether(batch, deviceId, deploymentId, &code)) {
        case Together::Committed:
            markOrRemember(batch, problem);
            return 0;
        case Together::Failed:
            return code;
        case Together::OneByOne:
            break;
        }
    }
    return uploadOneByOne(batch, deviceId, deploymentId, problem);
}

// The batch in one statement, and the relation count raised by the records
// it added. The same record twice in the batch goes once; both cache rows
// are marked.
FirstResponseWorker::Together FirstResponseWorker::uploadTogether(const Records &batch, int deviceId,
                                                                  int deploymentId, int *code)
{
    *code = -3;
    if (!prepare({Lock, CountUpdate}) || !prepareRecords()) {
        // A server that cannot take the statement still takes records one
        // by one (and when the link is gone, that fails in its turn).
        m_together = false;
        return Together::OneByOne;
    }
    Columns columns;
    Records sent;
    QMultiHash<qint64, const UploadData *> byTime;
    for (const UploadData *record : batch) {
        bool twice = false;
        for (auto it = byTime.find(record->timestamp()); it != byTime.end() && it.key() == record->timestamp(); ++it)
            twice = twice || sameRecord(*it.value(), *record);
        if (twice)
            continue;
        byTime.insert(record->timestamp(), record);
        columns.add(*record);
        sent.append(record);
    }

    if (!beginLocked(deviceId))
        return Together::Failed;
    QSqlDatabase &db = *m_server->database();
    // Undone whole; the records go again one by one while the link holds.
    auto undo = [&] {
        m_watchdog.kick();
        return db.rollback() ? Together::OneByOne : Together::Failed;
    };
    QByteArray values[kRecordsParameters];
    const char *pointers[kRecordsParameters];
    int lengths[kRecordsParameters];
    int formats[kRecordsParameters];
    for (int c = 0; c < Columns::Count; ++c) {
        values[c] = columns.value(static_cast<Columns::Column>(c));
        formats[c] = columns.binary(static_cast<Columns::Column>(c)) ? 1 : 0;
    }
    values[Columns::Count] = QByteArray::number(deviceId);
    formats[Columns::Count] = 0;
    for (int p = 0; p < kRecordsParameters; ++p) {
        pointers[p] = values[p].constData();
        lengths[p] = values[p].size();
    }
    PGconn *connection = PostgreHelper::handle(db);
    m_watchdog.kick();
    const Result result(PQexecPrepared(connection, kRecordsName, kRecordsParameters, pointers, lengths, formats, 0));
    if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
        const char *state = PQresultErrorField(result.get(), PG_DIAG_SQLSTATE);
        m_lastState = state ? QString::fromLatin1(state) : QString();
        qDebug() << "server upload of" << sent.size()
                 << "records failed:" << QString::fromUtf8(PQerrorMessage(connection)).trimmed();
        return undo();
    }
    const int added = PQntuples(result.get());
    // Ordinal of the last record added.
    const int last = added > 0 ? QByteArray(PQgetvalue(result.get(), added - 1, 0)).toInt() : 0;
    if (added > 0) {
        bool found = false;
        if (last < 1 || last > sent.size() ||
            !raiseRelationCount(deviceId, deploymentId, sent[last - 1]->timestamp(), added, &found) || !found)
            return undo();
    }
    m_watchdog.kick();
    if (!db.commit()) {
        // Perhaps committed all the same (the answer was lost): the records
        // stay pending and the next run finds them on the server.
        qDebug() << "server commit failed:" << db.lastError().text();
        return Together::Failed;
    }
    return Together::Committed;
}

// Each record under a savepoint: a record the server refuses is undone
// alone and set aside. Records before a failed one are committed when the
// link still works.
int FirstResponseWorker::uploadOneByOne(const Records &batch, int deviceId, int deploymentId, int *problem)
{
    QSqlDatabase &db = *m_server->database();
    if (!prepare({Gps, DoseRate, Spectrum, Relation, CountUpdate, Lock, Exists}) || !beginLocked(deviceId))
        return -3;

    Records done; // on the server once this transaction commits
    int ending = 0;
    for (const UploadData *record : batch) {
        int code = 0;
        const Outcome outcome = uploadRecord(*record, deviceId, deploymentId, &code);
        if (outcome == Outcome::Uploaded || outcome == Outcome::AlreadyThere)
            done.append(record);
        else if (outcome == Outcome::SetAside && *problem == 0)
            *problem = code;
        else if (outcome == Outcome::Failed) {
            ending = code;
            break;
        }
    }
    // A failed record was undone alone when the link still works (the
    // savepoint rolled back): the ones before it are kept.
    m_watchdog.kick();
    if (ending != 0 && m_linkLost) {
        db.rollback();
        return ending;
    }
    if (!db.commit()) {
        qDebug() << "server commit failed:" << db.lastError().text();
        return ending != 0 ? ending : -3;
    }
    markOrRemember(done, problem);
    return ending;
}

// The run's marks need not wait for the disk: a mark lost to a power cut
// only sends its record again, and the server's look-up finds it there.
void FirstResponseWorker::relaxMarks()
{
    QSqlQuery pragma(*m_cache->database());
    if (!pragma.exec("PRAGMA synchronous = NORMAL"))
        qDebug() << "cache sync setting:" << pragma.lastError().text();
}

// A run executes each statement a few times only, each time with new
// values: one plan per statement spares planning it anew each time. Servers
// before version 12 know no such setting and plan as they do (a lost link
// shows at the next statement).
void FirstResponseWorker::planOnce()
{
    QSqlQuery set(*m_server->database());
    m_watchdog.kick();
    if (!set.exec("SET plan_cache_mode = force_generic_plan"))
        qDebug() << "server plan setting:" << set.lastError().text();
}

bool FirstResponseWorker::prepare(std::initializer_list<Statement> statements)
{
    for (const Statement s : statements)
        if (!statement(s))
            return false;
    return true;
}

// Prepares the statement of records sent together, once a run (never in a
// transaction: a failure there would end it).
bool FirstResponseWorker::prepareRecords()
{
    if (m_recordsPrepared)
        return true;
    PGconn *connection = PostgreHelper::handle(*m_server->database());
    if (!connection)
        return false;
    m_watchdog.kick();
    const Result result(PQprepare(connection, kRecordsName, kRecords, kRecordsParameters, nullptr));
    if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
        qDebug() << "server statement failed:" << QString::fromUtf8(PQerrorMessage(connection)).trimmed();
        return false;
    }
    m_recordsPrepared = true;
    return true;
}

// Opens a transaction holding the unit's lock.
bool FirstResponseWorker::beginLocked(int deviceId)
{
    QSqlDatabase &db = *m_server->database();
    m_watchdog.kick();
    if (!db.transaction()) {
        qDebug() << "server transaction failed:" << db.lastError().text();
        return false;
    }
    QSqlQuery *lock = statement(Lock);
    lock->addBindValue(kLockClass);
    lock->addBindValue(deviceId);
    if (!exec(*lock)) {
        qDebug() << "server lock failed:" << lock->lastError().text();
        m_watchdog.kick();
        db.rollback();
        return false;
    }
    lock->finish();
    return true;
}

FirstResponseWorker::Outcome FirstResponseWorker::uploadRecord(const UploadData &record, int deviceId,
                                                               int deploymentId, int *code)
{
    *code = 0;
    m_linkLost = false;
    if (!exec(kSavepoint)) {
        m_linkLost = true;
        *code = -3;
        return Outcome::Failed;
    }
    // A step failed: the record's rows are undone. Set aside when the
    // server refused this record and is otherwise well.
    auto fail = [&](int stepCode, bool recordsOwn) {
        *code = stepCode;
        const bool transient = isTransient();
        m_watchdog.kick();
        if (!exec(kRollbackToSavepoint)) {
            m_linkLost = true;
            return Outcome::Failed;
        }
        if (!recordsOwn || transient)
            return Outcome::Failed;
        qWarning("first response record %d (group %d, record %d) refused by the server (%s): set aside",
                 record.id(), record.groupId(), record.spectId(), qPrintable(m_lastState));
        if (m_cache->setAside(cacheRowKey(record)) == 0)
            return Outcome::SetAside;
        *code = 6;
        return Outcome::Failed;
    };

    bool ok = false;
    const bool there = alreadyOnServer(record, deviceId, &ok);
    if (!ok)
        return fail(-3, false);
    if (there) {
        qCDebug(lcCacheRows) << "record" << record.id() << "already on the server: marked only";
        return Outcome::AlreadyThere;
    }
    const int gpsId = gpsUpload(record.latitude(), record.longitude(), record.altitude());
    if (gpsId == -1)
        return fail(2, true);
    const int doseRateId = doseRateUpload(record.doseRate(), record.doseRateUnits(), gpsId);
    if (doseRateId == -1)
        return fail(3, true);
    const int spectrumId = spectrumUpload(record.liveTime(), record.clockTime(), record.spectData(), gpsId);
    if (spectrumId == -1)
        return fail(7, true);
    if (relationUpload(deviceId, record.timestamp(), doseRateId, spectrumId) == -1)
        return fail(4, true);
    if (modifyRelationCount(deviceId, deploymentId, record.timestamp()) != 0)
        return fail(5, false);
    return Outcome::Uploaded;
}

bool FirstResponseWorker::alreadyOnServer(const UploadData &record, int deviceId, bool *ok)
{
    *ok = false;
    QSqlQuery *exists = statement(Exists);
    exists->addBindValue(deviceId);
    exists->addBindValue(timeText(record.timestamp()));
    exists->addBindValue(record.liveTime());
    exists->addBindValue(record.clockTime());
    exists->addBindValue(arrayText(record.spectData()));
    if (!exec(*exists)) {
        qDebug() << "server look-up failed:" << exists->lastError().text();
        return false;
    }
    *ok = true;
    const bool found = exists->next();
    exists->finish();
    return found;
}

// Whether the last failure was the server's or the link's rather than the
// record's: no answer at all, the watchdog cut the link, or an error class
// about the link, the server's state or a time-out.
bool FirstResponseWorker::isTransient() const
{
    if (m_lastState.size() != 5 || m_watchdog.fired())
        return true;
    for (const char *c : kTransientClasses)
        if (m_lastState.startsWith(QLatin1String(c)))
            return true;
    return false;
}

// Marks the records of a committed transaction together; what cannot be
// marked is remembered, and later runs pass it over and mark it when the
// cache can be written again.
void FirstResponseWorker::markOrRemember(const Records &records, int *code)
{
    if (records.isEmpty())
        return;
    QVector<CacheRowKey> rows;
    rows.reserve(records.size());
    for (const UploadData *record : records)
        rows.append(cacheRowKey(*record));
    if (!markOrKeep(rows, SqliteHelper::Uploaded) && *code == 0)
        *code = 6;
}

// Damaged rows are set aside for good, never sent; the count goes to the
// user.
void FirstResponseWorker::setDamagedAside(const QVector<CacheRowKey> &rows)
{
    if (rows.isEmpty())
        return;
    markOrKeep(rows, SqliteHelper::Damaged);
    emit damagedRecords(rows.size());
}

// Writes the mark (Uploaded or Damaged) of the rows, or keeps it in memory
// when the file may not or cannot take it: false then.
bool FirstResponseWorker::markOrKeep(const QVector<CacheRowKey> &rows, SqliteHelper::Mark mark)
{
    auto write = [&] {
        return (mark == SqliteHelper::Damaged ? m_cache->setDamaged(rows) : m_cache->markUploaded(rows)) == 0;
    };
    if (!m_unmarked)
        return write();
    QMutexLocker lock(&m_unmarked->lock);
    if (!m_unmarked->held && write()) {
        // The file takes marks again: those remembered go in too.
        writeRemembered();
        return true;
    }
    if (!m_unmarked->held)
        m_unmarked->failed();
    QMap<int, CacheRowKey> &kept = mark == SqliteHelper::Damaged ? m_unmarked->damaged : m_unmarked->rows;
    for (const CacheRowKey &row : rows)
        kept.insert(row.id, row);
    return false;
}

// Writes the remembered marks, each kind in one transaction; the lock is
// held. False when the file still refuses them.
bool FirstResponseWorker::writeRemembered()
{
    bool ok = true;
    if (!m_unmarked->rows.isEmpty()) {
        if (m_cache->markUploaded(m_unmarked->rows.values().toVector()) == 0)
            m_unmarked->rows.clear();
        else
            ok = false;
    }
    if (ok && !m_unmarked->damaged.isEmpty()) {
        if (m_cache->setDamaged(m_unmarked->damaged.values().toVector()) == 0)
            m_unmarked->damaged.clear();
        else
            ok = false;
    }
    if (ok)
        m_unmarked->backOff = m_unmarked->runsToSkip = 0;
    else
        m_unmarked->failed();
    return ok;
}

// Tried at a sane pace: a folder that stays read-only costs one attempt
// now and then, not one per record and run.
void FirstResponseWorker::retryMarks()
{
    if (!m_unmarked)
        return;
    QMutexLocker lock(&m_unmarked->lock);
    if (m_unmarked->held || (m_unmarked->rows.isEmpty() && m_unmarked->damaged.isEmpty()))
        return;
    if (m_unmarked->runsToSkip > 0) {
        --m_unmarked->runsToSkip;
        return;
    }
    writeRemembered();
}

QList<int> FirstResponseWorker::unmarkedIds()
{
    if (!m_unmarked)
        return {};
    QMutexLocker lock(&m_unmarked->lock);
    return m_unmarked->rows.keys() + m_unmarked->damaged.keys();
}

QSqlQuery *FirstResponseWorker::statement(Statement which)
{
    auto &query = m_statements[which];
    if (!query) {
        query.reset(new QSqlQuery(*m_server->database()));
        m_watchdog.kick();
        if (!query->prepare(kStatements[which])) {
            qDebug() << "server statement failed:" << query->lastError().text();
            query.reset();
        }
    }
    return query.get();
}

bool FirstResponseWorker::exec(QSqlQuery &query)
{
    m_watchdog.kick();
    if (query.exec())
        return true;
    m_lastState = query.lastError().nativeErrorCode();
    return false;
}

bool FirstResponseWorker::exec(const char *text)
{
    QSqlQuery query(*m_server->database());
    m_watchdog.kick();
    if (query.exec(text))
        return true;
    qDebug() << "server statement failed:" << query.lastError().text();
    m_lastState = query.lastError().nativeErrorCode();
    return false;
}

int FirstResponseWorker::insertedId(QSqlQuery &query)
{
    if (!exec(query)) {
        qDebug() << "server insert failed:" << query.lastError().text();
        return -1;
    }
    bool ok = false;
    const int id = query.next() ? query.value(0).toInt(&ok) : -1;
    query.finish();
    return ok ? id : -1;
}

int FirstResponseWorker::gpsUpload(double latitude, double longitude, double altitude)
{
    QSqlQuery *q = statement(Gps);
    if (!q)
        return -1;
    q->addBindValue(rounded(latitude, 'f', 9));
    q->addBindValue(rounded(longitude, 'f', 9));
    q->addBindValue(rounded(altitude, 'f', 2));
    return insertedId(*q);
}

int FirstResponseWorker::doseRateUpload(float doseRate, int /*doseRateUnits*/, int gpsId)
{
    QSqlQuery *q = statement(DoseRate);
    if (!q)
        return -1;
    q->addBindValue(gpsId);
    q->addBindValue(rounded(doseRate, 'g', 6));
    return insertedId(*q);
}

int FirstResponseWorker::spectrumUpload(qint64 liveTime, qint64 clockTime, const QVector<int> &counts,
                                        int gpsId)
{
    QSqlQuery *q = statement(Spectrum);
    if (!q)
        return -1;
    q->addBindValue(gpsId);
    q->addBindValue(liveTime);
    q->addBindValue(clockTime);
    q->addBindValue(0);
    q->addBindValue(arrayText(counts));
    return insertedId(*q);
}

int FirstResponseWorker::relationUpload(int deviceId, qint64 timestamp, int doseRateId, int spectrumId)
{
    QSqlQuery *q = statement(Relation);
    if (!q)
        return -1;
    q->addBindValue(deviceId);
    q->addBindValue(timeText(timestamp));
    q->addBindValue(doseRateId);
    q->addBindValue(spectrumId);
    return insertedId(*q);
}

int FirstResponseWorker::modifyRelationCount(int deviceId, int deploymentId, qint64 timestamp)
{
    bool found = false;
    return raiseRelationCount(deviceId, deploymentId, timestamp, 1, &found) && found ? 0 : -1;
}

// Adds to the unit's relation count and sets the time of its last
// relation. *found is false when the deployment row is gone.
bool FirstResponseWorker::raiseRelationCount(int deviceId, int deploymentId, qint64 timestamp, int added,
                                             bool *found)
{
    *found = false;
    QSqlQuery *update = statement(CountUpdate);
    if (!update)
        return false;
    update->addBindValue(timeText(timestamp));
    update->addBindValue(added);
    update->addBindValue(deviceId);
    update->addBindValue(deploymentId);
    if (!exec(*update)) {
        qDebug() << "relation count failed:" << update->lastError().text();
        return false;
    }
    *found = update->next();
    update->finish();
    return true;
}

int FirstResponseWorker::uncheckUploadData(const UploadData &record)
{
    return m_cache->markUploaded(cacheRowKey(record));
}
