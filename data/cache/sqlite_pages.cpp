/*
 * Reads SQLite's b-tree pages straight from a database file and, where the write-ahead log's index
 * names them, from the log, without going through SQLite's own reader. readSqliteLogIndexHeader
 * and readSqliteLogPages map each page number to the offset of its newest committed copy in the
 * log. SqlitePages takes that map, bounds every page number by the file's size, and walks the
 * freelist. walkTrees checks that each tree page is named once and is of its tree's kind, and
 * tableTree collects a table's pages with each leaf's key range. leafCells judges each cell sound
 * and claims its overflow chain, which leafRows needs done before it decodes values with
 * sqliteRecordValues.
 */
#include "data/cache/sqlite_pages.h"
#include "data/cache/sqlite_log_header.h"

#include "data/cache/work_progress.h"

#include <QtEndian>

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

namespace {

// A varint at `at` of `bytes`, moving `at` past it; false when it runs off
// the end.
bool varint(const QByteArray &bytes, int end, int &at, qint64 *value)
{
    // Big-endian groups: each of the first eight bytes gives 7 bits, and a clear high bit ends the
    // varint; a ninth byte gives all 8 bits. Bytes 0x81 0x00 read as 128. A nine-byte varint can
    // set the top bit, so the value may come out negative.
    quint64 v = 0;
    for (int i = 0; i < 9; ++i) {
        if (at >= end)
            return false;
        const uchar b = uchar(bytes[at++]);
        if (i == 8) {
            v = (v << 8) | b;
            break;
        }
        v = (v << 7) | (b & 0x7f);
        if (!(b & 0x80))
            break;
    }
    *value = qint64(v);
    return true;
}

// Where cell `i` of a b-tree page lies, by the one rule of cell pointers:
// its pointer (in the array from `pointers` on) taken modulo the page size
// (`mask`), as SQLite takes it; in the page's cell content when it starts
// past the pointers, `least` bytes of it before the reserved bytes at the
// end (`usable`).
struct CellPointer {
    int at;
    bool inContent;
};

CellPointer cellPointer(const uchar *p, int pointers, int count, int i, int mask, qint64 usable, int least)
{
    // Pointers are big-endian, and masking them with page size minus one keeps them inside the
    // page: 0x1010 on a 4096-byte page reads as 16, which falls among the pointers rather than in
    // the content.
    const int at = ((p[pointers + 2 * i] << 8) | p[pointers + 2 * i + 1]) & mask;
    return {at, at >= pointers + 2 * count && at + least <= usable};
}

} // namespace

bool sqliteLeafCellRowid(const QByteArray &page, int index, qint64 *rowid)
{
    const int size = page.size();
    // Only a table leaf, type 0x0d at the page's first byte, is read here; its header is 8 bytes,
    // so the pointer array starts at 8.
    if (size < 8 || page[0] != 0x0d)
        return false;
    const auto *p = reinterpret_cast<const uchar *>(page.constData());
    const int cells = (p[3] << 8) | p[4];
    // The pointer of cell `index` must lie inside the page: index 3 needs bytes 14 and 15, so the
    // page must be at least 16 bytes.
    if (index < 0 || index >= cells || 10 + 2 * index > size)
        return false;
    // A page whose length is not a power of two has no such mask, so its pointers are taken whole.
    const int mask = (size & (size - 1)) == 0 ? size - 1 : 0xffff;
    int at = cellPointer(p, 8, cells, index, mask, size, 1).at;
    qint64 payloadSize = 0;
    // A leaf cell starts with its payload size and then the rowid; the size is read only to step
    // past it.
    return varint(page, size, at, &payloadSize) && varint(page, size, at, rowid);
}

