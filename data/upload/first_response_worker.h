#pragma once
// One upload run: moves the pending cached records of the unit's active
// event to the first-response server. The run opens its cache and server
// connections inside its own thread and closes them before it reports its
// final code, so the next run may start as soon as that code arrives.
//
// Records go in server transactions of up to BATCH_RECORDS that first take
// a lock per unit and look for each record's relation (same unit, same time,
// same spectrum times and counts): a record already there, because an
// acknowledgement was lost or another uploader sent it, is only marked in
// the cache. So a record sent any number of times leaves one set of rows.
// The cache marks of a transaction are written together after its commit.
//
// A transaction sends its records together: one statement looks them all
// up and inserts the missing ones into the four tables, a second raises the
// relation count. When that fails while the link holds (a record the server
// refuses, a vanished deployment row, a time-out), the transaction is
// rolled back and its records are sent again one by one, each under a
// savepoint, so that the failing record alone is set aside or ends the run.
#include "data/upload/server_watchdog.h"
#include "data/cache/sqlite_helper.h"

#include <QMap>
#include <QMutex>
#include <QSharedPointer>
#include <QString>
#include <QThread>
#include <QVector>

#include <atomic>
#include <initializer_list>
#include <memory>

class CurrentEvents;
class PostgreHelper;
class QSqlError;
class QSqlQuery;
class UploadData;

// Marks the cache file could not take (full disk, read-only folder), kept
// for the life of the program: records the server holds, and damaged rows
// to set aside. Later runs pass them over, so that each goes to the server
// once, and write the marks when the file can be written again: at once
// when a run's own marks go in, else at a pace that slows down while the
// file keeps refusing them (after 1, 2, 4 ... up to MOST_RUNS_SKIPPED runs
// passed over).
struct UnmarkedRecords {
    static constexpr int MOST_RUNS_SKIPPED = 16;

    QMutex lock;
    QMap<int, CacheRowKey> rows;
    QMap<int, CacheRowKey> damaged;
    // No mark goes into the file: its whole check has not passed since
    // it was opened, or it was found damaged.
    bool held = true;
    int backOff = 0;     // runs to pass over after the next failure / 2
    int runsToSkip = 0;  // before the next attempt

    void failed()
    {
        backOff = qBound(1, backOff * 2, MOST_RUNS_SKIPPED);
        runsToSkip = backOff;
    }
    void clear()
    {
        rows.clear();
        damaged.clear();
        backOff = runsToSkip = 0;
    }
    // The file's counts as the user is told them: records on the server
    // whose mark is not written are not pending, damaged ones are set
    // aside; returns the first. Under the lock.
    qint64 adjustCounts(qint64 *pending, qint64 *setAside) const
    {
        *pending = qMax<qint64>(0, *pending - rows.size() - damaged.size());
        *setAside += damaged.size();
        return rows.size();
    }
};

class FirstResponseWorker : public QThread
{
    Q_OBJECT
public:
    // Type name under which the unit is registered on the server.
    static const QString DEVICE_TYPE;
    // Records per run; larger backlogs take several runs.
    static const int BATCH_SIZE = 300;
    // Records per server transaction.
    static const int BATCH_RECORDS = 100;
    // The final code of a run that found no active event for the unit on
    // the server: nothing was uploaded, the unit's records wait.
    static const int NO_ACTIVE_EVENT = 8;

    // The wrappers carry the file name and server parameters; their
    // connections are opened by run(). A null server means no parameters.
    FirstResponseWorker(QSharedPointer<SqliteHelper> cache, QSharedPointer<PostgreHelper> server,
                        QString serial, QObject *parent = nullptr);
    ~FirstResponseWorker() override;

    void setDeviceSerial(const QString &serial);
    void setUnmarked(QSharedPointer<UnmarkedRecords> unmarked);

    // Asks the run to end before its next record (thread-safe).
    void requestStop();
    // Cuts the server link now; the record in flight stays pending.
    void abortNow();

