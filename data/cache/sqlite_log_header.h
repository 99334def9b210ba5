#pragma once
// Reads the header of the write-ahead log SQLite keeps beside a database
// file ("-wal"), and the checksum its frames carry on: the one place that
// parses the header, for the log's readers (sqlite_log.h, sqlite_pages.h).
//
// The header, the log's first 32 bytes (every integer big-endian):
//   0 magic 0x377f0682 or 0x377f0683 (the low bit set: the checksums read
//     the words big-endian; clear: little-endian)
//   4 format 3007000
//   8 page size (a power of two, 512 .. 65536)
//   12 checkpoint sequence
//   16 salt-1   20 salt-2 (each frame of the log's present round carries them)
//   24 checksum-1   28 checksum-2, over bytes 0..23
// The checksum: s1 = s2 = 0 (or those it goes on from); for each pair of
// 32-bit words x0 x1: s1 += x0 + s2; s2 += x1 + s1 (mod 2^32). The first
// frame's goes on from the header's.
//
// SQLite reads none of a log whose header fails any of these checks.
#include <QByteArray>
#include <QtGlobal>

struct SqliteLogSum {
    quint32 s1 = 0, s2 = 0;
};

// Goes on with the checksum over `bytes` (whole pairs of words: a size
// that is no multiple of 8 leaves the rest out).
void addToSqliteLogSum(SqliteLogSum *sum, const uchar *bytes, qint64 size, bool bigEndian);

struct SqliteLogHeader {
    static constexpr int SIZE = 32;
    bool whole = false;       // the 32 bytes were there
    bool known = false;       // magic and format are SQLite's
    bool checksumHolds = false;
    bool bigEndian = false;   // how the log's checksums read the words
    qint64 pageSize = 0;      // 0: none SQLite writes
    quint32 salt1 = 0, salt2 = 0;
    QByteArray salts;         // bytes 16..23 as they stand
    SqliteLogSum sum;         // the header's checksum, which the first frame's goes on from
    // SQLite reads the log's frames.
    bool sound() const { return whole && known && checksumHolds && pageSize > 0; }
};

// The header from the log's first bytes (32 or more; fewer: not whole).
SqliteLogHeader readSqliteLogHeader(const QByteArray &bytes);