bool sqliteRecordValues(const QByteArray &record, QVector<SqliteValue> *values)
{
    values->clear();
    const int size = record.size();
    int at = 0;
    qint64 headerSize = 0;
    // The header's size counts its own varint, so it can neither end before that varint nor run
    // past the record.
    if (!varint(record, size, at, &headerSize) || headerSize < at || headerSize > size)
        return false;
    QVector<qint64> types;
    while (at < headerSize) {
        qint64 type = 0;
        if (!varint(record, int(headerSize), at, &type))
            return false;
        types.append(type);
    }
    qint64 body = headerSize;
    const auto *p = reinterpret_cast<const uchar *>(record.constData());
    for (const qint64 type : types) {
        SqliteValue v;
        static const int intBytes[] = {0, 1, 2, 3, 4, 6, 8};
        if (type == 0) {
            v.type = SqliteValue::Null;
        } else if (type >= 1 && type <= 6) {
            const int n = intBytes[type];
            if (body + n > size)
                return false;
            // Sign-extends from the first byte: a one-byte 0xff fills the upper bits with ones and
            // reads as -1, while 0x7f reads as 127.
            quint64 u = (p[body] & 0x80) ? ~quint64(0) : 0; // sign
            for (int i = 0; i < n; ++i)
                u = (u << 8) | p[body + i];
            v.type = SqliteValue::Integer;
            v.integer = qint64(u);
            body += n;
        } else if (type == 7) {
            if (body + 8 > size)
                return false;
            const quint64 bits = qFromBigEndian<quint64>(p + body);
            std::memcpy(&v.real, &bits, sizeof v.real);
            v.type = SqliteValue::Real;
            body += 8;
        } else if (type == 8 || type == 9) {
            v.type = SqliteValue::Integer;
            v.integer = type - 8;
        } else if (type >= 12) {
            // Types from 12 on carry a length: an even type is a blob and an odd one text, each
            // (type - 12) / 2 bytes long. So 19 is three bytes of text and 18 three bytes of blob.
            const qint64 n = (type - 12) / 2;
            if (n > size - body)
                return false;
            v.type = type % 2 == 0 ? SqliteValue::Blob : SqliteValue::Text;
            v.bytes = record.mid(int(body), int(n));
            body += n;
        } else {
            return false; // 10 and 11 are never written
        }
        values->append(v);
    }
    // Bytes left over after the last value mean the bytes are not a record as SQLite writes one.
    return body == size;
}

qint64 sqliteHeaderPageSize(const QByteArray &header)
{
    if (header.size() < 100 || !header.startsWith(QByteArray("SQLite format 3\0", 16)))
        return 0;
    const auto *h = reinterpret_cast<const uchar *>(header.constData());
    // The size is a big-endian 16-bit field in which 1 stands for 65536: bytes 0x10 0x00 give
    // 4096. A value under 512 or not a power of two gives 0.
    const qint64 pageSize = h[16] == 0 && h[17] == 1 ? 65536 : (h[16] << 8) | h[17];
    return pageSize >= 512 && (pageSize & (pageSize - 1)) == 0 ? pageSize : 0;
}

SqliteLogIndexHeader readSqliteLogIndexHeader(const SqliteFiles &files)
{
    SqliteLogIndexHeader index;
    const QByteArray bytes = files.logIndex(100);
    // The two 48-byte copies of the index header must agree; where they differ, nothing is taken
    // and the result stays invalid.
    if (bytes.size() < 100 || std::memcmp(bytes.constData(), bytes.constData() + 48, 48) != 0)
        return index;
    auto word = [&bytes](int at) {
        quint32 value = 0;
        // Words are copied in the machine's own byte order, unlike the log's big-endian fields.
        std::memcpy(&value, bytes.constData() + at, sizeof value);
        return value;
    };
    quint16 pageSize = 0;
    std::memcpy(&pageSize, bytes.constData() + 14, sizeof pageSize);
    index.pageSize = pageSize == 1 ? 65536 : pageSize;
    index.frames = word(16);
    // The page size is known once a frame is written.
    if (word(0) != 3007000 || bytes.at(12) == 0 ||
        (index.frames > 0 && (index.pageSize < 512 || (index.pageSize & (index.pageSize - 1)) != 0)))
        return index;
    index.valid = true;
    // The first copy is kept whole: its bytes 32..39 are the salts that readSqliteLogPages matches
    // against the log's own header.
    index.bytes = bytes.left(48);
    index.filePages = word(20);
    index.copied = word(96);
    return index;
}

