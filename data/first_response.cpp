#include "data/first_response.h"

#include "data/file_steps.h"
#include "data/first_response_worker.h"
#include "data/postgre_helper.h"
#include "data/sqlite_helper.h"

#include <QDateTime>
#include <QDebug>
#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>
#include <QTimer>
#include <QUuid>
#include <QVariant>

#include <algorithm>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

const QString FirstResponse::SQLITE_PATH = QStringLiteral("firstResponse.sqlite");
const QString FirstResponse::HELD_PATH = QStringLiteral("firstResponse.sqlite.held");
const QString FirstResponse::MESSAGE_TITLE = QStringLiteral("First response error");

namespace {
// Names of parameter-check connections, unique in the process.
std::atomic<int> checkCount{0};
}

// Where a parameter check reports; cleared when the object goes, so that a
// check still waiting for its server never reaches a destroyed object.
struct FirstResponse::Sink {
    QMutex lock;
    FirstResponse *owner = nullptr;
    // New parameters set and runs begun: a check's failure is old news once
    // newer parameters were set, or a run, which reports on the server
    // itself, has begun since the check began. Told then, it would land
    // among that run's codes as if it were the run's end.
    int events = 0;
};

// One piece of work on the file, done on the worker thread.
struct FirstResponse::Job {
    enum class Kind {
        Check,      // the whole check of first use: stores go on meanwhile
        CheckFirst, // a whole check, then a rescue when it finds damage; records held
        Rescue,     // the rescue of damage found before; records held
    };
    Kind kind = Kind::CheckFirst;
    CacheCheck damage;        // Rescue: the damage known
    FileIdentity damagedFile; // the file the damage was found in
    int generation = 0;       // files moved aside when it was queued
    bool mayRescue = true;    // false while a run reads the file: it is moved aside later
    bool atOpen = false;      // the cache is opened for writing when it ends
    bool beforeClear = false; // CheckFirst: a file that passed its check needs no second one
    bool passedBefore = false; // so it is not checked again
    QString file;
    FirstResponse *owner = nullptr; // told, on its thread, when a rescue begins
    // Results, read once the thread has ended.
    CacheCheck found;
    FileIdentity checkedFile;
    bool rescued = false;
    bool stale = false;   // the file is no longer the one the damage was found in
    bool stopped = false; // quitting stopped it: the file is as it was
    CacheRescue moved;
    bool holds() const { return kind != Kind::Check; }
};

namespace {
bool isDamage(const CacheCheck &check)
{
    return check.state == CacheCheck::State::Damaged || check.state == CacheCheck::State::NotAFile;
}

// Device and inode: tells a file from the one that took its name.
FirstResponse::FileIdentity fileIdentity(const QString &file)
{
    struct stat st;
    if (::stat(QFile::encodeName(file).constData(), &st) != 0)
        return {0, 0};
    return {quint64(st.st_dev), quint64(st.st_ino)};
}
} // namespace

FirstResponse::FirstResponse(QObject *parent)
    : QObject(parent), m_read(new SqliteHelper("R0")), m_write(new SqliteHelper("W0")),
      m_server(new PostgreHelper()), m_unmarked(new UnmarkedRecords), m_sink(new Sink),
      m_batchTimer(new QTimer(this))
{
    m_sink->owner = this;
    m_batchTimer->setSingleShot(true);
    m_batchTimer->setInterval(BATCH_MS);
    connect(m_batchTimer, &QTimer::timeout, this, &FirstResponse::commitStored);
    // The read connection is opened by each run inside its own thread.
    m_read->setDatabaseName(SQLITE_PATH);
    openCache();
    m_constructed = true;
}

void FirstResponse::tell(const QString &text)
{
    if (m_constructed)
        emit message(text);
    else
        QMetaObject::invokeMethod(this, [this, text] { emit message(text); }, Qt::QueuedConnection);
}

void FirstResponse::setActivity(Activity activity)
{
    if (activity == m_activity)
        return;
    m_activity = activity;
    emit activityChanged(activity);
}

void FirstResponse::openCache()
{
    if (m_lock.acquire(SQLITE_PATH) == CacheLock::Result::InUse) {
        m_inUse = true;
        qWarning() << "first response cache in use by another instance";
        tell(QString("The first-response cache %1 is in use by another running instance of the "
                     "program.\nThis instance does not store or upload first-response records.")
                 .arg(QFileInfo(SQLITE_PATH).absoluteFilePath()));
        return;
    }
    // A rescue cut short by a crash is finished or undone first.
    finishCutRescue(SQLITE_PATH);
    readHeldFile();
    // A few pages only: the whole file is read later, on a thread of its own.
    const CacheCheck quick = checkCacheFile(SQLITE_PATH, CheckDepth::Quick);
    if (isDamage(quick)) {
        QSharedPointer<Job> job(new Job);
        job->kind = Job::Kind::Rescue;
        job->damage = quick;
        job->damagedFile = fileIdentity(SQLITE_PATH);
        job->atOpen = true;
        enqueue(job);
        return;
    }
    openWritable();
    // Records kept at the last quit go in once the whole file has been
    // checked (and rescued when damaged).
    if (!m_fromFileBatch.isEmpty())
        checkAfterDamage();
}

void FirstResponse::openWritable()
{
    if (!m_write->openConnection(SQLITE_PATH)) {
        qDebug() << "Error opening sqliteWrite!";
        return;
    }
    // A cache that holds records but cannot be written (read-only media,
    // no permission) is said at once: its records are still uploaded, but
    // neither marked in the file nor joined by new ones.
    const QString why = cacheWriteProblem(SQLITE_PATH);
    if (!why.isEmpty() && QFileInfo(SQLITE_PATH).isFile()) {
        m_storeErrorShown = true;
        tellCannotWrite(why);
    }
    // Refused by the server in an earlier session: tried again.
    m_write->putBackSetAside();
}

