#include "data/cache/held_records.h"

#include "base/file_steps.h"
#include "data/cache/life_refusal.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMetaEnum>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QThreadPool>
#include <QUuid>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <cstdio>
#include <utility>

namespace {

std::function<qint64()> &clockSeam()
{
    static std::function<qint64()> clock;
    return clock;
}

// The life's name in the log and at the seam of refusals.
const char *const kLife = "first response side file";

std::atomic<int> identityReads{0};
std::atomic<HeldRecords::ReadHook> readHook{nullptr};
std::atomic<HeldRecords::ReplaceHook> replaceHook{nullptr};
// Beside the side file: records handed over before it is known whose it is.
const char *const kMeanwhile = ".meanwhile-";

// The cache's identity, read (nothing written: a connection as the quick
// look at start-up opens); false when it could not be read (an absent file
// has none, and that is known).
bool readCacheIdentity(const QString &cache, SqliteHelper::Identity *identity)
{
    *identity = SqliteHelper::Identity();
    if (!QFileInfo(cache).isFile())
        return !nameTaken(cache);
    // SQLite reads an empty file as no database and deletes a log beside
    // it: such a file is not opened (an empty log held nothing).
    if (QFileInfo(cache).size() == 0)
        return QFileInfo(cache + "-wal").size() == 0;
    const QString name = QString("first-response-identity-%1").arg(++identityReads);
    bool ok = false;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", name);
        db.setDatabaseName(cache);
        QString why;
        ok = db.open();
        // Its close copies nothing of the log into a file not checked yet.
        if (ok)
            leaveTheLogAtClose(sqliteHandle(db), cache);
        ok = ok && SqliteHelper::readIdentity(db, identity, &why);
        if (!ok)
            qWarning() << "first response cache identity not read:" << why << db.lastError().text();
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    return ok;
}

QString apartName(const QString &path)
{
    const QString stamp = QDateTime::currentDateTime().toString("yyyyMMdd-hhmmss");
    return freeName(QString("%1.unreadable-%2").arg(path, stamp));
}

QString plural(int n, const char *one, const char *many)
{
    return QString("%1 %2").arg(n).arg(n == 1 ? one : many);
}

int recordsIn(const QVector<HeldEntry> &entries)
{
    return int(std::count_if(entries.begin(), entries.end(), [](const HeldEntry &e) { return !e.clearing; }));
}

} // namespace

struct HeldRecords::TakeJob {
    // What it takes, as it stood when the take began.
    QVector<HeldEntry> fromFile;
    QStringList batches; // of the earlier run's file, and this run's
    QList<CacheRecord> held;
    QString heldBatch;
    QByteArray identity;
    HeldContents contents; // what the file was found to be (entries aside)
    bool earlierLayout = false;
    bool whoseUnsure = false;
    bool readFailed = false;
    bool mayCheckDamage = true;
    int fileTurn = 0;
    QString cachePath;
    // What its transaction found and did.
    Taken out;
    bool identityRead = false;
    QByteArray cacheId;
    qint64 cacheMark = 0; // the cache's mark of lost notes
    bool foreign = false;
    bool clearingSkipped = false;
    int earlier = 0;
    int already = 0;
    // A quit stops it: between statements, and inside one through its
    // connection, while the thread has it open.
    std::atomic<bool> stop{false};
    std::mutex lock;
    sqlite3 *connection = nullptr;

    class Transaction;
};

// What becomes of the side file once its entries are taken: what of it
// the user is to look at is kept apart, with why; the rest goes, but while
// it holds records held meanwhile, for the next take.
struct HeldRecords::FileAfterTake {
    enum class Do { Stay, Remove, Close, KeepApart, LeaveApart };
    FileAfterTake(Do what, QString told = QString(), bool countsTold = false)
        : what(what), told(std::move(told)), countsTold(countsTold)
    {
    }
    Do what;
    QString told;    // KeepApart: what the user is told, %1 the file
    bool countsTold; // told says what was stored
};

HeldRecords::HeldRecords(QString path, QString cachePath, QObject *parent)
    : QObject(parent), m_readJob(new CacheJob(this)), m_takeJob(new CacheJob(this)), m_path(std::move(path)),
      m_cachePath(std::move(cachePath)), m_file(m_path)
{
    m_meanwhilePath =
        freeName(m_path + kMeanwhile + QDateTime::currentDateTime().toString("yyyyMMdd-hhmmss-zzz"));
    connect(m_readJob, &CacheJob::ended, this, &HeldRecords::waitForRead);
    connect(m_takeJob, &CacheJob::ended, this, &HeldRecords::takeFinished);
    m_takeTimer.setSingleShot(true);
    connect(&m_takeTimer, &QTimer::timeout, this, &HeldRecords::takeAgain);
    m_sinceTake.start();
}

HeldRecords::~HeldRecords()
{
    stopRead();
    stopTake();
}

void HeldRecords::setClock(std::function<qint64()> clock)
{
    clockSeam() = std::move(clock);
}

void HeldRecords::setReadHook(ReadHook hook)
{
    readHook.store(hook);
}

qint64 HeldRecords::now()
{
    static QElapsedTimer since;
    if (!since.isValid())
        since.start();
    return clockSeam() ? clockSeam()() : since.elapsed();
}

HeldRecords::State HeldRecords::step(Event event)
{
    const Step step = next(m_state, event, pending());
    if (step.refused) {
        const QByteArray why =
            QByteArray("the state does not take the event ") + QMetaEnum::fromType<Event>().valueToKey(int(event));
        LifeRefusal::refused(kLife, m_state, m_state, why.constData());
    } else if (enter(step.next, step.why) && step.action == Action::BeginTake) {
        m_atReadEnd = step.action; // the read's end tells the owner
    }
    return m_state;
}

bool HeldRecords::enter(State next, const char *why)
{
    const State from = m_state;
    // A stay is no change: what the state needs alone is checked.
    const bool drawn = next == from || transitionAllowed(from, next);
    if (!LifeRefusal::mayEnter(kLife, from, next, drawn, invariantsHold(next), why))
        return false;
    if (next != from)
        qDebug() << kLife << from << "->" << next << why;
    m_state = next;
    return true;
}

// The changes of the drawing in the README, and no other.
bool HeldRecords::transitionAllowed(State from, State to)
{
    using S = State;
    switch (from) {
    case S::Absent:
        return to == S::HeldBeforeRead || to == S::Reading || to == S::TakeOwed || to == S::Appending ||
               to == S::KeptApart || to == S::Taking;
    case S::HeldBeforeRead:
        return to == S::Reading || to == S::Absent || to == S::TakeOwed || to == S::KeptApart || to == S::Appending;
    case S::Reading:
        return to == S::Absent || to == S::TakeOwed || to == S::KeptApart || to == S::Appending ||
               to == S::TakeAtReadEnd;
    case S::TakeAtReadEnd: return to == S::Absent || to == S::TakeOwed || to == S::KeptApart || to == S::Appending;
    case S::Appending: return to == S::TakeOwed || to == S::KeptApart;
    case S::TakeOwed: return to == S::Taking || to == S::TakenNotRemoved || to == S::KeptApart;
    case S::Taking: return to == S::TakeOwed || to == S::TakenNotRemoved;
    case S::TakenNotRemoved: return to == S::Absent || to == S::Appending || to == S::KeptApart;
    case S::KeptApart:
        return to == S::Absent || to == S::Appending || to == S::TakeOwed || to == S::Taking ||
               to == S::TakenNotRemoved;
    }
    return false;
}

HeldRecords::Step HeldRecords::next(State from, Event event, bool pending)
{
    switch (from) {
    case State::Absent: return doAbsent(event);
    case State::HeldBeforeRead: return doHeldBeforeRead(event);
    case State::Reading: return doReading(event);
    case State::TakeAtReadEnd: return doTakeAtReadEnd(event);
    case State::Appending: return doAppending(event);
    case State::TakeOwed: return doTakeOwed(event);
    case State::Taking: return doTaking(event, pending);
    case State::TakenNotRemoved: return doTakenNotRemoved(event);
    case State::KeptApart: return doKeptApart(event);
    }
    return {from, "", true};
}

namespace {
// What a state answers to an event it cannot take.
HeldRecords::Step cannotTake(HeldRecords::State state)
{
    return {state, "", true};
}
} // namespace