SqliteLogPages readSqliteLogPages(const SqliteFiles &files, const SqliteLogIndexHeader &index)
{
    SqliteLogPages pages;
    if (!index.valid)
        return pages;
    pages.pageSize = index.pageSize;
    pages.filePages = index.filePages;
    // An index with no frames leaves every page in the file, which gives a valid, empty map.
    if (index.frames == 0) {
        pages.valid = true; // nothing in the log counts
        return pages;
    }
    using Which = SqliteFiles::Which;
    const qint64 frameBytes = 24 + index.pageSize;
    QByteArray head(SqliteLogHeader::SIZE, Qt::Uninitialized);
    // The log must hold at least as many frames as the index counts, reckoned as the file's size
    // after the 32-byte header divided by 24 plus the page size.
    if ((files.size(Which::Log) - SqliteLogHeader::SIZE) / frameBytes < qint64(index.frames) ||
        !files.read(Which::Log, 0, head.data(), head.size()))
        return pages;
    // A log whose header SQLite would not read is not the one the index
    // was built from.
    const SqliteLogHeader header = readSqliteLogHeader(head);
    if (!header.sound() || header.pageSize != index.pageSize || header.salts != index.bytes.mid(32, 8))
        return pages;
    uchar frame[24];
    quint32 committedPages = 0;
    // Frames are walked in order, and a later copy of a page replaces an earlier one in the map,
    // so each page maps to its newest frame within the index's count. Frames past that count are
    // never looked at.
    for (quint32 i = 0; i < index.frames; ++i) {
        const qint64 at = SqliteLogHeader::SIZE + qint64(i) * frameBytes;
        if (!files.read(Which::Log, at, reinterpret_cast<char *>(frame), 24) ||
            std::memcmp(frame + 8, header.salts.constData(), 8) != 0)
            return pages;
        const quint32 number = qFromBigEndian<quint32>(frame);
        if (number == 0)
            return pages;
        // The offset stored is that of the page's bytes, just past the 24-byte frame header.
        pages.at.insert(number, at + 24);
        committedPages = qFromBigEndian<quint32>(frame + 4);
    }
    // The snapshot's last frame ends a commit, which gives the file's size.
    if (committedPages == 0 || committedPages != index.filePages)
        return pages;
    pages.valid = true;
    return pages;
}

SqlitePages::SqlitePages(sqlite3 *db, const std::atomic<bool> *stop, const SqliteLogPages &log)
    : SqlitePages(SqliteFiles(db), stop, log)
{
}

SqlitePages::SqlitePages(const QString &file, const std::atomic<bool> *stop)
    : SqlitePages(SqliteFiles(file), stop, SqliteLogPages())
{
}