bool FirstResponse::cachePassedCheck() const
{
    return m_checkState == CheckState::Done && m_damage.state == CacheCheck::State::Fine && !m_damagedInPlace;
}

bool FirstResponse::holdingRecords() const
{
    return holdingWork() || isDamage(m_damage) || m_clearDue;
}

// Runs and marks wait until the file has passed its check again.
void FirstResponse::holdMarks()
{
    QMutexLocker lock(&m_unmarked->lock);
    m_unmarked->held = !cachePassedCheck() || holdingWork();
}

void FirstResponse::startCacheCheck(bool again)
{
    // No check under other work that holds records (its end says what the
    // file is), nor at quit.
    if (m_inUse || holdingWork() || m_quitting)
        return;
    if (m_checkState != CheckState::NotStarted && !(again && m_checkState == CheckState::NotRun))
        return;
    m_checkState = CheckState::Running;
    holdMarks();
    QSharedPointer<Job> job(new Job);
    job->kind = Job::Kind::Check;
    enqueue(job);
}

// The whole check of first use has ended; stores went on meanwhile.
void FirstResponse::checkEnded(const Job &job)
{
    // A file moved aside meanwhile is no longer the cache (the one in its
    // place was written here); one that could not be read was not checked.
    const bool current = job.generation == m_generation;
    const bool damaged = current && isDamage(job.found);
    const bool notRun = current && (job.found.state == CacheCheck::State::Inaccessible ||
                                    job.found.state == CacheCheck::State::Stopped);
    m_checkState = notRun ? CheckState::NotRun : CheckState::Done;
    if (notRun)
        qWarning() << "first response cache could not be checked:" << job.found.detail;
    if (m_quitting)
        return;
    if (damaged) {
        m_damage = job.found;
        m_damageFile = job.checkedFile;
        rescueWhenIdle();
    }
    holdMarks();
    emit cacheChecked(damaged);
    startDueRun();
}

// An upload run reads the file: the damage found is dealt with when it ends.
// A check already queued becomes the rescue of what was found: one rescue.
void FirstResponse::rescueWhenIdle()
{
    if (!isDamage(m_damage) || m_uploading.load() || m_quitting)
        return;
    for (const QSharedPointer<Job> &queued : m_queue)
        if (queued->kind == Job::Kind::Rescue)
            return;
    QSharedPointer<Job> job;
    for (const QSharedPointer<Job> &queued : m_queue)
        if (queued->kind == Job::Kind::CheckFirst) {
            job = queued;
            break;
        }
    const bool queued = job;
    if (!queued)
        job.reset(new Job);
    job->kind = Job::Kind::Rescue;
    job->damage = m_damage;
    job->damagedFile = m_damageFile;
    job->generation = m_generation;
    if (!queued)
        enqueue(job);
}

// A run asked for while the file was checked or rescued starts once no
// such work is left.
void FirstResponse::startDueRun()
{
    if (!m_runDue || m_quitting || m_jobThread || m_checkState == CheckState::Running || holdingRecords())
        return;
    m_runDue = false;
    startRun();
}

// Checks the whole file, after SQLite reported damage to a store; a
// damaged one is moved aside at once, or, while a run reads it, once the
// run has ended. The run writes no mark into it meanwhile.
void FirstResponse::checkAfterDamage()
{
    if (holdingWork())
        return;
    QSharedPointer<Job> job(new Job);
    job->kind = Job::Kind::CheckFirst;
    enqueue(job);
}

bool FirstResponse::holdingWork() const
{
    if (m_job && m_job->holds())
        return true;
    return std::any_of(m_queue.begin(), m_queue.end(), [](const QSharedPointer<Job> &j) { return j->holds(); });
}

void FirstResponse::enqueue(const QSharedPointer<Job> &job)
{
    job->generation = m_generation;
    if (job->holds()) {
        // Records are held from here on; what the open transaction holds
        // goes into the file first, so that the work sees it.
        commitStored();
        QMutexLocker lock(&m_unmarked->lock);
        m_unmarked->held = true;
    }
    m_queue.append(job);
    startNextJob();
}

namespace {
std::atomic<FirstResponse::WorkHook> workHook{nullptr};
} // namespace

void FirstResponse::setWorkHook(WorkHook hook)
{
    workHook.store(hook);
}

void FirstResponse::startNextJob()
{
    while (!m_jobThread && !m_quitting && !m_queue.isEmpty()) {
        const QSharedPointer<Job> job = m_queue.takeFirst();
        // Queued about a file that has since been moved aside: the file in
        // its place was written here and needs neither.
        if (job->kind != Job::Kind::CheckFirst && job->generation != m_generation) {
            if (job->kind == Job::Kind::Check && m_checkState == CheckState::Running)
                m_checkState = CheckState::Done;
            continue;
        }
        if (job->kind == Job::Kind::Rescue && m_uploading.load()) {
            // A run began reading the file: moved aside once it ends.
            m_damage = job->damage;
            m_damageFile = job->damagedFile;
            continue;
        }
        if (job->kind == Job::Kind::CheckFirst && job->beforeClear && cachePassedCheck())
            job->passedBefore = true;
        if (job->holds()) {
            commitStored();
            m_write->closeConnection();
            m_damage = CacheCheck();
            job->mayRescue = !m_uploading.load();
        }
        job->file = QFileInfo(SQLITE_PATH).absoluteFilePath();
        job->owner = this;
        m_job = job;
        setActivity(job->kind == Job::Kind::Rescue ? Activity::Repairing : Activity::Checking);
        // The destructor stops and waits for the thread before this goes.
        m_jobThread = QThread::create([this, job] {
            runPiece(*job, m_stop);
            QMetaObject::invokeMethod(this, [this, job] { jobEnded(job); }, Qt::QueuedConnection);
        });
        m_jobThread->start(job->holds() ? QThread::InheritPriority : QThread::LowPriority);
    }
    if (!m_jobThread)
        setActivity(Activity::Idle);
    holdMarks();
}

