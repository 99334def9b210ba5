#pragma once
// The first-response records held while the cache's file cannot take them
// (it is opened, checked or rescued), their side file (held_file.h) with
// what an earlier run left in it, and the take of both into the cache.
//
// A record or a clearing handed over is on disk before hold() or clear()
// returns: in the side file, or, until the side file found at start-up
// has been read, in a file of its own beside it (a disk that refuses it is
// told). A take stores each entry once: it notes the batches it took in
// the same transaction. A side file that is damaged, another cache's or
// of no known layout is kept apart, never deleted, and told. The read and
// the take run as CacheJobs; a quit is bounded, reads no side file, and
// leaves every record on disk for the next start. The side file's life
// (State, Event) is drawn in the README, "How it works".
#include "data/cache/cache_job.h"
#include "data/cache/cache_record.h"
#include "data/cache/cache_words.h"
#include "data/cache/held_file.h"
#include "data/cache/sqlite_helper.h"

#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QSharedPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVector>

#include <atomic>
#include <functional>
#include <future>
#include <memory>

class HeldRecords : public QObject
{
    Q_OBJECT
public:
    enum class State {
        Absent,
        HeldBeforeRead, // records held before the side file is read, in a file of their own
        Reading,
        TakeAtReadEnd,  // Reading, with a take asked for: it begins at the read's end
        Appending,
        TakeOwed,
        Taking,
        TakenNotRemoved,
        KeptApart,
    };
    Q_ENUM(State)
    enum class Event {
        ReadBegan,     // a file is there at start-up: its read began
        ReadEnded,     // the read ended, with nothing to take (or stopped at quit)
        FileLeft,      // an earlier run's file is there to take
        HeldAside,     // held before the side file is known: into a file of its own
        Held,          // a record or a clearing went into the file
        NotWritten,    // the file could not take an entry
        WorkEnded,     // the cache takes records again
        TakeBegan,     // a take's transaction began on its thread
        TakeFailed,
        Taken,         // the take committed
        Removed,       // the file is gone from its name
        SetApart,      // the file is kept apart (moved, or left where it is)
        TakeAsked,     // a take is asked for while the file is read
    };
    Q_ENUM(Event)
    // What a step asks of the owner, beside the state: BeginTake, the take
    // asked for during the read begins now that it has ended.
    enum class Action { None, BeginTake };

    // A step of the life: the state an event leads to (the state itself for
    // a stay), why, and what it asks for; refused when the state cannot
    // take the event.
    struct Step {
        State next;
        const char *why;
        bool refused = false;
        Action action = Action::None;
    };
    // The step `from` takes on the event; pending: records or entries wait
    // for a take. Reads, changes nothing.
    static Step next(State from, Event event, bool pending);
    // The changes of the life's drawing, and no other (a stay is none).
    static bool transitionAllowed(State from, State to);

    HeldRecords(QString path, QString cachePath, QObject *parent = nullptr);
    ~HeldRecords() override;

    State state() const { return m_state; }

    // Reads what an earlier run left (at start-up, before the cache is
    // written), on a thread of its own; the cache's identity is read here.
    // fileReadEnded follows once what it found is taken in.
    void readFile();
    bool reading() const { return m_read != nullptr; }
    // A take asked for while the file is read: it begins at the read's end
    // (fileReadEnded says so, and with what mayCheckDamage).
    void takeAtReadEnd(bool mayCheckDamage);
    // Waits for the read under way, and takes in what it found.
    void waitForRead();
    // At quit: the read under way is stopped and waited for until the
    // deadline, and what it found is dropped: the file stays as it is for
    // the next start, beside the file of records held before its end. From
    // here on nothing reads the side file.
    void stopRead(QDeadlineTimer deadline = QDeadlineTimer(CacheJob::QUIT_WAIT_MS));
    // The identity of a rescued cache that waits to take the cache's name:
    // the one this run's side file names while none is in place.
    void expectIdentity(const QByteArray &identity) { m_expected = identity; }
    // Holds a record after those held already, or before them (first); it is
    // on disk before this returns: in the side file, or, until the side
    // file's read has ended, in a file of its own beside it.
    void hold(const CacheRecord &record, bool first);
    // A clearing under way: the records held, and those an earlier run left,
    // go with the rest of the cache; the side file notes the clearing.
    // Returns the records held (to count as stored).
    QList<CacheRecord> clear();
    // Records held in memory, the side file, or entries of an earlier run
    // wait to go into the cache (of the file under read: not known yet).
    bool pending() const;
    const QList<CacheRecord> &records() const { return m_held; }
    // Records that wait to go into the cache: those held, and those an
    // earlier run left in the side file.
    int waiting() const;