HeldRecords::Step HeldRecords::doAbsent(Event event)
{
    switch (event) {
    case Event::ReadBegan: return {State::Reading, "a file is there at start-up: read on a thread"};
    case Event::FileLeft: return {State::TakeOwed, "a file left by an earlier run"};
    case Event::HeldAside: return {State::HeldBeforeRead, "held during the start's pass, before the read"};
    case Event::Held:
    case Event::NotWritten: return {State::Appending, "a record or a clearing held"};
    case Event::SetApart: return {State::KeptApart, "the file found is not this run's"};
    // After a read that found nothing to take: the take still gives a
    // cache without an identity this run's.
    case Event::TakeBegan: return {State::Taking, "a take begins with nothing held"};
    case Event::WorkEnded: return {State::Absent, "nothing held: no take is owed"};
    case Event::TakeFailed: return {State::Absent, "no take runs here"};
    default: return cannotTake(State::Absent);
    }
}

// Records handed over before the side file's read (during the start's
// pass beside the cache) wait in memory and in a file of their own; the
// read's end, or a file found not there at all, says where they go.
HeldRecords::Step HeldRecords::doHeldBeforeRead(Event event)
{
    switch (event) {
    case Event::ReadBegan: return {State::Reading, "a file is there: read on a thread, after what is held"};
    case Event::ReadEnded: return {State::Absent, "stopped at quit: what is held stays in its file"};
    case Event::FileLeft: return {State::TakeOwed, "a file left by an earlier run"};
    case Event::SetApart: return {State::KeptApart, "the file found is not this run's"};
    case Event::Held:
    case Event::NotWritten: return {State::Appending, "what was held goes into the side file"};
    case Event::HeldAside: return {State::HeldBeforeRead, "held after the others"};
    case Event::WorkEnded: return {State::HeldBeforeRead, "waits for the read"};
    case Event::TakeFailed: return {State::HeldBeforeRead, "no take runs here"};
    default: return cannotTake(State::HeldBeforeRead);
    }
}

// Nothing is taken before the read's end is taken in; records handed over
// meanwhile wait in memory and a file of their own, and go into the side
// file once it is known whose it is (at the read's end).
HeldRecords::Step HeldRecords::doReading(Event event)
{
    switch (event) {
    case Event::ReadEnded: return {State::Absent, "nothing to take"};
    case Event::FileLeft: return {State::TakeOwed, "a file left by an earlier run"};
    case Event::SetApart: return {State::KeptApart, "not a side file, or another cache's"};
    case Event::Held:
    case Event::NotWritten: return {State::Appending, "records handed over during the read"};
    case Event::HeldAside: return {State::Reading, "held beside the file under read"};
    case Event::TakeAsked: return {State::TakeAtReadEnd, "the take waits for the read's end"};
    case Event::WorkEnded: return {State::Reading, "waits for the read's end"};
    case Event::TakeFailed: return {State::Reading, "no take runs here"};
    default: return cannotTake(State::Reading);
    }
}

// As Reading; the first step out of it begins the take asked for.
HeldRecords::Step HeldRecords::doTakeAtReadEnd(Event event)
{
    const Step read = doReading(event);
    if (read.refused || read.next == State::Reading)
        return {State::TakeAtReadEnd, read.why, read.refused};
    if (event == Event::TakeAsked)
        return {State::TakeAtReadEnd, "asked for already"};
    return {read.next, read.next == State::Absent ? "the read ended: the take asked for begins with nothing held"
                                                  : "the read ended: the take asked for begins",
            false, Action::BeginTake};
}

// The work on the cache goes on; every take begins with its end.
HeldRecords::Step HeldRecords::doAppending(Event event)
{
    switch (event) {
    case Event::Held:
    case Event::NotWritten: return {State::Appending, "held after the others"};
    case Event::TakeFailed: return {State::Appending, "no take runs here"};
    case Event::WorkEnded: return {State::TakeOwed, "the work on the cache ended: a take is owed"};
    case Event::SetApart: return {State::KeptApart, "an earlier file, not this run's to append to"};
    default: return cannotTake(State::Appending);
    }
}

// Records held now (a take failed, or the cache is worked on again) join
// those the take owes.
HeldRecords::Step HeldRecords::doTakeOwed(Event event)
{
    switch (event) {
    case Event::Held:
    case Event::NotWritten:
    case Event::WorkEnded:
    case Event::TakeFailed: return {State::TakeOwed, "they join what the take owes"};
    case Event::TakeBegan: return {State::Taking, "a take begins"};
    case Event::Taken: return {State::TakenNotRemoved, "taken"};
    case Event::SetApart: return {State::KeptApart, "the file taken from is kept apart"};
    default: return cannotTake(State::TakeOwed);
    }
}

// The take's transaction runs on its thread; records held meanwhile wait
// under a batch of their own for the take that follows, and the file found
// may be set apart or read again: the take goes on.
HeldRecords::Step HeldRecords::doTaking(Event event, bool pending)
{
    switch (event) {
    case Event::TakeFailed: return {State::TakeOwed, "the take failed: tried again after a pause"};
    case Event::Taken:
        if (pending)
            return {State::TakeOwed, "taken, with records held meanwhile: a take follows"};
        return {State::TakenNotRemoved, "taken"};
    case Event::Held:
    case Event::NotWritten: return {State::Taking, "held meanwhile, under a batch of their own"};
    case Event::WorkEnded: return {State::Taking, "a take runs already"};
    case Event::FileLeft:
    case Event::SetApart:
    case Event::Removed: return {State::Taking, "the take goes on"};
    default: return cannotTake(State::Taking);
    }
}

HeldRecords::Step HeldRecords::doTakenNotRemoved(Event event)
{
    switch (event) {
    case Event::Removed: return {State::Absent, "the file is removed"};
    case Event::SetApart: return {State::KeptApart, "kept apart"};
    case Event::Held:
    case Event::NotWritten: return {State::Appending, "a record held"};
    case Event::WorkEnded: return {State::TakenNotRemoved, "nothing held: no take is owed"};
    case Event::TakeFailed: return {State::TakenNotRemoved, "no take runs here"};
    default: return cannotTake(State::TakenNotRemoved);
    }
}

HeldRecords::Step HeldRecords::doKeptApart(Event event)
{
    switch (event) {
    case Event::Removed: return {State::Absent, "the name is free, nothing held"};
    case Event::Held:
    case Event::NotWritten: return {State::Appending, "a record held, into a new file"};
    case Event::FileLeft: return {State::TakeOwed, "a file left at the name"};
    case Event::TakeBegan: return {State::Taking, "a take begins"};
    case Event::Taken: return {State::TakenNotRemoved, "taken"};
    case Event::WorkEnded: return {State::KeptApart, "a take begins from here as it is"};
    case Event::TakeFailed: return {State::KeptApart, "no take runs here"};
    default: return cannotTake(State::KeptApart);
    }
}

// What each state means of the records and the file.
bool HeldRecords::invariantsHold(State state) const
{
    switch (state) {
    case State::Absent:
        return m_held.isEmpty() && m_fromFile.isEmpty() && m_notKept.isEmpty() && !m_file.isOpen() && !m_read;
    case State::HeldBeforeRead:
        return !m_sideFileKnown && !m_read && m_fromFile.isEmpty() && !m_file.isOpen();
    case State::Reading:
    case State::TakeAtReadEnd:
        return m_fromFile.isEmpty() && !m_file.isOpen() && m_read;
    case State::Appending:
    case State::TakeOwed:
        return pending() || m_readFailed;
    case State::Taking:
        return m_take != nullptr;
    case State::TakenNotRemoved:
        return m_held.isEmpty() && m_fromFile.isEmpty() && m_notKept.isEmpty();
    case State::KeptApart:
        return m_fromFile.isEmpty() && !m_file.isOpen();
    }
    return false;
}

bool HeldRecords::pending() const
{
    return !m_held.isEmpty() || !m_fromFile.isEmpty() || !m_fromFileBatch.isEmpty() || !m_heldBatch.isEmpty() ||
           !m_notKept.isEmpty() || m_take;
}

QString HeldRecords::heldBatch()
{
    if (m_heldBatch.isEmpty())
        m_heldBatch = SqliteHelper::markedBatch(QUuid::createUuid().toString(QUuid::WithoutBraces), m_notesMark);
    return m_heldBatch;
}

// The logs of a side file of the earlier layout follow it to `kept`; one
// that cannot is said (the file kept lacks what it holds, which is taken
// all the same).
void HeldRecords::moveLogs(const QString &kept)
{
    for (const char *log : {"-wal", "-shm"}) {
        if (!nameTaken(m_path + log))
            continue;
        if (const int error = renameNoReplace(m_path + log, kept + log))
            emit tell(QString("The log %1 of the first-response records kept at the last exit could not follow them to "
                              "%2 (%3): it stays where it is.")
                          .arg(QFileInfo(m_path + log).absoluteFilePath(), QFileInfo(kept).absoluteFilePath(),
                               systemSays(error)),
                      Told::Warning);
    }
}

