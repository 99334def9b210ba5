#pragma once
// Reads the write-ahead log SQLite keeps beside a database file ("-wal"),
// to find what SQLite will not read of it: SQLite takes the first frame
// that fails its checks as the log's end and drops every later
// transaction without a word.
//
// The log, as SQLite writes it (every integer big-endian):
//   header, 32 bytes (sqlite_log_header.h reads it): magic (its low bit
//     says how the checksums read the words), format, page size,
//     checkpoint sequence, salt-1, salt-2, checksum over bytes 0..23
//   then frames, each a 24-byte header and one page:
//     0 page number   4 for a commit frame the database's size in pages
//       after the commit, else 0   8 salt-1   12 salt-2 (the header's)
//     16 checksum-1   20 checksum-2: over the frame header's first 8 bytes
//       and the page, going on from the checksum before (the header's for
//       the first frame)
//   checksum: as the header's (sqlite_log_header.h), going on from the one
//     before.
// A frame is read when its salts are the header's and its checksum holds;
// the log ends at the first one that is not. A log started again after a
// checkpoint gets new salts and writes over the old frames from the start,
// so that frames with the header's salts past the end SQLite takes were
// written in this log's life: those are the frames it drops.
//
// Nothing read is trusted: the page size is checked, the reading is
// bounded by the file's size, each frame read once.
#include <QString>

#include <atomic>

struct SqliteLogEnd {
    // The log could be read (it may be empty: no frames).
    bool read = false;
    // The header itself fails: SQLite reads none of the log.
    bool headerBroken = false;
    qint64 frames = 0;         // whole frames in the file
    qint64 framesRead = 0;     // those SQLite reads, before the first that fails
    // Frames of this log past the first that fails (its salts), and the
    // transactions committed among them and the one that fails: dropped.
    qint64 framesDropped = 0;
    qint64 commitsDropped = 0;
    // Where SQLite's reading ends: the bytes of the log it reads (the
    // header and framesRead frames; 0 when it reads none).
    qint64 readBytes = 0;
};

// Reads the log `wal`; what SQLite drops of it. A set stop flag ends the
// read early: nothing is found dropped (read stays false). Nothing is read
// while a connection of the process has the log open (sqlite_files.h).
SqliteLogEnd readSqliteLogEnd(const QString &wal, const std::atomic<bool> *stop = nullptr);

// A log left beside `database` of which SQLite drops committed
// transactions: copied as found to "<database>-wal.damaged-<time>"
// (never over a file), before anything opens the database for writing and
// writes new frames over the ones dropped. Once the copy is on disk the log
// is cut where SQLite stops reading it (nothing SQLite reads changes), so
// that what is left of the dropped frames is not found, and told, again.
// To be called before any connection to the database is open. A stop flag
// set before the log is cut leaves the log as found and no copy: the next
// start does it all again.
struct DroppedLog {
    SqliteLogEnd end;
    QString keptAs; // the copy, when made
    QString error;  // why no copy could be made (the disk full ...)
};
DroppedLog keepDroppedLog(const QString &database, const std::atomic<bool> *stop = nullptr);
