/*
 * Holds six event values: the constructor copies each argument into its matching field unchanged
 * and passes the parent to QObject, with no checks.
 */
#include "data/upload/current_events.h"

CurrentEvents::CurrentEvents(int eventId, qint64 beginTimestamp, qint64 endTimestamp, int numRelations,
                             int usedDeviceId, qint64 lastRelationTimestamp, QObject *parent)
    : QObject(parent), m_eventId(eventId), m_beginTimestamp(beginTimestamp),
      m_endTimestamp(endTimestamp), m_numRelations(numRelations), m_usedDeviceId(usedDeviceId),
      m_lastRelationTimestamp(lastRelationTimestamp)
{
}