// Moves the side file under a name of its own, for whoever looks into it:
// the next side file must not take its place. Rename refuses a name that is
// taken. text: what the user is told, %1 the file.
void HeldRecords::keepApart(const QString &text)
{
    QString kept;
    // Records this run held were appended to it (while a take ran): they go
    // into a new file that takes its name, whole before this one goes.
    const bool replaced =
        m_file.isOpen() && (!m_held.isEmpty() || m_clearedWhileTaking) && replaceFile(heldAsEntries(), &kept);
    m_file.close();
    if (kept.isEmpty()) {
        kept = apartName(m_path);
        if (renameNoReplace(m_path, kept) == 0) {
            moveLogs(kept);
            syncFolder(m_path);
        } else {
            // Kept where it is: nothing of this run is written into it, and no
            // take removes it.
            kept = m_path;
            m_keptInPlace = true;
        }
        ++m_fileTurn;
    }
    qWarning() << "first response side file kept apart:" << kept;
    if (!replaced) {
        m_contents = HeldContents();
        m_fromEarlierLayout = false;
    }
    step(Event::SetApart);
    if (replaced) {
        m_notKept.clear();
        if (m_file.reopen(m_contents))
            step(Event::Held);
    }
    if (!text.isEmpty())
        emit tell(text.arg(QFileInfo(kept).absoluteFilePath()), Told::Warning);
}

// Kept apart, the name is free again once nothing is held.
void HeldRecords::nameFreed()
{
    if (m_state == State::KeptApart && !nameTaken(m_path) && m_held.isEmpty() && m_notKept.isEmpty())
        step(Event::Removed);
}

void HeldRecords::readFile()
{
    finishReplace();
    QFile::remove(m_path + ".new-journal"); // of the earliest layout's writer
    SqliteHelper::Identity cache;
    bool cacheRead = readCacheIdentity(m_cachePath, &cache);
    if (!m_expected.isEmpty() && (!cacheRead || !QFileInfo(m_cachePath).isFile())) {
        cache.id = m_expected;
        cacheRead = true;
    }
    m_identityUnread = !cacheRead;
    m_identity = cache.id;
    m_notesMark = cacheRead ? cache.notesLost : 0;
    m_identityOwed = m_identity.isEmpty();
    m_read = QSharedPointer<FileRead>::create();
    m_read->cache = cache;
    m_read->cacheRead = cacheRead;
    const QStringList meanwhile = earlierMeanwhileFiles();
    // None there (the usual start): nothing to wait for.
    if (!nameTaken(m_path) && meanwhile.isEmpty()) {
        fileRead();
        return;
    }
    // Read on a thread of its own (a large file takes a while); what it
    // found is taken in here once it ends, or as soon as something needs it.
    step(Event::ReadBegan);
    const QSharedPointer<FileRead> read = m_read;
    m_readJob->start([read, path = m_path, meanwhile, hook = readHook.load()](const CacheJob::Control &job) {
        if (hook)
            hook(job.stop());
        read->contents = HeldFile::read(path, &job.stop());
        for (const QString &file : meanwhile)
            read->meanwhile.append({file, HeldFile::read(file, &job.stop())});
    });
}

// Files of records held beside a side file under read, left by an earlier
// run (a quit or a kill before that read ended), oldest first.
QStringList HeldRecords::earlierMeanwhileFiles() const
{
    const QFileInfo held(m_path);
    QStringList found;
    for (const QString &name : held.absoluteDir().entryList({held.fileName() + kMeanwhile + "*"}, QDir::Files,
                                                            QDir::Name)) {
        const QString file = held.absoluteDir().filePath(name);
        if (!name.contains(".unreadable-") && QFileInfo(file) != QFileInfo(m_meanwhilePath))
            found << file;
    }
    return found;
}

namespace {
// Whether every entry of `part` is one of `whole` (its batch, kind and
// values; sequence numbers are each file's own).
bool entriesWithin(const HeldContents &part, const HeldContents &whole)
{
    auto key = [](const HeldEntry &e) {
        return e.batch.toUtf8() + '\0' + char(e.clearing ? 1 : 0) + char(e.checkExist ? 1 : 0) +
               (e.clearing ? QByteArray() : cache_row::encoded(e.values));
    };
    QHash<QByteArray, int> there;
    for (const HeldEntry &e : whole.entries)
        ++there[key(e)];
    for (const HeldEntry &e : part.entries)
        if (--there[key(e)] < 0)
            return false;
    return true;
}
} // namespace

// A new file that was to take the name of an earlier one (replaceFile),
// left by a kill. Cut short before the earlier one went aside, it holds
// nothing the earlier one does not, and goes; after, it alone holds them,
// and takes the name, whatever its read gives (the read of the name deals
// with damage or a passing failure). Never removed when that cannot be
// seen: kept apart where it holds more, left for the next start where a
// read fails now.
bool HeldRecords::finishReplace()
{
    const QString next = m_path + ".new";
    if (!nameTaken(next))
        return true;
    const QString file = QFileInfo(m_path).absoluteFilePath();
    const QString newFile = QFileInfo(next).absoluteFilePath();
    // Said once a run: nothing is written at the name meanwhile.
    auto stuck = [&](const QString &text, int error) {
        m_renameFailed = QString("%1 could not be renamed: %2").arg(newFile, systemSays(error));
        if (!std::exchange(m_replaceStuckTold, true))
            emit tell(text.arg(newFile, file, systemSays(error)), Told::Warning);
        return false;
    };
    if (!nameTaken(m_path)) {
        if (const int error = renameNoReplace(next, m_path))
            return stuck("The first-response records kept at the last exit in %1 could not be moved to %2 (%3): "
                         "they are not stored until they can be, and the file is kept.",
                         error);
        syncFolder(m_path);
        return true;
    }
    const HeldContents replacing = HeldFile(next).read();
    const HeldContents kept = HeldFile(m_path).read();
    using S = HeldContents::State;
    if (replacing.state == S::Failed || kept.state == S::Failed) {
        qWarning() << "first response side file: the new one left beside it not read now:"
                   << (replacing.state == S::Failed ? replacing.error : kept.error);
        return false;
    }
    if (replacing.state == S::Read && kept.state == S::Read && entriesWithin(replacing, kept)) {
        if (!QFile::remove(next)) {
            qWarning() << "first response side file: the new one left beside it not removed:" << next;
            return false;
        }
        return true;
    }
    const QString apart = apartName(m_path);
    if (const int error = renameNoReplace(next, apart))
        return stuck("The first-response records kept at the last exit in %1 hold records %2 does not, and could "
                     "not be set apart (%3): they are not stored, and the file is kept.",
                     error);
    syncFolder(m_path);
    emit tell(QString("The first-response records kept at the last exit in %1 hold records %2 does not: they are "
                      "not stored, and the file is kept.")
                  .arg(QFileInfo(apart).absoluteFilePath(), file),
              Told::Warning);
    return true;
}

void HeldRecords::waitForRead()
{
    if (!m_read)
        return;
    m_readJob->wait();
    fileRead();
}

void HeldRecords::stopRead(QDeadlineTimer deadline)
{
    m_quitting = true;
    if (m_read && !m_readJob->quit(deadline)) {
        // A file that does not answer (a storage that hangs) does not hold
        // the quit: its read is left to end on its own, touching only what
        // it shares with nobody else now.
        qWarning() << "first response side file: its read is left to end on its own";
    }
    if (m_sideFileKnown)
        return;
    // Records handed over before the side file was known are in the file of
    // their own already; the side file stays as it is. The next start takes
    // both. Those the file of their own could not take are the quit's.
    if (m_meanwhile)
        m_meanwhile->close();
    for (const HeldEntry &e : qAsConst(m_notKept))
        if (e.inMemoryOnly && !e.clearing)
            m_inMemoryAtQuit << e;
    m_held.clear();
    m_notKept.clear();
    m_heldBatch.clear();
    m_clearedWhileReading = false;
    if (!m_read) {
        if (m_state == State::HeldBeforeRead)
            step(Event::ReadEnded);
        return;
    }
    m_read.reset();
    m_readFailed = true;
    step(Event::ReadEnded);
}

