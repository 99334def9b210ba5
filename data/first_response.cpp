#include "data/first_response.h"

#include "data/cache/cache_counter.h"
#include "data/cache/cache_opening.h"
#include "data/cache/cache_retry.h"
#include "data/cache/cache_teller.h"
#include "base/file_steps.h"
#include "data/cache/held_records.h"
#include "data/cache/repair_note.h"
#include "data/cache/start_pass.h"
#include "data/upload/upload_runs.h"

#include <QDebug>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QScopeGuard>

#include <utility>

const QString FirstResponse::SQLITE_PATH = QStringLiteral("firstResponse.sqlite");
const QString FirstResponse::HELD_PATH = QStringLiteral("firstResponse.sqlite.held");
const QString FirstResponse::MESSAGE_TITLE = QStringLiteral("First response error");

FirstResponse::FirstResponse(QObject *parent)
    : QObject(parent), m_teller(new CacheTeller(SQLITE_PATH, HELD_PATH, this)),
      m_startPass(new StartPass(SQLITE_PATH, HELD_PATH, this)), m_store(new CacheStore(SQLITE_PATH, this)),
      m_work(new CacheWork(this)), m_runs(new UploadRuns(SQLITE_PATH, this)), m_retry(new CacheRetry(SQLITE_PATH, this))
{
    connect(m_teller, &CacheTeller::message, this, [this](const Told &told) {
        emit message(told.text, told.kind == ToldKind::Information ? MessageKind::Information
                                : told.kind == ToldKind::Warning   ? MessageKind::Warning
                                                                   : MessageKind::Error);
    });
    connect(m_startPass, &StartPass::ended, this, [this] { finishOpening(); });
    connect(m_store, &CacheStore::tell, m_teller, &CacheTeller::tell);
    connect(m_store, &CacheStore::failingChanged, this, &FirstResponse::stateChanged);
    connect(m_work, &CacheWork::rescueBegins, this, &FirstResponse::rescueBegins);
    connect(m_work, &CacheWork::ended, this, &FirstResponse::pieceEnded);
    connect(m_runs, &UploadRuns::uploadResults, this, &FirstResponse::uploadResults, Qt::DirectConnection);
    connect(m_runs, &UploadRuns::cacheCounts, this, &FirstResponse::cacheCounts, Qt::DirectConnection);
    connect(m_runs, &UploadRuns::damagedRecords, this,
            [this](int count) { m_teller->tell(CacheWords::damagedRecords(count)); });
    // Each run's end: a rescue that waited for it may go.
    connect(m_runs, &UploadRuns::runEnded, this, [this] { on(CacheLife::Event::RunEnded); });

    m_heldRecords = new HeldRecords(HELD_PATH, SQLITE_PATH, this);
    connect(m_heldRecords, &HeldRecords::tell, this,
            [this](const QString &text, HeldRecords::Told kind) { m_teller->tell({text, kind}); });
    // A take that failed (a full disk) is tried again after its pause, also
    // when no record comes.
    connect(m_heldRecords, &HeldRecords::takeAgain, this, [this] {
        if (!quitting())
            storeHeld(true);
    });
    connect(m_heldRecords, &HeldRecords::takeEnded, this, &FirstResponse::heldTaken);
    // The side file an earlier run left is read on a thread of its own:
    // what it holds waits for a check, or goes in now. Queued: never
    // inside what waited for the read.
    connect(m_heldRecords, &HeldRecords::fileReadEnded, this, &FirstResponse::heldFileRead, Qt::QueuedConnection);
    connect(m_retry, &CacheRetry::due, this, [this] {
        if (!quitting())
            on(CacheLife::Event::RetryDue);
    });
    openCache();
    m_teller->ready();
}

QString FirstResponse::messageTitle(MessageKind kind)
{
    return kind == MessageKind::Error ? MESSAGE_TITLE : QStringLiteral("First response cache");
}

void FirstResponse::setActivity(Activity activity)
{
    if (activity == m_activity)
        return;
    m_activity = activity;
    emit activityChanged(activity);
}

