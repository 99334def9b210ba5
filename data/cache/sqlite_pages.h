#pragma once
// Reads the rows of table leaf pages straight from an SQLite database file,
// for the rescue of a damaged cache where SQLite's own way down to them is
// lost (the table's root or an interior page).
//
// The file, as SQLite writes it (every integer big-endian):
//
//   page 1 .. N, `page size` bytes each, page 1 beginning with the header:
//     0  "SQLite format 3\0"     16 page size (2 bytes; 1 means 65536)
//     20 bytes reserved at the end of every page (1)
//     28 page count (4)   32 first freelist trunk page (4)   36 free pages (4)
//   freelist trunk page: next trunk (4, 0 none), leaf count L (4), then L
//     free page numbers (4 each); the free pages themselves hold stale data.
//   b-tree page, its header at 0 (at 100 on page 1):
//     0 type: 0x05 table interior, 0x0D table leaf, 0x02 / 0x0A index
//     3 cells (2)   5 start of the cell content (2)   7 fragmented bytes (1)
//     8 (interior only) right-most child (4)
//     then the cell pointer array: one 2-byte offset into the page per cell.
//   table leaf cell: payload size P (varint), row id (varint), payload.
//     U = page size - reserved, X = U - 35. P <= X: the payload lies in the
//     cell whole. Otherwise M = (U - 12) * 32 / 255 - 23,
//     K = M + (P - M) % (U - 4), the cell holds K bytes when K <= X, else M,
//     followed by the first overflow page (4); each overflow page names the
//     next in its first 4 bytes (0 the last) and holds U - 4 bytes of payload.
//   record (the payload): header size H (varint, counting itself), one
//     serial type (varint) per column up to H, then the values in order:
//     0 NULL; 1 2 3 4 5 6: signed integer of 1 2 3 4 6 8 bytes; 7 IEEE
//     double; 8 the integer 0; 9 the integer 1; 10 11 unused; N >= 12 even:
//     BLOB of (N - 12) / 2 bytes; N >= 13 odd: text of (N - 13) / 2 bytes.
//     A table whose id is INTEGER PRIMARY KEY keeps NULL in that column;
//     the row id is the cell's.
//   varint: 1 to 9 bytes, 7 bits each, high bit set to go on; the ninth
//     byte gives all 8 bits.
//
// Nothing read from the file is trusted: every offset and count is checked
// against the page and the file, a chain of pages ends at a page it met
// before, and one object reads each leaf page's cells and records once
// (again: nothing) and gives each overflow page to one cell at most, so
// that what it reads is bounded by the file's size. Cells that overlap on
// their page (one named twice too) are damage: none of them is read whole.
// A cell pointer is taken modulo the page size, as SQLite takes it, so
// that every cell SQLite may read is judged, and every page it may go down
// to is walked. A set stop flag ends every loop over the file's pages
// early: what it gives then is short.
//
// Its write-ahead log ("-wal"), pages not yet copied into the file
// (integers big-endian):
//   header, 32 bytes (sqlite_log_header.h reads it): magic, version,
//     page size, checkpoint sequence, salt 1, salt 2, checksum.
//   frames from 32 on, 24 + page size bytes each: 0 page number, 4 for a
//     commit the file's size in pages after it (0 otherwise), 8 salt 1,
//     12 salt 2 (a frame of the log's present round carries its header's),
//     16 checksum (8); then the page. A reader reads a page from the last
//     frame for it up to its snapshot's last frame, else from the file.
// Its index ("-shm"), as SQLite keeps it in the host's byte order: two
//   copies of a 48-byte header (0 version 3007000, 8 change counter,
//   12 set when built, 14 page size (2; 1 means 65536), 16 last frame of
//   the log that counts, 20 the file's size in pages, 32 the log header's
//   salts as its bytes stand), then at 96 the frames copied into the file.
//
// All three are read through SQLite's own open files (sqlite_files.h).
#include "data/cache/sqlite_files.h"