// What the read of the file an earlier run left found.
void HeldRecords::fileRead()
{
    const QSharedPointer<FileRead> read = std::exchange(m_read, {});
    const HeldContents &contents = read->contents;
    const SqliteHelper::Identity &cache = read->cache;
    const bool cacheRead = read->cacheRead;
    switch (contents.state) {
    case HeldContents::State::Absent:
        break;
    case HeldContents::State::Failed:
        // Passing: read again at the next take, never set apart for it.
        qWarning() << "first response side file not read now:" << contents.error;
        m_readFailed = true;
        break;
    case HeldContents::State::NotAFile:
        m_notAFile = true;
        m_notKeptTold = true;
        emit tell(QString("Something other than a file has the name %1 (%2). First-response records held while the "
                          "cache is checked or repaired cannot be written there: they are kept in memory until "
                          "they are stored in the cache, and are lost if the program stops before.")
                      .arg(QFileInfo(m_path).absoluteFilePath(), contents.error), Told::Warning);
        break;
    case HeldContents::State::NotASideFile:
        qWarning() << "first response side file unreadable:" << contents.error;
        keepApart("The first-response records kept at the last exit in %1 could not be read; the file is kept.");
        break;
    case HeldContents::State::Read:
        // Made, and cut off inside its header: it held nothing.
        if (contents.layout == HeldContents::Layout::Journal && contents.identity.isEmpty() &&
            contents.entries.isEmpty() && !contents.damaged()) {
            m_file.remove();
            break;
        }
        // A whole header that names another cache than the one read. One
        // that fails names none for certain: its whole entries are taken
        // where the cache does not hold them.
        if (contents.layout == HeldContents::Layout::Journal && cacheRead && contents.headerWhole &&
            !(contents.identity == cache.id || (cache.id.isEmpty() && contents.adopt))) {
            keepApart(QString("The first-response records kept at the last exit in %1 belong to another cache "
                              "(a file copied or restored beside this one): %2 not stored, and the file is kept.")
                          .arg("%1", plural(recordsIn(contents.entries), "record is", "records are")));
            break;
        }
        absorb(contents);
        break;
    }
    nameFreed();
    if (m_identity.isEmpty()) {
        // None read: the one a whole header beside the cache names, where
        // the file was made for a cache without one or the cache's could not
        // be read (a rescued cache keeps the identity it was known by).
        m_identity = m_contents.layout == HeldContents::Layout::Journal && m_contents.headerWhole &&
                             (m_contents.adopt || m_identityUnread) && !m_contents.identity.isEmpty()
                         ? m_contents.identity
                         : SqliteHelper::newIdentity();
    }
    // A clearing asked for during the read: what the earlier run left was
    // handed over before it, and goes with the rest of the cache (its
    // batches are still noted by the take).
    const bool cleared = std::exchange(m_clearedWhileReading, false);
    if (cleared)
        m_fromFile.clear();
    m_sideFileKnown = true;
    // What earlier runs held beside a file under read: after what that file
    // holds, and before what this run held. Not known while the side file
    // could not be read: left for a later start.
    const QVector<HeldEntry> earlier =
        contents.state == HeldContents::State::Failed ? QVector<HeldEntry>() : earlierMeanwhile(*read);
    if (!earlier.isEmpty()) {
        // The file appended to first, so that a copy it makes of what the
        // earlier run left does not hold them twice.
        if (openForAppend() && m_contents.identity.isEmpty()) {
            // Made here: the take knows them for this cache's.
            m_contents = HeldContents();
            m_contents.state = HeldContents::State::Read;
            m_contents.identity = m_identity;
            m_contents.adopt = m_identityOwed;
            m_contents.wholeEnd = held_journal::kHeaderSize;
        }
        for (const HeldEntry &e : earlier) {
            if (!m_fromFileBatch.contains(e.batch))
                m_fromFileBatch << e.batch;
            if (!cleared)
                m_fromFile.append(e);
        }
        m_fromFileBatch.removeAll(QString());
        m_notKept = earlier + m_notKept;
    }
    // Records (and a clearing) handed over during the read go into the file
    // now that it is known whose it is.
    if (!m_notKept.isEmpty())
        write({}, false);
    else if (!m_held.isEmpty())
        step(Event::Held);
    meanwhileWritten();
    if (m_state == State::Reading || m_state == State::TakeAtReadEnd)
        step(Event::ReadEnded);
    emit fileReadEnded(std::exchange(m_atReadEnd, Action::None) == Action::BeginTake, m_readEndTakeMayCheckDamage);
}

void HeldRecords::absorb(const HeldContents &contents)
{
    const bool journal = contents.layout == HeldContents::Layout::Journal;
    if (journal && contents.entries.isEmpty() && !contents.damaged()) {
        m_file.remove(); // made, and cut off before its first entry
        return;
    }
    if (!journal && contents.entries.isEmpty() && contents.failing == 0 && !contents.hadClearing) {
        m_file.remove();
        return;
    }
    m_contents = contents;
    m_contents.entries.clear();
    m_fromEarlierLayout = !journal;
    m_whoseUnsure = journal && (!contents.headerWhole || m_identityUnread);
    for (const HeldEntry &e : contents.entries) {
        // A clearing is applied only from a file that names this cache.
        if (e.clearing && (!journal || !contents.headerWhole))
            continue;
        if (!m_fromFileBatch.contains(e.batch))
            m_fromFileBatch << e.batch;
        m_fromFile.append(e);
    }
    if (m_fromFileBatch.isEmpty())
        m_fromFileBatch << QString(); // the file itself waits for the take
    step(Event::FileLeft);
}

// The entries of the files earlier runs held beside a side file under read
// that are not in the side file already: one written into it has its
// batch's first entries there (a kill came before the file went). One of
// another cache, or no such file, is kept apart; one with damage gives its
// whole entries and is kept apart. Each read is noted to go once its
// entries are in the side file.
QVector<HeldEntry> HeldRecords::earlierMeanwhile(const FileRead &read)
{
    QHash<QString, int> inSideFile;
    for (const HeldEntry &e : read.contents.entries)
        ++inSideFile[e.batch];
    QVector<HeldEntry> entries;
    for (const auto &found : read.meanwhile) {
        const QString &file = found.first;
        const HeldContents &c = found.second;
        if (c.state == HeldContents::State::Absent)
            continue;
        if (c.state == HeldContents::State::Failed || c.state == HeldContents::State::NotAFile) {
            qWarning() << "first response records held: not read now:" << file << c.error;
            continue;
        }
        const QString apart = apartName(file);
        const QString shown = QFileInfo(apart).absoluteFilePath();
        if (c.state == HeldContents::State::NotASideFile || c.layout != HeldContents::Layout::Journal) {
            if (renameNoReplace(file, apart) == 0)
                emit tell(QString("The first-response records kept at the last exit in %1 could not be read; the "
                                  "file is kept.").arg(shown), Told::Warning);
            continue;
        }
        // Made before the cache's identity was known: whose it is is not
        // certain, and its records go in only where none alike is there.
        const bool unknownOwner = c.identity == QByteArray(held_journal::kIdentitySize, '\0');
        if (!unknownOwner && c.headerWhole && read.cacheRead &&
            !(c.identity == read.cache.id || (read.cache.id.isEmpty() && c.adopt))) {
            if (renameNoReplace(file, apart) == 0)
                emit tell(QString("The first-response records kept at the last exit in %1 belong to another cache "
                                  "(a file copied or restored beside this one): %2 not stored, and the file is kept.")
                              .arg(shown, plural(recordsIn(c.entries), "record is", "records are")), Told::Warning);
            continue;
        }
        for (HeldEntry e : c.entries) {
            if (inSideFile.value(e.batch) > 0) {
                --inSideFile[e.batch];
                continue;
            }
            if (e.clearing && !c.headerWhole)
                continue;
            e.checkExist = e.checkExist || unknownOwner || !c.headerWhole;
            entries << e;
        }
        if (c.damaged() && renameNoReplace(file, apart) == 0)
            emit tell(QString("The first-response records kept at the last exit in %1 are damaged (%2); those that "
                              "could be read are stored, and the file is kept.")
                          .arg(shown, CacheWords::heldDamage(c)),
                      Told::Warning);
        else if (!c.damaged())
            m_meanwhileDone << file;
    }
    return entries;
}