// Every event of the file's life comes here: its next state, then what
// that state asks for. A step that only changes the state hands the same
// event to the new state (a rescue's end met in HeldForCheck is Rescuing's).
void FirstResponse::on(CacheLife::Event event, CacheLife::Outcome outcome)
{
    CacheLife::Input in{event, outcome};
    on(in);
}

void FirstResponse::on(CacheLife::Input in)
{
    in.runReads = m_runs->running();
    // Right after a check that found no damage, a store failing as if it
    // did is a failure, not a reason to check again.
    const bool mayCheckDamage =
        !(in.event == CacheLife::Event::PieceEnded && in.outcome == CacheLife::Outcome::Sound);
    for (int steps = 0; steps < 3; ++steps) {
        const FileState from = m_life.state();
        const bool held = holdingRecords();
        CacheLife::Step step;
        if (!m_life.on(in, &step))
            return;
        if (step.next != from)
            entered(step.next, held);
        if (step.action != CacheLife::Action::None) {
            act(step, mayCheckDamage);
            return;
        }
        if (step.next == from)
            return;
    }
}

// What every change of the file's state brings with it; held: whether
// records were held before it.
void FirstResponse::entered(FileState next, bool held)
{
    // What the open transaction holds goes into the file first, so that the
    // work on it sees it.
    if (!held && holdingRecords())
        commitStored();
    using S = FileState;
    if (next != S::DamagedInPlace && next != S::CheckMissed)
        m_retry->stop();
    // Runs and marks wait until the file has passed its check again.
    m_runs->holdMarks(next != S::Checked);
    // Nothing is told from a destructor's last step: its listeners may be
    // going too.
    if (next != S::Closed)
        emit stateChanged();
    if (next != S::Closed)
        setActivity(next == S::Checking || next == S::HeldForCheck ? Activity::Checking
                    : next == S::Rescuing                        ? Activity::Repairing
                                                                 : Activity::Idle);
}

void FirstResponse::act(const CacheLife::Step &step, bool mayCheckDamage)
{
    using A = CacheLife::Action;
    switch (step.action) {
    case A::None: break;
    case A::StartCheck:
    case A::StartCheckThenRescue:
    case A::StartRescue: startWork(step.action); break;
    case A::StoreHeld: workEnded(step, mayCheckDamage); break;
    // The damaged file could not be moved aside: it stays untouched, records
    // are held, and the rescue is tried again only when its cause may have
    // passed: once what it lacked is seen back, after a back-off of minutes,
    // or at the next start.
    case A::RescueNotMoved:
        if (!quitting())
            m_retry->rescueFailed(m_life);
        break;
    // The whole check could not read the file: records stay held, and the
    // check is tried again after a pause that grows; the user is told once
    // it keeps failing.
    case A::CheckNotRun:
        if (!quitting() && m_retry->checkMissed(m_life)) {
            on(CacheLife::Event::CheckMissTold);
            m_teller->tell(CacheWords::checkMissed(SQLITE_PATH, m_retry->lastMissed(), HELD_PATH));
        }
        break;
    }
}

int FirstResponse::heldCount() const
{
    return m_heldRecords ? m_heldRecords->waiting() : 0;
}

int FirstResponse::workPermille() const
{
    if (m_startPass->running())
        return m_startPass->permille();
    return m_work->permille();
}

bool FirstResponse::holdingRecords() const
{
    return m_life.holdingRecords() || (m_life.state() == FileState::Opening && heldFilePending());
}

bool FirstResponse::cachePassedCheck() const
{
    return m_life.state() == FileState::Checked;
}

bool FirstResponse::cacheCheckRunning() const
{
    return m_work->current() && m_work->current()->kind == Piece::Kind::Check;
}

void FirstResponse::openCache()
{
    using E = CacheLife::Event;
    if (m_lock.acquire(SQLITE_PATH) == CacheLock::Result::InUse) {
        on(E::OpenedInUse);
        qWarning() << "first response cache in use by another instance";
        m_teller->tell(CacheWords::inUse(SQLITE_PATH));
        return;
    }
    // A log left beside the file that SQLite reads only in part: kept as
    // found before anything opens the file for writing (new changes go
    // over the part it drops), and said. A rescue cut short by a quit or a
    // crash is finished or undone, and what became of it said. A large log
    // (a kill's) is read on a thread of its own: the file stays Opening
    // until that ends.
    if (m_startPass->begin()) {
        // The state the file leaves Opening for sets the next.
        setActivity(Activity::Opening);
        return;
    }
    opened(findBesideTheCache(SQLITE_PATH));
}

