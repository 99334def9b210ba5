#pragma once
// The unit's active event on the server: its time window (seconds since the
// epoch) and the unit's deployment row in it.
#include <QObject>

class CurrentEvents : public QObject
{
    Q_OBJECT
public:
    CurrentEvents(int eventId, qint64 beginTimestamp, qint64 endTimestamp, int numRelations,
                  int usedDeviceId, qint64 lastRelationTimestamp, QObject *parent = nullptr);

    int eventId() const { return m_eventId; }
    qint64 beginTimestamp() const { return m_beginTimestamp; }
    qint64 endTimestamp() const { return m_endTimestamp; }
    int numRelations() const { return m_numRelations; }
    // Id of the deployment row (nasazene_prostredky_id), not of the unit.
    int usedDeviceId() const { return m_usedDeviceId; }
    qint64 lastRelationTimestamp() const { return m_lastRelationTimestamp; }

private:
    int m_eventId;
    qint64 m_beginTimestamp;
    qint64 m_endTimestamp;
    int m_numRelations;
    int m_usedDeviceId;
    qint64 m_lastRelationTimestamp;
};