// The file this run appends to: the one an earlier run left when it is
// a journal of this cache with a whole header; else a new one, the earlier
// file kept apart once its entries are copied into the new one.
bool HeldRecords::openForAppend()
{
    if (m_file.isOpen())
        return true;
    // Something not this run's to write into has the name, or a new file
    // left beside it is not settled yet.
    if (m_notAFile || (m_state == State::KeptApart && nameTaken(m_path)) || (m_keptInPlace && nameTaken(m_path)))
        return false;
    // Settling one reads both files: at quit it waits for the next start.
    if ((m_quitting && nameTaken(m_path + ".new")) || !finishReplace())
        return false;
    // At quit nothing reads the side file (a storage that hangs would hold
    // the quit): the next start does.
    if (m_readFailed && m_quitting)
        return false;
    if (m_readFailed) {
        const HeldContents again = m_file.read();
        if (again.state == HeldContents::State::Failed || again.state == HeldContents::State::NotAFile)
            return false;
        m_readFailed = false;
        if (again.state == HeldContents::State::Read)
            absorb(again);
        else if (again.state == HeldContents::State::NotASideFile)
            keepApart("The first-response records kept at the last exit in %1 could not be read; the file is kept.");
    }
    const bool there = nameTaken(m_path);
    // A damaged file stays as it was found: this run writes elsewhere.
    const bool ours = there && !m_fromEarlierLayout && !m_contents.damaged() && m_contents.identity == m_identity;
    if (ours)
        return m_file.reopen(m_contents);
    // A whole journal of another identity: nothing tells whose it is, so it
    // is not taken.
    if (there && !m_fromEarlierLayout && m_contents.headerWhole && m_contents.identity != m_identity) {
        const int lost = recordsIn(m_fromFile);
        m_fromFile.clear();
        m_fromFileBatch.clear();
        keepApart(QString("The first-response records kept at the last exit in %1 name a cache this start could not "
                          "tell to be this one: %2 not stored, and the file is kept.")
                      .arg("%1", plural(lost, "record is", "records are")));
        if (nameTaken(m_path))
            return false;
    }
    if (!nameTaken(m_path))
        return m_file.create(m_identity, m_identityOwed);
    // An earlier layout, or damage: its whole entries go into a new file
    // first, which takes its name; the earlier one is kept as found.
    const bool earlier = m_fromEarlierLayout;
    const bool clearing = m_contents.hadClearing;
    const int failing = m_contents.failing;
    const QString damage = CacheWords::heldDamage(m_contents);
    QString apart;
    if (!replaceFile(m_fromFile, &apart))
        return false;
    m_fromEarlierLayout = earlier; // its records still name no cache
    if (earlier && clearing)
        emit tell(QString("The first-response records kept at the last exit by an earlier version of the program in "
                          "%1 ask for a clearing of the cache, which a file that names no cache may not do: the "
                          "clearing is not done, and the file is kept.")
                      .arg(QFileInfo(apart).absoluteFilePath()), Told::Warning);
    else if (!earlier)
        emit tell(CacheWords::heldDamagedKeptBeforeTake(QFileInfo(apart).absoluteFilePath(), damage, recordsIn(m_fromFile),
                                                        m_whoseUnsure),
                  Told::Warning);
    else if (failing > 0)
        emit tell(QString("The first-response records kept at the last exit in %1 are damaged (%2); those that "
                          "could be read are stored, and the file is kept.")
                      .arg(QFileInfo(apart).absoluteFilePath(),
                           QString("%1 %2 not match %3 checksum")
                               .arg(plural(failing, "record", "records"), failing == 1 ? "does" : "do",
                                    failing == 1 ? "its" : "their")), Told::Warning);
    else
        for (const char *suffix : {"", "-wal", "-shm"})
            QFile::remove(apart + suffix); // every record of it is in the new file
    return m_file.reopen(m_contents);
}

// Writes `entries` into a new file of this run, sets the file at the name
// apart, and puts the new one there: the new file is whole before the old
// one goes, so a kill at any point leaves every entry at the name (in the
// old file, the new one then dropped), or in "<file>.new" alone, which the
// next start puts there (readFile). *apart: the name the old file is kept
// under once it is moved (none: it was not).
bool HeldRecords::replaceFile(const QVector<HeldEntry> &entries, QString *apart)
{
    apart->clear();
    m_file.close();
    const QString next = m_path + ".new";
    // One left by a kill, or by a rename that failed, holds what may be
    // nowhere else.
    if (!finishReplace())
        return false;
    HeldFile copy(next);
    bool ok = copy.create(m_identity, m_identityOwed);
    for (int i = 0; ok && i < entries.size(); ++i)
        ok = copy.append(entries[i]);
    copy.close();
    if (ok)
        atReplaceStep(ReplaceStep::NewWritten);
    const QString kept = apartName(m_path);
    const int notApart = ok ? renameNoReplace(m_path, kept) : 0;
    if (!ok || notApart != 0) {
        if (notApart != 0)
            m_renameFailed = QString("it could not be renamed to %1: %2").arg(kept, systemSays(notApart));
        QFile::remove(next);
        return false;
    }
    *apart = kept;
    moveLogs(kept);
    ++m_fileTurn;
    atReplaceStep(ReplaceStep::OldApart);
    // Here a crash leaves the new file alone: the next start takes it in.
    if (const int error = renameNoReplace(next, m_path)) {
        m_renameFailed = QString("%1 could not be renamed to it: %2").arg(next, systemSays(error));
        if (!std::exchange(m_replaceStuckTold, true))
            emit tell(QString("The first-response records held while the cache is checked or repaired are in %1, "
                              "which could not take the name %2 (%3): they are stored from there at the next start.")
                          .arg(QFileInfo(next).absoluteFilePath(), QFileInfo(m_path).absoluteFilePath(),
                               systemSays(error)),
                      Told::Warning);
        return false;
    }
    syncFolder(m_path);
    m_contents = HeldContents();
    m_contents.layout = HeldContents::Layout::Journal;
    m_contents.identity = m_identity;
    m_contents.adopt = m_identityOwed;
    m_contents.lastSeq = entries.size();
    m_contents.wholeEnd = QFileInfo(m_path).size();
    m_fromEarlierLayout = false;
    return true;
}

void HeldRecords::atReplaceStep(ReplaceStep at)
{
    if (const ReplaceHook hook = replaceHook.load())
        hook(at);
}

void HeldRecords::setReplaceHook(ReplaceHook hook)
{
    replaceHook.store(hook);
}

// The records held, as side file entries of this run, after the clearing
// asked for during the take under way (it emptied those held before).
QVector<HeldEntry> HeldRecords::heldAsEntries()
{
    QVector<HeldEntry> entries;
    if (m_clearedWhileTaking)
        entries << HeldEntry::clearingEntry(heldBatch());
    for (const CacheRecord &r : qAsConst(m_held)) {
        HeldEntry entry;
        if (HeldEntry::fromRecord(r, heldBatch(), &entry))
            entries << entry;
    }
    return entries;
}

// Appends entries to the side file, after those it could not take before;
// false while any of them is kept in memory only (a full disk, a folder
// that cannot be written), which the user is told once, and told again
// when they are written down.
bool HeldRecords::write(const QVector<HeldEntry> &entries, bool quitting)
{
    // Where the file goes on, and whether it is this run's: known once read.
    waitForRead();
    if (entries.isEmpty() && m_notKept.isEmpty())
        return true;
    const bool wereNotKept = !m_notKept.isEmpty();
    for (HeldEntry e : entries) {
        e.inMemoryOnly = true; // until the file takes it
        m_notKept << e;
    }
    int kept = 0;
    if (openForAppend())
        while (kept < m_notKept.size() && m_file.append(m_notKept[kept]))
            m_clearingWritten = m_notKept[kept++].clearing || m_clearingWritten;
    m_notKept.remove(0, kept);
    if (m_notKept.isEmpty()) {
        m_clearingNotKeptTold = false;
        meanwhileWritten();
        step(Event::Held);
        if (wereNotKept && m_notKeptTold && !quitting && !m_notAFile) {
            m_notKeptTold = false;
            emit tell(QString("The first-response records held in memory only are now written to %1: they are no "
                              "longer lost if the program stops.")
                          .arg(QFileInfo(m_path).absoluteFilePath()), Told::Information);
        }
        return true;
    }
    step(Event::NotWritten);
    // A clearing among them is said on its own: the user who asked for it
    // asks again should the program stop before it is done.
    const bool clearingNotKept =
        std::any_of(m_notKept.begin(), m_notKept.end(), [](const HeldEntry &e) { return e.clearing; });
    if (clearingNotKept && !m_clearingNotKeptTold && !quitting) {
        m_clearingNotKeptTold = true;
        const ::Told told = CacheWords::clearingNotKept(
            m_cachePath, m_file.error().isEmpty() ? QString("it cannot be opened") : m_file.error());
        emit tell(told.text, told.kind);
    }
    m_clearingNotKeptTold = m_clearingNotKeptTold && clearingNotKept;
    if (!m_notKeptTold && !quitting) {
        m_notKeptTold = true;
        say(CacheWords::heldNotWritten(m_path, !m_file.error().isEmpty()   ? m_file.error()
                                               : !m_renameFailed.isEmpty() ? m_renameFailed
                                                                           : QString("it cannot be opened")));
    }
    return false;
}

