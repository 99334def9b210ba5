#pragma once
// The upload runs of the first-response cache and the server they go to:
// one run at a time, each on a thread of its own (FirstResponseWorker); the
// server's parameters, tried at once on a thread of their own when set; and
// the marks runs could not write into the cache yet (UnmarkedRecords).
//
// Quitting asks each run to stop after its record, then cuts its link: it
// waits a few seconds at most.
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSharedPointer>
#include <QString>

#include <atomic>

class PostgreHelper;
class QThread;
class SqliteHelper;
struct UnmarkedRecords;

class UploadRuns : public QObject
{
    Q_OBJECT
public:
    // How long quitting waits for a run before it cuts the server link, and
    // again for the run to end after the cut.
    static const int QUIT_WAIT_MS = 2000;

    explicit UploadRuns(const QString &cachePath, QObject *parent = nullptr);
    ~UploadRuns() override;

    // New server parameters; they take effect at the next run, never under
    // a running one. They are tried at once on a thread of their own, and
    // uploadResults(-3) reports a server that cannot be reached with them,
    // unless newer parameters were set or a run began before the try ended
    // (the run reports the server itself).
    void setServer(const QString &host, int port, const QString &user, const QString &password,
                   const QString &databaseName);

    bool running() const { return m_running.load(); }
    // Starts a run unless one is under way (false). readCache: the run reads
    // the cache file; else it reports -4 without opening it.
    bool start(bool readCache, const QString &serial);
    // A run's code (on the run's thread): its final one ends it.
    void handleResults(int result);

    // Whether runs may write marks into the cache file.
    void holdMarks(bool held);
    // The marks kept for the file's rows go (a clearing, or a rescue that
    // gave the rows new ids).
    void forgetUnmarked();
    // The file's counts as the user is told them (see UnmarkedRecords);
    // returns the records on the server whose mark is not written.
    qint64 adjustCounts(qint64 *pending, qint64 *setAside);

    // At quit: every run and parameter check stops or is left to end on
    // its own; nothing is told after.
    void stopAll();

signals:
    void uploadResults(int result);
    // As FirstResponseWorker::cacheCounts, on the run's thread.
    void cacheCounts(qint64 pending, qint64 setAside, qint64 outsideEvent, bool eventActive, qint64 unmarked);
    void damagedRecords(int count);
    // A run's thread has ended.
    void runEnded();

private:
    struct Sink;
    void reap();

    QSharedPointer<SqliteHelper> m_read;
    QSharedPointer<PostgreHelper> m_server;
    bool m_serverSet = false;
    std::atomic<bool> m_running{false};
    QSharedPointer<UnmarkedRecords> m_unmarked;
    QSharedPointer<Sink> m_sink; // lets parameter checks outlive this object
    QList<QPointer<QThread>> m_threads; // runs and parameter checks still alive
};