#include <QByteArray>
#include <QHash>
#include <QSet>
#include <QString>
#include <QVector>

#include <atomic>

struct SqliteValue {
    enum Type { Null, Integer, Real, Text, Blob };
    Type type = Null;
    qint64 integer = 0;
    double real = 0;
    QByteArray bytes; // text (as stored, not checked) or BLOB
};

struct SqliteLeafRow {
    qint64 rowid = 0;
    int cell = 0; // its place in the page's cell pointers
    // Lies apart from the page's other cells and within it, and its
    // overflow chain, long enough for its payload, is its own.
    bool sound = false;
    bool whole = false;           // false: the record could not be read
    QVector<SqliteValue> values;  // the record's columns, when whole
};

// A b-tree of the file: its root page, and whether it holds a table's
// rows (interior 0x05, leaf 0x0D) or an index's (0x02, 0x0A).
struct SqliteTreeRoot {
    quint32 page = 0;
    bool table = true;
};

// The header of a log's index (see above), read once as the connection has
// it mapped.
struct SqliteLogIndexHeader {
    bool valid = false;  // both copies agree and it was built
    QByteArray bytes;    // the header as read: equal bytes, same log state
    qint64 pageSize = 0;
    quint32 frames = 0;  // the last frame that counts
    quint32 filePages = 0;
    quint32 copied = 0;  // frames a checkpoint copied into the file
};
SqliteLogIndexHeader readSqliteLogIndexHeader(const SqliteFiles &files);

// Where the pages a reader of a snapshot reads from the log lie in the
// connection's log: the last frame for each page up to the snapshot's last
// frame (as its index header names it). Built only when every such frame
// is there and belongs to the log's present round; nothing is trusted
// further, and what it reads is bounded by the log's size.
struct SqliteLogPages {
    bool valid = false;
    qint64 pageSize = 0;
    quint32 filePages = 0;          // the file's size in pages, the log read
    QHash<quint32, qint64> at;      // page number -> where its bytes start
};
SqliteLogPages readSqliteLogPages(const SqliteFiles &files, const SqliteLogIndexHeader &index);

class SqlitePages
{
public:
    // The pages of the connection's file, which must outlive this object.
    // With `log`, a page the log holds is read from there, as SQLite reads
    // it for the snapshot the log's pages were gathered for.
    explicit SqlitePages(sqlite3 *db, const std::atomic<bool> *stop = nullptr,
                         const SqliteLogPages &log = SqliteLogPages());
    // The pages of `file` alone, read on a connection of its own.
    explicit SqlitePages(const QString &file, const std::atomic<bool> *stop = nullptr);