// The work of one piece, on the worker thread.
void FirstResponse::runPiece(Job &job, const std::atomic<bool> &stop)
{
    using Kind = Job::Kind;
    const FirstResponse::WorkHook hook = workHook.load();
    CacheCheck damage = job.damage;
    if (job.passedBefore)
        return; // the file passed its whole check while this waited
    if (job.kind != Kind::Rescue) {
        if (hook)
            hook(job.kind == Kind::Check ? "check" : "check before rescue", stop);
        job.checkedFile = fileIdentity(job.file);
        job.found = checkCacheFile(job.file, CheckDepth::Full, &stop);
        job.stopped = job.found.state == CacheCheck::State::Stopped;
        damage = job.found;
        job.damagedFile = job.checkedFile;
    }
    if (job.kind == Kind::Check || !job.mayRescue || !isDamage(damage) || job.stopped)
        return;
    if (stop.load()) {
        job.stopped = true;
        return;
    }
    // The damage was found in this very file, not in one since moved aside.
    if (fileIdentity(job.file) != job.damagedFile) {
        job.stale = true;
        return;
    }
    if (hook)
        hook("rescue", stop);
    if (job.owner)
        QMetaObject::invokeMethod(job.owner, [owner = job.owner] { owner->setActivity(Activity::Repairing); },
                                  Qt::QueuedConnection);
    qWarning() << "first response cache damaged:" << damage.detail;
    job.damage = damage;
    job.moved = rescueCacheFile(job.file, damage, &stop);
    job.rescued = !job.moved.stopped;
    job.stopped = job.moved.stopped;
}

void FirstResponse::jobEnded(QSharedPointer<Job> job)
{
    if (job != m_job)
        return; // dealt with at quit
    m_jobThread->wait();
    delete m_jobThread;
    m_jobThread = nullptr;
    m_job.reset();
    if (job->kind == Job::Kind::Check) {
        checkEnded(*job);
        startNextJob();
        return;
    }

    const CacheRescue &moved = job->moved;
    const bool checked = job->kind == Job::Kind::CheckFirst;
    const bool damaged = checked && isDamage(job->found);
    if (job->stopped) {
        // At quit: what the file is stays unknown; records held and a
        // clearing due wait in the side file for the next start.
        if (isDamage(job->damage) || damaged) {
            m_damage = damaged ? job->found : job->damage;
            m_damageFile = job->damagedFile;
        }
        if (checked)
            m_checkState = CheckState::NotRun;
        return;
    }
    bool writable = true;
    if (job->rescued) {
        if (moved.movedAside) {
            ++m_generation;
            // A fresh file, written here: nothing in it is unchecked. The rows
            // carried over have new ids, so marks kept for the old ones go
            // (their records are found on the server and only marked).
            m_damagedInPlace = false;
            m_checkState = CheckState::Done;
            QMutexLocker lock(&m_unmarked->lock);
            m_unmarked->clear();
        } else {
            m_damagedInPlace = true;
        }
        // Damaged in place, or moved aside with nothing in its place: not
        // opened again, so that what the user is told holds.
        writable = moved.movedAside && moved.error.isEmpty();
    } else if (job->stale) {
        qWarning() << "first response cache damage found in a file since replaced: not acted on";
    } else if (damaged) {
        m_damage = job->found; // a run reads it: moved aside when it ends
        m_damageFile = job->damagedFile;
    } else if (checked) {
        // A check that could not run is no pass.
        const bool notRun = job->found.state == CacheCheck::State::Inaccessible ||
                            job->found.state == CacheCheck::State::Stopped;
        m_checkState = notRun ? CheckState::NotRun : CheckState::Done;
    }
    if (job->atOpen)
        openWritable();
    else if (writable && !m_write->testConnection())
        m_write->openConnection(SQLITE_PATH);
    if (m_putBackDue && m_write->testConnection()) {
        m_putBackDue = false;
        m_write->putBackSetAside();
    }
    if (m_clearDue && !isDamage(m_damage)) {
        m_clearDue = false;
        clearNow();
    }
    holdMarks();
    // Right after a check that found no damage, a store failing as if it
    // did is a failure, not a reason to check again.
    storeHeld(!(checked && !damaged));
    rescueWhenIdle();
    startNextJob();
    // The run first: no box the user has yet to answer holds it.
    startDueRun();
    if (job->rescued)
        rescue(job->file, job->damage, moved);
    if (!holdingRecords())
        emit cacheReady();
}

