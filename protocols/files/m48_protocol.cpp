/*
 * Tracks the M48 probe connection from M23 status payloads, and signals only when the connected
 * state flips, not on every status record.
 */
#include "protocols/files/m48_protocol.h"

M48Protocol::M48Protocol() = default;

QString M48Protocol::getModelName(int) { return QStringLiteral("TRV-617"); }

bool M48Protocol::receiveData(QVariant &data)
{
    M23_status_info status;
    if (!statusOf(data, status))
        return false;
    const bool connected = status.word4.get() != 0;
    if (connected != m_probe) {
        m_probe = connected;
        emit probeConnectionChanged(m_probe);
    }
    return true;
}