// Into the file of records handed over before the side file is known,
// made at the first; kept in memory too, for the side file.
void HeldRecords::holdMeanwhile(const HeldEntry &entry)
{
    m_notKept << entry;
    if (!m_meanwhile) {
        m_meanwhile.reset(new HeldFile(m_meanwhilePath));
        // The cache's identity where it is known already; else none, and
        // the next start stores its records only where it holds none alike.
        if (!m_meanwhile->create(m_identity, true))
            qWarning() << "first response records held: their file not made:" << m_meanwhile->error();
    }
    if (m_meanwhile->isOpen() && m_meanwhile->append(entry))
        return;
    m_notKept.last().inMemoryOnly = true;
    if (!m_notKeptTold) {
        m_notKeptTold = true;
        say(CacheWords::heldNotWritten(m_meanwhilePath, m_meanwhile->error()));
    }
}

// Every record handed over before the side file was known is in it (or in
// the cache): their own files go, the side file synced first.
void HeldRecords::meanwhileWritten()
{
    if (!m_sideFileKnown || !m_notKept.isEmpty() || (!m_meanwhile && m_meanwhileDone.isEmpty()))
        return;
    m_file.sync();
    if (m_meanwhile)
        m_meanwhile->remove();
    m_meanwhile.reset();
    for (const QString &file : std::exchange(m_meanwhileDone, {}))
        QFile::remove(file);
    syncFolder(m_path);
}

int HeldRecords::endAtQuit(SqliteHelper *write, QDeadlineTimer deadline)
{
    m_quitting = true;
    // Before the side file is known nothing is written into it.
    if (m_sideFileKnown)
        this->write({}, true);
    QVector<HeldEntry> left = std::exchange(m_inMemoryAtQuit, {});
    // Those of a take left running go in with its commit, or not at all.
    const QString running = m_take ? m_take->heldBatch : QString();
    for (const HeldEntry &e : qAsConst(m_notKept))
        if (e.inMemoryOnly && !e.clearing && (running.isEmpty() || e.batch != running))
            left << e;
    if (left.isEmpty())
        return 0;
    int stored = 0;
    if (write && !clearingMayWait()) {
        QSqlDatabase db = *write->database();
        // Another connection's lock (a job left running) is waited for no
        // longer than the quit's deadline, not SQLite's usual time.
        auto busyFor = [&db](qint64 ms) { QSqlQuery(db).exec(QString("PRAGMA busy_timeout = %1").arg(ms)); };
        busyFor(qMax<qint64>(0, deadline.remainingTime()));
        if (db.transaction()) {
            // Counted stored: what the cache holds now (a row already there
            // included); a row refused or failed is not.
            using Result = SqliteHelper::AddResult;
            for (int i = 0; i < left.size() && !deadline.hasExpired(); ++i) {
                const Result r = write->addRow(left[i].values, left[i].checkExist);
                if (r == Result::Failed || r == Result::InUse)
                    break;
                stored += r == Result::Stored || r == Result::Duplicate ? 1 : 0;
            }
            if (!db.commit()) {
                db.rollback();
                stored = 0;
            }
        }
        busyFor(SqliteHelper::BUSY_TIMEOUT_MS);
    }
    qDebug() << "first response records held in memory only at exit:" << stored << "stored of" << left.size();
    return left.size() - stored;
}

bool HeldRecords::clearingMayWait() const
{
    auto clearing = [](const HeldEntry &e) { return e.clearing && !e.inMemoryOnly; };
    return !m_sideFileKnown || m_clearingWritten || std::any_of(m_fromFile.begin(), m_fromFile.end(), clearing) ||
           std::any_of(m_notKept.begin(), m_notKept.end(), clearing);
}

void HeldRecords::hold(const CacheRecord &r, bool first)
{
    if (first)
        m_held.prepend(r);
    else
        m_held.append(r);
    HeldEntry entry;
    const bool entered = HeldEntry::fromRecord(r, heldBatch(), &entry);
    // Before the read's end, whose the file is (and so where this run
    // writes) is not known yet: the record goes into a file of its own, and
    // into the side file at the read's end.
    if (!m_sideFileKnown) {
        if (entered)
            holdMeanwhile(entry);
        step(Event::HeldAside);
        return;
    }
    if (entered)
        write({entry}, false);
    else
        step(Event::Held);
}

int HeldRecords::waiting() const
{
    return m_held.size() + (m_take ? m_take->held.size() : 0) + int(std::count_if(m_fromFile.begin(), m_fromFile.end(),
                                             [](const HeldEntry &e) { return !e.clearing; }));
}

QList<CacheRecord> HeldRecords::clear()
{
    const QList<CacheRecord> held = std::exchange(m_held, {});
    m_fromFile.clear();
    m_clearedWhileTaking = m_take != nullptr;
    m_notKept.clear();
    // Before the read's end: what it finds is cleared too, and the clearing
    // is written as a record then is (see hold).
    if (!m_sideFileKnown) {
        m_clearedWhileReading = true;
        holdMeanwhile(HeldEntry::clearingEntry(heldBatch()));
        step(Event::HeldAside);
        return held;
    }
    write({HeldEntry::clearingEntry(heldBatch())}, false);
    // Nothing of what was held in memory only is left: a full disk later
    // is told again.
    if (m_notKept.isEmpty())
        m_notKeptTold = false;
    return held;
}

bool HeldRecords::takeDue() const
{
    return m_takeTriedAt < 0 || now() - m_takeTriedAt >= m_takePause;
}

QByteArray HeldRecords::identity()
{
    if (m_identity.isEmpty())
        waitForRead();
    return m_identity;
}

void HeldRecords::identityForWork(QByteArray *now, std::shared_future<QByteArray> *later)
{
    if (!reading() || !m_identity.isEmpty()) {
        *now = identity();
        return;
    }
    if (!m_identityForWork) {
        m_identityForWork = std::make_shared<std::promise<QByteArray>>();
        m_identityLater = m_identityForWork->get_future().share();
    }
    *later = m_identityLater;
}

void HeldRecords::giveIdentityToWork()
{
    if (!m_identityForWork)
        return;
    m_identityForWork->set_value(identity());
    m_identityForWork.reset();
    m_identityLater = {};
}

void HeldRecords::giveIdentity(SqliteHelper &write)
{
    waitForRead();
    if (!m_identityOwed || pending() || !write.testConnection())
        return;
    QSqlDatabase db = *write.database();
    SqliteHelper::Identity cache;
    QString why;
    if (!db.transaction())
        return;
    bool ok = SqliteHelper::readIdentity(db, &cache, &why);
    if (ok && cache.id.isEmpty())
        ok = SqliteHelper::writeIdentity(db, {m_identity, false}, &why);
    else if (ok)
        m_identity = cache.id;
    if (!ok || !db.commit()) {
        db.rollback();
        qWarning() << "first response cache identity not written:" << why;
        return;
    }
    m_identityOwed = false;
}

namespace {
std::atomic<HeldRecords::TakeHook> takeHook{nullptr};
std::atomic<int> takeConnections{0};
std::atomic<int> takeOnThreadFrom{-1};
} // namespace

void HeldRecords::setTakeHook(TakeHook hook)
{
    takeHook.store(hook);
}

void HeldRecords::setTakeOnThreadFrom(int records)
{
    takeOnThreadFrom.store(records);
}

bool HeldRecords::takeWantsAThread() const
{
    const int from = takeOnThreadFrom.load();
    return waiting() >= (from < 0 ? TAKE_ON_THREAD_FROM : from);
}

// What the take takes, from here: the records held from now on wait under
// a batch of their own for the next take.
void HeldRecords::takeAtReadEnd(bool mayCheckDamage)
{
    m_readEndTakeMayCheckDamage = mayCheckDamage;
    step(Event::TakeAsked);
}

QSharedPointer<HeldRecords::TakeJob> HeldRecords::beginTake(bool mayCheckDamage)
{
    waitForRead();
    step(Event::WorkEnded);
    m_takeTriedAt = now();
    // Until this one succeeds, the next try waits twice as long.
    m_takePause = qMin(2 * m_takePause, TAKE_PAUSE_MOST_MS);
    m_takeTimer.stop();
    if (m_readFailed && !m_quitting)
        openForAppend(); // read again: a passing error may have passed
    auto job = QSharedPointer<TakeJob>::create();
    job->fromFile = m_fromFile;
    job->batches = m_fromFileBatch;
    job->batches.removeAll(QString());
    job->held = std::exchange(m_held, {});
    job->heldBatch = std::exchange(m_heldBatch, {});
    job->identity = m_identity;
    job->contents = m_contents;
    job->earlierLayout = m_fromEarlierLayout;
    job->whoseUnsure = m_whoseUnsure;
    job->readFailed = m_readFailed;
    job->mayCheckDamage = mayCheckDamage;
    job->fileTurn = m_fileTurn;
    job->cachePath = m_cachePath;
    m_take = job;
    m_clearedWhileTaking = false;
    step(Event::TakeBegan);
    return job;
}

