/*
 * Keeps a SqlHelper's connection parameters and applies them to the one Qt connection it holds.
 * The setters change both the stored value and any live connection. reset() builds a new
 * connection from the stored values, and closeConnection() drops the prepared statements, then
 * closes and unregisters the connection.
 */
#include "data/sql_helper.h"

SqlHelper::SqlHelper(QObject *parent) : QObject(parent) {}

SqlHelper::~SqlHelper()
{
    closeConnection();
}

bool SqlHelper::openConnection(QString)
{
    // Opens nothing and reports success.
    return true;
}

bool SqlHelper::testConnection()
{
    return m_db && m_db->isOpen();
}

void SqlHelper::reset(const QString &driver, const QString &connectionName)
{
    closeConnection();
    m_connectionName = connectionName;
    m_db.reset(new QSqlDatabase(QSqlDatabase::addDatabase(driver, connectionName)));
    // Empty strings and a negative port are not set, so the driver's defaults apply to them.
    if (!m_hostName.isEmpty())
        m_db->setHostName(m_hostName);
    if (m_port >= 0)
        m_db->setPort(m_port);
    if (!m_userName.isEmpty())
        m_db->setUserName(m_userName);
    if (!m_password.isEmpty())
        m_db->setPassword(m_password);
    if (!m_databaseName.isEmpty())
        m_db->setDatabaseName(m_databaseName);
}

void SqlHelper::setHostName(const QString &hostName)
{
    // Stored even without a connection, so the next reset() passes it on.
    m_hostName = hostName;
    if (m_db)
        m_db->setHostName(hostName);
}

void SqlHelper::setPort(int port)
{
    m_port = port;
    if (m_db)
        m_db->setPort(port);
}

void SqlHelper::setUserName(const QString &userName)
{
    m_userName = userName;
    if (m_db)
        m_db->setUserName(userName);
}

void SqlHelper::setPassword(const QString &password)
{
    m_password = password;
    if (m_db)
        m_db->setPassword(password);
}

void SqlHelper::setDatabaseName(const QString &databaseName)
{
    m_databaseName = databaseName;
    if (m_db)
        m_db->setDatabaseName(databaseName);
}

bool SqlHelper::databaseOpen()
{
    // False when no connection has been made yet; otherwise it opens the connection with its
    // current parameters.
    return m_db && m_db->open();
}

void SqlHelper::closeConnection()
{
    if (!m_db)
        return;
    dropStatements();
    // The name is read before the handle is dropped, and the handle is dropped before
    // removeDatabase(), which expects no open handle of that name to remain.
    const QString name = m_db->connectionName();
    m_db->close();
    m_db.reset();
    QSqlDatabase::removeDatabase(name);
}