// What the user is told of a rescue, once.
void FirstResponse::rescue(const QString &path, const CacheCheck &check, const CacheRescue &moved)
{
    QString text;
    if (!moved.movedAside) {
        if (m_damageTold)
            return;
        m_damageTold = true;
        // Removing it would lose the records that can still be read from it.
        text = QString("The first-response cache %1 is damaged (%2) and cannot be moved aside (%3).\n"
                       "First-response records cannot be stored until it can be moved aside. Keep the "
                       "file: records waiting for upload can still be read from it.")
                   .arg(path, check.detail, moved.error);
        // Said once here; the store failures that follow say nothing new.
        m_storeErrorShown = true;
    } else if (!moved.error.isEmpty()) {
        // Moved aside, yet the new cache could not take its place, and it
        // could not go back: no cache is left where the program keeps it.
        // The new cache waits, finished, and the next start puts it there.
        text = QString("The first-response cache %1 was damaged (%2). It was moved aside to %3 and could not be "
                       "moved back (%4); %5.\nNo cache is left in its place until the program starts again, "
                       "which puts the new cache there with the records it could read; new "
                       "first-response records are not stored until then.")
                   .arg(path, check.detail, QFileInfo(moved.movedTo).absoluteFilePath(), moved.notMovedBack,
                        moved.error);
        m_storeErrorShown = true;
    } else {
        const int carried = qMax(moved.carriedOver, 0);
        text = QString("The first-response cache %1 was damaged (%2). It was moved aside to %3 and a "
                       "new cache was started.\n%4 waiting for upload %5 carried over.")
                   .arg(path, check.detail, QFileInfo(moved.movedTo).absoluteFilePath(), countOfRecords(carried),
                        carried == 1 ? "was" : "were");
        // The records counted were waiting for upload, but for those whose
        // state the file no longer tells: of those, the words say so.
        const int unsure = moved.unreadableMayBeUploaded;
        if (moved.unreadable > 0)
            text += QString("\n%1 could not be read and %2 in the moved-aside file%3.")
                        .arg(countOfRecords(moved.unreadable), moved.unreadable == 1 ? "remains" : "remain",
                             unsure <= 0 ? QString()
                             : unsure == 1 && moved.unreadable == 1
                                 ? QString(" (it may have been uploaded already)")
                             : unsure == moved.unreadable
                                 ? QString(" (some of them may have been uploaded already)")
                                 : QString(" (%1 of them may have been uploaded already)").arg(unsure));
        else if (moved.unreadable < 0)
            text += "\nIts records could not be read and remain in the moved-aside file.";
    }
    tell(text);
}

FirstResponse::~FirstResponse()
{
    commitStored();
    m_quitting = true;
    // The piece of file work under way ends early, meanwhile the runs stop.
    m_stop.store(true);
    {
        QMutexLocker lock(&m_sink->lock);
        m_sink->owner = nullptr;
    }
    // Quitting waits a few seconds at most. A run is asked to stop after its
    // record, then its link is cut; a record in flight stays pending (or is
    // found on the server by the next run).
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
    // The piece under way has been told to stop; what it finished is taken
    // as at any other end, and no further piece starts.
    if (m_jobThread) {
        m_jobThread->wait();
        jobEnded(m_job);
    }
    m_queue.clear();
    // What is still held waits in the side file already; a take that failed
    // is tried once more, and what the side file could not take yet too.
    storeHeld(false);
    if (!writeHeldFile({}))
        qWarning() << m_notKept.size() << "first response records held not kept at exit";
    m_heldFile.reset();
    commitStored();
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
    if (!SqliteHelper::validSerial(serial)) {
        qWarning() << "device serial with control characters refused";
        tell("Invalid serial number for device.");
        return;
    }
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
    commitStored();
    // The file may be worked on: the refused records go back once it is.
    if (m_write->testConnection())
        m_write->putBackSetAside();
    else
        m_putBackDue = true;

    // Tried on a thread of its own so that an unanswering server does not
    // freeze the window; the connection has a name of its own so that it
    // never meets a run's.
    QSharedPointer<PostgreHelper> check(
        new PostgreHelper(QString("%1-check-%2").arg(PostgreHelper::CONNECTION_NAME).arg(++checkCount), nullptr));
    check->copyParameters(*m_server);
    QSharedPointer<Sink> sink = m_sink;
    int events;
    {
        QMutexLocker lock(&m_sink->lock);
        events = ++m_sink->events;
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
    reapThreads();
    m_threads.append(thread);
    thread->start();
}

void FirstResponse::doUpload()
{
    // The run sees every record stored so far. A file whose check could
    // not run is checked again first.
    commitStored();
    startCacheCheck(true);
    rescueWhenIdle();
    if (m_uploading.load() || m_runDue) {
        qDebug() << "upload already in progress";
        return;
    }
    // No run reads a file before its whole check has ended, nor one being
    // rescued: this one starts when that work ends.
    if (!m_inUse && (m_checkState == CheckState::Running || m_jobThread || holdingRecords())) {
        m_runDue = true;
        emit cacheBeingChecked();
        return;
    }
    startRun();
}

void FirstResponse::startRun()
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
    // Another instance owns the cache, or it is damaged and could not be
    // moved aside: the run reports -4 without reading it. One whose check
    // could not run is read (each row's checksum guards what is sent), but
    // its marks are held.
    const bool readable = !m_inUse && !m_damagedInPlace && !isDamage(m_damage) &&
                          (m_checkState == CheckState::Done || m_checkState == CheckState::NotRun);
    auto *worker = new FirstResponseWorker(readable ? m_read : QSharedPointer<SqliteHelper>(), server, m_serial);
    worker->setUnmarked(m_unmarked);
    connect(worker, &FirstResponseWorker::resultReady, this, &FirstResponse::handleResults,
            Qt::DirectConnection);
    connect(worker, &FirstResponseWorker::cacheCounts, this, &FirstResponse::cacheCounts, Qt::DirectConnection);
    connect(worker, &FirstResponseWorker::damagedRecords, this, &FirstResponse::damagedRecords,
            Qt::QueuedConnection);
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    connect(worker, &QThread::finished, this, &FirstResponse::rescueWhenIdle);
    reapThreads();
    m_threads.append(worker);
    worker->start();
}