// The take's transaction, step by step, on the thread that owns `write`;
// it touches the job alone. A step returns false once the take failed or
// was stopped: rolled back, and the job's outcome says why.
class HeldRecords::TakeJob::Transaction
{
public:
    Transaction(TakeJob &job, SqliteHelper &write) : m_job(job), m_write(write), m_db(*write.database()) {}

    // Begins it, and reads the notes of the batches taken before.
    bool begin()
    {
        if (stopped() || !exec("BEGIN IMMEDIATE") || !exec(SqliteHelper::CREATE_HELD_TAKEN))
            return false;
        QSqlQuery q(m_db);
        if (!q.exec("SELECT batch FROM held_taken"))
            return failedOn(q.lastError());
        while (q.next())
            m_taken.insert(q.value(0).toString());
        return true;
    }

    // Whose the cache is. A cache without an identity takes this run's;
    // what an earlier run left is taken only into the cache its file names
    // (the cache may have been replaced since the start, or not read then).
    bool readCache()
    {
        SqliteHelper::Identity cache;
        QString why;
        if (!SqliteHelper::readIdentity(m_db, &cache, &why))
            return failed(why);
        if (cache.id.isEmpty()) {
            if (!SqliteHelper::writeIdentity(m_db, {m_job.identity, false}, &why))
                return failed(why);
            cache.id = m_job.identity;
        }
        m_job.identityRead = true;
        m_job.cacheId = cache.id;
        m_job.cacheMark = cache.notesLost;
        // A whole header that names another cache; one that fails names none
        // for certain, and neither does a cache whose identity was not read.
        m_job.foreign = !m_job.fromFile.isEmpty() && !m_job.earlierLayout && m_job.contents.headerWhole &&
                        m_job.contents.identity != cache.id;
        return true;
    }

    // The entries an earlier run left, but those of batches taken already.
    bool storeEarlier()
    {
        m_unsure = m_job.earlierLayout || m_job.whoseUnsure;
        m_presentCheck = m_unsure || std::any_of(m_job.fromFile.begin(), m_job.fromFile.end(),
                                                 [this](const HeldEntry &e) { return notesLost(e); });
        // Prepared only where it is looked at; a failure to prepare it fails
        // the first look, not the take.
        if (m_presentCheck)
            m_present.prepare(sqliteHandle(m_db));
        m_job.clearingSkipped = m_job.whoseUnsure && m_job.contents.hadClearing;
        for (const HeldEntry &e : qAsConst(m_job.fromFile)) {
            if (stopped())
                return false;
            if (m_job.foreign || m_taken.contains(e.batch))
                continue;
            if (!(e.clearing ? clearCache(e) : storeEntry(e)))
                return false;
        }
        return true;
    }

    // This run's records held, each with what became of it.
    bool storeHeld()
    {
        for (const CacheRecord &r : qAsConst(m_job.held)) {
            if (stopped())
                return false;
            const SqliteHelper::AddResult result = m_write.addData(r);
            if (result == SqliteHelper::AddResult::Failed)
                return failedToAdd();
            m_job.out.results.append({r, result});
        }
        return true;
    }

    // Every note stays: a side file gone from the disk may come back (a
    // backup restored, a folder synced), and is not taken twice. A file
    // that could not be read is still there, and so does a loss of notes.
    bool noteTaken()
    {
        QStringList batches = m_job.batches;
        if (!m_job.heldBatch.isEmpty())
            batches << m_job.heldBatch;
        QSqlQuery q(m_db);
        for (const QString &batch : qAsConst(batches)) {
            q.prepare("INSERT OR IGNORE INTO held_taken (batch) VALUES (?)");
            q.addBindValue(batch);
            if (!q.exec())
                return failedOn(q.lastError());
        }
        return true;
    }

    bool commit()
    {
        if (stopped() || !exec("COMMIT"))
            return false;
        m_job.out.ok = true;
        return true;
    }

private:
    // A clearing an earlier run asked for. Without the notes it may have
    // been done already: done again, it would remove the records handed
    // over since. Nor is one done that may be another cache's.
    bool clearCache(const HeldEntry &e)
    {
        if (notesLost(e) || m_job.whoseUnsure) {
            m_job.clearingSkipped = true;
            return true;
        }
        if (!exec("DELETE FROM db_upload_data"))
            return false;
        m_job.out.cleared = true;
        m_job.earlier = 0;
        // No row from before the take is left to compare with.
        if (m_presentCheck)
            m_present.prepare(sqliteHandle(m_db));
        return true;
    }

    // An entry's record, unless the cache is known to hold it already.
    bool storeEntry(const HeldEntry &e)
    {
        if (m_unsure || notesLost(e)) {
            const int there = m_present.present(e.values);
            if (there < 0)
                return failed(m_present.error());
            if (there > 0) {
                ++m_job.already;
                return true;
            }
        }
        const SqliteHelper::AddResult result = m_write.addRow(e.values, e.checkExist);
        if (result == SqliteHelper::AddResult::Failed)
            return failedToAdd();
        m_job.earlier += result == SqliteHelper::AddResult::Stored;
        m_job.already += result == SqliteHelper::AddResult::Duplicate;
        return true;
    }

    // The notes were lost at a repair: an entry whose batch does not carry
    // its mark may be older, and taken before it (a backup restored).
    bool notesLost(const HeldEntry &e) const
    {
        return m_job.cacheMark != 0 && !SqliteHelper::notesMarked(e.batch, m_job.cacheMark);
    }

    bool exec(const QString &statement)
    {
        QSqlQuery q(m_db);
        return q.exec(statement) || failedOn(q.lastError());
    }

    bool stopped()
    {
        if (!m_job.stop.load())
            return false;
        m_job.out.damage = false;
        failed("stopped at quit");
        return true;
    }

    bool failed(const QString &why)
    {
        QSqlQuery(m_db).exec("ROLLBACK");
        m_job.out.ok = false;
        m_job.out.why = why;
        m_job.out.results.clear();
        return false;
    }

    // A statement of the take that meets damage has the file checked, not
    // tried again on a timer.
    bool failedOn(const QSqlError &error)
    {
        m_job.out.damage = SqliteHelper::isDamage(error);
        return failed(error.databaseText());
    }

    bool failedToAdd()
    {
        m_job.out.damage = m_write.lastFailureWasDamage();
        return failed(m_write.lastFailure());
    }

    TakeJob &m_job;
    SqliteHelper &m_write;
    QSqlDatabase m_db;
    QSet<QString> m_taken; // batches taken before
    // Whose the entries are is not certain: each goes in only where the
    // cache holds no row alike (those there before the take).
    bool m_unsure = false;
    bool m_presentCheck = false;
    StoredRowLookup m_present;
};

void HeldRecords::runTake(TakeJob &job, SqliteHelper &write, bool onThread)
{
    TakeJob::Transaction take(job, write);
    if (!take.begin() || !take.readCache() || !take.storeEarlier() || !take.storeHeld())
        return;
    if (const TakeHook hook = takeHook.load(); hook && onThread)
        hook(job.stop);
    if (take.noteTaken())
        take.commit();
}

HeldRecords::Taken HeldRecords::take(SqliteHelper &write, bool quitting, bool mayCheckDamage)
{
    const QSharedPointer<TakeJob> job = beginTake(mayCheckDamage);
    runTake(*job, write, false);
    return endTake(job, quitting);
}

bool HeldRecords::takeOnThread(bool mayCheckDamage)
{
    // At quit no take begins.
    if (m_take || m_quitting)
        return false;
    const QSharedPointer<TakeJob> job = beginTake(mayCheckDamage);
    m_takeJob->start([job](const CacheJob::Control &) {
        const QString name = QString("first-response-take-%1").arg(++takeConnections);
        {
            SqliteHelper write(name);
            if (!write.openConnection(job->cachePath)) {
                job->out.damage = write.lastFailureWasDamage();
                job->out.why = write.lastFailure();
                return;
            }
            {
                std::lock_guard<std::mutex> hold(job->lock);
                job->connection = sqliteHandle(*write.database());
            }
            runTake(*job, write, true);
            std::lock_guard<std::mutex> hold(job->lock);
            job->connection = nullptr;
        }
    });
    return true;
}

void HeldRecords::takeFinished()
{
    if (!m_take)
        return;
    const Taken out = endTake(m_take, false);
    emit takeEnded(out);
}

