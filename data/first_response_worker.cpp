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
    "INSERT INTO gps(latitude,longitude,altitude) VALUES (?,?,?) ",
    "INSERT INTO data_davka(gps_id, dose_rate) VALUES (?,?)",
    "INSERT INTO data_spectrum (gps_id, live_time, clock_time, spec_ref, spec) VALUES (?,?,?,?,?)",
    "INSERT INTO relace(pristroj_id, cas, data_davka_id, data_spectrum_id ) VALUES (?,?,?, ?)",
    "SELECT pocet_relaci FROM nasazene_prostredky WHERE pristroj_id = ? AND nasazene_prostredky_id = ?",
    "UPDATE nasazene_prostredky SET posledni_relace= ?, pocet_relaci= ? WHERE pristroj_id = ? AND "
    "nasazene_prostredky_id = ?",
};

// Counts sent per spectrum.
const int kChannels = 1024;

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

QString FirstResponseWorker::timeText(int timestamp)
{
    return QDateTime::fromSecsSinceEpoch(timestamp, Qt::LocalTime).toString("yyyy-MM-dd hh:mm:ss") +
           ".001+00";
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
    else if (!m_cache || !m_cache->openConnection(m_cache->databaseName()))
        code = -4;
    else
        code = uploadRecords();
    for (auto &s : m_statements)
        s.reset();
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
    const int begin = events.first()->beginTimestamp();
    const int end = events.first()->endTimestamp();
    const int deploymentId = events.first()->usedDeviceId();
    const int lastRelation = events.first()->lastRelationTimestamp();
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
    if (!query.exec()) {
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
    if (!query.exec()) {
        qDebug() << "event lookup failed:" << query.lastError().text();
        return events;
    }
    if (query.next()) {
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        const qint64 begin = secondsOr(query.value(1), now);
        const qint64 end = secondsOr(query.value(2), now);
        const qint64 last = secondsOr(query.value(5), begin);
        events.append(new CurrentEvents(query.value(0).toInt(), static_cast<int>(begin),
                                        static_cast<int>(end), query.value(3).toInt(),
                                        query.value(4).toInt(), static_cast<int>(last)));
    }
    if (ok)
        *ok = true;
    return events;
}

QVector<UploadData *> FirstResponseWorker::dataToUpload(int begin, int end, const QString &serial, bool *ok)
{
    return m_cache->pendingRecords(begin, end, serial, BATCH_SIZE, ok);
}

int FirstResponseWorker::uploadDataToDatabase(const QVector<UploadData *> &records, int deviceId,
                                              int deploymentId, int /*lastRelation*/)
{
    for (const UploadData *record : records) {
        const int code = uploadRecord(*record, deviceId, deploymentId);
        if (code != 0)
            return code;
    }
    return 0;
}

// One server transaction per record: a failure leaves nothing of the record
// on the server, and the cache row is marked only once the server committed.
int FirstResponseWorker::uploadRecord(const UploadData &record, int deviceId, int deploymentId)
{
    QSqlDatabase &db = *m_server->database();
    for (int s = 0; s < StatementCount; ++s)
        if (!statement(static_cast<Statement>(s)))
            return -3;
    if (!db.transaction()) {
        qDebug() << "server transaction failed:" << db.lastError().text();
        return -3;
    }
    auto fail = [&db](int code) {
        db.rollback();
        return code;
    };
    const int gpsId = gpsUpload(record.latitude(), record.longitude(), record.altitude());
    if (gpsId == -1)
        return fail(2);
    const int doseRateId = doseRateUpload(record.doseRate(), record.doseRateUnits(), gpsId);
    if (doseRateId == -1)
        return fail(3);
    const int spectrumId = spectrumUpload(record.liveTime(), record.clockTime(), record.spectData(), gpsId);
    if (spectrumId == -1)
        return fail(7);
    if (relationUpload(deviceId, record.timestamp(), doseRateId, spectrumId) == -1)
        return fail(4);
    if (modifyRelationCount(deviceId, deploymentId, record.timestamp()) != 0)
        return fail(5);
    if (!db.commit()) {
        qDebug() << "server commit failed:" << db.lastError().text();
        return fail(-3);
    }
    return uncheckUploadData(record) == 0 ? 0 : 6;
}

QSqlQuery *FirstResponseWorker::statement(Statement which)
{
    auto &query = m_statements[which];
    if (!query) {
        query.reset(new QSqlQuery(*m_server->database()));
        if (!query->prepare(kStatements[which])) {
            qDebug() << "server statement failed:" << query->lastError().text();
            query.reset();
        }
    }
    return query.get();
}

int FirstResponseWorker::insertedId(QSqlQuery &query)
{
    if (!query.exec()) {
        qDebug() << "server insert failed:" << query.lastError().text();
        return -1;
    }
    bool ok = false;
    const int id = query.lastInsertId().toInt(&ok);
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
    // Array literal of the first 1024 counts.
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
    q->addBindValue(gpsId);
    q->addBindValue(liveTime);
    q->addBindValue(clockTime);
    q->addBindValue(0);
    q->addBindValue(array);
    return insertedId(*q);
}

int FirstResponseWorker::relationUpload(int deviceId, int timestamp, int doseRateId, int spectrumId)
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

int FirstResponseWorker::modifyRelationCount(int deviceId, int deploymentId, int timestamp)
{
    QSqlQuery *select = statement(CountSelect);
    QSqlQuery *update = statement(CountUpdate);
    if (!select || !update)
        return -1;
    select->addBindValue(deviceId);
    select->addBindValue(deploymentId);
    if (!select->exec()) {
        qDebug() << "relation count failed:" << select->lastError().text();
        return -1;
    }
    if (!select->next())
        return -1;
    const int count = select->value(0).toInt();
    select->finish();
    update->addBindValue(timeText(timestamp));
    update->addBindValue(count + 1);
    update->addBindValue(deviceId);
    update->addBindValue(deploymentId);
    // Inside the record's transaction a failed update would fail the
    // commit, so it is caught here.
    if (!update->exec()) {
        qDebug() << "relation count failed:" << update->lastError().text();
        return -1;
    }
    return 0;
}

int FirstResponseWorker::uncheckUploadData(const UploadData &record)
{
    return m_cache->markUploaded(record);
}
