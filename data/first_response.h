#pragma once
// The first-response cache and its upload, as the rest of the application
// sees it. All operations are called on the GUI thread; upload results
// arrive through uploadResults from the run's worker thread.
//
// One program instance writes a cache file: a second one finds it locked
// and is told so. A damaged cache file is moved aside and replaced by a
// fresh one holding the records that could still be read. Start-up looks
// only at the file's header, schema and ends (a few pages, however large
// the cache); the whole file is checked once the cache is first used (a
// store, an upload or a clearing), and again whenever SQLite reports
// damage to a store. A check that could not run (a lock, an I/O error) is
// no pass: the file is checked again at the next upload or clearing.
//
// Work on the file (the whole check of first use, the check after a
// failed store, the check before a clearing of a file not yet checked, the
// rescue) is done one piece at a time on a worker thread; what the file
// is meanwhile is one of the states of FileState, and every change of it
// goes through one function that checks it against the diagram there. A
// result about a file that has since been replaced is dropped: it never
// acts on its successor. While records are held (see FileState), those
// handed to addData are kept, in order, and stored into the cache that
// results: a clearing deletes only what was stored before it.
//
// A rescue that could not move the damaged file aside (no room for the new
// cache, no right to write in the folder) leaves it untouched and is tried
// again only when that may have changed: once the folder has the room it
// needs or can be written again (looked at as records come and uploads are
// asked for), after a back-off of minutes (2, 4, 8 ... 60), and at the next
// start. A rescue that moved the file aside but could put nothing in its
// place leaves no cache under the name until the next start, which puts
// the new cache there.
//
// Each record held, and a clearing asked for meanwhile, is also written to
// a side file next to the cache ("<cache>.held", see held_file.h) before
// addData returns, so that a crash or a kill loses none of them. They go
// into the cache, with the side file's entries left by an earlier run, in
// one transaction that also notes the side file's batches as taken; the
// side file is then removed. A crash at any point neither loses them nor
// stores them twice. The records held, their side file and its take live
// in HeldRecords (held_records.h); the side file names the cache it
// belongs to, and one of another cache or with damage is kept apart.
//
// Quitting stops the piece under way (a stopped rescue leaves the damaged
// file in place) and ends within a couple of seconds. Records still held,
// and a clearing not yet done, are in the side file already; the next
// start takes them into the cache once its file is checked (or rescued).
//
// What the user must be told (a cache in use or damaged, records not
// stored, a cache that could not be cleared, a serial refused) goes out
// through message; the window shows it. Messages of the construction come
// at the next turn of the event loop, once the owner has connected.
#include "data/cache_record.h"
#include "data/cache_rescue.h"
#include "data/held_records.h"
#include "data/sqlite_helper.h"

#include <QElapsedTimer>
#include <QList>
#include <QPair>
#include <QPointer>
#include <QSharedPointer>
#include <QString>
#include <QStringList>
#include <QVector>

#include <atomic>
#include <functional>

class CacheCounter;
class FirstResponseWorker;
class PostgreHelper;
class QThread;
class QTimer;
struct UnmarkedRecords;

class FirstResponse : public QObject
{
    Q_OBJECT
public:
    // The cache file, relative to the working directory.
    static const QString SQLITE_PATH;
    // Records held while the file is worked on, for the next start should
    // this run end first (see above).
    static const QString HELD_PATH;
    // What a message tells: what was done with nothing lost, something the
    // user should look at (records that could not be read or are kept
    // apart, a repair that waits), or what failed.
    enum class MessageKind { Information, Warning, Error };
    Q_ENUM(MessageKind)
    // The title under which the window shows an error.
    static const QString MESSAGE_TITLE;
    // The title of a message of that kind: MESSAGE_TITLE for an error.
    static QString messageTitle(MessageKind kind);
    // How long quitting waits for a run before it cuts the server link,
    // and again for the run to end after the cut.
    static const int QUIT_WAIT_MS = 2000;

