#pragma once
// The unit's active event on the server: its time window (seconds since the
// epoch) and the unit's deployment row in it.
#include <QObject>

class CurrentEvents : public QObject
{
    Q_OBJECT
public:
    CurrentEvents(int eventId, int beginTimestamp, int endTimestamp, int numRelations,
                  int usedDeviceId, int lastRelationTimestamp, QObject *parent = nullptr);

    int eventId() const { return m_eventId; }
    int beginTimestamp() const { return m_beginTimestamp; }
    int endTimestamp() const { return m_endTimestamp; }
    int numRelations() const { return m_numRelations; }
    // Id of the deployment row (nasazene_prostredky_id), not of the unit.
    int usedDeviceId() const { return m_usedDeviceId; }
    int lastRelationTimestamp() const { return m_lastRelationTimestamp; }

private:
    int m_eventId;
    int m_beginTimestamp;
    int m_endTimestamp;
    int m_numRelations;
    int m_usedDeviceId;
    int m_lastRelationTimestamp;
};