SqlitePages::SqlitePages(SqliteFiles files, const std::atomic<bool> *stop, const SqliteLogPages &log)
    : m_files(std::move(files)), m_stop(stop)
{
    using Which = SqliteFiles::Which;
    const qint64 fileBytes = m_files.size(Which::Database);
    if (fileBytes < 0)
        return;
    quint32 lastInLog = 0;
    if (log.valid && !log.at.isEmpty()) {
        // Pages mapped to a log that cannot be opened cannot be read, so nothing further is set
        // up.
        if (!m_files.has(Which::Log))
            return;
        m_inLog = log.at;
        // The highest page number in the log can lie past the file's end, because pages appended
        // since the last checkpoint exist only in the log.
        for (auto i = m_inLog.cbegin(); i != m_inLog.cend(); ++i)
            lastInLog = qMax(lastInLog, i.key());
    }
    QByteArray header(100, '\0');
    // A file shorter than a header is none.
    const bool firstInLog = m_inLog.contains(1);
    // Page 1 holds the file header, so its newest copy is read: from the log when the log has one.
    if (!m_files.read(firstInLog ? Which::Log : Which::Database, firstInLog ? m_inLog.value(1) : 0, header.data(), 100))
        return;
    const qint64 pageSize = sqliteHeaderPageSize(header);
    const auto *h = reinterpret_cast<const uchar *>(header.constData());
    // Byte 20 is the space reserved at the end of each page. More than the page size minus 480
    // leaves too little usable space, and a log written with another page size does not belong to
    // this file.
    if (pageSize == 0 || h[20] > pageSize - 480 || (!m_inLog.isEmpty() && log.pageSize != pageSize))
        return;
    m_pageSize = pageSize;
    m_usable = pageSize - h[20];
    // The file's own size (and the log's) bounds every page number; its
    // header may lie. With a log, the file has the size its last commit
    // gives.
    m_pages = qMin<qint64>(qMax<qint64>(fileBytes / pageSize, lastInLog), std::numeric_limits<quint32>::max());
    if (!m_inLog.isEmpty())
        m_pages = qMin<qint64>(m_pages, log.filePages);
    // The file header names the first freelist trunk at offset 32 and the freelist's page count at
    // 36.
    walkFreelist(qFromBigEndian<quint32>(h + 32), qFromBigEndian<quint32>(h + 36));
}

bool SqlitePages::readPage(quint32 number, qint64 offset, char *into, qint64 length)
{
    if (number < 1 || number > m_pages)
        return false;
    const auto inLog = m_inLog.constFind(number);
    const bool fromLog = inLog != m_inLog.cend();
    // A log offset already points at the page's bytes; in the file, page n starts at (n - 1) times
    // the page size.
    const qint64 at = fromLog ? *inLog : qint64(number - 1) * m_pageSize;
    return m_files.read(fromLog ? SqliteFiles::Which::Log : SqliteFiles::Which::Database, at + offset, into, length);
}

QByteArray SqlitePages::page(quint32 number)
{
    QByteArray bytes(int(m_pageSize), Qt::Uninitialized);
    // An empty result stands for any failure, and callers treat an empty array as an unreadable
    // page.
    return m_pageSize > 0 && readPage(number, 0, bytes.data(), m_pageSize) ? bytes : QByteArray();
}

void SqlitePages::walkFreelist(quint32 trunk, qint64 count)
{
    QSet<quint32> trunks;
    qint64 found = 0;
    // Each trunk holds the next trunk's number at 0, its leaf count at 4, and that many leaf
    // numbers from 8 on. The walk stops once count pages have been found.
    while (trunk != 0 && found < count) {
        if (trunks.contains(trunk) || stopped())
            return; // a loop: the list is not known
        trunks.insert(trunk);
        const QByteArray bytes = page(trunk);
        if (bytes.isEmpty())
            return;
        const auto *p = reinterpret_cast<const uchar *>(bytes.constData());
        const quint32 leaves = qFromBigEndian<quint32>(p + 4);
        // The leaf numbers must fit in the trunk's usable bytes: at most 1022 of them when 4096
        // bytes are usable.
        if (leaves > (m_usable - 8) / 4)
            return;
        m_free.insert(trunk);
        ++found;
        for (quint32 i = 0; i < leaves; ++i) {
            const quint32 leaf = qFromBigEndian<quint32>(p + 8 + 4 * i);
            // Page 1 is never free, and no page lies past the bounded count; either case ends the
            // walk before the freelist is judged.
            if (leaf < 2 || leaf > m_pages)
                return;
            m_free.insert(leaf);
            ++found;
        }
        trunk = qFromBigEndian<quint32>(p);
    }
    // The freelist is known only when the chain ends exactly where the header's count does and no
    // page was listed twice, since a page named twice would leave the set smaller than the count.
    m_freelistKnown = trunk == 0 && found == count && m_free.size() == count;
}

