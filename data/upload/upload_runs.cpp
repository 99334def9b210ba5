#include "data/upload/upload_runs.h"

#include "data/upload/first_response_worker.h"
#include "data/upload/postgre_helper.h"
#include "data/cache/sqlite_helper.h"

#include <QDeadlineTimer>
#include <QDebug>
#include <QMutex>
#include <QThread>

#include <algorithm>

namespace {
// Names of parameter-check connections, unique in the process.
std::atomic<int> checkCount{0};
} // namespace

// Where a parameter check reports; cleared at quit, so that a check still
// waiting for its server never reaches a destroyed object.
struct UploadRuns::Sink {
    QMutex lock;
    UploadRuns *owner = nullptr;
    // New parameters set and runs begun: a check's failure is old news once
    // newer parameters were set, or a run, which reports on the server
    // itself, has begun since the check began. Told then, it would land
    // among that run's codes as if it were the run's end.
    int events = 0;
};

UploadRuns::UploadRuns(const QString &cachePath, QObject *parent)
    : QObject(parent), m_read(new SqliteHelper("R0")), m_server(new PostgreHelper()),
      m_unmarked(new UnmarkedRecords), m_sink(new Sink)
{
    m_sink->owner = this;
    // The read connection is opened by each run inside its own thread.
    m_read->setDatabaseName(cachePath);
}

UploadRuns::~UploadRuns()
{
    stopAll();
}

void UploadRuns::setServer(const QString &host, int port, const QString &user, const QString &password,
                           const QString &databaseName)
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
        new PostgreHelper(QString("%1-check-%2").arg(PostgreHelper::CONNECTION_NAME).arg(++checkCount), nullptr));
    check->copyParameters(*m_server);
    const QSharedPointer<Sink> sink = m_sink;
    int events;
    {
        QMutexLocker lock(&sink->lock);
        events = ++sink->events;
    }
    QThread *thread = QThread::create([sink, check, events] {
        const bool ok = check->openConnection();
        check->closeConnection();
        if (!ok) {
            QMutexLocker lock(&sink->lock);
            if (sink->owner && sink->events == events)
                emit sink->owner->uploadResults(-3);
            qDebug() << "error open POSTGRE";
        }
    });
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    reap();
    m_threads.append(thread);
    thread->start();
}

bool UploadRuns::start(bool readCache, const QString &serial)
{
    // One run at a time: a second one would share the read connection's
    // name and upload the same records twice.
    bool idle = false;
    if (!m_running.compare_exchange_strong(idle, true))
        return false;
    QSharedPointer<PostgreHelper> server;
    if (m_serverSet) {
        server.reset(new PostgreHelper());
        server->copyParameters(*m_server);
    }
    auto *worker = new FirstResponseWorker(readCache ? m_read : QSharedPointer<SqliteHelper>(), server, serial);
    worker->setUnmarked(m_unmarked);
    connect(worker, &FirstResponseWorker::resultReady, this, &UploadRuns::handleResults, Qt::DirectConnection);
    connect(worker, &FirstResponseWorker::cacheCounts, this, &UploadRuns::cacheCounts, Qt::DirectConnection);
    connect(worker, &FirstResponseWorker::damagedRecords, this, &UploadRuns::damagedRecords, Qt::QueuedConnection);
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    connect(worker, &QThread::finished, this, &UploadRuns::runEnded);
    reap();
    m_threads.append(worker);
    worker->start();
    return true;
}

void UploadRuns::handleResults(int result)
{
    // The run closes its connections before its final code.
    if (result != -2) {
        m_running.store(false);
    } else {
        QMutexLocker lock(&m_sink->lock);
        ++m_sink->events;
    }
    emit uploadResults(result);
}

void UploadRuns::holdMarks(bool held)
{
    QMutexLocker lock(&m_unmarked->lock);
    m_unmarked->held = held;
}

void UploadRuns::forgetUnmarked()
{
    QMutexLocker lock(&m_unmarked->lock);
    m_unmarked->clear();
}

qint64 UploadRuns::adjustCounts(qint64 *pending, qint64 *setAside)
{
    QMutexLocker lock(&m_unmarked->lock);
    return m_unmarked->adjustCounts(pending, setAside);
}

void UploadRuns::reap()
{
    m_threads.erase(std::remove_if(m_threads.begin(), m_threads.end(),
                                   [](const QPointer<QThread> &t) { return t.isNull(); }),
                    m_threads.end());
}

void UploadRuns::stopAll()
{
    {
        QMutexLocker lock(&m_sink->lock);
        m_sink->owner = nullptr;
    }
    // A run is asked to stop after its record, then its link is cut; a
    // record in flight stays pending (or is found on the server by the next
    // run).
    for (const QPointer<QThread> &thread : m_threads)
        if (auto *worker = qobject_cast<FirstResponseWorker *>(thread.data()))
            worker->requestStop();
    QDeadlineTimer deadline(QUIT_WAIT_MS);
    for (const QPointer<QThread> &thread : m_threads)
        if (thread)
            thread->wait(deadline);
    for (const QPointer<QThread> &thread : m_threads) {
        if (!thread)
            continue;
        if (auto *worker = qobject_cast<FirstResponseWorker *>(thread.data())) {
            worker->abortNow();
            worker->wait(QDeadlineTimer(QUIT_WAIT_MS));
        }
        if (thread->isRunning()) {
            // A parameter check still waiting for its server: it ends on its
            // connect time-out and deletes itself.
            qWarning() << "first response thread still running at exit";
            thread->disconnect(this);
            continue;
        }
        delete thread.data();
    }
    m_threads.clear();
}