void FirstResponse::damagedRecords(int count)
{
    tell(count == 1 ? QString("1 record in the first-response cache is damaged and is kept aside, not uploaded.")
                    : QString("%1 records in the first-response cache are damaged and are kept aside, not "
                              "uploaded.")
                          .arg(count));
}

void FirstResponse::handleResults(const int &result)
{
    // The run closes its connections before its final code.
    if (result != -2) {
        m_uploading.store(false);
    } else {
        QMutexLocker lock(&m_sink->lock);
        ++m_sink->events;
    }
    emit uploadResults(result);
}

void FirstResponse::clearCache()
{
    commitStored();
    if (m_inUse)
        return;
    // What was handed over before the clearing and is not in the cache yet
    // is cleared with the rest (it counts as stored); a clearing that waits
    // for work on the file waits in the side file too.
    if (holdingRecords() || heldFilePending() || !cachePassedCheck())
        clearHeld();
    // Work on the file under way: the clearing follows that work.
    if (holdingRecords()) {
        m_clearDue = true;
        return;
    }
    // A file not yet checked is checked first, on the check's own thread:
    // a damaged one is moved aside with its records (a clearing would fail
    // on it, and the rescue would then bring back what the user cleared),
    // and the fresh one is cleared. Records handed over meanwhile are held
    // and stored after the clearing.
    if (!cachePassedCheck()) {
        m_clearDue = true;
        checkAfterDamage();
        for (const QSharedPointer<Job> &queued : m_queue)
            queued->beforeClear = queued->beforeClear || queued->kind == Job::Kind::CheckFirst;
        return;
    }
    clearNow();
}

void FirstResponse::clearNow()
{
    startCacheCheck();
    const QString cache = QFileInfo(SQLITE_PATH).absoluteFilePath();
    const QString notCleared("The first-response cache %1 could not be cleared (%2).\nThe records in it are kept "
                             "and will still be uploaded.");
    // Damaged in place, or no cache left: the user was told already.
    if (m_damagedInPlace || !QFileInfo(SQLITE_PATH).isFile())
        return;
    if (!m_write->testConnection() && !m_write->openConnection(SQLITE_PATH)) {
        qWarning() << "first response cache not cleared: not opened:" << m_write->lastFailure();
        tell(notCleared.arg(cache, m_write->lastFailure()));
        return;
    }
    QSqlQuery clear(*m_write->database());
    if (!clear.exec("DELETE FROM db_upload_data")) {
        // The records stay, and are uploaded: the user who asked is told.
        const QString why = clear.lastError().databaseText();
        qWarning() << "first response cache not cleared:" << why;
        tell(notCleared.arg(cache, why));
        return;
    }
    {
        QMutexLocker lock(&m_unmarked->lock);
        m_unmarked->clear();
    }
    emit cacheCounts(0, 0, -1, false);
}

SqliteHelper::AddResult FirstResponse::addData(const CacheRecord &record)
{
    if (m_inUse) {
        count(SqliteHelper::AddResult::InUse, record);
        return SqliteHelper::AddResult::InUse; // told at start-up
    }
    startCacheCheck();
    // Records held before a take that failed (a full disk) go in first: a
    // record stored before them would be out of turn, and a clearing held
    // among them would remove it at the next start.
    if (!holdingRecords() && heldFilePending() && (!m_takeTried.isValid() || m_takeTried.elapsed() >= 1000))
        storeHeld(true);
    if (holdingRecords() || heldFilePending()) {
        // What its values alone refuse needs no file: said now, not held.
        if (const std::optional<SqliteHelper::AddResult> refused = SqliteHelper::refusal(record)) {
            count(*refused, record);
            recordRefused(record, *refused);
            return *refused;
        }
        // Counted once stored, as a record of a transaction is at its commit.
        hold(record, false);
        return SqliteHelper::AddResult::Stored;
    }
    return store(record, true);
}

// Holds a record until the work on the file ends: after those held
// already, or before them (first). It is in the side file before the
// caller goes on.
void FirstResponse::hold(const CacheRecord &r, bool first)
{
    if (first)
        m_held.prepend(r);
    else
        m_held.append(r);
    ++m_counts.held;
    if (r.tally)
        ++r.tally->held;
    if (m_heldBatch.isEmpty())
        m_heldBatch = QUuid::createUuid().toString(QUuid::WithoutBraces);
    HeldEntry entry;
    if (HeldEntry::fromRecord(r, m_heldBatch, &entry))
        writeHeldFile({entry});
}

// Stores the held records in order, with those an earlier run left in the
// side file, unless the file is worked on again.
void FirstResponse::storeHeld(bool mayCheckDamage)
{
    if (!holdingRecords() && heldFilePending())
        takeHeldFile(mayCheckDamage);
}

// A clearing under way: the held records, and those an earlier run left,
// were handed over before it, so they go with the rest of the cache, and
// count as stored. The side file notes the clearing after them.
void FirstResponse::clearHeld()
{
    for (const CacheRecord &r : qAsConst(m_held)) {
        --m_counts.held;
        if (r.tally)
            --r.tally->held;
        count(SqliteHelper::AddResult::Stored, r);
    }
    m_held.clear();
    m_fromFile.clear();
    m_notKept.clear();
    if (m_heldBatch.isEmpty())
        m_heldBatch = QUuid::createUuid().toString(QUuid::WithoutBraces);
    writeHeldFile({HeldEntry::clearingEntry(m_heldBatch)});
}