    struct Taken {
        bool ok = false;
        bool damage = false; // the cache reported damage: check it (unless the take may not)
        QString why;         // !ok: what SQLite said
        // This run's records held, with what became of each.
        QVector<QPair<CacheRecord, SqliteHelper::AddResult>> results;
        bool cleared = false; // a clearing of the cache was applied
    };
    // Takes the earlier run's entries and the records held into the cache
    // through `write`, in one transaction; then removes the side file (or
    // keeps it apart). Messages go out through tell. mayCheckDamage false:
    // damage met is a failure as any other (the file was just checked).
    Taken take(SqliteHelper &write, bool quitting, bool mayCheckDamage = true);
    // The same take, its transaction on a thread of its own with a
    // connection of its own to the cache; takeEnded gives what became of
    // it. Records held meanwhile go into the side file under a batch of
    // their own (the take's notes do not cover them) and wait for the
    // next take. False when none began (one runs already).
    bool takeOnThread(bool mayCheckDamage = true);
    // Whether a take waits for so many records that it runs on a thread; a
    // smaller one is quick (some 25 us a record) and is done at once, so
    // that records that keep coming (a download) are stored, not held
    // from one take to the next.
    bool takeWantsAThread() const;
    static constexpr int TAKE_ON_THREAD_FROM = 1000;
    // Test seam: the number of records from which a take runs on a thread
    // (-1: TAKE_ON_THREAD_FROM).
    static void setTakeOnThreadFrom(int records);
    bool taking() const { return m_take != nullptr; }
    // At quit: the take under way is stopped (nothing stored, the side file
    // as it is, for the next start) unless it committed already; waits
    // until the deadline at most. True when it ended (takeEnded was given).
    bool stopTake(QDeadlineTimer deadline = QDeadlineTimer(CacheJob::QUIT_WAIT_MS));
    // Gives a cache without an identity this run's (after its whole check).
    void giveIdentity(SqliteHelper &write);
    // Every record held is in the side file (none in memory only).
    bool writtenDown() const { return m_notKept.isEmpty() && !m_notAFile; }
    // At quit, after stopRead and stopTake: what the side file can take now
    // is appended to it, nothing is read, and what is on disk stays there
    // for the next start's take. The records no file could take are stored
    // from memory through `write` (null: the cache takes none now) until the
    // deadline, unless a clearing held on disk comes before them (the next
    // start's take would remove them). Returns those not stored: lost.
    int endAtQuit(SqliteHelper *write, QDeadlineTimer deadline);

    // The take's back-off: whether one may be tried now, and the pause
    // after the last failure.
    bool takeDue() const;
    qint64 takePauseMs() const { return m_takePause; }
    // The timer that tries it again: its interval, or -1 when not running.
    int takeTimerMs() const { return m_takeTimer.isActive() ? m_takeTimer.interval() : -1; }
    static constexpr qint64 TAKE_PAUSE_MS = 1000;
    static constexpr qint64 TAKE_PAUSE_MOST_MS = 5 * 60 * 1000;