    // Records handed over with checkExist (a download of the unit's log)
    // are committed in transactions: after BATCH_RECORDS records, at most
    // BATCH_MS after the first of them, and before anything else reads or
    // changes the cache. A program killed during a download loses only the
    // records of the open transaction, which the unit still holds: a second
    // download stores them and skips those cached. Other records are
    // committed one by one.
    static constexpr int BATCH_RECORDS = 512;
    static constexpr int BATCH_MS = 1000;

    explicit FirstResponse(QObject *parent = nullptr);
    ~FirstResponse() override;

    // A serial with control characters is refused with a message; the
    // previous one stays.
    void setDeviceSerial(QString serial);
    QString deviceSerial() const { return m_serial; }
    // New server parameters; they take effect at the next run, never under
    // a running one. They are tried at once on a thread of their own, and
    // uploadResults(-3) reports a server that cannot be reached with them,
    // unless newer parameters were set or a run began before the try ended
    // (the run reports the server itself). Records the server refused
    // before are tried again (once the work on the file under way ends).
    void setDBParametersPostgre(QString host, int port, QString user, QString password,
                                QString databaseName);
    // Starts one upload run unless one is still in progress.
    void doUpload();
    // Counts what the file holds (records waiting for upload, set aside)
    // and gives it through cacheCounts (outsideEvent -1: not known), for a
    // cache line that says something true before the next run ends. The
    // file is read on a thread of its own and never written; only where
    // runs may read it, and never beside work on it (a check, a rescue),
    // which stops a count under way. False when no count was begun.
    bool refreshCounts();
    void clearCache();
    // Commits the records of a download stored so far (the end of a
    // download). False when they could not be committed: they are lost
    // and the user is told.
    bool commitStored();

    // What became of the records handed to addData since construction;
    // each record is also counted into its own tally, when it has one, as
    // it is counted here. commitStored() first gives the counts of every
    // record handed over so far; those held while the cache's file is
    // rescued or cleared count in `held` until they are stored, then as
    // any other record.
    using StoreCounts = CacheStoreCounts;
    const StoreCounts &storeCounts() const { return m_counts; }

    // The life of the cache file. Records are stored in Unchecked,
    // Checking, CheckMissed and Checked, and held (in order) in the five
    // states after them; in DamagedInPlace and NothingInPlace the file is
    // left as it is until something may have changed.
    //
    //   Opening ──────► InUse              another instance writes the file
    //      │  └─damage at start-up──────────────────────────────┐
    //      ▼                                                     │
    //   Unchecked ──first use──► Checking ──sound──► Checked     │
    //      │                       │   └──unreadable──► CheckMissed
    //      │ a clearing, records   │ a store meets damage,       │
    //      │ kept at the last quit │ a clearing                  │
    //      ▼                       ▼                             │
    //   HeldForCheck ◄─── (also from Checked, CheckMissed)       │
    //      │  └──sound / unreadable──► Checked / CheckMissed     │
    //      │ damage                                              │
    //      ├──────────► Damaged ── the run reading it ends ──┐   │
    //      ▼                                                 ▼   ▼
    //   Rescuing ◄───────────────────────────────────────────────┘
    //      ├──the new cache in place──────────► Checked
    //      ├──not moved aside─────────────────► DamagedInPlace ──tried again──► Damaged or Rescuing
    //      ├──moved aside, nothing in place───► NothingInPlace
    //      └──the file was replaced meanwhile─► Unchecked
    //   any ──quit──► Closed
    //
    // (Checking also goes straight to Damaged or Rescuing when its check
    // finds damage.) Runs read the file in Checked, and in CheckMissed
    // without writing marks; they wait for the work in Checking,
    // HeldForCheck, Damaged (the run under way ends first) and Rescuing;
    // in the other states they report -4 without opening it.
    enum class FileState {
        Opening,        // being opened
        InUse,          // another instance holds the cache: nothing stored or read
        Unchecked,      // opened; its whole check waits for the first use
        Checking,       // the whole check of first use runs beside stores
        CheckMissed,    // the check could not read the file; checked again at an upload or a clearing
        Checked,        // the whole check passed (or the file was started afresh)
        HeldForCheck,   // records held while the file is checked (before a clearing, after damage)
        Damaged,        // damage found; rescued once no run reads the file
        Rescuing,       // the rescue runs
        DamagedInPlace, // the rescue could not move it aside: left untouched, tried again later
        NothingInPlace, // moved aside, the new cache could not take its name: none until the next start
        Closed,         // quit
    };
    Q_ENUM(FileState)
    FileState fileState() const { return m_state; }