bool HeldRecords::stopTake(QDeadlineTimer deadline)
{
    m_quitting = true;
    if (!m_take || !m_takeJob->running())
        return false;
    {
        std::lock_guard<std::mutex> hold(m_take->lock);
        m_take->stop = true;
        if (m_take->connection)
            sqlite3_interrupt(m_take->connection);
    }
    if (!m_takeJob->quit(deadline)) {
        // A file that does not answer does not hold the quit: the take
        // ends on its own, with what it shares with nobody else now. A
        // commit it makes still notes its batches.
        qWarning() << "first response records held: the take is left to end on its own";
        return false;
    }
    const Taken out = endTake(m_take, true);
    emit takeEnded(out);
    return true;
}

// What the take did, taken in on this thread: what it took is no longer
// held, the side file goes (or is kept apart, or stays for the records
// held meanwhile), and the user is told.
HeldRecords::Taken HeldRecords::endTake(QSharedPointer<TakeJob> job, bool quitting)
{
    m_take.reset();
    if (job->identityRead) {
        m_identity = job->cacheId;
        m_notesMark = job->cacheMark;
    }
    if (!job->out.ok)
        return takeFailed(*job, quitting);
    m_takePause = TAKE_PAUSE_MS;
    m_takeTriedAt = -1;
    m_identityOwed = false;
    // Its clearings are applied; one asked for meanwhile waits for the next.
    m_clearingWritten = m_clearedWhileTaking;
    qDebug() << "first response records held taken:" << job->earlier << "of an earlier run,"
             << job->out.results.size() << "of this one";
    // What was held in memory only is in the cache now: the warning that it
    // would be lost is withdrawn, and a full disk later is told again.
    // Something other than a file at the name was said to keep them in
    // memory until they are stored: nothing to withdraw.
    if (forgetTaken(*job) && std::exchange(m_notKeptTold, false) && !m_notAFile)
        say(CacheWords::heldNowStored());
    // Held meanwhile: they stay in the side file for the next take.
    const bool heldMeanwhile = pending();
    // Another file took the name meanwhile (a record held beside a file
    // this run may not write into): the one found was dealt with then.
    const bool replaced = job->fileTurn != m_fileTurn;
    const HeldContents found = replaced ? m_contents : job->contents;
    const bool earlierLayout = replaced ? m_fromEarlierLayout : job->earlierLayout;
    step(Event::Taken);
    // Taken: a crash from here on finds them noted.
    const FileAfterTake after = fileAfterTake(*job, replaced, found, earlierLayout, heldMeanwhile);
    settleTakenFile(after, heldMeanwhile, quitting);
    // The counts are said where the file is kept apart, or with its damage.
    if (!after.countsTold && !(found.layout == HeldContents::Layout::Journal && found.damaged()))
        tellStored(job->earlier, job->already);
    if (!heldMeanwhile || !m_file.isOpen()) {
        m_contents = HeldContents();
        m_fromEarlierLayout = false;
    }
    m_whoseUnsure = false;
    m_identityUnread = false; // read by this take
    return job->out;
}

// A take that failed: its records wait for the next, before those held
// meanwhile; those a clearing asked for meanwhile went with the rest of
// the cache. It is tried again after a pause, unless the cache is to be
// checked.
HeldRecords::Taken HeldRecords::takeFailed(const TakeJob &job, bool quitting)
{
    Taken out = job.out;
    qWarning() << "first response records held not taken:" << out.why;
    out.results.clear();
    if (m_clearedWhileTaking) {
        for (const CacheRecord &r : qAsConst(job.held))
            out.results.append({r, SqliteHelper::AddResult::Stored});
    } else {
        m_held = job.held + m_held;
    }
    if (!job.heldBatch.isEmpty()) {
        if (m_heldBatch.isEmpty())
            m_heldBatch = job.heldBatch;
        else
            m_fromFileBatch << job.heldBatch;
    }
    out.ok = false;
    step(Event::TakeFailed);
    if (!quitting && !out.damage)
        m_takeTimer.start(int(m_takePause));
    out.damage = out.damage && job.mayCheckDamage;
    return out;
}

// Lets go of what the take took: the earlier run's entries of its batches,
// and what of this run's held went into the file under its batch. True
// when records held in memory only were among them, and none is left.
bool HeldRecords::forgetTaken(TakeJob &job)
{
    QSet<QString> tookBatches(job.batches.begin(), job.batches.end());
    tookBatches.insert(QString());
    if (!job.heldBatch.isEmpty())
        tookBatches.insert(job.heldBatch);
    auto took = [&](const HeldEntry &e) { return tookBatches.contains(e.batch); };
    QVector<HeldEntry> left;
    for (const HeldEntry &e : qAsConst(m_fromFile))
        if (!took(e))
            left << e;
    // Tens of thousands of entries are let go on a thread of the pool, not
    // this one.
    QVector<HeldEntry> gone = std::exchange(job.fromFile, {});
    m_fromFile = left;
    QThreadPool::globalInstance()->start([gone = std::move(gone)]() mutable { gone = {}; });
    for (const QString &batch : qAsConst(tookBatches))
        m_fromFileBatch.removeAll(batch);
    const int notKeptBefore = m_notKept.size();
    m_notKept.erase(std::remove_if(m_notKept.begin(), m_notKept.end(), took), m_notKept.end());
    meanwhileWritten();
    return notKeptBefore > 0 && m_notKept.isEmpty();
}

// Decides only: the moves are settleTakenFile's.
HeldRecords::FileAfterTake HeldRecords::fileAfterTake(const TakeJob &job, bool replaced, const HeldContents &found,
                                                      bool earlierLayout, bool heldMeanwhile) const
{
    using Do = FileAfterTake::Do;
    if (replaced)
        return {heldMeanwhile ? Do::Stay : Do::Remove};
    // The file could not be read: it stays for the next start.
    if (job.readFailed)
        return {heldMeanwhile ? Do::Stay : Do::Close};
    if (job.foreign)
        return {Do::KeepApart, CacheWords::heldOfReplacedCache("%1")};
    if (found.layout == HeldContents::Layout::Journal && found.damaged()) {
        // A clearing in a file whose header fails is not read as one.
        const bool clearingNotDone = job.clearingSkipped || (!found.headerWhole && found.hadClearing);
        return {Do::KeepApart,
                CacheWords::heldDamaged("%1", CacheWords::heldDamage(found), job.earlier, job.already, m_whoseUnsure,
                                        clearingNotDone),
                true};
    }
    if (earlierLayout && (found.hadClearing || found.failing > 0))
        return {Do::KeepApart, CacheWords::heldOfEarlierVersion("%1", job.earlier, found.hadClearing, found.failing),
                true};
    if (job.clearingSkipped && m_identityUnread)
        return {Do::KeepApart, CacheWords::heldIdentityUnread("%1", job.earlier, job.already, true).text, true};
    if (job.clearingSkipped)
        return {Do::KeepApart, CacheWords::heldClearingMayBeDone("%1", job.earlier), true};
    // The file kept apart where it is stays so.
    if (m_keptInPlace && nameTaken(m_path))
        return {heldMeanwhile ? Do::Stay : Do::LeaveApart};
    // The file holds what came meanwhile: the next take removes it.
    return {heldMeanwhile ? Do::Stay : Do::Remove};
}

// The side file's moves after a take, in one place. Records held meanwhile
// into a file now kept apart are written anew.
void HeldRecords::settleTakenFile(const FileAfterTake &after, bool heldMeanwhile, bool quitting)
{
    using Do = FileAfterTake::Do;
    switch (after.what) {
    case Do::Stay:
        break;
    case Do::Remove:
        if (m_file.remove())
            step(Event::Removed);
        else
            qWarning() << "first response side file not removed:" << m_file.error();
        break;
    case Do::Close:
        m_file.close();
        step(Event::Removed);
        break;
    case Do::KeepApart:
        keepApart(after.told);
        break;
    case Do::LeaveApart:
        step(Event::SetApart);
        break;
    }
    if (heldMeanwhile && !m_file.isOpen() && !m_held.isEmpty() && !nameTaken(m_path)) {
        const QVector<HeldEntry> again = heldAsEntries();
        m_notKept.clear();
        write(again, quitting);
    }
    nameFreed();
}

// What the take stored of an earlier run's entries (already: held by the
// cache before, and so not stored).
void HeldRecords::tellStored(int earlier, int already)
{
    if (m_identityUnread && (earlier > 0 || already > 0)) {
        say(CacheWords::heldIdentityUnread(m_path, earlier, already, false));
        return;
    }
    if (earlier > 0)
        say(CacheWords::heldStored(earlier));
}

void HeldRecords::say(const ::Told &told)
{
    emit tell(told.text, told.kind);
}