    // The identity side files of this run name (a cache without one: once
    // the file an earlier run left is read, which may name it).
    QByteArray identity();
    // The same without waiting for that read: empty while it is not known.
    QByteArray knownIdentity() const { return m_identity; }
    // The identity for a piece of work on the cache: now, or (a cache
    // without one while that read runs, which may name it) through `later`
    // once the read ends (giveIdentityToWork), not waited for here.
    void identityForWork(QByteArray *now, std::shared_future<QByteArray> *later);
    void giveIdentityToWork();

    // Test seam: the clock of the back-off (ms, rising).
    static void setClock(std::function<qint64()> clock);
    // Test seam: called on the read's thread before it reads, with the flag
    // stopRead sets. None by default.
    using ReadHook = void (*)(const std::atomic<bool> &stop);
    static void setReadHook(ReadHook hook);
    // Test seam: called on a take's thread inside its transaction, once
    // the entries and records are in and before the notes and the commit,
    // with the flag stopTake sets. None by default.
    using TakeHook = ReadHook;
    static void setTakeHook(TakeHook hook);
    // Test seam: called at each step of the replacement of the file at the
    // name by a new one (a kill test waits there). None by default.
    enum class ReplaceStep { NewWritten, OldApart };
    using ReplaceHook = void (*)(ReplaceStep at);
    static void setReplaceHook(ReplaceHook hook);
    // Test seam: steps as the life would be told an event.
    State stepForTest(Event event) { return step(event); }

    // What a message tells: done with nothing lost, to be looked at, failed.
    using Told = ToldKind;

signals:
    void tell(const QString &text, HeldRecords::Told kind);
    // What the read of the file an earlier run left found is taken in.
    // beginTake: the take asked for during the read begins now, with the
    // mayCheckDamage it was asked with.
    void fileReadEnded(bool beginTake, bool mayCheckDamage);
    // A take that failed is due again.
    void takeAgain();
    // A take on its thread ended: what became of it, taken in already.
    void takeEnded(const HeldRecords::Taken &taken);

private:
    // Every event of the life comes here: its step, through enter().
    State step(Event event);
    static Step doAbsent(Event event);
    static Step doHeldBeforeRead(Event event);
    static Step doReading(Event event);
    static Step doTakeAtReadEnd(Event event);
    static Step doAppending(Event event);
    static Step doTakeOwed(Event event);
    static Step doTaking(Event event, bool pending);
    static Step doTakenNotRemoved(Event event);
    static Step doKeptApart(Event event);
    // Changes the state (or stays in it); refused (false, logged, reported)
    // when the drawing has no such change or the state's needs do not hold.
    bool enter(State next, const char *why);
    // What the records and the file are in each state, checked on every step.
    bool invariantsHold(State state) const;

    bool write(const QVector<HeldEntry> &entries, bool quitting);
    bool openForAppend();
    bool replaceFile(const QVector<HeldEntry> &entries, QString *apart);
    // Settles a new file left beside the side file; false while one stays.
    bool finishReplace();
    void moveLogs(const QString &kept);
    static void atReplaceStep(ReplaceStep at);
    QVector<HeldEntry> heldAsEntries();
    void keepApart(const QString &text);
    void nameFreed();
    void absorb(const HeldContents &contents);
    void fileRead();
    QString heldBatch();
    static qint64 now();

    // A take: what it takes (set on this thread before it begins), what it
    // found and did (set by its transaction), and how a quit stops it.
    struct TakeJob;
    QSharedPointer<TakeJob> beginTake(bool mayCheckDamage);
    static void runTake(TakeJob &job, SqliteHelper &write, bool onThread);
    // The end of a take, on this thread: what it took let go of, the side
    // file settled (decided, then moved), the user told.
    Taken endTake(QSharedPointer<TakeJob> job, bool quitting);
    Taken takeFailed(const TakeJob &job, bool quitting);
    bool forgetTaken(TakeJob &job);
    struct FileAfterTake;
    FileAfterTake fileAfterTake(const TakeJob &job, bool replaced, const HeldContents &found, bool earlierLayout,
                                bool heldMeanwhile) const;
    void settleTakenFile(const FileAfterTake &after, bool heldMeanwhile, bool quitting);
    void tellStored(int earlier, int already);
    void say(const ::Told &told);
    void takeFinished();

