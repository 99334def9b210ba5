#include "data/first_response.h"

#include "data/first_response_worker.h"
#include "data/postgre_helper.h"
#include "data/sqlite_helper.h"

#include <QDebug>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QMutex>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>
#include <QTimer>

#include <algorithm>

const QString FirstResponse::SQLITE_PATH = QStringLiteral("firstResponse.sqlite");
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

// Work on the file that no store may meet, on a thread of its own: a whole
// check, a rescue, or a check ending in a rescue when it finds damage.
struct FirstResponse::Job {
    bool check = false;     // the whole file is checked first
    CacheCheck damage;      // damage known already: rescued without a check
    bool mayRescue = true;  // false while a run reads the file: it is moved aside later
    bool atOpen = false;    // the cache is opened for writing when it ends
    QString file;
    // Results, read once the thread has ended.
    CacheCheck found;
    bool rescued = false;
    CacheRescue moved;
};

namespace {
bool isDamage(const CacheCheck &check)
{
    return check.state == CacheCheck::State::Damaged || check.state == CacheCheck::State::NotAFile;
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
    // A few pages only: the whole file is read later, on a thread of its own.
    const CacheCheck quick = checkCacheFile(SQLITE_PATH, CheckDepth::Quick);
    if (isDamage(quick)) {
        QSharedPointer<Job> job(new Job);
        job->damage = quick;
        job->atOpen = true;
        startJob(job);
        return;
    }
    openWritable();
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
    return m_jobThread || isDamage(m_damage) || m_clearDue;
}

// Runs and marks wait until the file has passed its check again.
void FirstResponse::holdMarks()
{
    QMutexLocker lock(&m_unmarked->lock);
    m_unmarked->held = !cachePassedCheck();
}

void FirstResponse::startCacheCheck(bool again)
{
    // No check under a rescue (its end says what the file is), nor at quit.
    if (m_inUse || m_jobThread || m_quitting)
        return;
    if (m_checkState != CheckState::NotStarted && !(again && m_checkState == CheckState::NotRun))
        return;
    m_checkState = CheckState::Running;
    holdMarks();
    const QString file = QFileInfo(SQLITE_PATH).absoluteFilePath();
    const int generation = m_generation;
    // The destructor stops and waits for the thread before this goes.
    m_checkThread = QThread::create([this, file, generation] {
        const CacheCheck check = checkCacheFile(file, CheckDepth::Full, &m_stopCheck);
        QMetaObject::invokeMethod(
            this, [this, check, generation] { cacheCheckEnded(check, generation); }, Qt::QueuedConnection);
    });
    m_checkThread->start(QThread::LowPriority);
}

void FirstResponse::cacheCheckEnded(const CacheCheck &check, int generation)
{
    m_checkThread->wait();
    delete m_checkThread;
    m_checkThread = nullptr;
    // A file moved aside meanwhile is no longer the cache; one that could
    // not be read was not checked.
    const bool current = generation == m_generation;
    const bool damaged = current && isDamage(check);
    const bool notRun =
        current && (check.state == CacheCheck::State::Inaccessible || check.state == CacheCheck::State::Stopped);
    m_checkState = notRun ? CheckState::NotRun : CheckState::Done;
    if (notRun)
        qWarning() << "first response cache could not be checked:" << check.detail;
    if (damaged) {
        m_damage = check;
        rescueWhenIdle();
    }
    holdMarks();
    emit cacheChecked(damaged);
    startDueRun();
}

// An upload run reads the file: the damage found is dealt with when it ends.
void FirstResponse::rescueWhenIdle()
{
    if (!isDamage(m_damage) || m_uploading.load() || m_jobThread)
        return;
    QSharedPointer<Job> job(new Job);
    job->damage = m_damage;
    startJob(job);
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
    if (m_jobThread)
        return;
    QSharedPointer<Job> job(new Job);
    job->check = true;
    job->mayRescue = !m_uploading.load();
    startJob(job);
}

void FirstResponse::startJob(const QSharedPointer<Job> &job)
{
    // What the open transaction holds goes into the file first, so that it
    // is carried over with the rest; then records are held until the end.
    commitStored();
    m_write->closeConnection();
    {
        QMutexLocker lock(&m_unmarked->lock);
        m_unmarked->held = true;
    }
    m_damage = CacheCheck();
    job->file = QFileInfo(SQLITE_PATH).absoluteFilePath();
    m_job = job;
    // The destructor waits for the thread before this goes.
    m_jobThread = QThread::create([this, job] {
        CacheCheck damage = job->damage;
        if (job->check) {
            job->found = checkCacheFile(job->file, CheckDepth::Full);
            damage = job->found;
        }
        if (job->mayRescue && isDamage(damage)) {
            qWarning() << "first response cache damaged:" << damage.detail;
            job->damage = damage;
            job->moved = rescueCacheFile(job->file, damage);
            job->rescued = true;
        }
        QMetaObject::invokeMethod(this, [this, job] { jobEnded(job); }, Qt::QueuedConnection);
    });
    m_jobThread->start();
}

void FirstResponse::jobEnded(QSharedPointer<Job> job)
{
    if (job != m_job)
        return; // dealt with at quit
    m_jobThread->wait();
    delete m_jobThread;
    m_jobThread = nullptr;
    m_job.reset();

    const CacheRescue &moved = job->moved;
    const bool damaged = job->check && isDamage(job->found);
    bool writable = true;
    if (job->rescued) {
        if (moved.movedAside) {
            ++m_generation;
            // A fresh file, written here: nothing in it is unchecked. The rows
            // carried over have new ids, so marks kept for the old ones go
            // (their records are found on the server and only marked).
            m_damagedInPlace = false;
            if (m_checkState != CheckState::Running)
                m_checkState = CheckState::Done;
            QMutexLocker lock(&m_unmarked->lock);
            m_unmarked->clear();
        } else {
            m_damagedInPlace = true;
        }
        // Damaged in place, or moved aside with nothing in its place: not
        // opened again, so that what the user is told holds.
        writable = moved.movedAside && moved.error.isEmpty();
    } else if (damaged) {
        m_damage = job->found; // a run reads it: moved aside when it ends
    } else if (job->check && m_checkState != CheckState::Running) {
        // A check that could not run is no pass.
        const bool notRun = job->found.state == CacheCheck::State::Inaccessible ||
                            job->found.state == CacheCheck::State::Stopped;
        m_checkState = notRun ? CheckState::NotRun : CheckState::Done;
    }
    if (job->atOpen)
        openWritable();
    else if (writable && !m_write->testConnection())
        m_write->openConnection(SQLITE_PATH);
    if (m_clearDue && !isDamage(m_damage)) {
        m_clearDue = false;
        clearNow();
    }
    holdMarks();
    // Right after a check that found no damage, a store failing as if it
    // did is a failure, not a reason to check again.
    storeHeld(!(job->check && !damaged));
    rescueWhenIdle();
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
        // Moved aside, yet no new cache took its place, and it could not go
        // back: no cache is left where the program keeps it.
        text = QString("The first-response cache %1 was damaged (%2). It was moved aside to %3 and could not be "
                       "moved back (%4); %5.\nNo cache is left in its place: its records remain in the moved-aside "
                       "file, and new first-response records are not stored until a new cache can be started.")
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
    m_stopCheck.store(true);
    if (m_checkThread) {
        m_checkThread->wait();
        delete m_checkThread;
        m_checkThread = nullptr;
    }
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
    // A rescue or a clearing under way ends first, and the records held
    // meanwhile go into the cache that results (a damage a run kept from
    // being moved aside is dealt with now that no run reads the file, when
    // records or a clearing wait for it). A few rounds at most: each
    // rescue leaves a fresh file.
    for (int round = 0; round < 3; ++round) {
        if (!m_jobThread && m_held.isEmpty() && !m_clearDue)
            break;
        rescueWhenIdle();
        if (!m_jobThread)
            break;
        m_jobThread->wait();
        jobEnded(m_job);
    }
    if (!m_held.isEmpty())
        qWarning() << m_held.size() << "first response records not stored at exit";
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
    if (m_write->testConnection())
        m_write->putBackSetAside();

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
    // Work on the file under way: what was handed over before the clearing
    // is cleared with the rest (it counts as stored), and the clearing
    // follows that work.
    if (holdingRecords()) {
        clearHeld();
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
        return;
    }
    clearNow();
}

void FirstResponse::clearNow()
{
    startCacheCheck();
    if (!m_write->testConnection())
        return;
    QSqlQuery clear(*m_write->database());
    const bool cleared = clear.exec("DELETE FROM db_upload_data");
    {
        QMutexLocker lock(&m_unmarked->lock);
        m_unmarked->clear();
    }
    if (cleared)
        emit cacheCounts(0, 0, -1, false);
}

SqliteHelper::AddResult FirstResponse::addData(const CacheRecord &record)
{
    if (m_inUse) {
        count(SqliteHelper::AddResult::InUse, record);
        return SqliteHelper::AddResult::InUse; // told at start-up
    }
    startCacheCheck();
    if (holdingRecords()) {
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
// already, or before them (first).
void FirstResponse::hold(const CacheRecord &r, bool first)
{
    if (first)
        m_held.prepend(r);
    else
        m_held.append(r);
    ++m_counts.held;
    if (r.tally)
        ++r.tally->held;
}

// Stores the held records in order, unless the file is worked on again.
void FirstResponse::storeHeld(bool mayCheckDamage)
{
    while (!holdingRecords() && !m_held.isEmpty()) {
        const CacheRecord r = m_held.takeFirst();
        --m_counts.held;
        if (r.tally)
            --r.tally->held;
        store(r, mayCheckDamage);
    }
}

// A clearing under way: the held records were handed over before it, so
// they go with the rest of the cache, and count as stored.
void FirstResponse::clearHeld()
{
    for (const CacheRecord &r : qAsConst(m_held)) {
        --m_counts.held;
        if (r.tally)
            --r.tally->held;
        count(SqliteHelper::AddResult::Stored, r);
    }
    m_held.clear();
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
