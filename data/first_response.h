#pragma once
// The first-response cache and its upload, as the rest of the application
// sees it. All operations are called on the GUI thread; upload results
// arrive through uploadResults from the run's worker thread.
//
// One program instance writes a cache file: a second one finds it locked
// and is told so. A damaged cache file is moved aside and replaced by a
// fresh one holding the records that could still be read. Start-up looks
// only at the file's header, schema and ends (a few pages, however large
// the cache) and writes nothing into it; the whole file is checked once
// the cache is first used (a store, an upload or a clearing), and again
// whenever SQLite reports damage to a store. Nothing is written into the
// file before its whole check has passed: records handed over meanwhile
// are held, and the upgrade of a file of an earlier release waits too. A
// check that could not run (a lock, an I/O error) is no pass: records stay
// held and the file is checked again after a pause, at the next upload or
// at a clearing. Beside a large write-ahead log (one a kill leaves) the
// start's pass over it (cache_opening.h) runs on a thread of its own: the
// file is Opening until it ends, and a record handed over or a clearing
// asked for meanwhile is held (nothing waits for the pass).
//
// Work on the file (the whole check of first use, the check after a
// failed store, the check before a clearing of a file not yet checked, the
// rescue) is done one piece at a time on a worker thread; what the file
// is meanwhile is one of the states of CacheLife, and every change of it
// goes through one function that checks it against the drawing there. A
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
// a side file next to the cache ("<cache>.held", see held_file.h; until
// the one an earlier run left is read, a file of its own beside it) before
// addData returns, so that a crash or a kill loses none of them. They go
// into the cache, with the side file's entries left by an earlier run, in
// one transaction that also notes the side file's batches as taken; the
// side file is then removed. The transaction runs on a thread of its own
// (CacheLife's Taking): records handed over meanwhile are held, under a
// batch of their own, and go in with the take that follows. A crash at any point neither loses them nor
// stores them twice. The records held, their side file and its take live
// in HeldRecords (held_records.h); the side file names the cache it
// belongs to, and one of another cache or with damage is kept apart.
//
// Quitting stops every job on the cache (cache_job.h: the piece under way,
// a stopped rescue leaving the damaged file in place; the take, stopped
// before its commit, storing nothing; the side file's read; the start's
// pass) and waits for them together two seconds at most; the upload runs
// have bounds of their own (upload_runs.h). Records still held, and a
// clearing not yet done, are on disk already, and no take runs and nothing
// is read at quit; the next start takes them into the cache once its file
// is checked (or rescued). Records no file could take are stored from
// memory within the same deadline where the file takes records, and are
// otherwise told lost at the next start.
//
// What the user must be told (a cache in use or damaged, records not
// stored, a cache that could not be cleared, a serial refused) goes out
// through message; the window shows it. Messages of the construction come
// at the next turn of the event loop, once the owner has connected. What
// is told while quitting reaches no one: it is noted beside the cache
// (repair_note.h) and told, in order, at the next start.
//
// This class is the face over the rooms that do the work, and decides what
// follows what: CacheLife (what the file is), CacheWork (the piece of work
// on it), CacheStore (stores and download batches), HeldRecords (records
// held and their side file), UploadRuns (runs and the server) and
// cache_words.h (what the user reads).
#include "data/cache/cache_life.h"
#include "data/cache/cache_record.h"
#include "data/cache/cache_store.h"
#include "data/cache/cache_work.h"
#include "data/cache/cache_words.h"
#include "data/cache/held_records.h"
#include "data/cache/sqlite_helper.h"

#include <QDeadlineTimer>
#include <QList>
#include <QObject>
#include <QPair>
#include <QSharedPointer>
#include <QString>

#include <atomic>
#include <memory>