QVector<quint32> SqlitePages::tableLeaves()
{
    QVector<quint32> leaves;
    char kind = 0;
    // Page 1 is left out, because its type byte lies after the 100-byte file header rather than at
    // 0. Only the first byte of each page is read.
    for (qint64 number = 2; number <= m_pages && !stopped(); ++number)
        if (readPage(quint32(number), 0, &kind, 1) && kind == 0x0d)
            leaves.append(quint32(number));
    return leaves;
}

QSet<quint32> SqlitePages::tableTree(quint32 root, QHash<quint32, KeyRange> *leafRanges,
                                     QHash<quint32, KeyRange> *pastTheEnd)
{
    struct Next {
        quint32 page;
        KeyRange range;
    };
    QSet<quint32> tree, visited, leavesAgain;
    // An explicit stack starts at the root, with every rowid possible in its range.
    QVector<Next> next{{root, {std::numeric_limits<qint64>::min(), std::numeric_limits<qint64>::max()}}};
    while (!next.isEmpty() && !stopped()) {
        const Next item = next.takeLast();
        const quint32 number = item.page;
        // A page reached a second time is skipped; if it is a leaf, its range is dropped at the
        // end, since two parents give it no single range.
        if (visited.contains(number)) {
            leavesAgain.insert(number);
            continue;
        }
        visited.insert(number);
        // When pastTheEnd is given, a child numbered past the bounded count is recorded there with
        // the range its parent gave it, instead of being read.
        if (pastTheEnd && number > m_pages) {
            pastTheEnd->insert(number, item.range);
            continue;
        }
        const int header = number == 1 ? 100 : 0;
        char kind = 0;
        // Only table pages join the tree; a page of another type, or one that cannot be read, is
        // left out together with everything beneath it.
        if (!readPage(number, header, &kind, 1) || (kind != 0x05 && kind != 0x0d))
            continue;
        tree.insert(number);
        if (kind == 0x0d) {
            if (leafRanges)
                leafRanges->insert(number, item.range);
            continue; // a leaf: read when its cells are
        }
        const QByteArray bytes = page(number);
        if (bytes.isEmpty())
            continue;
        const auto *p = reinterpret_cast<const uchar *>(bytes.constData());
        const int count = (p[header + 3] << 8) | p[header + 4];
        // The 12-byte interior header and the pointer array must both fit within the usable bytes.
        if (header + 12 + 2 * qint64(count) > m_usable)
            continue;
        // Each child holds the keys above the one before it, up to its own.
        qint64 low = item.range.low;
        for (int i = 0; i < count; ++i) {
            // Wherever SQLite reads a child's number, in the cell content
            // or not.
            int at = cellPointer(p, header + 12, count, i, int(m_pageSize - 1), m_usable, 4).at;
            // A cell too close to the usable end to hold a child number is passed over, so its
            // child is never reached.
            if (at + 4 > m_usable)
                continue;
            const quint32 child = qFromBigEndian<quint32>(p + at);
            at += 4;
            qint64 key = 0;
            if (!varint(bytes, int(m_usable), at, &key)) {
                // A low bound above the high one marks a range that holds no key.
                next.append(Next{child, KeyRange{1, 0}}); // no keys known
                continue;
            }
            // With keys 10 and then 20 under a range from min to max, the children get min..10 and
            // 10..20, and the right-most child gets 20..max.
            next.append(Next{child, KeyRange{low, key}});
            low = key;
        }
        next.append(Next{qFromBigEndian<quint32>(p + header + 8), KeyRange{low, item.range.high}}); // the right-most child
    }
    if (leafRanges)
        for (const quint32 leaf : leavesAgain)
            leafRanges->remove(leaf);
    return tree;
}

