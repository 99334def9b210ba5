#pragma once
// Wrapper of one named database connection. The connection belongs to the
// thread that called reset(); only that thread may use or close it.
#include <QObject>
#include <QSharedPointer>
#include <QSqlDatabase>
#include <QString>

class SqlHelper : public QObject
{
    Q_OBJECT
public:
    explicit SqlHelper(QObject *parent = nullptr);
    ~SqlHelper() override;

    virtual bool openConnection(QString file);
    virtual bool testConnection();

    // Makes a new connection of the driver under the name the held one
    // (releasing the previous one) and hands it the stored parameters.
    void reset(const QString &driver, const QString &connectionName);
    void setHostName(const QString &hostName);
    void setPort(int port);
    void setUserName(const QString &userName);
    void setPassword(const QString &password);
    void setDatabaseName(const QString &databaseName);

    QString hostName() const { return m_hostName; }
    int port() const { return m_port; }
    QString userName() const { return m_userName; }
    QString password() const { return m_password; }
    QString databaseName() const { return m_databaseName; }
    QString connectionName() const { return m_connectionName; }

    bool databaseOpen();
    void closeConnection();
    QSharedPointer<QSqlDatabase> database() const { return m_db; }

protected:
    // Called before the connection closes: a statement still prepared on
    // it would keep the file open.
    virtual void dropStatements() {}

    QSharedPointer<QSqlDatabase> m_db;
    QString m_hostName;
    int m_port = -1;
    QString m_userName;
    QString m_password;
    QString m_databaseName;
    QString m_connectionName;
};
