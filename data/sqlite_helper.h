#pragma once
// The first-response cache file: one table of measurement records waiting
// for upload. Runs in WAL mode with a busy timeout, so that the GUI thread's
// inserts and an upload run's marks, each on its own connection, wait for
// each other instead of failing.
#include "data/sql_helper.h"

#include <QByteArray>
#include <QVector>

class UploadData;

class SqliteHelper : public SqlHelper
{
    Q_OBJECT
public:
    enum class AddResult { Stored, Skipped, Failed };

    // How long a statement waits for the other connection's lock.
    static const int BUSY_TIMEOUT_MS = 5000;

    explicit SqliteHelper(QString connectionName, QObject *parent = nullptr);

    // Opens the file, creating the table when it is absent.
    bool openConnection(QString file) override;

    // Stores one record. Skipped: no position (latitude, longitude and
    // altitude all 0) or, with checkExist, the same group and record id is
    // already cached. Failed: a statement failed.
    AddResult addData(int groupId, int id, const QVector<int> &spectData, qulonglong liveTime,
                      qulonglong clockTime, float fwhmCs137, double latitude, double longitude,
                      float altitude, float barAltitude, float doseRate, int doseRateUnits, int year,
                      int month, int day, int hour, int minute, int second, const QString &serial,
                      bool checkExist);

    // The counts as a Qt data stream of a vector of 32-bit integers.
    static QByteArray toByteArray(const QVector<int> &counts);
    // The reverse; an empty, short or damaged BLOB yields an empty vector.
    static QVector<int> toVectorI(const QByteArray &blob);

    // Pending records of the serial whose timestamp lies in [begin, end],
    // lowest ids first, at most limit. The caller owns the objects.
    // *ok (when given) tells whether the selection succeeded.
    QVector<UploadData *> pendingRecords(qint64 begin, qint64 end, const QString &serial, int limit,
                                         bool *ok = nullptr);

    // Marks the record uploaded: 0 when the statement succeeded, -1 when it
    // failed. The row must still carry the record's group id, record id and
    // serial, so a row that took the same id after the cache was cleared
    // is left alone.
    int markUploaded(const UploadData &record);

private:
    QString m_ownConnectionName;
};