// The pass beside the file has ended (or has by the deadline): the file is
// opened, and an upload asked for meanwhile starts.
bool FirstResponse::finishOpening(QDeadlineTimer deadline)
{
    CacheOpeningFound found;
    switch (m_startPass->take(deadline, &found)) {
    case StartPass::End::None: return true;
    case StartPass::End::Running: return false;
    case StartPass::End::Stopped:
        // Stopped at quit: the next start does the rest again; what nothing
        // will find again is said now.
        for (const Told &told : CacheTeller::doneByAStoppedPass(found, SQLITE_PATH, HELD_PATH))
            m_teller->tell(told);
        return true;
    case StartPass::End::Whole: break;
    }
    opened(std::move(found));
    if (std::exchange(m_runDue, false) && !quitting())
        doUpload();
    return true;
}

void FirstResponse::opened(CacheOpeningFound found)
{
    using E = CacheLife::Event;
    const CutRescue &cut = found.cut;
    m_teller->tellFound(found);
    // The looks at the file below share one index of a log left beside it;
    // let go before any work on the file begins.
    auto release = [&found] {
        if (found.keeper)
            found.keeper->release();
    };
    // A rescued cache that waits for the name is the cache side files name.
    m_heldRecords->expectIdentity(cut.waitingIdentity);
    m_heldRecords->readFile();
    // Something else has the cache's name and a rescued cache waits for it:
    // hands off the name; nothing is made there, checked, moved away or read
    // (said above), and records are held, after those the side file holds.
    if (cut.blocked || !found.emptied.error.isEmpty()) {
        on(E::OpenedBlocked);
        return;
    }
    // A few pages only: the whole file is read later, on a thread of its own.
    const CacheCheck quick = checkCacheFile(SQLITE_PATH, CheckDepth::Quick);
    if (isDamage(quick)) {
        release();
        CacheLife::Input in{E::OpenedDamaged};
        in.damage = quick;
        in.damagedNode = CacheWork::nodeOf(SQLITE_PATH);
        on(in);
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
    const WriteRefusal refusal = cacheWriteRefusal(SQLITE_PATH);
    if (refusal.of != WriteRefusal::Of::None && QFileInfo(SQLITE_PATH).isFile())
        m_store->tellCannotWrite(refusal);
    // Opened, and nothing written: its log's index is there for the check
    // and the runs, also once the disk is full.
    if (!m_store->open())
        qDebug() << "Error opening sqliteWrite!";
    release();
    // Records kept at the last quit, and those a rescue cut short owes this
    // cache, go in once the whole file has been checked (and rescued when
    // damaged); a damaged file whose rescue was cut short is rescued again
    // at once, not at first use. (A side file under read: its check runs
    // meanwhile.)
    CacheLife::Input in{E::Opened};
    in.cutTakeOwed = cut.takeOwed;
    on(in);
    if (heldFilePending() || cut.redo || !cut.takeOwed.isEmpty())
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
    if (!m_store->open()) {
        qDebug() << "first response cache not opened for writing:" << m_store->writer().lastFailure();
        return false;
    }
    // At quit both wait for the next start, which does them after its
    // check: an upgrade builds indexes, which takes long on a large cache.
    if (quitting())
        return true;
    m_store->writer().upgrade();
    if (m_life.putBackDue()) {
        on(CacheLife::Event::PutBackDone);
        m_store->writer().putBackSetAside();
    }
    return true;
}

// The piece of work a state asks for. Work that may rescue the file has it
// to itself; nothing opens it again before the work's end says what the
// file is. (Beside the check alone the connection stays open, writing
// nothing.)
void FirstResponse::startWork(CacheLife::Action action)
{
    using A = CacheLife::Action;
    if (quitting())
        return;
    QSharedPointer<Piece> piece(new Piece);
    piece->kind = action == A::StartCheck             ? Piece::Kind::Check
                  : action == A::StartCheckThenRescue ? Piece::Kind::CheckThenRescue
                                                      : Piece::Kind::Rescue;
    if (piece->kind == Piece::Kind::Rescue) {
        piece->damage = m_life.damage();
        piece->damagedNode = m_life.damagedNode();
    }
    // The work has the file without a count beside it.
    stopCount();
    if (holdingRecords() && piece->kind != Piece::Kind::Check) {
        commitStored();
        m_store->writer().closeLeavingTheLog();
        // A run reads the file: checked now, rescued once the run has ended.
        if (piece->kind == Piece::Kind::CheckThenRescue && m_runs->running())
            piece->kind = Piece::Kind::Check;
    }
    piece->file = QFileInfo(SQLITE_PATH).absoluteFilePath();
    m_heldRecords->identityForWork(&piece->identity, &piece->identityLater);
    m_work->start(piece);
}

// The check of a piece found the damage it rescues now: the file's life
// keeps it for the rescue and its retries.
void FirstResponse::rescueBegins(const CacheCheck &damage, const FileNode &file)
{
    CacheLife::Input in{CacheLife::Event::RescueBegan};
    in.damage = damage;
    in.damagedNode = file;
    on(in);
}

// A piece of work has ended: what it found the file to be decides the
// file's next state, here and nowhere else.
void FirstResponse::pieceEnded(const QSharedPointer<Piece> &piece)
{
    using Outcome = CacheWork::Outcome;
    const Outcome outcome = piece->outcome;
    const bool wasHolding = holdingRecords();
    const bool rescueEnded =
        outcome == Outcome::Rescued || outcome == Outcome::NotMovedAside || outcome == Outcome::NothingInPlace;
    // What the end of the work tells (the records held meanwhile, stored)
    // comes after the repair's own words.
    m_teller->holdBack(true);
    const auto told = qScopeGuard([this] { m_teller->giveHeldBack(); });
    // At quit: what the file is stays unknown; records held and a
    // clearing due wait in the side file for the next start.
    if (outcome == Outcome::Stopped)
        return;
    if (outcome == Outcome::Unreadable) {
        qWarning() << "first response cache could not be checked:" << piece->found.detail;
        m_retry->missedBecause(piece->found.detail);
    }
    CacheLife::Input in{CacheLife::Event::PieceEnded, outcome};
    in.damage = piece->damage;
    in.damagedNode = piece->damagedNode;
    // A rescue that could not move the file aside is tried again once what
    // it lacked (room, the right to write) is seen back.
    using F = CacheRescue::Failure;
    if (outcome == Outcome::NotMovedAside && (piece->moved.failure == F::NoRoom || piece->moved.failure == F::NoRights))
        in.lacked = rescueLacks(SQLITE_PATH);
    // The rows carried over have new ids, so marks kept for the old ones go
    // (their records are found on the server and only marked).
    if (outcome == Outcome::Rescued)
        m_runs->forgetUnmarked();
    if (outcome == Outcome::Replaced)
        qWarning() << "first response cache damage found in a file since replaced: not acted on";
    on(in);
    if (piece->kind == Piece::Kind::Check && !quitting())
        emit cacheChecked(outcome == Outcome::Damaged);
    // The run first: no box the user has yet to answer holds it.
    startDueRun();
    if (rescueEnded) {
        m_teller->holdBack(false);
        tellRescue(piece->file, piece->damage, piece->moved);
    }
    if (wasHolding && !holdingRecords())
        emit cacheReady();
}

// The file passed its whole check, or a new one is in place: records go
// into it, after what waited for it (the return of refused records, a
// clearing).
void FirstResponse::workEnded(const CacheLife::Step &step, bool mayCheckDamage)
{
    // Not opened: clearNow and the take say why.
    openWritable();
    // A rescue cut short at the last exit owes its records to this cache:
    // taken once it has passed its whole check, before a clearing asked for
    // meanwhile and records held.
    // Those the server refused are tried again, as the cache's own are.
    if (cachePassedCheck() && !quitting() && !step.cutTakes.isEmpty()) {
        for (const QString &ready : step.cutTakes)
            for (const Told &told : CacheWords::cutRescue(takeCutRescue(SQLITE_PATH, ready), SQLITE_PATH))
                m_teller->tell(told);
        m_store->writer().putBackSetAside();
    }
    if (step.clearing)
        clearNow();
    storeHeld(mayCheckDamage);
    giveIdentity();
}

// A cache without an identity gets this run's once nothing waits to be
// taken (a take gives it the one its side file names).
void FirstResponse::giveIdentity()
{
    if (holdingRecords() || heldFilePending() || !m_life.storing())
        return;
    m_heldRecords->giveIdentity(m_store->writer());
}

// The side file an earlier run left is read: its records wait for the
// file's check (Unchecked), or go in now (Checked); in the other states
// the end of the work on the file takes them. A take asked for before
// the read's end (the check runs beside the read) begins here.
void FirstResponse::heldFileRead(bool beginTake, bool mayCheckDamage)
{
    if (m_heldRecords)
        m_heldRecords->giveIdentityToWork();
    if (quitting() || !m_heldRecords)
        return;
    // A take asked for during the read begins now (Taking was entered
    // then); with nothing to take, the life goes on as after a take.
    if (beginTake && m_life.state() == FileState::Taking) {
        if (!m_heldRecords->pending()) {
            HeldRecords::Taken none;
            none.ok = true;
            heldTaken(none);
        } else if (!takeHeldFile(mayCheckDamage) && !m_heldRecords->taking() &&
                   m_life.state() == FileState::Taking) {
            on(CacheLife::Event::TakeFailed);
            emit stateChanged();
        }
        return;
    }
    if (m_heldRecords->pending())
        on(CacheLife::Event::CheckOwed);
    storeHeld(true);
    giveIdentity();
}

// What the user is told of a rescue, once: a file left in place is told
// once however often its rescue is tried again.
void FirstResponse::tellRescue(const QString &path, const CacheCheck &check, const CacheRescue &moved)
{
    if (!moved.movedAside) {
        if (m_life.damageTold())
            return;
        on(CacheLife::Event::DamageTold);
    }
    // Said once here; the store failures that follow say nothing new.
    if (!moved.movedAside || !moved.error.isEmpty())
        m_store->failuresTold();
    m_teller->tellRescue(
        CacheWords::rescued(path, check, moved, m_life.rescueLacked(), m_heldRecords->writtenDown(), HELD_PATH),
        moved);
}

FirstResponse::~FirstResponse()
{
    // From here on, what is told goes to the note for the next start.
    m_teller->toNote();
    // Every step of quitting ends soon whatever the size of the cache's log:
    // no commit copies it into the file, and the close only a small one (the
    // usual case); a large one is left to the next start.
    m_store->writer().deferCheckpoints();
    commitStored();
    on(CacheLife::Event::Quitting);
    // Every job on the cache is stopped, and they are waited for together
    // until one deadline; one still at work then is left to end on its own.
    const QDeadlineTimer deadline(CacheJob::QUIT_WAIT_MS);
    m_work->stop();
    // The pass beside the file: what it found whole is told, and nothing
    // is begun on the file it opens. One left running keeps the lock until
    // it ends, and notes what it did for the next start.
    m_startPass->endAtQuit(deadline, m_lock);
    finishOpening();
    // A side file still being read stays as it is for the next start, as
    // does the file of records handed over meanwhile; a take under way is
    // stopped (one stopped before its commit stored nothing, and the side
    // file is there for the next start).
    m_heldRecords->stopRead(deadline);
    m_heldRecords->stopTake(deadline);
    stopCount();
    m_runs->stopAll();
    // What the piece finished is taken as at any other end, and no further
    // piece starts. One still at work is left running with the lock on the
    // cache, so that nothing else opens the cache meanwhile; what the file
    // is stays unknown, and records held wait in the side file.
    if (const QSharedPointer<Piece> ended = m_work->endAtQuit(deadline, m_lock))
        pieceEnded(ended);
    // No take runs at quit: what is held on disk waits there for the next
    // start's. Only what no file could take is stored, from memory, into a
    // file that takes records; what is not is said lost at the next start.
    SqliteHelper *write = m_life.storing() && m_store->open() ? &m_store->writer() : nullptr;
    if (const int lost = m_heldRecords->endAtQuit(write, deadline))
        m_teller->tell(CacheWords::heldLostAtExit(lost));
    delete m_heldRecords;
    m_heldRecords = nullptr;
    commitStored();
    // A file not checked (or found damaged) since it was opened keeps its
    // log as it found it.
    if (cachePassedCheck())
        m_store->writer().closeLeavingALargeLog();
    else
        m_store->writer().closeLeavingTheLog();
    on(CacheLife::Event::Quit);
}

void FirstResponse::setDeviceSerial(QString serial)
{
    if (!SqliteHelper::validSerial(serial)) {
        qWarning() << "device serial with control characters refused";
        m_teller->tell(CacheWords::invalidSerial());
        return;
    }
    m_serial = std::move(serial);
}

void FirstResponse::setDBParametersPostgre(QString host, int port, QString user, QString password,
                                           QString databaseName)
{
    if (inUseByAnother())
        return;
    commitStored();
    // The file may be worked on: the refused records go back once it is.
    if (m_life.storing() && m_store->writer().testConnection())
        m_store->writer().putBackSetAside();
    else
        on(CacheLife::Event::PutBackAsked);
    m_runs->setServer(host, port, user, password, databaseName);
}

void FirstResponse::doUpload()
{
    // Another instance stores and uploads these records: this one does
    // not try the server either.
    if (inUseByAnother())
        return;
    // The run sees every record stored so far. A file whose check could
    // not run is checked again first.
    commitStored();
    on(CacheLife::Event::UploadAsked);
    on(CacheLife::Event::RunEnded);
    if (m_retry->roomBack(m_life))
        on(CacheLife::Event::RoomBack);
    if (m_runs->running() || m_runDue) {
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

// A run asked for while the file was checked or rescued starts once no
// such work is left.
void FirstResponse::startDueRun()
{
    if (!m_runDue || quitting() || m_life.waitsForWork())
        return;
    m_runDue = false;
    startRun();
}

void FirstResponse::startRun()
{
    // Another instance owns the cache, it is damaged and could not be
    // moved aside, or none is in its place: the run reports -4 without
    // opening it. One whose check could not run is read (each row's
    // checksum guards what is sent), but its marks are held.
    const bool readable = m_life.state() == FileState::Checked || m_life.state() == FileState::CheckMissed;
    if (!m_runs->start(readable, m_serial))
        qDebug() << "upload already in progress";
}

void FirstResponse::handleResults(const int &result)
{
    m_runs->handleResults(result);
}

void FirstResponse::clearCache()
{
    // The start's pass beside the file still runs: the clearing waits for
    // its end (Opening keeps it), noted with the records held.
    finishOpening(QDeadlineTimer(0));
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
}

void FirstResponse::clearNow()
{
    // No cache left: the user was told already.
    if (!QFileInfo(SQLITE_PATH).isFile())
        return;
    QString why;
    if (!m_store->clear(&why)) {
        // The records stay, and are uploaded: the user who asked is told.
        qWarning() << "first response cache not cleared:" << why;
        m_teller->tell(CacheWords::notCleared(SQLITE_PATH, why));
        return;
    }
    m_runs->forgetUnmarked();
    emit cacheCounts(0, 0, -1, false);
}

SqliteHelper::AddResult FirstResponse::addData(const CacheRecord &record)
{
    // The start's pass beside the file still runs: the record is held
    // until its end, on disk before this returns.
    const bool opening = !finishOpening(QDeadlineTimer(0));
    if (m_life.state() == FileState::InUse) {
        m_store->count(SqliteHelper::AddResult::InUse, record);
        return SqliteHelper::AddResult::InUse; // told at start-up
    }
    // The first use starts the whole check; until it has passed, records
    // are held.
    on(CacheLife::Event::FirstUse);
    // Records held before a take that failed (a full disk) go in first: a
    // record stored before them would be out of turn, and a clearing held
    // among them would remove it at the next start.
    if (!opening && !holdingRecords() && heldFilePending() && m_heldRecords->takeDue())
        storeHeld(true);
    if (opening || holdingRecords() || heldFilePending()) {
        // What its values alone refuse needs no file: said now, not held.
        if (const std::optional<SqliteHelper::AddResult> refused = SqliteHelper::refusal(record)) {
            m_store->count(*refused, record);
            m_store->refused(record, *refused);
            return *refused;
        }
        // Counted once stored, as a record of a transaction is at its commit.
        hold(record, false);
        if (m_retry->roomBack(m_life))
            on(CacheLife::Event::RoomBack);
        return SqliteHelper::AddResult::Stored;
    }
    return store(record, true);
}

bool FirstResponse::commitStored()
{
    return m_store->commit();
}

// A cache damaged under us is checked and replaced, and the record, held
// with those that follow, goes to the new one.
SqliteHelper::AddResult FirstResponse::store(const CacheRecord &r, bool mayCheckDamage)
{
    bool metDamage = false;
    const SqliteHelper::AddResult result = m_store->store(r, mayCheckDamage, &metDamage);
    if (!metDamage)
        return result;
    hold(r, true);
    on(CacheLife::Event::StoreMetDamage);
    return SqliteHelper::AddResult::Stored;
}

// Holds a record until the work on the file ends: after those held
// already, or before them (first). It is in the side file before the
// caller goes on.
void FirstResponse::hold(const CacheRecord &r, bool first)
{
    m_store->held(r);
    m_heldRecords->hold(r, first);
    emit stateChanged();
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
    for (const CacheRecord &r : m_heldRecords->clear())
        m_store->heldDone(r, SqliteHelper::AddResult::Stored);
    emit stateChanged();
}

// Also while the side file an earlier run left is read: a record handed
// over then is held after what it holds.
bool FirstResponse::heldFilePending() const
{
    return m_heldRecords && (m_heldRecords->pending() || m_heldRecords->reading());
}

// Takes into the cache, in one transaction, the side file's entries left
// by an earlier run whose batches it has not taken yet, then the records
// this run holds; then the side file goes.
bool FirstResponse::takeHeldFile(bool mayCheckDamage)
{
    // None at quit: what is held waits on disk for the next start.
    if (quitting())
        return false;
    commitStored();
    if (!m_store->open()) {
        m_store->failed(m_store->writer().lastFailure(), 0); // the records stay held
        return false;
    }
    // The side file an earlier run left is still read: the window's thread
    // does not wait for it. The records are held meanwhile (Taking), and the
    // read's end begins the take (heldFileRead).
    if (m_heldRecords->reading()) {
        if (m_life.state() != FileState::Checked)
            return false;
        m_heldRecords->takeAtReadEnd(mayCheckDamage);
        on(CacheLife::Event::TakeBegan);
        return true;
    }
    // A small take at once.
    if (!m_heldRecords->takeWantsAThread()) {
        heldTaken(m_heldRecords->take(m_store->writer(), false, mayCheckDamage));
        return true;
    }
    // A large one's transaction runs on a thread: records handed over
    // meanwhile are held, and go in with the take that follows.
    if (!m_heldRecords->takeOnThread(mayCheckDamage))
        return false;
    on(CacheLife::Event::TakeBegan);
    return true;
}

// What a take did: the records it stored are counted, and the file's life
// goes on (records held meanwhile are taken next).
void FirstResponse::heldTaken(const HeldRecords::Taken &taken)
{
    const bool wasHolding = holdingRecords();
    const bool taking = m_life.state() == FileState::Taking;
    for (const auto &result : taken.results) {
        m_store->heldDone(result.first, result.second);
        if (taken.ok && result.second == SqliteHelper::AddResult::Stored)
            m_store->storedAgain();
    }
    if (!taken.ok) {
        if (taken.damage) {
            on(CacheLife::Event::StoreMetDamage);
        } else {
            // At quit they wait in the side file for the next start: nothing to say.
            if (!quitting())
                m_store->failed(taken.why, 0); // the records stay held
            if (taking)
                on(CacheLife::Event::TakeFailed);
        }
        emit stateChanged();
        return;
    }
    if (taken.cleared)
        m_runs->forgetUnmarked();
    if (taking)
        on(CacheLife::Event::Taken);
    emit stateChanged();
    startDueRun();
    if (wasHolding && !holdingRecords() && !quitting())
        emit cacheReady();
}