    // The read under way of the file an earlier run left: what its job
    // found, and the cache's identity as read beside it.
    struct FileRead {
        HeldContents contents;
        SqliteHelper::Identity cache;
        bool cacheRead = false;
        // Files earlier runs held records in before their side file was
        // known, and what each holds.
        QVector<QPair<QString, HeldContents>> meanwhile;
    };
    QStringList earlierMeanwhileFiles() const;
    QVector<HeldEntry> earlierMeanwhile(const FileRead &read);
    void holdMeanwhile(const HeldEntry &entry);
    bool clearingMayWait() const;
    void meanwhileWritten();
    QSharedPointer<FileRead> m_read;
    CacheJob *m_readJob;
    // Until the side file at the name is read (before its read, and during
    // it), records handed over go into a file of their own.
    bool m_sideFileKnown = false;
    QString m_meanwhilePath;
    std::unique_ptr<HeldFile> m_meanwhile;
    QStringList m_meanwhileDone; // earlier runs' such files, to go once their entries are in the side file
    bool m_quitting = false;
    Action m_atReadEnd = Action::None; // asked for by a step out of TakeAtReadEnd
    bool m_readEndTakeMayCheckDamage = true;
    QSharedPointer<TakeJob> m_take; // the take under way
    CacheJob *m_takeJob;
    // Bumped each time another file takes the side file's name, or it is
    // set apart: a take whose file was dealt with meanwhile leaves it be.
    int m_fileTurn = 0;
    bool m_clearedWhileTaking = false;
    bool m_clearedWhileReading = false;

    QString m_path;
    QString m_cachePath;
    State m_state = State::Absent;
    HeldFile m_file;
    QList<CacheRecord> m_held;     // records handed over while the file is worked on
    // What an earlier run left: its whole entries, in order, their batches,
    // and what the file was found to be.
    QVector<HeldEntry> m_fromFile;
    QStringList m_fromFileBatch;
    HeldContents m_contents;
    bool m_fromEarlierLayout = false; // names no cache: stored only where absent, no clearing
    // Whose the earlier run's entries are is not known for certain: the side
    // file's header fails, or the cache's identity could not be read at the
    // start. Stored only where absent, no clearing, and said with counts.
    bool m_whoseUnsure = false;
    bool m_identityUnread = false;    // the cache's identity could not be read at the start
    bool m_readFailed = false;        // a passing error: read again at the next take
    bool m_notAFile = false;          // something other than a file has the name
    bool m_keptInPlace = false;       // a file kept apart could not be moved: it stays at the name
    QString m_heldBatch;
    QVector<HeldEntry> m_notKept;     // held, but the side file could not take them yet
    QVector<HeldEntry> m_inMemoryAtQuit; // those of them no file took, once the read was stopped
    bool m_clearingWritten = false;   // this run wrote a clearing no take has applied yet
    QString m_renameFailed;           // why the file at the name could not be replaced
    bool m_replaceStuckTold = false;
    bool m_notKeptTold = false;
    bool m_clearingNotKeptTold = false;
    QByteArray m_identity;
    // The identity a piece of work waits for while the side file is read.
    std::shared_ptr<std::promise<QByteArray>> m_identityForWork;
    std::shared_future<QByteArray> m_identityLater;
    // The cache's mark of notes lost at a repair, as last read: this run's
    // batches carry it, so that a take knows them younger than that loss.
    qint64 m_notesMark = 0;
    QByteArray m_expected;
    bool m_identityOwed = false;      // the cache has none yet: the take gives it this one
    QElapsedTimer m_sinceTake;
    qint64 m_takeTriedAt = -1;
    qint64 m_takePause = TAKE_PAUSE_MS;
    QTimer m_takeTimer;
};
