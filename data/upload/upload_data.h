/*
 * Keeps one record's values, set once by the constructor: every getter returns a stored field and
 * no setter exists, so a record never changes after it is built.
 */
#pragma once
// One cached record read back for upload.
#include <QObject>
#include <QString>
#include <QVector>

// Being a QObject, a record cannot be copied, and one with a parent is deleted along with that
// parent.
class UploadData : public QObject
{
    Q_OBJECT
public:
    UploadData(int id, qint64 timestamp, int groupId, int spectId, const QVector<int> &spectData,
               qint64 liveTime, qint64 clockTime, float fwhmCs137, double latitude, double longitude,
               double altitude, double barAltitude, float doseRate, int doseRateUnits, int uploaded,
               const QString &serial, QObject *parent = nullptr);

    int id() const { return m_id; }
    // Seconds since the epoch.
    qint64 timestamp() const { return m_timestamp; }
    int groupId() const { return m_groupId; }
    int spectId() const { return m_spectId; }
    // Returns a reference into the record, valid only while the record lives; copy the vector to
    // keep it longer.
    const QVector<int> &spectData() const { return m_spectData; }
    qint64 liveTime() const { return m_liveTime; }
    qint64 clockTime() const { return m_clockTime; }
    float fwhmCs137() const { return m_fwhmCs137; }
    double latitude() const { return m_latitude; }
    double longitude() const { return m_longitude; }
    double altitude() const { return m_altitude; }
    double barAltitude() const { return m_barAltitude; }
    float doseRate() const { return m_doseRate; }
    int doseRateUnits() const { return m_doseRateUnits; }
    int uploaded() const { return m_uploaded; }
    // Unlike spectData, returns its string by value.
    QString serial() const { return m_serial; }

private:
    int m_id;
    qint64 m_timestamp;
    int m_groupId;
    int m_spectId;
    QVector<int> m_spectData;
    qint64 m_liveTime;
    qint64 m_clockTime;
    float m_fwhmCs137;
    double m_latitude;
    double m_longitude;
    double m_altitude;
    double m_barAltitude;
    float m_doseRate;
    int m_doseRateUnits;
    int m_uploaded;
    QString m_serial;
};