    // The steps of a run; they use the connections run() opened.
    // *ok (when given) is false when the statement itself failed.
    int getDeviceId(const QString &serial, bool *ok = nullptr);
    QVector<CurrentEvents *> currentEvents(int deviceId, bool *ok = nullptr);
    // Rows that fail the cache's check go to *damaged, not into the result.
    QVector<UploadData *> dataToUpload(qint64 begin, qint64 end, const QString &serial,
                                       bool *ok = nullptr, QVector<CacheRowKey> *damaged = nullptr);
    int uploadDataToDatabase(const QVector<UploadData *> &records, int deviceId, int deploymentId,
                             qint64 lastRelation);
    int gpsUpload(double latitude, double longitude, double altitude);
    int doseRateUpload(float doseRate, int doseRateUnits, int gpsId);
    int spectrumUpload(qint64 liveTime, qint64 clockTime, const QVector<int> &counts, int gpsId);
    int relationUpload(int deviceId, qint64 timestamp, int doseRateId, int spectrumId);
    int modifyRelationCount(int deviceId, int deploymentId, qint64 timestamp);
    int uncheckUploadData(const UploadData &record);

    // The record's time as the server receives it: the true instant, in
    // UTC and labelled so.
    static QString timeText(qint64 timestamp);

signals:
    void resultReady(int result);
    // What the cache holds at the end of the run, before its final code:
    // records waiting for upload (of every serial) and records set aside;
    // and of the unit's pending records, those the run left because they lie
    // outside the active event's time window (eventActive), or all of them
    // when the unit has no active event (-1: the run did not get as far).
    // unmarked: records on the server whose mark the cache could not take
    // yet (not counted as pending).
    void cacheCounts(qint64 pending, qint64 setAside, qint64 outsideEvent, bool eventActive, qint64 unmarked);
    // Rows the run found damaged and set aside, not sent.
    void damagedRecords(int count);

protected:
    void run() override;

private:
    enum Statement {
        Gps,
        DoseRate,
        Spectrum,
        Relation,
        CountUpdate,
        Lock,
        Exists,
        StatementCount
    };
    enum class Outcome { Uploaded, AlreadyThere, SetAside, Failed };
    // How a transaction of records sent together ended: committed, ended
    // the run (link lost or commit unanswered), or rolled back for the
    // records to go one by one.
    enum class Together { Committed, Failed, OneByOne };
    using Records = QVector<const UploadData *>;

    int execute();
    int uploadRecords();
    int uploadBatch(const Records &batch, int deviceId, int deploymentId, int *problem);
    Together uploadTogether(const Records &batch, int deviceId, int deploymentId, int *code);
    int uploadOneByOne(const Records &batch, int deviceId, int deploymentId, int *problem);
    void relaxMarks();
    void planOnce();
    bool prepare(std::initializer_list<Statement> statements);
    bool prepareRecords();
    bool beginLocked(int deviceId);
    bool raiseRelationCount(int deviceId, int deploymentId, qint64 timestamp, int added, bool *found);
    Outcome uploadRecord(const UploadData &record, int deviceId, int deploymentId, int *code);
    bool alreadyOnServer(const UploadData &record, int deviceId, bool *ok);
    bool isTransient() const;
    void markOrRemember(const Records &records, int *code);
    void setDamagedAside(const QVector<CacheRowKey> &rows);
    bool markOrKeep(const QVector<CacheRowKey> &rows, SqliteHelper::Mark mark);
    bool writeRemembered();
    void retryMarks();
    QList<int> unmarkedIds();
    QSqlQuery *statement(Statement which);
    bool exec(QSqlQuery &query);
    bool exec(const char *text);
    int insertedId(QSqlQuery &query);

    QSharedPointer<SqliteHelper> m_cache;
    QSharedPointer<PostgreHelper> m_server;
    QString m_serial;
    int m_deviceId = -1;
    // What the run learnt of the unit's active event, for cacheCounts.
    enum class EventState { Unknown, None, Active };
    EventState m_event = EventState::Unknown;
    qint64 m_eventBegin = 0;
    qint64 m_eventEnd = 0;
    QSharedPointer<UnmarkedRecords> m_unmarked;
    std::unique_ptr<QSqlQuery> m_statements[StatementCount];
    QString m_lastState; // SQLSTATE of the last failed statement, empty when the link failed
    bool m_linkLost = false; // the last record's failure left no usable session
    bool m_together = true;  // the server takes records sent together
    bool m_recordsPrepared = false;
    std::atomic<bool> m_stop{false};
    ServerWatchdog m_watchdog;
};