SqliteHelper::AddResult FirstResponse::store(const CacheRecord &r, bool mayCheckDamage)
{
    auto open = [&] {
        if (!m_write->testConnection() && !m_write->openConnection(SQLITE_PATH))
            return false;
        if (r.checkExist)
            beginBatch();
        return true;
    };
    SqliteHelper::AddResult result = SqliteHelper::AddResult::Failed;
    if (open())
        result = m_write->addData(r);
    // A failed statement may end the transaction (SQLite rolls back on a
    // full disk or an I/O error): what it held is committed now, or the
    // user is told it was lost.
    if (result == SqliteHelper::AddResult::Failed)
        commitStored();
    // A cache damaged under us is checked and replaced, and the record,
    // held with those that follow, goes to the new one.
    if (result == SqliteHelper::AddResult::Failed && mayCheckDamage && m_write->lastFailureWasDamage()) {
        hold(r, true);
        checkAfterDamage();
        return SqliteHelper::AddResult::Stored;
    }
    // A stored record of a transaction is counted at its commit, and only
    // then ends a stretch of store failures.
    const bool awaitsCommit = m_batchOpen && result == SqliteHelper::AddResult::Stored;
    if (awaitsCommit) {
        ++m_batchRecords;
        if (!m_batchTallies.isEmpty() && m_batchTallies.last().first == r.tally)
            ++m_batchTallies.last().second;
        else
            m_batchTallies.append(qMakePair(r.tally, 1));
    } else {
        count(result, r);
    }
    if (m_batchOpen && (!r.checkExist || m_batchRecords >= BATCH_RECORDS || m_batchAge.elapsed() >= BATCH_MS))
        commitStored();

    switch (result) {
    case SqliteHelper::AddResult::Failed:
        storeFailed(m_write->lastFailure());
        break;
    case SqliteHelper::AddResult::BadTime:
    case SqliteHelper::AddResult::BadSerial:
        recordRefused(r, result);
        break;
    case SqliteHelper::AddResult::Stored:
        if (!awaitsCommit)
            m_storeErrorShown = false;
        m_refusalShown = false;
        break;
    case SqliteHelper::AddResult::NoPosition:
    case SqliteHelper::AddResult::Duplicate:
    case SqliteHelper::AddResult::InUse:
        break;
    }
    return result;
}

namespace {
void addTo(FirstResponse::StoreCounts &counts, SqliteHelper::AddResult result, qint64 records = 1)
{
    using R = SqliteHelper::AddResult;
    switch (result) {
    case R::Stored: counts.stored += records; break;
    case R::NoPosition: counts.noPosition += records; break;
    case R::Duplicate: counts.duplicate += records; break;
    case R::BadTime: counts.badTime += records; break;
    case R::BadSerial: counts.badSerial += records; break;
    case R::Failed: counts.failed += records; break;
    case R::InUse: counts.inUse += records; break;
    }
}
} // namespace

// Into the cache's counts and the record's own tally.
void FirstResponse::count(SqliteHelper::AddResult result, const CacheRecord &r)
{
    addTo(m_counts, result);
    if (r.tally)
        addTo(*r.tally, result);
}

void FirstResponse::beginBatch()
{
    if (m_batchOpen)
        return;
    // Immediate: the write lock is taken here, waiting out an upload run's
    // marks, rather than refused at the first insert after them. Without
    // a transaction the records are committed one by one.
    QSqlQuery begin(*m_write->database());
    if (!begin.exec("BEGIN IMMEDIATE")) {
        qDebug() << "cache transaction not begun:" << begin.lastError().text();
        return;
    }
    m_batchOpen = true;
    m_batchRecords = 0;
    m_batchTallies.clear();
    m_batchAge.start();
    m_batchTimer->start();
}

bool FirstResponse::commitStored()
{
    if (!m_batchOpen)
        return true;
    m_batchOpen = false;
    m_batchTimer->stop();
    const int records = m_batchRecords;
    m_batchRecords = 0;
    const QVector<QPair<QSharedPointer<StoreCounts>, int>> tallies = std::move(m_batchTallies);
    m_batchTallies.clear();
    QSqlQuery commit(*m_write->database());
    const bool committed = commit.exec("COMMIT");
    const SqliteHelper::AddResult result =
        committed ? SqliteHelper::AddResult::Stored : SqliteHelper::AddResult::Failed;
    addTo(m_counts, result, records);
    for (const auto &tally : tallies)
        if (tally.first)
            addTo(*tally.first, result, tally.second);
    if (committed) {
        if (records > 0)
            m_storeErrorShown = false;
        return true;
    }
    qWarning() << "first response records not committed:" << commit.lastError().text();
    QSqlQuery(*m_write->database()).exec("ROLLBACK");
    if (records > 0)
        storeFailed(commit.lastError().databaseText());
    return false;
}

// The message appears once per stretch of failures, not once per record.
// A cache file that holds records and cannot be written is said to be so,
// with the reason; it is kept as it is.
void FirstResponse::storeFailed(const QString &sqliteSays)
{
    qDebug() << "first response record not stored:" << sqliteSays;
    if (m_storeErrorShown)
        return;
    m_storeErrorShown = true;
    QString why = cacheWriteProblem(SQLITE_PATH);
    if (why.isEmpty())
        why = sqliteSays;
    tellCannotWrite(why);
}

void FirstResponse::tellCannotWrite(const QString &why)
{
    const QFileInfo cache(SQLITE_PATH);
    if (cache.isFile() && !why.isEmpty())
        tell(QString("The first-response cache %1 cannot be written (%2).\nNew first-response records are "
                     "not stored until it can be written; the records already in it are kept.")
                 .arg(cache.absoluteFilePath(), why));
    else
        tell("Cannot store data on disk\nPlease check write privileges for program directory.");
}

