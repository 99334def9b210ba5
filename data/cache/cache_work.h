#pragma once
// One piece of work on the cache file at a time, on a thread of its own: a
// whole check, a whole check then the rescue of the damage it finds, or the
// rescue of damage found before. What the piece found the file to be comes
// back as its outcome (ended); the file's life decides what follows.
//
// Each piece runs as a CacheJob (cache_job.h), whose quit rule it keeps.
#include "data/cache/cache_file.h"
#include "data/cache/cache_job.h"
#include "data/cache/cache_life.h"
#include "data/cache/cache_rescue.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QObject>
#include <QSharedPointer>
#include <QString>

#include <atomic>
#include <future>
#include <memory>

class CacheWork : public QObject
{
    Q_OBJECT
public:
    using Outcome = CacheLife::Outcome;
    using FileNode = CacheLife::FileNode; // device, inode

    struct Piece {
        enum class Kind {
            Check,           // a whole check
            CheckThenRescue, // a whole check, then the rescue of damage it finds
            Rescue,          // the rescue of damage found before
        };
        Kind kind = Kind::CheckThenRescue;
        QString file;
        CacheCheck damage;        // the damage found, or known before a Rescue
        FileNode damagedNode;     // the file it was found in (device, inode)
        QByteArray identity;      // the cache's, as this run knows it: the rescued cache gets it
        // Or, while the side file that may name it is read, given once
        // that read ends (the rescue waits for it, the check does not).
        std::shared_future<QByteArray> identityLater;
        // Results, read once the piece has ended.
        Outcome outcome = Outcome::Stopped;
        CacheCheck found;  // what the check found
        CacheRescue moved; // what the rescue did
    };
    using Kind = Piece::Kind;

    // Test seam: called on the worker thread as each piece begins ("check",
    // "check before rescue", "rescue"; "copy log" as the copy of a large log
    // into a file that passed begins), with the flag quitting sets.
    using Hook = void (*)(const char *piece, const std::atomic<bool> &stop);
    static void setHook(Hook hook);

    // Device and inode: tells a file from the one that took its name.
    static FileNode nodeOf(const QString &file);

    explicit CacheWork(QObject *parent = nullptr);
    // A piece still running is stopped, and left to end on its own.
    ~CacheWork() override;

    // The piece under way, or null.
    const Piece *current() const { return m_piece.data(); }
    bool busy() const { return m_job->running(); }
    // How far the check, then the repair, of the piece under way is, in per
    // mille; -1 when none runs or it has not begun to tell.
    int permille() const { return m_piece ? m_job->permille() : -1; }
    void start(const QSharedPointer<Piece> &piece);

    // At quit: the piece under way ends early, and nothing it does is told
    // any more (ended is not emitted).
    void stop();
    // Then waits for it until the deadline: the piece when it ended (to be
    // dealt with as any end), or null when none ran or it was left running
    // with the lock.
    QSharedPointer<Piece> endAtQuit(QDeadlineTimer deadline, CacheLock &lock);

signals:
    // The check found the damage it rescues, and the rescue begins.
    void rescueBegins(const CacheCheck &damage, const CacheWork::FileNode &file);
    void ended(QSharedPointer<CacheWork::Piece> piece);

private:
    // owner: reached only through job.tellOwner, on its own thread.
    static void run(const QSharedPointer<Piece> &piece, const CacheJob::Control &job, CacheWork *owner);

    CacheJob *m_job;
    bool m_stopped = false;
    QSharedPointer<Piece> m_piece;
};
