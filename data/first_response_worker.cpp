#include "data/first_response_worker.h"

#include "data/current_events.h"
#include "data/postgre_helper.h"
#include "data/sqlite_helper.h"
#include "data/upload_data.h"

#include <QDateTime>
#include <QDebug>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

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
    "UPDATE nasazene_prostredky SET posledni_relace= ?, pocet_relaci= pocet_relaci + 1 WHERE "
    "pristroj_id = ? AND nasazene_prostredky_id = ? RETURNING pocet_relaci",
    // Held to the end of the record's transaction: two uploaders of one
    // unit take turns, so the look-up below sees the other's commit.
    "SELECT pg_advisory_xact_lock(?, ?)",
    "SELECT 1 FROM relace r JOIN data_spectrum s ON s.data_spectrum_id = r.data_spectrum_id "
    "WHERE r.pristroj_id = ? AND r.cas = CAST(? AS timestamptz) AND s.live_time = ? AND "
    "s.clock_time = ? AND s.spec = CAST(? AS integer[]) LIMIT 1",
};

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

// The value the server would have read from the text with that many
// decimals (or significant digits for 'g'); NULL for NaN and infinities,
// which are no measurement and no column accepts as a number.
QVariant rounded(double value, char format, int precision)
{
    if (!std::isfinite(value))
        return QVariant(QVariant::Double);
    return QString::number(value, format, precision).toDouble();
}

qint64 secondsOr(const QVariant &value, qint64 fallback)
{
    const QDateTime time = value.toDateTime();
    return value.isNull() || !time.isValid() ? fallback : time.toSecsSinceEpoch();
}

// Array literal of the first 1024 counts.
QString arrayText(const QVector<int> &counts)
{
    QString array;
    array.reserve(12 * kChannels);
    array += '{';
    const int n = qMin(counts.size(), kChannels);
    for (int i = 0; i < n; ++i) {
        if (i)
            array += ',';
        array += QString::number(counts[i]);
    }
    array += '}';
    return array;
}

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
    else
        code = uploadRecords();
    for (auto &s : m_statements)
        s.reset();
    m_watchdog.release();
    if (m_cache)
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
    if (events.isEmpty())
        return 0;
    const qint64 begin = events.first()->beginTimestamp();
    const qint64 end = events.first()->endTimestamp();
    const int deploymentId = events.first()->usedDeviceId();
    const qint64 lastRelation = events.first()->lastRelationTimestamp();
    qDeleteAll(events);

    const QVector<UploadData *> records = dataToUpload(begin, end, m_serial, &ok);
    if (!ok)
        return -4;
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
                                                        bool *ok)
{
    return m_cache->pendingRecords(begin, end, serial, BATCH_SIZE, ok, unmarkedIds());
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
// that ends the run; records before a failed one are committed when the
// link still works.
int FirstResponseWorker::uploadBatch(const Records &batch, int deviceId, int deploymentId, int *problem)
{
    *problem = 0;
    QSqlDatabase &db = *m_server->database();
    for (int s = 0; s < StatementCount; ++s)
        if (!statement(static_cast<Statement>(s)))
            return -3;
    m_watchdog.kick();
    if (!db.transaction()) {
        qDebug() << "server transaction failed:" << db.lastError().text();
        return -3;
    }
    QSqlQuery *lock = statement(Lock);
    lock->addBindValue(kLockClass);
    lock->addBindValue(deviceId);
    if (!exec(*lock)) {
        qDebug() << "server lock failed:" << lock->lastError().text();
        m_watchdog.kick();
        db.rollback();
        return -3;
    }
    lock->finish();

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
        // Perhaps committed all the same (the answer was lost): the records
        // stay pending and the next run finds them on the server.
        qDebug() << "server commit failed:" << db.lastError().text();
        return ending != 0 ? ending : -3;
    }
    markOrRemember(done, problem);
    return ending;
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
        qDebug() << "record" << record.id() << "already on the server: marked only";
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
    QSqlDatabase &cache = *m_cache->database();
    const bool together = cache.transaction();
    Records failed;
    for (const UploadData *record : records)
        if (uncheckUploadData(*record) != 0)
            failed.append(record);
    if (together && !cache.commit()) {
        cache.rollback();
        failed = records;
    }
    if (failed.isEmpty())
        return;
    if (*code == 0)
        *code = 6;
    if (m_unmarked) {
        QMutexLocker lock(&m_unmarked->lock);
        for (const UploadData *record : failed)
            m_unmarked->rows.insert(record->id(), cacheRowKey(*record));
    }
}

void FirstResponseWorker::retryMarks()
{
    if (!m_unmarked)
        return;
    QMutexLocker lock(&m_unmarked->lock);
    for (auto it = m_unmarked->rows.begin(); it != m_unmarked->rows.end();) {
        if (m_cache->markUploaded(it.value()) == 0)
            it = m_unmarked->rows.erase(it);
        else
            ++it;
    }
}

QList<int> FirstResponseWorker::unmarkedIds()
{
    if (!m_unmarked)
        return {};
    QMutexLocker lock(&m_unmarked->lock);
    return m_unmarked->rows.keys();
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
    QSqlQuery *update = statement(CountUpdate);
    if (!update)
        return -1;
    update->addBindValue(timeText(timestamp));
    update->addBindValue(deviceId);
    update->addBindValue(deploymentId);
    if (!exec(*update)) {
        qDebug() << "relation count failed:" << update->lastError().text();
        return -1;
    }
    // No row: the deployment row is gone.
    const bool found = update->next();
    update->finish();
    return found ? 0 : -1;
}

int FirstResponseWorker::uncheckUploadData(const UploadData &record)
{
    return m_cache->markUploaded(cacheRowKey(record));
}
