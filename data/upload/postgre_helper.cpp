#include "data/upload/postgre_helper.h"

#include "data/failure_stretch.h"

#include <QDebug>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <atomic>

const char *const PostgreHelper::CONNECTION_NAME = "0";

namespace {
std::atomic<int> connectTimeoutSeconds{10};
std::atomic<int> statementTimeoutMs{30000};

// Each run and each try of new settings opens a connection: a server that
// is not there (or none set) is said once, not at every upload tick.
FailureStretch &serverOpens()
{
    static FailureStretch stretch(QStringLiteral("server open failed"));
    return stretch;
}
}

PostgreHelper::PostgreHelper(QObject *parent) : PostgreHelper(CONNECTION_NAME, parent) {}

PostgreHelper::PostgreHelper(const QString &connectionName, QObject *parent)
    : SqlHelper(parent), m_name(connectionName)
{
}

bool PostgreHelper::testConnection()
{
    return m_db && m_db->isOpen();
}

bool PostgreHelper::openConnection()
{
    reset("QPSQL", m_name);
    // Without a time-out an unanswering server would hold the run forever;
    // keepalives and the user time-out find a peer that vanished.
    m_db->setConnectOptions(QString("connect_timeout=%1;keepalives=1;keepalives_idle=10;"
                                    "keepalives_interval=5;keepalives_count=3;tcp_user_timeout=%2")
                                .arg(connectTimeout())
                                .arg(silenceBound()));
    if (m_db->open()) {
        serverOpens().succeeded();
        return true;
    }
    // The driver's message names host, port and user, never the password.
    serverOpens().failed(m_db->lastError().text());
    return false;
}

bool PostgreHelper::limitSession()
{
    if (!testConnection())
        return false;
    QSqlQuery set(*m_db);
    if (set.exec(QString("SET statement_timeout = %1").arg(statementTimeout())) &&
        set.exec(QString("SET idle_in_transaction_session_timeout = %1").arg(silenceBound())))
        return true;
    qDebug() << "server session settings failed:" << set.lastError().text();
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

PGconn *PostgreHelper::handle(const QSqlDatabase &db)
{
    const QVariant handle = db.driver() ? db.driver()->handle() : QVariant();
    if (!handle.isValid() || qstrcmp(handle.typeName(), "PGconn*") != 0)
        return nullptr;
    return *static_cast<PGconn *const *>(handle.data());
}

void PostgreHelper::copyParameters(const SqlHelper &other)
{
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
    connectTimeoutSeconds.store(seconds < 2 ? 2 : seconds);
}

int PostgreHelper::statementTimeout()
{
    return statementTimeoutMs.load();
}

void PostgreHelper::setStatementTimeout(int ms)
{
    statementTimeoutMs.store(ms < 100 ? 100 : ms);
}

int PostgreHelper::silenceBound()
{
    return statementTimeout() + 2000;
}