    // True from the first use of the cache until its whole-file check has
    // ended; the rescue of damage it found follows (holdingRecords).
    bool cacheCheckRunning() const;
    // Whether upload runs may read the cache file and write marks into it:
    // its whole check has passed since it was opened (or it was started
    // afresh), and no damage has been found since. A check that could not
    // read the file is no pass. A run asked for before waits for the check.
    bool cachePassedCheck() const;
    // Records handed over are held: the file is checked before a clearing
    // or after damage, waits for a run to end to be rescued, is rescued
    // (cacheReady follows the end of that work), or could not be rescued
    // (DamagedInPlace, NothingInPlace: until it is, or the next start).
    bool holdingRecords() const;

    // Test seam: called on the worker thread as each piece of work on the
    // file begins ("check", "check before rescue", "rescue"), with the flag
    // quitting sets. None by default.
    using WorkHook = void (*)(const char *piece, const std::atomic<bool> &stop);
    static void setWorkHook(WorkHook hook);

    using FileIdentity = QPair<quint64, quint64>; // device, inode

    // What is being done to the cache file, for the window's cache line:
    // nothing, its whole check, or its repair (the rescue of damage found).
    enum class Activity { Idle, Checking, Repairing };
    Q_ENUM(Activity)
    Activity activity() const { return m_activity; }

public slots:
    // Stores one record; what became of it (a stored record of a download
    // may still be lost at its transaction's commit, see storeCounts). A
    // record held while the file is worked on gives Stored; what became
    // of it is counted once it is stored. One its values alone refuse (no
    // position, an invalid time or serial) is refused at once, also then.
    SqliteHelper::AddResult addData(const CacheRecord &record);
    void handleResults(const int &result);

signals:
    void uploadResults(int result);
    // Records waiting for upload (of every serial) and records the server
    // refused, counted at the end of each upload run (on its thread); and
    // the unit's pending records the run left for their time (see
    // FirstResponseWorker::cacheCounts; -1 when not known).
    // unmarked: records on the server whose cache mark could not be
    // written yet (a read-only folder, a full disk); not counted as pending.
    void cacheCounts(qint64 pending, qint64 setAside, qint64 outsideEvent, bool eventActive,
                     qint64 unmarked = 0);
    // An upload is due and waits for the whole-file check of the cache.
    void cacheBeingChecked();
    // The whole-file check has ended; damaged: the file was found damaged
    // (it is moved aside as soon as no upload run reads it).
    void cacheChecked(bool damaged);
    // The work on the file that held records has ended, and the records
    // held meanwhile are stored.
    void cacheReady();
    // Something the user must be told, and of what kind.
    void message(const QString &text, FirstResponse::MessageKind kind);
    // The work on the file changed (see Activity).
    void activityChanged(FirstResponse::Activity activity);

private:
    struct Sink;
    struct Job;

