#pragma once
// Bytes of an SQLite database file written by hand after its file format,
// for damaged caches the rescue must live through (tests and benchmarks):
// not made by the code they measure.
#include <QByteArray>
#include <QVector>

namespace sqlite_shapes {

// An SQLite varint (big-endian groups of 7 bits, high bit set to go on).
QByteArray varint(quint64 v);
// `bytes` bytes of v, big-endian.
QByteArray bigEndian(quint32 v, int bytes);

// A table leaf page whose `pointers` cell pointers all name one cell at
// its end: row id `rowid`, the part of the payload a leaf keeps when it
// goes on, and `chain` overflow pages from `firstOverflow`.
QByteArray strayLeaf(int pageSize, int pointers, qint64 rowid, quint32 firstOverflow, int chain);

// Grows a database file to `pages` pages: half of what is added stray
// leaves as above, of 1000 pointers (row ids from `firstRowid`, one per
// leaf), half one overflow chain every one of their cells goes on to. The
// header counts the pages.
void addStrayLeavesSharingOneChain(QByteArray &file, int pageSize, int pages, qint64 firstRowid);

} // namespace sqlite_shapes

namespace sqlite_shapes {

// The cells of a table leaf page other than page 1, each whole: payload
// size, row id, the part of the payload the leaf keeps and, when it goes
// on, the first overflow page. The usable size is the page's.
QVector<QByteArray> leafCells(const QByteArray &page);
// A table leaf cell with another row id.
QByteArray withRowid(const QByteArray &cell, qint64 rowid);
// A table leaf page holding `cells` in order, packed at its end.
QByteArray leafPage(int pageSize, const QVector<QByteArray> &cells);

struct Child {
    quint32 page;
    qint64 key; // the largest row id below it; none for the last
};
// Table interior pages naming `children` in order (the last the
// right-most child of the right-most page), as many to a page as fit: the
// top one written over page `root`, the others over the `spare` pages in
// turn (taken from its front), then at the end of the file. The header
// counts the pages.
void writeInteriorTree(QByteArray &file, int pageSize, quint32 root, QVector<quint32> &spare,
                       const QVector<Child> &children);

// Rebuilds a table whose rows lie inline on its leaves but for one big row
// (row id `bigRowid`) on an overflow chain: every row on a leaf of its own,
// the others' row ids 2, 4, 6, ... in their order, and a tree naming the
// big row's leaf R between every pair of the others' leaves A
// ([A1, R, A2, R, ..., An], R keyed one above the leaf before it), or once
// (after A1: `namedOnce`). The table's old tree (`treePages`, its root
// first) gives its pages to the new one; `clear` pages (the table's
// indexes, whose row ids no longer hold) are zeroed. A scan in key order
// meets R after each A, at a row id below the one it passed.
void nameOneLeafBetweenEveryPair(QByteArray &file, int pageSize, const QVector<quint32> &treePages,
                                 const QVector<quint32> &clear, qint64 bigRowid, bool namedOnce);

// A byte copy of page `from` written over page `over`: a stale page image
// written to the wrong place.
void copyPageOver(QByteArray &file, int pageSize, quint32 from, quint32 over);

// Turns the table whose root `root` is its one leaf into a chain of
// `pages` - (pages in the file) interior pages above that leaf, moved to
// the end of the file: the root and each interior page below it name the
// next twice and again as their right-most child, keys rising. A walk of
// the table that follows every name meets the leaf 3^levels times. The
// header counts the pages; the file has `pages` pages.
void chainAboveTableLeaf(QByteArray &file, int pageSize, quint32 root, int pages);

// A record of the cache's table: its 17 columns as the program stores them
// (the id NULL, as SQLite keeps an INTEGER PRIMARY KEY), record id `id`, a
// spectrum of `channels` channels, uploaded 0, no checksum.
QByteArray cacheRecord(qint64 id, int channels);

// A database file of UTF-8 text and `pageSize` pages holding one table,
// `name`, created by `sql` (as SQLite stores it), whose rows are `records`,
// row ids 1 up: page 1 the schema (the statement going on to overflow
// pages where it does not fit), then the table's leaves filled in order
// and the interior pages above them, its root last.
QByteArray tableFile(int pageSize, const QByteArray &name, const QByteArray &sql, const QVector<QByteArray> &records);

// About `bytes` bytes: the cache's table with a CHECK constraint of many
// branches (a CASE over the id, every branch false) in its statement,
// half the file, and rows of the cache that pass it, the other half.
// SQLite's integrity check tries every branch on every row.
QByteArray checkSchemaCache(qint64 bytes);


} // namespace sqlite_shapes