    bool valid() const { return m_pageSize > 0; }
    // The stop flag was seen set: what was given may be short.
    bool stopped() const { return m_stop && m_stop->load(); }
    qint64 pageCount() const { return m_pages; }
    // Whether the freelist could be walked to the count its header gives.
    bool freelistKnown() const { return m_freelistKnown; }
    bool isFree(quint32 page) const { return m_free.contains(page); }
    // Table leaf pages other than page 1, in file order, free ones too.
    QVector<quint32> tableLeaves();
    // The row ids a leaf of a table's tree holds in its place: above
    // `low`, up to `high` (the keys of its parent's cells beside it).
    struct KeyRange {
        qint64 low, high;
        bool holds(qint64 rowid) const { return rowid > low && rowid <= high; }
    };
    // The table pages reached from `root` through table interior pages,
    // each once: those SQLite may read the table's rows from. *leafRanges
    // (when given) gets the range of each leaf the tree names once;
    // *pastTheEnd (when given) each page it names beyond the file's end
    // (once each), with the range of row ids below it.
    QSet<quint32> tableTree(quint32 root, QHash<quint32, KeyRange> *leafRanges = nullptr,
                            QHash<quint32, KeyRange> *pastTheEnd = nullptr);
    // The row ids of a table leaf page's cells, in the order of its cell
    // pointers; nothing else is read or judged.
    QVector<qint64> leafRowids(quint32 page);
    // The cells of a table leaf page with their row ids, values not read.
    // The first time a page is looked at its sound cells take the pages of
    // their overflow chains; a chain that meets a page taken before makes
    // its cell unsound. Nothing for a page looked at before.
    QVector<SqliteLeafRow> leafCells(quint32 page);
    // The cells of a table leaf page with their records, read whole where
    // the cell is sound and its record parses (and, when `only` is given,
    // its row id is one of those); looked at first when it was not yet.
    // Nothing for a page whose records were read before.
    QVector<SqliteLeafRow> leafRows(quint32 page, const QSet<qint64> *only = nullptr);
    // Walks the trees from their roots down to the leaves, each page read
    // once: a page named a second time (in one tree or two), off the file,
    // of a type that does not belong where it is named, or whose cells lie
    // off it is damage (Damaged, *problem says which). Unreadable: the file
    // could not be read (an I/O error is no damage). A set stop flag (this
    // one's or the reader's) ends the walk (Stopped).
    enum class Walk { Sound, Damaged, Unreadable, Stopped };
    Walk walkTrees(const QVector<SqliteTreeRoot> &roots, const std::atomic<bool> *stop, QString *problem);

private:
    SqlitePages(SqliteFiles files, const std::atomic<bool> *stop, const SqliteLogPages &log);
    struct Cell {
        int index = 0;       // its place in the cell pointers
        int at = 0;          // where it starts on the page
        int end = 0;         // past its last byte (its overflow pointer too)
        int payloadAt = 0;
        qint64 size = 0;     // of the payload
        qint64 local = 0;    // of the payload, on the page
        quint32 overflow = 0;
        qint64 rowid = 0;
        bool overlaps = false;
        bool outside = false; // starts outside the cell content
    };
    QByteArray page(quint32 number);
    // `length` bytes of page `number` from `offset` on, from the log where
    // it holds the page; false when they cannot be read.
    bool readPage(quint32 number, qint64 offset, char *into, qint64 length);
    // The cells of a table leaf page's bytes, whose varints read; the
    // page's cell count bounds them.
    QVector<Cell> cells(const QByteArray &bytes, quint32 number) const;
    // Gives a sound cell the pages of its overflow chain; false when the
    // chain does not hold its payload (a page taken before, off the file).
    bool takeChain(const Cell &cell, quint64 owner);
    bool payload(const QByteArray &leaf, const Cell &cell, quint64 owner, QByteArray *out);
    void walkFreelist(quint32 trunk, qint64 count);

    SqliteFiles m_files;
    QHash<quint32, qint64> m_inLog;
    const std::atomic<bool> *m_stop;
    qint64 m_pageSize = 0;
    qint64 m_usable = 0;
    qint64 m_pages = 0;
    QSet<quint32> m_free;
    bool m_freelistKnown = false;
    // Leaf pages whose cells, whose records were read; the cell (page and
    // offset) each overflow page went to, and the sound cells.
    QSet<quint32> m_looked;
    QSet<quint32> m_read;
    QHash<quint32, quint64> m_owner;
    QSet<quint64> m_sound;
};

// The row id of cell `index` of a table leaf page (its bytes); false when
// the page is none or the cell does not lie inside it.
bool sqliteLeafCellRowid(const QByteArray &page, int index, qint64 *rowid);

// One record's columns from its bytes; false when it does not parse.
bool sqliteRecordValues(const QByteArray &record, QVector<SqliteValue> *values);

// The page size a database header (its first 100 bytes at least) gives;
// 0 when it is no SQLite header or the size is none SQLite writes.
qint64 sqliteHeaderPageSize(const QByteArray &header);

// The page count a database header (its first 100 bytes at least) gives
// where it holds: its change counter matches the number the count is valid
// for, as SQLite takes it. 0 where it does not (or no header).
qint64 sqliteHeaderPageCount(const QByteArray &header);