SqlitePages::Walk SqlitePages::walkTrees(const QVector<SqliteTreeRoot> &roots, const std::atomic<bool> *stop,
                                         QString *problem)
{
    problem->clear();
    // A database that cannot be opened is reported as unreadable, not as damaged.
    if (!m_files.has(SqliteFiles::Which::Database))
        return Walk::Unreadable;
    auto damaged = [problem](const QString &what) {
        *problem = what;
        return Walk::Damaged;
    };
    if (!valid())
        return damaged("file is not a database");
    // Each page named goes on the stack once: no more names than the cells
    // of the pages read, each read once.
    std::vector<bool> named(size_t(m_pages) + 1, false);
    struct Name {
        quint32 page;
        bool table;
    };
    QVector<Name> next;
    for (const SqliteTreeRoot &root : roots)
        next.append({root.page, root.table});
    while (!next.isEmpty()) {
        if ((stop && stop->load()) || stopped())
            return Walk::Stopped;
        const Name name = next.takeLast();
        // Page 0, or a page past the bounded count, cannot be a tree page.
        if (name.page < 1 || name.page > m_pages)
            return damaged(QString("page %1 is named but lies off the file").arg(name.page));
        if (named[name.page])
            return damaged(QString("page %1 is named twice").arg(name.page));
        named[name.page] = true;
        workAdd(1);
        const QByteArray bytes = page(name.page);
        if (bytes.isEmpty())
            return Walk::Unreadable;
        const int header = name.page == 1 ? 100 : 0;
        const auto *p = reinterpret_cast<const uchar *>(bytes.constData());
        const uchar kind = p[header];
        // Table trees use leaf 0x0d and interior 0x05, index trees 0x0a and 0x02; a page of the
        // other tree's kind counts as damage.
        const uchar leaf = name.table ? 0x0d : 0x0a, interior = name.table ? 0x05 : 0x02;
        // A leaf ends the descent; its cells and any overflow pages are not followed here.
        if (kind == leaf)
            continue;
        if (kind != interior)
            return damaged(QString("page %1 is not a page of its tree (type %2)").arg(name.page).arg(kind));
        const int count = (p[header + 3] << 8) | p[header + 4];
        const int content = header + 12 + 2 * count;
        if (content > m_usable)
            return damaged(QString("page %1 has more cells than it holds").arg(name.page));
        // The right-most child goes onto the stack before the cells' children, so it is taken off
        // last.
        next.append({qFromBigEndian<quint32>(p + header + 8), name.table}); // the right-most child
        for (int i = 0; i < count; ++i) {
            // Unlike in tableTree, a cell pointer outside the cell content is damage here rather
            // than something to skip.
            const CellPointer cell = cellPointer(p, header + 12, count, i, int(m_pageSize - 1), m_usable, 4);
            if (!cell.inContent)
                return damaged(QString("a cell of page %1 lies off it").arg(name.page));
            next.append({qFromBigEndian<quint32>(p + cell.at), name.table});
        }
    }
    // The result is Sound only once every named page has been read without fault; the stop flags
    // are checked before each page.
    return Walk::Sound;
}

