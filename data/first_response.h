#pragma once
// The first-response cache and its upload, as the rest of the application
// sees it. All operations are called on the GUI thread; upload results
// arrive through uploadResults from the run's worker thread.
#include <QList>
#include <QPointer>
#include <QSharedPointer>
#include <QString>
#include <QVector>

#include <atomic>

class FirstResponseWorker;
class PostgreHelper;
class QThread;
class SqliteHelper;

class FirstResponse : public QObject
{
    Q_OBJECT
public:
    // The cache file, relative to the working directory.
    static const QString SQLITE_PATH;

    explicit FirstResponse(QObject *parent = nullptr);
    ~FirstResponse() override;

    void setDeviceSerial(QString serial);
    // New server parameters; they take effect at the next run, never under
    // a running one. They are tried at once on a thread of their own, and
    // uploadResults(-3) reports a server that cannot be reached with them.
    void setDBParametersPostgre(QString host, int port, QString user, QString password,
                                QString databaseName);
    // Starts one upload run unless one is still in progress.
    void doUpload();
    void clearCache();

public slots:
    void addData(int groupId, int id, QVector<int> spectData, qulonglong liveTime,
                 qulonglong clockTime, float fwhmCs137, double latitude, double longitude,
                 float altitude, float barAltitude, float doseRate, int doseRateUnits, int year,
                 int month, int day, int hour, int minute, int second, QString serial,
                 bool checkExist);
    void handleResults(const int &result);

signals:
    void uploadResults(int result);

private:
    void storeFailed();
    void reapThreads();

    QSharedPointer<SqliteHelper> m_read;
    QSharedPointer<SqliteHelper> m_write;
    QSharedPointer<PostgreHelper> m_server;
    QString m_serial;

    bool m_serverSet = false;
    bool m_storeErrorShown = false;
    std::atomic<bool> m_uploading{false};
    QList<QPointer<QThread>> m_threads; // runs and parameter checks still alive
    int m_checkCount = 0;
};
