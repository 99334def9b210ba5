#include "data/first_response.h"

#include "app/prompts.h"
#include "data/first_response_worker.h"
#include "data/postgre_helper.h"
#include "data/sqlite_helper.h"

#include <QDebug>
#include <QSqlQuery>
#include <QThread>

#include <algorithm>

const QString FirstResponse::SQLITE_PATH = QStringLiteral("firstResponse.sqlite");

FirstResponse::FirstResponse(QObject *parent)
    : QObject(parent), m_read(new SqliteHelper("R0")), m_write(new SqliteHelper("W0")),
      m_server(new PostgreHelper())
{
    if (!m_write->openConnection(SQLITE_PATH))
        qDebug() << "Error opening sqliteWrite!";
    // The read connection is opened by each run inside its own thread.
    m_read->setDatabaseName(SQLITE_PATH);
}

FirstResponse::~FirstResponse()
{
    for (const QPointer<QThread> &thread : m_threads) {
        if (thread) {
            thread->wait();
            delete thread.data();
        }
    }
    m_write->closeConnection();
}

void FirstResponse::reapThreads()
{
    m_threads.erase(std::remove_if(m_threads.begin(), m_threads.end(),
                                   [](const QPointer<QThread> &t) { return t.isNull(); }),
                    m_threads.end());
}

void FirstResponse::setDeviceSerial(QString serial)
{
    m_serial = std::move(serial);
}

void FirstResponse::setDBParametersPostgre(QString host, int port, QString user, QString password,
                                           QString databaseName)
{
    m_server->setHostName(host);
    m_server->setPort(port);
    m_server->setUserName(user);
    m_server->setPassword(password);
    m_server->setDatabaseName(databaseName);
    m_serverSet = true;

    // Tried on a thread of its own so that an unanswering server does not
    // freeze the window; the connection has a name of its own so that it
    // never meets a run's.
    QSharedPointer<PostgreHelper> check(
        new PostgreHelper(QString("%1-check-%2").arg(PostgreHelper::CONNECTION_NAME).arg(++m_checkCount), nullptr));
    check->copyParameters(*m_server);
    QThread *thread = QThread::create([this, check] {
        const bool ok = check->openConnection();
        check->closeConnection();
        if (!ok) {
            qDebug() << "error open POSTGRE";
            emit uploadResults(-3);
        }
    });
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    reapThreads();
    m_threads.append(thread);
    thread->start();
}

void FirstResponse::doUpload()
{
    // One run at a time: a second one would share the read connection's
    // name and upload the same records twice.
    bool idle = false;
    if (!m_uploading.compare_exchange_strong(idle, true)) {
        qDebug() << "upload already in progress";
        return;
    }
    QSharedPointer<PostgreHelper> server;
    if (m_serverSet) {
        server.reset(new PostgreHelper());
        server->copyParameters(*m_server);
    }
    auto *worker = new FirstResponseWorker(m_read, server, m_serial);
    connect(worker, &FirstResponseWorker::resultReady, this, &FirstResponse::handleResults,
            Qt::DirectConnection);
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    reapThreads();
    m_threads.append(worker);
    worker->start();
}

void FirstResponse::handleResults(const int &result)
{
    // The run closes its connections before its final code.
    if (result != -2)
        m_uploading.store(false);
    emit uploadResults(result);
}

void FirstResponse::clearCache()
{
    if (!m_write->testConnection())
        return;
    QSqlQuery clear(*m_write->database());
    clear.exec("DELETE FROM db_upload_data");
}

void FirstResponse::addData(int groupId, int id, QVector<int> spectData, qulonglong liveTime,
                            qulonglong clockTime, float fwhmCs137, double latitude, double longitude,
                            float altitude, float barAltitude, float doseRate, int doseRateUnits,
                            int year, int month, int day, int hour, int minute, int second,
                            QString serial, bool checkExist)
{
    if (!m_write->testConnection() && !m_write->openConnection(SQLITE_PATH)) {
        storeFailed();
        return;
    }
    const SqliteHelper::AddResult result = m_write->addData(
        groupId, id, spectData, liveTime, clockTime, fwhmCs137, latitude, longitude, altitude,
        barAltitude, doseRate, doseRateUnits, year, month, day, hour, minute, second, serial, checkExist);
    if (result == SqliteHelper::AddResult::Failed)
        storeFailed();
    else if (result == SqliteHelper::AddResult::Stored)
        m_storeErrorShown = false;
}

// The message appears once per stretch of failures, not once per record.
void FirstResponse::storeFailed()
{
    qDebug() << "first response record not stored";
    if (m_storeErrorShown)
        return;
    m_storeErrorShown = true;
    Prompts::current().critical(nullptr, "First response error",
                                "Cannot store data on disk/nPlease check write privileges for program directory.");
}
