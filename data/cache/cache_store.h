#pragma once
// Stores first-response records into the cache file through its write
// connection, and keeps the counts of what became of each.
//
// Records handed over with checkExist (a download of the unit's log) are
// committed in transactions: after BATCH_RECORDS records, at most BATCH_MS
// after the first of them, and before anything else reads or changes the
// cache (commit). A program killed during a download loses only the records
// of the open transaction, which the unit still holds: a second download
// stores them and skips those cached. Other records are committed one by
// one. A stored record of a transaction is counted at its commit.
//
// A store that fails is said once per stretch of failures, not once per
// record, to the user and on the console, which names the same reason as
// the cache line and counts the stretch at its end or, still under way,
// at the quit; a record its own values refuse (an invalid time or serial)
// once per stretch of refusals.
#include "data/cache/cache_record.h"
#include "data/cache/cache_words.h"
#include "data/cache/sqlite_helper.h"
#include "data/failure_stretch.h"

#include <QElapsedTimer>
#include <QObject>
#include <QPair>
#include <QSharedPointer>
#include <QString>
#include <QVector>

class QTimer;

class CacheStore : public QObject
{
    Q_OBJECT
public:
    static constexpr int BATCH_RECORDS = 512;
    static constexpr int BATCH_MS = 1000;
    using Counts = CacheStoreCounts;

    // Records cannot be stored now: from a failure (or a file found not
    // writable) until a record is stored again.
    struct Failing {
        bool now = false;
        qint64 notStored = 0; // records lost since it began (held ones wait)
        qint64 limit = -1;    // the file-size limit the file has reached, or -1
        QString why;          // otherwise why the file cannot be written
        QString brief;        // the same in a few words (what, and why)
    };

    explicit CacheStore(QString path, QObject *parent = nullptr);
    ~CacheStore() override;

    // The cache's write connection (opened by whoever needs it first).
    SqliteHelper &writer() { return *m_write; }
    // Opened now or before; false with the reason in writer().lastFailure().
    bool open();

    // Stores one record. When SQLite reports damage and reportDamage is set,
    // *metDamage is set instead and nothing is counted or said: the caller
    // has the file checked and holds the record.
    SqliteHelper::AddResult store(const CacheRecord &r, bool reportDamage, bool *metDamage);
    // Commits the open transaction of download records. False when they
    // could not be committed: they are lost and the user is told.
    bool commit();
    // Deletes every record; false with what SQLite said in *why.
    bool clear(QString *why);

    // Counts into the cache's counts and the record's own tally.
    void count(SqliteHelper::AddResult result, const CacheRecord &r);
    // A record held until the file may be written; one held that is now
    // stored (or cleared, as stored) or otherwise done with.
    void held(const CacheRecord &r);
    void heldDone(const CacheRecord &r, SqliteHelper::AddResult result);
    const Counts &counts() const { return m_counts; }

    // A store failed, and with it `recordsLost` records (those still held
    // are not): said once per stretch of failures.
    void failed(const QString &sqliteSays, qint64 recordsLost);
    // The file cannot be written, said now (the stretch of failures begins).
    void tellCannotWrite(const WriteRefusal &refusal);
    // Said elsewhere already: the failures that follow say nothing new.
    void failuresTold() { m_failureTold = true; }
    // A record went in: the stretch of failures ends, and the next failure
    // is said again.
    void storedAgain();
    const Failing &failing() const { return m_failing; }
    // A record its own values refuse: said once per stretch of refusals.
    void refused(const CacheRecord &r, SqliteHelper::AddResult result);

signals:
    void tell(const Told &told);
    // failing() changed.
    void failingChanged();

private:
    void beginBatch();

    QString m_path;
    QSharedPointer<SqliteHelper> m_write;
    bool m_failureTold = false;
    FailureStretch m_failures{QStringLiteral("first response record not stored"), QtWarningMsg};
    Failing m_failing;
    bool m_refusalTold = false;
    bool m_batchOpen = false;  // a transaction of download records is open
    int m_batchRecords = 0;    // records stored in it
    // The tallies of its records, with the number of them in each, in turn.
    QVector<QPair<QSharedPointer<Counts>, int>> m_batchTallies;
    QElapsedTimer m_batchAge;
    QTimer *m_batchTimer; // commits a transaction that records stopped coming to
    Counts m_counts;
};
