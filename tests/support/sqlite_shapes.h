#pragma once
// Bytes of an SQLite database file written by hand after its file format,
// for damaged caches the rescue must live through (tests and benchmarks):
// not made by the code they measure.
#include <QByteArray>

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