    void enter(FileState next, const char *why);
    static bool transitionAllowed(FileState from, FileState to);
    bool storing() const;
    bool waitsForWork() const;
    void openCache();
    void openWritable();
    void startCacheCheck(bool again = false);
    void rescueWhenIdle();
    void damageFound(const CacheCheck &damage, const FileIdentity &file, const char *why);
    void startRescue(const char *why);
    void rescueFailed(const CacheRescue &moved);
    void tryRescueAgain();
    void rescueMayGoNow();
    void startDueRun();
    void startRun();
    void holdMarks();
    void damagedRecords(int count);
    void tellCannotWrite(const QString &why);
    void checkAfterDamage();
    void startPiece(const QSharedPointer<Job> &job);
    static void runPiece(Job &job, const std::atomic<bool> &stop, const std::function<void()> &rescueBegins);
    void pieceEnded(QSharedPointer<Job> job);
    void workEnded(FileState next, bool mayCheckDamage);
    void rescue(const QString &path, const CacheCheck &check, const CacheRescue &moved);
    void clearNow();
    SqliteHelper::AddResult store(const CacheRecord &r, bool mayCheckDamage);
    void hold(const CacheRecord &r, bool first);
    void storeHeld(bool mayCheckDamage);
    void clearHeld();
    void readHeldFile();
    bool takeHeldFile(bool mayCheckDamage);
    bool heldFilePending() const;
    void beginBatch();
    void storeFailed(const QString &sqliteSays);
    void recordRefused(const CacheRecord &r, SqliteHelper::AddResult result);
    void count(SqliteHelper::AddResult result, const CacheRecord &r);
    void reapThreads();
    void stopCount();
    void tell(const QString &text, MessageKind kind = MessageKind::Error);
    void setActivity(Activity activity);

    bool m_constructed = false;    // messages from here on go out at once
    Activity m_activity = Activity::Idle;
    // While the end of a piece of work is dealt with, what it tells waits
    // for the words of a repair, which come first.
    bool m_deferTells = false;
    QList<QPair<QString, MessageKind>> m_deferred;

    QSharedPointer<SqliteHelper> m_read;
    QSharedPointer<SqliteHelper> m_write;
    QSharedPointer<PostgreHelper> m_server;
    QString m_serial;

    CacheLock m_lock;
    FileState m_state = FileState::Opening;
    bool m_serverSet = false;
    bool m_storeErrorShown = false;
    bool m_refusalShown = false;
    bool m_damageTold = false;   // a damaged file that could not be moved aside
    std::atomic<bool> m_uploading{false};
    QSharedPointer<UnmarkedRecords> m_unmarked;
    CacheCounter *m_counter = nullptr; // made at the first refreshCounts
    QSharedPointer<Sink> m_sink; // lets parameter checks and a piece of work outlive this object
    QList<QPointer<QThread>> m_threads; // runs and parameter checks still alive

    CacheCheck m_damage;           // Damaged, Rescuing, DamagedInPlace: the damage found
    FileIdentity m_damageFile;     // the file m_damage is about
    bool m_runDue = false;         // an upload waits for the whole-file check or a rescue
    bool m_openedOnce = false;     // what stops writing the file has been said

    QThread *m_jobThread = nullptr;  // the piece of work on the file under way
    QSharedPointer<Job> m_job;
    // HeldForCheck: a store met damage while the check of first use ran;
    // this check follows it.
    QSharedPointer<Job> m_due;
    // DamagedInPlace: what the rescue lacked that can be seen coming back
    // (room, the right to write), or None; the back-off's timer and next step.
    CacheRescue::Failure m_rescueLacked = CacheRescue::Failure::None;
    QTimer *m_retryTimer;
    int m_retryMinutes = 2;
    bool m_clearDue = false;       // a clearing waits for the file's check or rescue
    bool m_putBackDue = false;     // refused records to try again once the file is back
    bool m_quitting = false;
    // The records held while the file is worked on, their side file, and
    // its take into the cache.
    HeldRecords *m_heldRecords = nullptr;

    bool m_batchOpen = false;      // a transaction of download records is open
    int m_batchRecords = 0;        // records stored in it
    // The tallies of its records, with the number of them in each, in turn.
    QVector<QPair<QSharedPointer<StoreCounts>, int>> m_batchTallies;
    QElapsedTimer m_batchAge;
    QTimer *m_batchTimer;          // commits a transaction that records stopped coming to
    StoreCounts m_counts;
};
