#pragma once
// The connection to the first-response PostgreSQL server.
#include "data/sql_helper.h"

typedef struct pg_conn PGconn;

class PostgreHelper : public SqlHelper
{
    Q_OBJECT
public:
    static const char *const CONNECTION_NAME; // "0"

    explicit PostgreHelper(QObject *parent = nullptr);
    // A second connection next to a run's own (the parameter check uses one).
    PostgreHelper(const QString &connectionName, QObject *parent);

    bool testConnection() override;
    // Opens a new connection with the stored parameters.
    virtual bool openConnection();
    using SqlHelper::openConnection;
    bool openConnection(const QString &host, int port, const QString &user, const QString &password,
                        const QString &databaseName);

    // The server ends a statement of this session that runs too long, and
    // the session itself when it sits idle in a transaction (its link gone
    // silent), so that it does not hold its locks.
    bool limitSession();

    // The libpq connection under an open QPSQL connection, or null.
    static PGconn *handle(const QSqlDatabase &db);

    // Copies the server parameters of another wrapper (no connection).
    void copyParameters(const SqlHelper &other);

    // Seconds an opening waits for the server before it gives up (libpq
    // counts at least 2).
    static int connectTimeout();
    static void setConnectTimeout(int seconds);
    // Milliseconds the server lets one statement run before it cancels it.
    static int statementTimeout();
    static void setStatementTimeout(int ms);
    // How long a run waits for any answer of the server before it gives
    // the link up: the statement time-out and a margin for the way back.
    static int silenceBound();

private:
    QString m_name;
};