class CacheCounter;
class CacheRetry;
class CacheTeller;
struct CacheOpeningFound;
class StartPass;
class UploadRuns;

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

    // Download records are committed in transactions (see cache_store.h).
    static constexpr int BATCH_RECORDS = CacheStore::BATCH_RECORDS;
    static constexpr int BATCH_MS = CacheStore::BATCH_MS;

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
    // Neither these nor doUpload try the server while another instance has
    // the cache (inUseByAnother).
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
    // checked, rescued or cleared count in `held` until they are stored,
    // then as any other record.
    using StoreCounts = CacheStoreCounts;
    const StoreCounts &storeCounts() const { return m_store->counts(); }

    // The life of the cache file (cache_life.h draws it): records are
    // stored in Checked alone, and held (in order, in the side file) while
    // the file is checked, could not be checked, or is rescued, and while
    // the records held go into it (Taking).
    using FileState = CacheLife::State;
    FileState fileState() const { return m_life.state(); }

    // True from the first use of the cache until its whole-file check has
    // ended; the rescue of damage it found follows (holdingRecords).
    bool cacheCheckRunning() const;
    // Whether upload runs may read the cache file and write marks into it:
    // its whole check has passed since it was opened (or it was started
    // afresh), and no damage has been found since. A check that could not
    // read the file is no pass. A run asked for before waits for the check.
    bool cachePassedCheck() const;
    // Records handed over are held: the file has not passed its check yet
    // (it is checked, or its check could not run), waits for a run to end
    // to be rescued, is rescued (cacheReady follows the end of that work),
    // or could not be rescued (DamagedInPlace, NothingInPlace: until it
    // is, or the next start), or the records held go into it on a thread
    // (cacheReady follows once none is held); also while the start's pass
    // beside the file runs, once a record or a clearing came.
    bool holdingRecords() const;

    // Test seam: called on the worker thread as each piece of work on the
    // file begins ("check", "check before rescue", "rescue"), with the flag
    // quitting sets. None by default.
    using WorkHook = CacheWork::Hook;
    static void setWorkHook(WorkHook hook) { CacheWork::setHook(hook); }

    using FileNode = CacheLife::FileNode; // device, inode

    // What is being done to the cache file, for the window's cache line:
    // nothing, the start's pass over a large log left beside it (Opening),
    // its whole check, or its repair (the rescue of damage found).
    enum class Activity { Idle, Opening, Checking, Repairing };
    Q_ENUM(Activity)
    Activity activity() const { return m_activity; }

    // For the window's cache line. Another running instance has the cache:
    // this one neither stores nor uploads, nor tries the server.
    bool inUseByAnother() const { return m_life.state() == FileState::InUse; }
    // Records that wait to go into the cache (held while it is checked,
    // repaired or cannot be written, and those an earlier run left).
    int heldCount() const;
    // How far the opening's pass, the check or the repair under way is, in
    // per mille; -1 when none runs or it has not begun to tell. Cheap:
    // polled a few times a second.
    int workPermille() const;
    // A repair that could not move the damaged file aside: what it waits
    // for (room, a larger file-size limit, the right to write), or None.
    CacheRescue::Failure repairLacks() const { return m_life.rescueLacked(); }
    // Records cannot be stored now (a full disk, a file-size limit, a file
    // that cannot be written), and why; until a record is stored again.
    const CacheStore::Failing &storeFailing() const { return m_store->failing(); }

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
    // The file's state, the number of records held or whether records can
    // be stored changed (fileState, heldCount, storeFailing); emitted on the
    // owner's thread, maybe from inside a change.
    void stateChanged();

private:
    using Piece = CacheWork::Piece;

    // The file's life: each event goes to on(), which has the life take its
    // step, then does what the new state brings (entered) and asks (act).
    // What an event brings for the life to keep travels in its Input.
    void on(CacheLife::Event event, CacheLife::Outcome outcome = CacheLife::Outcome::Stopped);
    void on(CacheLife::Input in);
    void entered(FileState next, bool held);
    void act(const CacheLife::Step &step, bool mayCheckDamage);
    void openCache();
    // False when the pass had not ended by the deadline.
    bool finishOpening(QDeadlineTimer deadline = QDeadlineTimer(QDeadlineTimer::Forever));
    void opened(CacheOpeningFound found);
    bool openWritable();
    void startWork(CacheLife::Action action);
    void rescueBegins(const CacheCheck &damage, const FileNode &file);
    void pieceEnded(const QSharedPointer<Piece> &piece);
    void workEnded(const CacheLife::Step &step, bool mayCheckDamage);
    void giveIdentity();
    void heldFileRead(bool beginTake, bool mayCheckDamage);
    void startDueRun();
    void startRun();
    void tellRescue(const QString &path, const CacheCheck &check, const CacheRescue &moved);

    // Records: stored, held, taken from the side file, cleared.
    SqliteHelper::AddResult store(const CacheRecord &r, bool mayCheckDamage);
    void hold(const CacheRecord &r, bool first);
    void storeHeld(bool mayCheckDamage);
    bool takeHeldFile(bool mayCheckDamage);
    void heldTaken(const HeldRecords::Taken &taken);
    bool heldFilePending() const;
    void clearHeld();
    void clearNow();

    void stopCount();
    // From the beginning of the destructor on: the life's.
    bool quitting() const { return m_life.quitting(); }
    void setActivity(Activity activity);

    Activity m_activity = Activity::Idle;

    QString m_serial;
    CacheLock m_lock;
    CacheLife m_life;
    CacheTeller *m_teller; // what the user is told, and what is owed to the next start
    StartPass *m_startPass; // the start's pass beside the file, while it runs on its thread
    CacheStore *m_store;
    CacheWork *m_work;
    UploadRuns *m_runs;
    // The records held while the file is worked on, their side file, and
    // its take into the cache.
    HeldRecords *m_heldRecords = nullptr;
    CacheCounter *m_counter = nullptr; // made at the first refreshCounts

    // An upload asked for waits for the whole-file check or a rescue. The
    // run's, not the file's: the life says only whether runs wait
    // (waitsForWork); the run starts here once they no longer do.
    bool m_runDue = false;
    // DamagedInPlace, CheckMissed: when the work is tried again.
    CacheRetry *m_retry;
};
