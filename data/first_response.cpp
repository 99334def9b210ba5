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
#include <QLocale>
#include <QMutex>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>
#include <QScopeGuard>
#include <QTimer>
#include <QUuid>
#include <QVariant>

#include <algorithm>
#include <cstring>
#include <memory>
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

// Where a parameter check and a piece of work on the file report; cleared
// when the object goes, so that a check still waiting for its server, or a
// piece that quitting no longer waits for, never reaches a destroyed object.
struct FirstResponse::Sink {
    QMutex lock;
    FirstResponse *owner = nullptr;
    // New parameters set and runs begun: a check's failure is old news once
    // newer parameters were set, or a run, which reports on the server
    // itself, has begun since the check began. Told then, it would land
    // among that run's codes as if it were the run's end.
    int events = 0;
    // Set at quit: the piece of work under way ends early.
    std::atomic<bool> stop{false};
    // A piece of work runs; the lock on the cache, held for one still
    // running after the object went, until it ends.
    bool pieceRunning = false;
    std::unique_ptr<CacheLock> leftLock;
};

// One piece of work on the file, done on the worker thread: what it is, and
// what it found the file to be.
struct FirstResponse::Job {
    enum class Kind {
        Check,           // a whole check
        CheckThenRescue, // a whole check, then the rescue of damage it finds
        Rescue,          // the rescue of damage found before
    };
    using Outcome = CacheLife::Outcome;
    Kind kind = Kind::CheckThenRescue;
    QString file;
    CacheCheck damage;        // the damage found, or known before a Rescue
    FileIdentity damagedFile; // the file it was found in
    // Results, read once the thread has ended.
    Outcome outcome = Outcome::Stopped;
    CacheCheck found;  // what the check found
    CacheRescue moved; // what the rescue did
    QByteArray identity; // the cache's, as this run knows it: the rescued cache gets it
};

