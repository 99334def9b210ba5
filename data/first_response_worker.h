#pragma once
// One upload run: moves the pending cached records of the unit's active
// event to the first-response server. The run opens its cache and server
// connections inside its own thread and closes them before it reports its
// final code, so the next run may start as soon as that code arrives.
#include <QSharedPointer>
#include <QString>
#include <QThread>
#include <QVector>

#include <memory>

class CurrentEvents;
class PostgreHelper;
class QSqlQuery;
class SqliteHelper;
class UploadData;

class FirstResponseWorker : public QThread
{
    Q_OBJECT
public:
    // Type name under which the unit is registered on the server.
    static const QString DEVICE_TYPE;
    // Records per run; larger backlogs take several runs.
    static const int BATCH_SIZE = 300;

    // The wrappers carry the file name and server parameters; their
    // connections are opened by run(). A null server means no parameters.
    FirstResponseWorker(QSharedPointer<SqliteHelper> cache, QSharedPointer<PostgreHelper> server,
                        QString serial, QObject *parent = nullptr);
    ~FirstResponseWorker() override;

    void setDeviceSerial(const QString &serial);

    // The steps of a run; they use the connections run() opened.
    // *ok (when given) is false when the statement itself failed.
    int getDeviceId(const QString &serial, bool *ok = nullptr);
    QVector<CurrentEvents *> currentEvents(int deviceId, bool *ok = nullptr);
    QVector<UploadData *> dataToUpload(int begin, int end, const QString &serial, bool *ok = nullptr);
    int uploadDataToDatabase(const QVector<UploadData *> &records, int deviceId, int deploymentId,
                             int lastRelation);
    int gpsUpload(double latitude, double longitude, double altitude);
    int doseRateUpload(float doseRate, int doseRateUnits, int gpsId);
    int spectrumUpload(qint64 liveTime, qint64 clockTime, const QVector<int> &counts, int gpsId);
    int relationUpload(int deviceId, int timestamp, int doseRateId, int spectrumId);
    int modifyRelationCount(int deviceId, int deploymentId, int timestamp);
    int uncheckUploadData(const UploadData &record);

    // The record's time as the server receives it.
    static QString timeText(int timestamp);

signals:
    void resultReady(int result);

protected:
    void run() override;

private:
    enum Statement { Gps, DoseRate, Spectrum, Relation, CountSelect, CountUpdate, StatementCount };

    int execute();
    int uploadRecords();
    int uploadRecord(const UploadData &record, int deviceId, int deploymentId);
    QSqlQuery *statement(Statement which);
    int insertedId(QSqlQuery &query);

    QSharedPointer<SqliteHelper> m_cache;
    QSharedPointer<PostgreHelper> m_server;
    QString m_serial;
    int m_deviceId = -1;
    std::unique_ptr<QSqlQuery> m_statements[StatementCount];
};