QVector<SqlitePages::Cell> SqlitePages::cells(const QByteArray &bytes, quint32 number) const
{
    QVector<Cell> found;
    const int header = number == 1 ? 100 : 0;
    // Only a table leaf exactly one page long is split into cells; on page 1 the page header
    // starts at offset 100.
    if (bytes.size() != m_pageSize || bytes[header] != 0x0d)
        return found;
    const auto *p = reinterpret_cast<const uchar *>(bytes.constData());
    const int count = (p[header + 3] << 8) | p[header + 4];
    // Each cell takes its 2-byte pointer and at least 2 bytes of cell.
    if (header + 8 + 4 * qint64(count) > m_usable)
        return found;
    const int usable = int(m_usable);
    // The most payload a table leaf cell keeps on its page: 4061 bytes when 4096 are usable.
    const qint64 most = m_usable - 35;
    for (int i = 0; i < count; ++i) {
        Cell cell;
        cell.index = i;
        // SQLite reads the cell wherever its pointer says. One outside the
        // cell content (in the page's header, in its reserved bytes) is
        // listed, and never sound.
        const CellPointer pointer = cellPointer(p, header + 8, count, i, int(m_pageSize - 1), m_usable, 1);
        cell.at = pointer.at;
        const bool inside = pointer.inContent;
        int at = cell.at;
        // A cell outside the content area may be read up to the page's end, since its varints can
        // run into the reserved bytes.
        const int readTo = inside ? usable : int(m_pageSize);
        // A cell whose varints run past their bound, or whose size reads negative, is left out of
        // the list entirely.
        if (!varint(bytes, readTo, at, &cell.size) || !varint(bytes, readTo, at, &cell.rowid) || cell.size < 0)
            continue;
        if (!inside) {
            cell.outside = true;
            // An end past the usable bytes makes leafCells treat the cell as unsound.
            cell.end = usable + 1;
            found.append(cell);
            continue;
        }
        cell.payloadAt = at;
        cell.local = cell.size;
        if (cell.size > most) {
            // With 4096 usable bytes, least is 489, so a 5000-byte payload keeps 489 + (5000 -
            // 489) % 4092 = 908 bytes on the page.
            const qint64 least = (m_usable - 12) * 32 / 255 - 23;
            const qint64 k = least + (cell.size - least) % (m_usable - 4);
            cell.local = k <= most ? k : least;
        }
        // A cell that spills over ends with the 4-byte number of its first overflow page, right
        // after its local bytes.
        const qint64 end = at + cell.local + (cell.local < cell.size ? 4 : 0);
        cell.end = int(qMin<qint64>(end, usable + 1)); // past the page: not sound
        if (cell.local < cell.size && end <= usable)
            cell.overflow = qFromBigEndian<quint32>(p + at + cell.local);
        found.append(cell);
    }
    // Sorted by where they start, the cells of a run each starting before
    // the furthest end so far overlap: none of them is sound.
    QVector<int> order;
    for (int i = 0; i < found.size(); ++i)
        if (!found[i].outside)
            order.append(i);
    std::sort(order.begin(), order.end(), [&](int a, int b) { return found[a].at < found[b].at; });
    int runStart = 0, furthest = -1;
    for (int k = 0; k <= order.size(); ++k) {
        // A run grows while cells start before the furthest end so far. Cells at 100..150 and
        // 140..160 form a run and are both flagged; one starting at 160 begins a new run, since
        // ends are exclusive.
        if (k < order.size() && found[order[k]].at < furthest) {
            furthest = qMax(furthest, found[order[k]].end);
            continue;
        }
        if (k - runStart > 1)
            for (int j = runStart; j < k; ++j)
                found[order[j]].overlaps = true;
        if (k < order.size()) {
            runStart = k;
            furthest = found[order[k]].end;
        }
    }
    return found;
}

bool SqlitePages::takeChain(const Cell &cell, quint64 owner)
{
    // More than the file holds cannot be read from it, nor more than SQLite
    // lets one row hold (which a QByteArray holds too).
    const qint64 mostRowBytes = 1000000000;
    if (cell.size > qMin(m_pages * m_usable, mostRowBytes))
        return false;
    // Each overflow page holds a 4-byte link and usable - 4 bytes of payload: with 4092 per page,
    // 5000 bytes less 908 local bytes need exactly one page.
    qint64 left = cell.size - cell.local;
    quint32 next = cell.overflow;
    uchar link[4];
    while (left > 0) {
        // A page number below 2, past the count, or already claimed by any cell, including this
        // one, breaks the chain. Pages claimed before the break stay claimed.
        if (next < 2 || next > m_pages || m_owner.contains(next))
            return false;
        m_owner.insert(next, owner);
        if (!readPage(next, 0, reinterpret_cast<char *>(link), 4))
            return false;
        next = qFromBigEndian<quint32>(link);
        left -= m_usable - 4;
    }
    return true;
}

namespace {

quint64 cellOwner(quint32 page, int at)
{
    // Packs the page number into the upper 32 bits and the cell's offset into the lower 32, giving
    // one key for each cell position in the file.
    return (quint64(page) << 32) | quint32(at);
}

} // namespace