namespace {
bool isDamage(const CacheCheck &check)
{
    return check.state == CacheCheck::State::Damaged || check.state == CacheCheck::State::NotAFile;
}

// What a rescue that could not be built waits for, as the message puts it
// ("once ..., "); empty when nothing it lacked can be seen coming back. A
// limit on the size of files is named as such: the folder may well have
// the room.
QString rescueAwaits(CacheRescue::Failure lacked, const QString &file)
{
    using F = CacheRescue::Failure;
    auto size = [](qint64 bytes) { return QLocale::c().formattedDataSize(bytes, 0, QLocale::DataSizeSIFormat); };
    if (lacked == F::NoRights)
        return QString("once its folder can be written, ");
    if (lacked != F::NoRoom)
        return QString();
    qint64 each = 0;
    const qint64 limit = rescueFileSizeLimit(file, &each);
    if (limit < 0)
        return QString("once its folder has %1 free, ").arg(size(rescueRoom(file)));
    return QString("once the program's file-size limit of %1 allows files of %2, ").arg(size(limit), size(each));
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
      m_retryTimer(new QTimer(this)), m_batchTimer(new QTimer(this))
{
    m_sink->owner = this;
    m_heldRecords = new HeldRecords(HELD_PATH, SQLITE_PATH, this);
    connect(m_heldRecords, &HeldRecords::tell, this, [this](const QString &text, HeldRecords::Told kind) {
        tell(text, kind == HeldRecords::Told::Information ? MessageKind::Information
                   : kind == HeldRecords::Told::Warning   ? MessageKind::Warning
                                                          : MessageKind::Error);
    });
    // A take that failed (a full disk) is tried again after its pause, also
    // when no record comes.
    connect(m_heldRecords, &HeldRecords::takeAgain, this, [this] {
        if (!m_quitting)
            storeHeld(true);
    });
    m_batchTimer->setSingleShot(true);
    m_batchTimer->setInterval(BATCH_MS);
    connect(m_batchTimer, &QTimer::timeout, this, &FirstResponse::commitStored);
    m_retryTimer->setSingleShot(true);
    connect(m_retryTimer, &QTimer::timeout, this, &FirstResponse::retryDue);
    // The read connection is opened by each run inside its own thread.
    m_read->setDatabaseName(SQLITE_PATH);
    openCache();
    m_constructed = true;
}

QString FirstResponse::messageTitle(MessageKind kind)
{
    return kind == MessageKind::Error ? MESSAGE_TITLE : QStringLiteral("First response cache");
}

void FirstResponse::tell(const QString &text, MessageKind kind)
{
    if (m_deferTells) {
        m_deferred.append({text, kind});
        return;
    }
    if (m_constructed)
        emit message(text, kind);
    else
        QMetaObject::invokeMethod(this, [this, text, kind] { emit message(text, kind); }, Qt::QueuedConnection);
}

void FirstResponse::setActivity(Activity activity)
{
    if (activity == m_activity)
        return;
    m_activity = activity;
    emit activityChanged(activity);
}

namespace {
// What a start made of a rescue cut short, in the words the user is told:
// a repair finished, unless records could not be read; one that waits.
QList<QPair<QString, FirstResponse::MessageKind>> cutRescueTexts(const CutRescue &cut)
{
    using K = FirstResponse::MessageKind;
    QList<QPair<QString, K>> texts;
    const QString cache = QFileInfo(FirstResponse::SQLITE_PATH).absoluteFilePath();
    auto full = [](const QString &name) { return QFileInfo(name).absoluteFilePath(); };
    const QString repair("The repair of the first-response cache cut short at the last exit ");
    if (!cut.finished.isEmpty() && cut.taken < 0) {
        texts.append({repair + QString("was finished at this start: the repaired cache took its place as %1, "
                                       "and the damaged file is kept as %2.")
                                   .arg(cache, full(cut.finished)),
                      K::Information});
    } else if (!cut.finished.isEmpty()) {
        QString text = repair + QString("was finished at this start: %1 waiting for upload %2 taken from the "
                                        "repaired cache into the cache started since at %3")
                                    .arg(countOfRecords(cut.taken), cut.taken == 1 ? "was" : "were", cache);
        if (cut.present > 0)
            text += QString(" (%1 in it already)").arg(cut.present);
        text += QString(". The damaged file is kept as %1.").arg(full(cut.finished));
        if (cut.unreadable > 0)
            text += QString("\n%1 of the repaired cache could not be read and %2 in %3.")
                        .arg(countOfRecords(cut.unreadable), cut.unreadable == 1 ? "remains" : "remain",
                             cut.keptIn.isEmpty() ? QString("it") : full(cut.keptIn));
        texts.append({text, cut.unreadable > 0 ? K::Warning : K::Information});
    }
    if (!cut.error.isEmpty())
        texts.append({repair + QString("could not be finished at this start: %1.\nThe records waiting for upload in "
                                       "the repaired cache are kept there; the next start tries again.%2")
                                   .arg(cut.error, cut.blocked ? QString("\nNew first-response records are not "
                                                                         "stored until then.")
                                                               : QString()),
                      K::Warning});
    return texts;
}
} // namespace
// Every event of the file's life comes here: its next state, then what
// that state asks for. A step that only changes the state hands the same
// event to the new state (a rescue's end met in HeldForCheck is Rescuing's).
void FirstResponse::on(CacheLife::Event event, CacheLife::Outcome outcome)
{
    CacheLife::Input in{event, outcome, m_uploading.load(), m_quitting};
    // Right after a check that found no damage, a store failing as if it
    // did is a failure, not a reason to check again.
    const bool mayCheckDamage = !(event == CacheLife::Event::PieceEnded && outcome == CacheLife::Outcome::Sound);
    for (int steps = 0; steps < 3; ++steps) {
        const FileState from = m_life.state();
        const CacheLife::Step step = m_life.next(in);
        if (step.next != from && !enter(step.next, step.why))
            return;
        if (step.action != CacheLife::Action::None) {
            act(step.action, mayCheckDamage);
            return;
        }
        if (step.next == from)
            return;
    }
}

// Every change of the file's state goes through here.
bool FirstResponse::enter(FileState next, const char *why)
{
    const bool held = holdingRecords();
    if (!m_life.enter(next, why))
        return false;
    // What the open transaction holds goes into the file first, so that the
    // work on it sees it.
    if (!held && holdingRecords())
        commitStored();
    using S = FileState;
    if (next != S::DamagedInPlace && next != S::CheckMissed)
        m_retryTimer->stop();
    holdMarks();
    // Nothing is told from a destructor's last step: its listeners may be
    // going too.
    if (next != S::Closed)
        setActivity(next == S::Checking || next == S::HeldForCheck ? Activity::Checking
                    : next == S::Rescuing                        ? Activity::Repairing
                                                                 : Activity::Idle);
    return true;
}

void FirstResponse::act(CacheLife::Action action, bool mayCheckDamage)
{
    using A = CacheLife::Action;
    switch (action) {
    case A::None: break;
    case A::StartCheck:
    case A::StartCheckThenRescue:
    case A::StartRescue: startWork(action); break;
    case A::StoreHeld: workEnded(mayCheckDamage); break;
    case A::RescueNotMoved: rescueFailed(); break;
    case A::CheckNotRun: checkNotRun(); break;
    }
}

bool FirstResponse::cachePassedCheck() const
{
    return m_life.state() == FileState::Checked;
}

bool FirstResponse::cacheCheckRunning() const
{
    return m_job && m_job->kind == Job::Kind::Check;
}

void FirstResponse::openCache()
{
    using E = CacheLife::Event;
    if (m_lock.acquire(SQLITE_PATH) == CacheLock::Result::InUse) {
        on(E::OpenedInUse);
        qWarning() << "first response cache in use by another instance";
        tell(QString("The first-response cache %1 is in use by another running instance of the "
                     "program.\nThis instance does not store or upload first-response records.")
                 .arg(QFileInfo(SQLITE_PATH).absoluteFilePath()),
             MessageKind::Error);
        return;
    }
    // A rescue cut short by a quit or a crash is finished or undone first,
    // and what became of it said.
    const CutRescue cut = finishCutRescue(SQLITE_PATH);
    for (const auto &told : cutRescueTexts(cut))
        tell(told.first, told.second);
    // A rescued cache that waits for the name is the cache side files name.
    m_heldRecords->expectIdentity(cut.waitingIdentity);
    readHeldFile();
    // Something else has the cache's name and a rescued cache waits for it:
    // hands off the name; nothing is made there, checked, moved away or read
    // (said above), and records are held, after those the side file holds.
    if (cut.blocked) {
        on(E::OpenedBlocked);
        return;
    }
    // A few pages only: the whole file is read later, on a thread of its own.
    const CacheCheck quick = checkCacheFile(SQLITE_PATH, CheckDepth::Quick);
    if (isDamage(quick)) {
        m_life.damage = quick;
        m_life.damageFile = fileIdentity(SQLITE_PATH);
        on(E::OpenedDamaged);
        return;
    }
    // None yet (or an empty one, nor anything in its log): made afresh, with
    // nothing in it to check.
    if (quick.state == CacheCheck::State::Absent && QFileInfo(SQLITE_PATH + "-wal").size() == 0) {
        on(E::OpenedFresh);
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
    // Opened, and nothing written: its log's index is there for the check
    // and the runs, also once the disk is full.
    if (!m_write->openConnection(SQLITE_PATH))
        qDebug() << "Error opening sqliteWrite!";
    on(E::Opened);
    // Records kept at the last quit go in once the whole file has been
    // checked (and rescued when damaged); a damaged file whose rescue was
    // cut short is rescued again at once, not at first use.
    if (heldFilePending() || cut.redo)
        on(E::CheckOwed);
    if (cut.redo) {
        // Found sound after all: no rescue is owed.
        auto once = QSharedPointer<QMetaObject::Connection>::create();
        *once = connect(this, &FirstResponse::cacheReady, this, [this, once] {
            disconnect(*once);
            if (cachePassedCheck())
                rescueNotOwed(SQLITE_PATH);
        });
    }
}

// The file has passed its check (or is new): opened for writing, and
// brought to what this release writes. Records the server refused in an
// earlier session are tried again.
bool FirstResponse::openWritable()
{
    if (!m_write->testConnection() && !m_write->openConnection(SQLITE_PATH)) {
        qDebug() << "first response cache not opened for writing:" << m_write->lastFailure();
        return false;
    }
    m_write->upgrade();
    if (!m_putBackDone || m_life.putBackDue) {
        m_putBackDone = true;
        m_life.putBackDue = false;
        m_write->putBackSetAside();
    }
    return true;
}

// Runs and marks wait until the file has passed its check again.
void FirstResponse::holdMarks()
{
    QMutexLocker lock(&m_unmarked->lock);
    m_unmarked->held = m_life.state() != FileState::Checked;
}

// SQLite reported damage to a store (or to the take of the records held):
// the whole file is checked, and rescued when damaged, before records go
// into it again; they are held from here on.
void FirstResponse::checkAfterDamage()
{
    on(CacheLife::Event::StoreMetDamage);
}

// Called as each run ends.
void FirstResponse::rescueWhenIdle()
{
    on(CacheLife::Event::RunEnded);
}

void FirstResponse::startWork(CacheLife::Action action)
{
    using A = CacheLife::Action;
    QSharedPointer<Job> job(new Job);
    job->kind = action == A::StartCheck             ? Job::Kind::Check
                : action == A::StartCheckThenRescue ? Job::Kind::CheckThenRescue
                                                    : Job::Kind::Rescue;
    if (job->kind == Job::Kind::Rescue) {
        job->damage = m_life.damage;
        job->damagedFile = m_life.damageFile;
    }
    startPiece(job);
}

// The damaged file could not be moved aside: it stays untouched, records
// are held, and the rescue is tried again only when its cause may have
// passed: once what it lacked (room, the right to write) is seen back, after
// a back-off of minutes, or at the next start.
void FirstResponse::rescueFailed()
{
    using F = CacheRescue::Failure;
    const F failure = m_lastRescueFailure;
    m_life.rescueLacked = failure == F::NoRoom || failure == F::NoRights ? rescueLacks(SQLITE_PATH) : F::None;
    if (m_quitting)
        return;
    const int pause = m_life.rescuePauseMs();
    qWarning().noquote() << "first response cache not rescued: tried again"
                         << rescueAwaits(m_life.rescueLacked, SQLITE_PATH) + "in" << pause / 60000 << "min";
    m_retryTimer->start(pause);
}

// The whole check could not read the file (a lock, an I/O error): records
// stay held, and the check is tried again after a pause that grows; the
// user is told once it keeps failing.
void FirstResponse::checkNotRun()
{
    if (m_quitting)
        return;
    const int pause = m_life.checkPauseMs();
    qWarning() << "first response cache check missed" << m_life.checkMisses() << "times; tried again in"
               << pause / 1000 << "s";
    m_retryTimer->start(pause);
    if (m_life.checkMisses() >= CacheLife::CHECK_MISSES_TOLD && !m_life.checkMissTold) {
        m_life.checkMissTold = true;
        tell(QString("The first-response cache %1 could not be checked (%2).\nFirst-response records are held in "
                     "%3 and stored in the cache once it has been checked; the check is tried again after a "
                     "pause that grows to 10 minutes, and at each upload.")
                 .arg(QFileInfo(SQLITE_PATH).absoluteFilePath(), m_lastCheckMissed,
                      QFileInfo(HELD_PATH).absoluteFilePath()),
             MessageKind::Warning);
    }
}

void FirstResponse::retryDue()
{
    if (!m_quitting)
        on(CacheLife::Event::RetryDue);
}

// Looked at as records come and uploads are asked for: a few system calls.
void FirstResponse::rescueMayGoNow()
{
    if (m_life.state() == FileState::DamagedInPlace && m_life.rescueLacked != CacheRescue::Failure::None &&
        rescueLacks(SQLITE_PATH) == CacheRescue::Failure::None)
        on(CacheLife::Event::RoomBack);
}

// A run asked for while the file was checked or rescued starts once no
// such work is left.
void FirstResponse::startDueRun()
{
    if (!m_runDue || m_quitting || m_life.waitsForWork())
        return;
    m_runDue = false;
    startRun();
}

namespace {
std::atomic<FirstResponse::WorkHook> workHook{nullptr};
} // namespace

void FirstResponse::setWorkHook(WorkHook hook)
{
    workHook.store(hook);
}

void FirstResponse::startPiece(const QSharedPointer<Job> &job)
{
    if (m_quitting)
        return;
    Q_ASSERT(!m_jobThread);
    // The work has the file without a count beside it.
    stopCount();
    const bool held = holdingRecords();
    if (held && job->kind != Job::Kind::Check) {
        // Work that may rescue the file has it to itself; nothing opens it
        // again before the work's end says what the file is. (Beside the
        // check alone the connection stays open, writing nothing.)
        commitStored();
        m_write->closeConnection();
        // A run reads the file: checked now, rescued once the run has ended.
        if (job->kind == Job::Kind::CheckThenRescue && m_uploading.load())
            job->kind = Job::Kind::Check;
    }
    job->file = QFileInfo(SQLITE_PATH).absoluteFilePath();
    job->identity = m_heldRecords->identity();
    m_job = job;
    // The thread reaches this object only through the sink: the destructor
    // stops the piece and waits for it a while, but may leave it running.
    const QSharedPointer<Sink> sink = m_sink;
    {
        QMutexLocker lock(&sink->lock);
        sink->pieceRunning = true;
    }
    // Called on the worker thread once the check has found the damage it
    // rescues (job->damage, not changed after).
    auto rescueBegins = [sink, job] {
        QMutexLocker lock(&sink->lock);
        if (FirstResponse *owner = sink->owner)
            QMetaObject::invokeMethod(
                owner,
                [owner, job] {
                    if (job != owner->m_job)
                        return;
                    owner->noteDamage(*job);
                    owner->on(CacheLife::Event::RescueBegan);
                },
                Qt::QueuedConnection);
    };
    m_jobThread = QThread::create([sink, job, rescueBegins] {
        runPiece(*job, sink->stop, rescueBegins);
        QMutexLocker lock(&sink->lock);
        if (FirstResponse *owner = sink->owner)
            QMetaObject::invokeMethod(owner, [owner, job] { owner->pieceEnded(job); }, Qt::QueuedConnection);
        sink->pieceRunning = false;
        sink->leftLock.reset();
    });
    m_jobThread->start(job->kind == Job::Kind::Check ? QThread::LowPriority : QThread::InheritPriority);
}

// The work of one piece, on the worker thread.
void FirstResponse::runPiece(Job &job, const std::atomic<bool> &stop, const std::function<void()> &rescueBegins)
{
    using Kind = Job::Kind;
    using Outcome = Job::Outcome;
    const FirstResponse::WorkHook hook = workHook.load();
    if (job.kind != Kind::Rescue) {
        if (hook)
            hook(job.kind == Kind::Check ? "check" : "check before rescue", stop);
        job.damagedFile = fileIdentity(job.file);
        job.found = checkCacheFile(job.file, CheckDepth::Full, &stop);
        if (job.found.state == CacheCheck::State::Stopped) {
            job.outcome = Outcome::Stopped;
            return;
        }
        if (!isDamage(job.found)) {
            job.outcome =
                job.found.state == CacheCheck::State::Inaccessible ? Outcome::Unreadable : Outcome::Sound;
            return;
        }
        job.damage = job.found;
        job.outcome = Outcome::Damaged;
        if (job.kind == Kind::Check)
            return;
    }
    if (stop.load()) {
        job.outcome = Outcome::Stopped;
        return;
    }
    // The damage was found in this very file, not in one since replaced.
    if (fileIdentity(job.file) != job.damagedFile) {
        job.outcome = Outcome::Replaced;
        return;
    }
    if (hook)
        hook("rescue", stop);
    rescueBegins();
    qWarning() << "first response cache damaged:" << job.damage.detail;
    job.moved = rescueCacheFile(job.file, job.damage, &stop, job.identity);
    job.outcome = job.moved.stopped            ? Outcome::Stopped
                  : !job.moved.movedAside      ? Outcome::NotMovedAside
                  : !job.moved.error.isEmpty() ? Outcome::NothingInPlace
                                               : Outcome::Rescued;
}

// The damage a piece of work found, or rescued: the file's life keeps it
// for the rescue and its retries.
void FirstResponse::noteDamage(const Job &job)
{
    if (!isDamage(job.damage))
        return;
    m_life.damage = job.damage;
    m_life.damageFile = job.damagedFile;
}

// A piece of work has ended: what it found the file to be decides the
// file's next state, here and nowhere else.
void FirstResponse::pieceEnded(QSharedPointer<Job> job)
{
    if (job != m_job)
        return; // dealt with at quit
    m_jobThread->wait();
    delete m_jobThread;
    m_jobThread = nullptr;
    m_job.reset();

    using Outcome = Job::Outcome;
    const Outcome outcome = job->outcome;
    const bool wasHolding = holdingRecords();
    const bool rescueEnded =
        outcome == Outcome::Rescued || outcome == Outcome::NotMovedAside || outcome == Outcome::NothingInPlace;
    // What the end of the work tells (the records held meanwhile, stored)
    // comes after the repair's own words.
    m_deferTells = true;
    const auto told = qScopeGuard([this] {
        m_deferTells = false;
        for (const auto &told : std::exchange(m_deferred, {}))
            tell(told.first, told.second);
    });
    // At quit: what the file is stays unknown; records held and a
    // clearing due wait in the side file for the next start.
    if (outcome == Outcome::Stopped)
        return;
    if (outcome == Outcome::Unreadable) {
        qWarning() << "first response cache could not be checked:" << job->found.detail;
        m_lastCheckMissed = job->found.detail;
    }
    noteDamage(*job);
    if (rescueEnded)
        m_lastRescueFailure = job->moved.failure;
    if (outcome == Outcome::Rescued) {
        // The rows carried over have new ids, so marks kept for the old
        // ones go (their records are found on the server and only marked).
        QMutexLocker lock(&m_unmarked->lock);
        m_unmarked->clear();
    }
    if (outcome == Outcome::Replaced)
        qWarning() << "first response cache damage found in a file since replaced: not acted on";
    on(CacheLife::Event::PieceEnded, outcome);
    if (job->kind == Job::Kind::Check && !m_quitting)
        emit cacheChecked(outcome == Outcome::Damaged);
    // The run first: no box the user has yet to answer holds it.
    startDueRun();
    if (rescueEnded) {
        m_deferTells = false;
        rescue(job->file, job->damage, job->moved);
    }
    if (wasHolding && !holdingRecords())
        emit cacheReady();
}

// The file passed its whole check, or a new one is in place: records go
// into it, after what waited for it (the return of refused records, a
// clearing).
void FirstResponse::workEnded(bool mayCheckDamage)
{
    // Not opened: clearNow and the take say why.
    openWritable();
    if (m_life.clearDue) {
        m_life.clearDue = false;
        clearNow();
    }
    storeHeld(mayCheckDamage);
    // A cache without an identity gets this run's once nothing waits to be
    // taken (a take gives it the one its side file names).
    if (holdingRecords() || heldFilePending())
        return;
    m_heldRecords->giveIdentity(*m_write);
}

// What the user is told of a rescue, once.
void FirstResponse::rescue(const QString &path, const CacheCheck &check, const CacheRescue &moved)
{
    QString text;
    // A repair that waits, or records it could not read: a warning; done
    // with nothing lost: information.
    MessageKind kind = MessageKind::Warning;
    if (!moved.movedAside) {
        if (m_life.damageTold)
            return;
        m_life.damageTold = true;
        // Removing it would lose the records that can still be read from it.
        text = QString("The first-response cache %1 is damaged: %2. It cannot be moved aside (%3).\n"
                       "First-response records cannot be stored until it can be moved aside. Keep the "
                       "file: records waiting for upload can still be read from it.")
                   .arg(path, check.words, moved.error);
        // When it is tried again, as rescueFailed decided.
        text += QString("\nRecords handed over meanwhile are held and stored once it is. The repair is tried "
                        "again %1after a pause that grows from 2 minutes to an hour, and at the next start.")
                    .arg(rescueAwaits(m_life.rescueLacked, path));
        // Said once here; the store failures that follow say nothing new.
        m_storeErrorShown = true;
    } else if (!moved.error.isEmpty()) {
        // Moved aside, yet the new cache could not take its place, and it
        // could not go back: no cache is left where the program keeps it.
        // The new cache waits, finished, and the next start puts it there.
        text = QString("The first-response cache %1 was damaged: %2. It was moved aside to %3 and could not be "
                       "moved back (%4); %5.\nNo cache is left in its place until the program starts again, "
                       "which puts the new cache there with the records it could read; new "
                       "first-response records are not stored until then.")
                   .arg(path, check.words, QFileInfo(moved.movedTo).absoluteFilePath(), moved.notMovedBack,
                        moved.error);
        // Where the side file could not take them, its own words say so.
        if (m_heldRecords->writtenDown())
            text += QString(" Those handed over meanwhile are kept in %1 and stored at the next start.")
                        .arg(QFileInfo(HELD_PATH).absoluteFilePath());
        m_storeErrorShown = true;
    } else {
        const int carried = qMax(moved.carriedOver, 0);
        text = QString("The first-response cache %1 was damaged: %2. It was moved aside to %3 and a "
                       "new cache was started.\n%4 waiting for upload %5 carried over.")
                   .arg(path, check.words, QFileInfo(moved.movedTo).absoluteFilePath(), countOfRecords(carried),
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
        else
            kind = MessageKind::Information;
    }
    if (moved.redone)
        text += "\nThe repair was done again at this start because the one before was cut short by the last exit.";
    // What the check found, as it found it, for whoever is asked for help.
    if (!check.detail.isEmpty())
        text += QString("\nTechnical detail: %1.").arg(check.detail);
    tell(text, kind);
}

FirstResponse::~FirstResponse()
{
    // Every step of quitting ends soon whatever the size of the cache's log:
    // no commit copies it into the file, and the close only a small one (the
    // usual case); a large one is left to the next start.
    m_write->deferCheckpoints();
    commitStored();
    m_quitting = true;
    stopCount();
    // The piece of file work under way ends early, meanwhile the runs stop.
    m_sink->stop.store(true);
    const QDeadlineTimer pieceDeadline(QUIT_WAIT_MS);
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
    if (m_jobThread && m_jobThread->wait(pieceDeadline)) {
        pieceEnded(m_job);
    } else if (m_jobThread) {
        // Stopped, yet still at work (a slow disk, a file system call that
        // takes its time): it ends on its own, as a stopped piece does (the
        // file as it was, a rescue cut short noted for the next start), or
        // with the process, as a crash there would. It touches nothing of
        // this object, and keeps the lock on the cache until it ends, so
        // that nothing else opens the cache meanwhile. What the file is stays
        // unknown; records held wait in the side file.
        qWarning() << "first response work on the file still running at exit";
        {
            QMutexLocker lock(&m_sink->lock);
            if (m_sink->pieceRunning)
                m_sink->leftLock.reset(new CacheLock(std::move(m_lock)));
        }
        QThread *left = std::exchange(m_jobThread, nullptr);
        m_job.reset();
        connect(left, &QThread::finished, left, &QObject::deleteLater);
        if (left->isFinished())
            delete left;
    }
    // What is still held waits in the side file already; a take that failed
    // is tried once more, and what the side file could not take yet too.
    storeHeld(false);
    if (!m_heldRecords->writeDown(true))
        qWarning() << "first response records held not kept at exit";
    delete m_heldRecords;
    m_heldRecords = nullptr;
    commitStored();
    m_write->closeLeavingALargeLog();
    on(CacheLife::Event::Quit);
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
        tell("Invalid serial number for device.", MessageKind::Error);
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
    if (m_life.storing() && m_write->testConnection())
        m_write->putBackSetAside();
    else
        m_life.putBackDue = true;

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
    on(CacheLife::Event::UploadAsked);
    rescueWhenIdle();
    rescueMayGoNow();
    if (m_uploading.load() || m_runDue) {
        qDebug() << "upload already in progress";
        return;
    }
    // No run reads a file before its whole check has ended, nor one being
    // rescued: this one starts when that work ends.
    if (m_life.waitsForWork()) {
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
    // Another instance owns the cache, it is damaged and could not be
    // moved aside, or none is in its place: the run reports -4 without
    // opening it. One whose check could not run is read (each row's
    // checksum guards what is sent), but its marks are held.
    const bool readable = m_life.state() == FileState::Checked || m_life.state() == FileState::CheckMissed;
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
                          .arg(count),
         MessageKind::Warning);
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
    if (m_life.state() == FileState::InUse)
        return;
    // What was handed over before the clearing and is not in the cache yet
    // is cleared with the rest (it counts as stored); a clearing that waits
    // for work on the file waits in the side file too.
    if (holdingRecords() || heldFilePending() || !cachePassedCheck())
        clearHeld();
    if (cachePassedCheck()) {
        clearNow();
        return;
    }
    // A file not yet checked is checked first, on the check's own thread:
    // a damaged one is moved aside with its records (a clearing would fail
    // on it, and the rescue would then bring back what the user cleared),
    // and the fresh one is cleared. Work on the file under way: the
    // clearing follows that work. Records handed over meanwhile are held
    // and stored after the clearing.
    on(CacheLife::Event::ClearingAsked);
    m_life.clearDue = true;
}

void FirstResponse::clearNow()
{
    const QString cache = QFileInfo(SQLITE_PATH).absoluteFilePath();
    const QString notCleared("The first-response cache %1 could not be cleared (%2).\nThe records in it are kept "
                             "and will still be uploaded.");
    // No cache left: the user was told already.
    if (!QFileInfo(SQLITE_PATH).isFile())
        return;
    if (!m_write->testConnection() && !m_write->openConnection(SQLITE_PATH)) {
        qWarning() << "first response cache not cleared: not opened:" << m_write->lastFailure();
        tell(notCleared.arg(cache, m_write->lastFailure()), MessageKind::Error);
        return;
    }
    QSqlQuery clear(*m_write->database());
    if (!clear.exec("DELETE FROM db_upload_data")) {
        // The records stay, and are uploaded: the user who asked is told.
        const QString why = clear.lastError().databaseText();
        qWarning() << "first response cache not cleared:" << why;
        tell(notCleared.arg(cache, why), MessageKind::Error);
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
    if (m_life.state() == FileState::InUse) {
        count(SqliteHelper::AddResult::InUse, record);
        return SqliteHelper::AddResult::InUse; // told at start-up
    }
    // The first use starts the whole check; until it has passed, records
    // are held.
    on(CacheLife::Event::FirstUse);
    // Records held before a take that failed (a full disk) go in first: a
    // record stored before them would be out of turn, and a clearing held
    // among them would remove it at the next start.
    if (!holdingRecords() && heldFilePending() && m_heldRecords->takeDue())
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
        rescueMayGoNow();
        return SqliteHelper::AddResult::Stored;
    }
    return store(record, true);
}

// Holds a record until the work on the file ends: after those held
// already, or before them (first). It is in the side file before the
// caller goes on.
void FirstResponse::hold(const CacheRecord &r, bool first)
{
    ++m_counts.held;
    if (r.tally)
        ++r.tally->held;
    m_heldRecords->hold(r, first);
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
    for (const CacheRecord &r : m_heldRecords->clear()) {
        --m_counts.held;
        if (r.tally)
            --r.tally->held;
        count(SqliteHelper::AddResult::Stored, r);
    }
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
                 .arg(cache.absoluteFilePath(), why),
             MessageKind::Error);
    else
        tell("Cannot store data on disk\nPlease check write privileges for program directory.", MessageKind::Error);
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
                 .arg(r.second),
             MessageKind::Error);
    } else if (result == SqliteHelper::AddResult::BadSerial) {
        tell(QString("Record %1 of group %2 was not stored: its serial number contains "
                     "control characters.")
                 .arg(r.id)
                 .arg(r.groupId),
             MessageKind::Error);
    } else {
        return; // a record without a position is skipped without a word
    }
    m_refusalShown = true;
}

// The held records and their side file live in HeldRecords; these are the
// cache's side of them: counts, store failures, a check after damage.

bool FirstResponse::heldFilePending() const
{
    return m_heldRecords && m_heldRecords->pending();
}

void FirstResponse::readHeldFile()
{
    m_heldRecords->readFile();
}

// Takes into the cache, in one transaction, the side file's entries left
// by an earlier run whose batches it has not taken yet, then the records
// this run holds; then the side file goes.
bool FirstResponse::takeHeldFile(bool mayCheckDamage)
{
    commitStored();
    if (!m_write->testConnection() && !m_write->openConnection(SQLITE_PATH)) {
        storeFailed(m_write->lastFailure());
        return false;
    }
    const HeldRecords::Taken taken = m_heldRecords->take(*m_write, m_quitting);
    if (!taken.ok) {
        // At quit they wait in the side file for the next start: nothing to say.
        if (taken.damage && mayCheckDamage)
            checkAfterDamage();
        else if (!m_quitting)
            storeFailed(taken.why);
        return false;
    }
    for (const auto &result : taken.results) {
        const CacheRecord &r = result.first;
        --m_counts.held;
        if (r.tally)
            --r.tally->held;
        count(result.second, r);
        if (result.second == SqliteHelper::AddResult::Stored)
            m_storeErrorShown = false;
    }
    if (taken.cleared) {
        QMutexLocker lock(&m_unmarked->lock);
        m_unmarked->clear();
    }
    return true;
}