void FirstResponse::recordRefused(const CacheRecord &r, SqliteHelper::AddResult result)
{
    if (m_refusalShown)
        return;
    if (result == SqliteHelper::AddResult::BadTime) {
        tell(QString("Record %1 of group %2 was not stored: its date and time "
                     "(%3-%4-%5 %6:%7:%8) are not valid.")
                 .arg(r.id)
                 .arg(r.groupId)
                 .arg(r.year)
                 .arg(r.month)
                 .arg(r.day)
                 .arg(r.hour)
                 .arg(r.minute)
                 .arg(r.second));
    } else if (result == SqliteHelper::AddResult::BadSerial) {
        tell(QString("Record %1 of group %2 was not stored: its serial number contains "
                     "control characters.")
                 .arg(r.id)
                 .arg(r.groupId));
    } else {
        return; // a record without a position is skipped without a word
    }
    m_refusalShown = true;
}

// The side file (held_file.h): each record held goes in as it is held;
// the next start, or the end of the work on the file, takes it whole into
// the cache. Its batches go into the cache (table held_taken) in the
// transaction that takes its entries, so that a side file left behind by a
// crash after that commit is known as taken, entry by entry: nothing in it
// is ever rewritten under a new batch.

// Whether the side file, or memory, holds what is not in the cache yet.
bool FirstResponse::heldFilePending() const
{
    return !m_held.isEmpty() || !m_fromFileBatch.isEmpty() || !m_heldBatch.isEmpty();
}

// Appends entries to the side file, after those it could not take before;
// false while any of them is kept in memory only (a full disk, a folder
// that cannot be written), which the user is told once.
bool FirstResponse::writeHeldFile(const QVector<HeldEntry> &entries)
{
    if (!m_heldFile)
        m_heldFile.reset(new HeldFile(HELD_PATH));
    m_notKept += entries;
    int kept = 0;
    while (kept < m_notKept.size() && m_heldFile->append(m_notKept[kept]))
        ++kept;
    m_notKept.remove(0, kept);
    if (m_notKept.isEmpty())
        return true;
    if (!m_notKeptTold && !m_quitting) {
        m_notKeptTold = true;
        tell(QString("First-response records held while the cache is checked or repaired cannot be written to "
                     "%1 (%2).\nThey are kept in memory only, and are lost if the program stops before they are "
                     "stored in the cache.")
                 .arg(QFileInfo(HELD_PATH).absoluteFilePath(), m_heldFile->error()));
    }
    return false;
}

namespace {
QString apartName()
{
    const QString stamp = QDateTime::currentDateTime().toString("yyyyMMdd-hhmmss");
    return freeName(QString("%1.unreadable-%2").arg(FirstResponse::HELD_PATH, stamp));
}
} // namespace

// Moves the side file, with its log, under a name of its own, for whoever
// looks into it: the next side file must not take its place. Rename
// refuses a name that is taken. text: what the user is told, %1 the file.
void FirstResponse::keepHeldFileApart(const QString &text)
{
    m_heldFile->close();
    QString kept = apartName();
    if (renameNoReplace(HELD_PATH, kept) == 0) {
        for (const char *log : {"-wal", "-shm"})
            if (nameTaken(HELD_PATH + log))
                renameNoReplace(HELD_PATH + log, kept + log);
        syncFolder(HELD_PATH);
    } else {
        kept = HELD_PATH;
    }
    qWarning() << "first response side file kept apart:" << kept;
    if (!m_quitting)
        tell(text.arg(QFileInfo(kept).absoluteFilePath()));
}

void FirstResponse::readHeldFile()
{
    // Left by the side file's earlier writer, cut off: the file it was to
    // replace holds.
    QFile::remove(HELD_PATH + ".new");
    QFile::remove(HELD_PATH + ".new-journal");
    m_heldFile.reset(new HeldFile(HELD_PATH));
    const HeldFile::Contents contents = m_heldFile->read();
    if (contents.state == HeldFile::State::Absent)
        return;
    if (contents.state == HeldFile::State::Unreadable) {
        qWarning() << "first response side file unreadable:" << contents.error;
        keepHeldFileApart("The first-response records kept at the last exit in %1 could not be read; the file is "
                          "kept.");
        return;
    }
    if (contents.entries.isEmpty()) {
        m_heldFile->remove(); // made, and cut off before its first entry
        return;
    }
    QVector<HeldEntry> failing;
    QVector<qint64> failingSeqs;
    for (const HeldEntry &e : contents.entries) {
        if (!m_fromFileBatch.contains(e.batch))
            m_fromFileBatch << e.batch;
        if (e.whole()) {
            m_fromFile.append(e);
        } else {
            failing.append(e);
            failingSeqs.append(e.seq);
        }
    }
    // Taken in, nothing would tell them from a record as it was held: they
    // go into a file of their own, and out of the side file.
    if (failing.isEmpty())
        return;
    const QString apart = apartName();
    QString why;
    if (HeldFile::writeApart(apart, failing, &why) && m_heldFile->drop(failingSeqs)) {
        qWarning() << failing.size() << "first response records of the side file fail their checksum:" << apart;
        tell(QString("%1 first-response %2 kept at the last exit %3 not match %4 checksum: %5 not stored, and %6 "
                     "kept apart in %7.")
                 .arg(failing.size())
                 .arg(failing.size() == 1 ? "record" : "records", failing.size() == 1 ? "does" : "do",
                      failing.size() == 1 ? "its" : "their", failing.size() == 1 ? "it is" : "they are",
                      failing.size() == 1 ? "is" : "are", QFileInfo(apart).absoluteFilePath()));
        return;
    }
    // Not written apart: the side file itself is kept, once what it holds
    // whole is taken.
    QFile::remove(apart);
    m_failingInHeldFile = failing.size();
    qWarning() << "first response records failing their checksum not kept apart:" << why;
}