QVector<SqliteLeafRow> SqlitePages::leafCells(quint32 number)
{
    QVector<SqliteLeafRow> rows;
    // Each leaf is judged only once: a second call returns nothing. Chains keep the owners they
    // were first given, so when two cells share an overflow page, the cell on the leaf read first
    // wins it.
    if (m_looked.contains(number))
        return rows;
    m_looked.insert(number);
    for (const Cell &cell : cells(page(number), number)) {
        SqliteLeafRow row;
        row.rowid = cell.rowid;
        row.cell = cell.index;
        // A cell is sound when it overlaps no other, ends within the usable bytes, and either fits
        // on its page or claims its whole overflow chain.
        row.sound = !cell.overlaps && cell.end <= m_usable &&
                    (cell.local == cell.size || takeChain(cell, cellOwner(number, cell.at)));
        if (row.sound)
            m_sound.insert(cellOwner(number, cell.at));
        rows.append(row);
    }
    return rows;
}

// The payload of a sound cell: what lies on the leaf, then the overflow
// pages its chain took.
bool SqlitePages::payload(const QByteArray &leaf, const Cell &cell, quint64 owner, QByteArray *out)
{
    out->clear();
    out->reserve(int(cell.size));
    out->append(leaf.constData() + cell.payloadAt, int(cell.local));
    quint32 next = cell.overflow;
    while (out->size() < cell.size) {
        // Each overflow page must be one that takeChain gave to this very cell, which also ends
        // the walk wherever the chain was not claimed.
        if (m_owner.value(next) != owner)
            return false;
        const QByteArray overflow = page(next);
        if (overflow.isEmpty())
            return false;
        // Each page gives usable - 4 bytes after its link; the last gives only what remains.
        const qint64 take = qMin<qint64>(m_usable - 4, cell.size - out->size());
        out->append(overflow.constData() + 4, int(take));
        next = qFromBigEndian<quint32>(reinterpret_cast<const uchar *>(overflow.constData()));
    }
    return true;
}

QVector<qint64> SqlitePages::leafRowids(quint32 number)
{
    QVector<qint64> rowids;
    // Returns every cell's rowid, sound or not, without claiming chains and without the once-only
    // bookkeeping.
    for (const Cell &cell : cells(page(number), number))
        rowids.append(cell.rowid);
    return rowids;
}

QVector<SqliteLeafRow> SqlitePages::leafRows(quint32 number, const QSet<qint64> *only)
{
    QVector<SqliteLeafRow> rows;
    // A leaf's rows are read only once. leafCells runs first, so soundness and chain ownership are
    // settled before any payload is followed.
    if (m_read.contains(number))
        return rows;
    leafCells(number);
    m_read.insert(number);
    const QByteArray bytes = page(number);
    const QVector<Cell> found = cells(bytes, number);
    for (const Cell &cell : found) {
        SqliteLeafRow row;
        row.rowid = cell.rowid;
        row.cell = cell.index;
        const quint64 owner = cellOwner(number, cell.at);
        row.sound = m_sound.contains(owner);
        QByteArray record;
        // Values are decoded only for sound cells and, when only is given, only for the rowids it
        // holds; every other row comes back with no values and whole set to false.
        row.whole = row.sound && (!only || only->contains(cell.rowid)) && payload(bytes, cell, owner, &record) &&
                    sqliteRecordValues(record, &row.values);
        if (!row.whole)
            row.values.clear();
        rows.append(row);
    }
    return rows;
}

qint64 sqliteHeaderPageCount(const QByteArray &header)
{
    if (header.size() < 100)
        return 0;
    const auto *h = reinterpret_cast<const uchar *>(header.constData());
    // The header's page count at offset 28 is taken only when the word at 24 equals the one at 92,
    // as SQLite requires before it trusts that count; otherwise the result is 0.
    return qFromBigEndian<quint32>(h + 24) == qFromBigEndian<quint32>(h + 92) ? qFromBigEndian<quint32>(h + 28) : 0;
}
