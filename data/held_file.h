#pragma once
// The side file of first-response records held while the cache's file is
// checked or rescued ("<cache>.held"): a journal that grows by one entry as
// each record is held, so that a crash, a kill or a power cut at any moment
// loses none of them. The next start takes it into the cache.
//
// Layout: an SQLite file in WAL mode, user_version 2, one table
//   entry (seq        INTEGER PRIMARY KEY  the order entries were held in
//          batch      TEXT NOT NULL        one per run of the program and file:
//                                          noted in the cache (held_taken) when
//                                          its entries are taken, so that a
//                                          file left behind by a crash after
//                                          that is not taken twice
//          clearing   INTEGER NOT NULL     1: the cache was cleared here of
//                                          everything handed over before; no
//                                          values follow
//          checkExist INTEGER              a download's record: skipped where
//                                          the cache holds it already
//          timestamp, groupId, spectId, spectData, liveTime, clockTime,
//          fwhmCs137, latitude, longitude, altitude, barAltitude, doseRate,
//          doseRateUnits, serial           the values of the cache row, as
//                                          the cache stores them (cache_row.h)
//          checksum   INTEGER)             the CRC-32 the cache row would
//                                          carry over those values
// Each entry is committed by itself (synchronous NORMAL: it outlives the
// process at once), and the log is synced at most a second later (sync),
// so that it outlives a power cut too. The file is held exclusively while
// open: no other connection reads it meanwhile.
//
// The layout written before (taken in, and turned into the one above in
// one transaction before anything is appended to it):
//   about (batch TEXT, clearFirst INTEGER)      one row; 1: cleared first
//   held  (seq INTEGER PRIMARY KEY, groupId, spectId, spectData (the counts
//          as 32-bit integers in host order), liveTime, clockTime,
//          fwhmCs137, latitude, longitude, altitude, barAltitude, doseRate,
//          doseRateUnits, year, month, day, hour, minute, second, serial,
//          checkExist)
// Its records carried no checksum: they are given the one their values
// have when read.
#include "data/cache_record.h"
#include "data/cache_row.h"

#include <QElapsedTimer>
#include <QSqlQuery>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVector>

#include <memory>

struct HeldEntry {
    qint64 seq = 0; // read back: its place in the file
    QString batch;
    bool clearing = false;
    bool checkExist = false;
    cache_row::Values values;
    QVariant checksum; // as stored: an integer, or anything damage made of it

    // A record held: its row, as the cache would store it; false when its
    // values alone refuse it.
    static bool fromRecord(const CacheRecord &record, const QString &batch, HeldEntry *entry);
    static HeldEntry clearingEntry(const QString &batch);
    // A clearing, or a record whose values are a row the cache could hold
    // and match their checksum.
    bool whole() const;
};

class HeldFile
{
public:
    explicit HeldFile(QString path);
    // Syncs what was appended, and closes.
    ~HeldFile();
    HeldFile(const HeldFile &) = delete;
    HeldFile &operator=(const HeldFile &) = delete;

    enum class State { Absent, Read, Unreadable };
    struct Contents {
        State state = State::Absent;
        QVector<HeldEntry> entries; // in order, whole or not
        QString error;              // Unreadable: what SQLite said
    };
    // What the file holds, in either layout.
    Contents read();
    // The batches of the entries in the file; false when it cannot be read.
    bool batches(QStringList *batches);

    // Appends an entry in a transaction of its own, making the file first
    // where it is absent. False: error() says why.
    bool append(const HeldEntry &entry);
    // Removes entries (by seq) in one transaction.
    bool drop(const QVector<qint64> &seqs);
    // Makes what was appended outlive a power cut.
    void sync();
    // Closes and removes the file with its log, synced; true also when it
    // was absent.
    bool remove();
    // Closes the file, leaving it as it is.
    void close();

    QString error() const { return m_error; }
    QString path() const { return m_path; }

    // Writes the entries into a new file of the layout above, synced.
    static bool writeApart(const QString &path, const QVector<HeldEntry> &entries, QString *error);

private:
    bool open(bool create);
    bool convertOldLayout();
    bool fail(const QString &what);

    QString m_path;
    QString m_connection; // empty while closed
    std::unique_ptr<QSqlQuery> m_insert; // prepared once the layout is the journal's
    QString m_error;
    bool m_unsynced = false;
    bool m_folderUnsynced = false; // made here: its name is not yet synced
    QElapsedTimer m_sinceSync;
    std::unique_ptr<QTimer> m_syncTimer;
};