// Takes into the cache, in one transaction, the side file's entries left
// by an earlier run whose batches it has not taken yet (a clearing removes
// what the cache held before it), then the records this run holds; notes
// the side file's batches as taken; then removes the side file.
bool FirstResponse::takeHeldFile(bool mayCheckDamage)
{
    m_takeTried.start();
    commitStored();
    if (!m_heldFile)
        m_heldFile.reset(new HeldFile(HELD_PATH));
    if (!m_write->testConnection() && !m_write->openConnection(SQLITE_PATH)) {
        storeFailed(m_write->lastFailure());
        return false;
    }
    QSqlDatabase db = *m_write->database();
    QSqlQuery q(db);
    bool damage = false;
    auto failed = [&](const QString &why) {
        qWarning() << "first response records held not taken:" << why;
        QSqlQuery(db).exec("ROLLBACK");
        // At quit they wait in the side file for the next start: nothing to say.
        if (damage && mayCheckDamage)
            checkAfterDamage();
        else if (!m_quitting)
            storeFailed(why);
        return false;
    };
    if (!q.exec("BEGIN IMMEDIATE"))
        return failed(q.lastError().databaseText());
    if (!q.exec(SqliteHelper::CREATE_HELD_TAKEN) || !q.exec("SELECT batch FROM held_taken"))
        return failed(q.lastError().databaseText());
    QSet<QString> taken;
    while (q.next())
        taken.insert(q.value(0).toString());
    q.finish();
    int earlier = 0;
    bool cleared = false;
    for (const HeldEntry &e : qAsConst(m_fromFile)) {
        if (taken.contains(e.batch))
            continue;
        if (e.clearing) {
            if (!q.exec("DELETE FROM db_upload_data"))
                return failed(q.lastError().databaseText());
            cleared = true;
            earlier = 0;
            continue;
        }
        const SqliteHelper::AddResult result = m_write->addRow(e.values, e.checkExist);
        if (result == SqliteHelper::AddResult::Failed) {
            damage = m_write->lastFailureWasDamage();
            return failed(m_write->lastFailure());
        }
        earlier += result == SqliteHelper::AddResult::Stored;
    }
    QVector<SqliteHelper::AddResult> results;
    for (const CacheRecord &r : qAsConst(m_held)) {
        const SqliteHelper::AddResult result = m_write->addData(r);
        if (result == SqliteHelper::AddResult::Failed) {
            damage = m_write->lastFailureWasDamage();
            return failed(m_write->lastFailure());
        }
        results.append(result);
    }
    // Notes of side files long gone go; those of the one on disk stay
    // until it is gone too.
    QStringList batches = m_fromFileBatch;
    if (!m_heldBatch.isEmpty())
        batches << m_heldBatch;
    QStringList onDisk;
    if (m_heldFile->batches(&onDisk)) {
        QStringList keep = batches + onDisk;
        for (const QString &batch : qAsConst(taken))
            if (!keep.contains(batch)) {
                q.prepare("DELETE FROM held_taken WHERE batch = ?");
                q.addBindValue(batch);
                if (!q.exec())
                    return failed(q.lastError().databaseText());
            }
    }
    for (const QString &batch : qAsConst(batches)) {
        q.prepare("INSERT OR IGNORE INTO held_taken (batch) VALUES (?)");
        q.addBindValue(batch);
        if (!q.exec())
            return failed(q.lastError().databaseText());
    }
    if (!q.exec("COMMIT"))
        return failed(q.lastError().databaseText());

    for (int i = 0; i < results.size(); ++i) {
        const CacheRecord &r = m_held[i];
        --m_counts.held;
        if (r.tally)
            --r.tally->held;
        count(results[i], r);
        if (results[i] == SqliteHelper::AddResult::Stored)
            m_storeErrorShown = false;
    }
    qDebug() << "first response records held taken:" << earlier << "of an earlier run," << results.size()
             << "of this one";
    m_held.clear();
    m_notKept.clear();
    m_fromFile.clear();
    m_fromFileBatch.clear();
    m_heldBatch.clear();
    // Taken: a crash from here on finds them noted.
    if (m_failingInHeldFile > 0) {
        const int failing = std::exchange(m_failingInHeldFile, 0);
        keepHeldFileApart(QString("%1 first-response %2 kept at the last exit %3 not match %4 checksum and %5 "
                                  "not stored; the file that holds %6 is kept as %7.")
                              .arg(failing)
                              .arg(failing == 1 ? "record" : "records", failing == 1 ? "does" : "do",
                                   failing == 1 ? "its" : "their", failing == 1 ? "was" : "were",
                                   failing == 1 ? "it" : "them", "%1"));
    } else if (!m_heldFile->remove()) {
        qWarning() << "first response side file not removed:" << m_heldFile->error();
    }
    if (cleared) {
        QMutexLocker lock(&m_unmarked->lock);
        m_unmarked->clear();
    }
    if (earlier > 0 && !m_quitting)
        tell(QString("%1 first-response %2 kept at the last exit %3 stored in the cache.")
                 .arg(earlier)
                 .arg(earlier == 1 ? "record" : "records", earlier == 1 ? "was" : "were"));
    return true;
}
