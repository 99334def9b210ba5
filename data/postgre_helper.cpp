/*
 * Opens a PostgreHelper's server connection under its own name, with the five stored parameters
 * and a connect time-out that all instances share. copyParameters() hands one wrapper's parameters
 * to another, which then opens its own connection through openConnection().
 */
#include "data/postgre_helper.h"

#include <QDebug>
#include <QSqlError>

#include <atomic>

const char *const PostgreHelper::CONNECTION_NAME = "0";

namespace {
// Held in seconds; it is atomic because a run may read it from its own thread while another thread
// sets it.
std::atomic<int> connectTimeoutSeconds{10};
}

PostgreHelper::PostgreHelper(QObject *parent) : PostgreHelper(CONNECTION_NAME, parent) {}

PostgreHelper::PostgreHelper(const QString &connectionName, QObject *parent)
    : SqlHelper(parent), m_name(connectionName)
{
}

bool PostgreHelper::testConnection()
{
    // True only between a successful open and the closing of that connection.
    return m_db && m_db->isOpen();
}

bool PostgreHelper::openConnection()
{
    // Replaces any earlier connection of this name in the calling thread, which then owns the new
    // one.
    reset("QPSQL", m_name);
    // Without a time-out an unanswering server would hold the run forever.
    m_db->setConnectOptions(QString("connect_timeout=%1").arg(connectTimeout()));
    if (m_db->open())
        return true;
    // The driver's message names host, port and user, never the password.
    qDebug() << "server open failed:" << m_db->lastError().text();
    return false;
}

bool PostgreHelper::openConnection(const QString &host, int port, const QString &user,
                                   const QString &password, const QString &databaseName)
{
    setHostName(host);
    setPort(port);
    setUserName(user);
    setPassword(password);
    setDatabaseName(databaseName);
    return openConnection();
}

void PostgreHelper::copyParameters(const SqlHelper &other)
{
    // Only the parameters are copied; this wrapper's connection stays as it is until its next
    // open.
    setHostName(other.hostName());
    setPort(other.port());
    setUserName(other.userName());
    setPassword(other.password());
    setDatabaseName(other.databaseName());
}

int PostgreHelper::connectTimeout()
{
    return connectTimeoutSeconds.load();
}

void PostgreHelper::setConnectTimeout(int seconds)
{
    // Values below two become two, so 0, 1 and -5 all give 2.
    connectTimeoutSeconds.store(seconds < 2 ? 2 : seconds);
}
