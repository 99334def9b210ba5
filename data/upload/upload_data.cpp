/*
 * Builds a record by copying each constructor argument into the field of the same name, with
 * nothing checked or converted, so the record holds exactly the values it was given.
 */
#include "data/upload/upload_data.h"

// With a parent given, the record is deleted along with that parent.
UploadData::UploadData(int id, qint64 timestamp, int groupId, int spectId, const QVector<int> &spectData,
                       qint64 liveTime, qint64 clockTime, float fwhmCs137, double latitude,
                       double longitude, double altitude, double barAltitude, float doseRate,
                       int doseRateUnits, int uploaded, const QString &serial, QObject *parent)
    : QObject(parent), m_id(id), m_timestamp(timestamp), m_groupId(groupId), m_spectId(spectId),
      m_spectData(spectData), m_liveTime(liveTime), m_clockTime(clockTime), m_fwhmCs137(fwhmCs137),
      m_latitude(latitude), m_longitude(longitude), m_altitude(altitude), m_barAltitude(barAltitude),
      m_doseRate(doseRate), m_doseRateUnits(doseRateUnits), m_uploaded(uploaded), m_serial(serial)
{
}
