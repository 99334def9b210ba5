/*
 * Builds and reshapes raw SQLite database files held whole in a QByteArray, addressing pages by
 * 1-based number times pageSize. Two encoders write the format's varints and big-endian integers.
 * Cell and page helpers take table leaves apart and reassemble them, and an interior-tree builder
 * stacks interior pages over a list of children. Reshaping functions rewrite an existing file into
 * unusual tree shapes, while tableFile() writes a complete one-table database from scratch. Each
 * function here that appends pages also rewrites the header's page count at offset 28.
 */
#include "tests/support/sqlite_shapes.h"

#include <algorithm>
#include <cstring>

namespace sqlite_shapes {

// Writes the base-128 form SQLite uses: 7 bits per byte, most significant group first, with the
// high bit set on every byte but the last. For example, 300 splits into groups 0x02 and 0x2C and
// is written as 0x82 0x2C.
QByteArray varint(quint64 v)
{
    QByteArray groups;
    do {
        groups.prepend(char(v & 0x7f));
        v >>= 7;
    } while (v != 0);
    for (int i = 0; i + 1 < groups.size(); ++i)
        groups[i] = char(groups[i] | 0x80);
    return groups;
}

// Keeps the low `bytes` bytes of v, most significant first; bigEndian(0x1234, 2) gives 0x12 0x34.
QByteArray bigEndian(quint32 v, int bytes)
{
    QByteArray out(bytes, '\0');
    for (int i = bytes - 1; i >= 0; --i, v >>= 8)
        out[i] = char(v & 0xff);
    return out;
}

// Builds a table-leaf page (type 0x0d) with one cell whose payload spills onto `chain` overflow
// pages starting at firstOverflow, while the header claims `pointers` cells that all point at that
// same cell. onLeaf is the minimum local size; with 4096 bytes it is 4084 * 32 / 255 - 23 = 489.
// So the payload is 489 + chain * 4092, and a reader computes exactly 489 bytes kept on the leaf.
QByteArray strayLeaf(int pageSize, int pointers, qint64 rowid, quint32 firstOverflow, int chain)
{
    const int onLeaf = (pageSize - 12) * 32 / 255 - 23;
    const qint64 payload = onLeaf + qint64(chain) * (pageSize - 4);
    const QByteArray cell =
        varint(quint64(payload)) + varint(quint64(rowid)) + QByteArray(onLeaf, '\x11') + bigEndian(firstOverflow, 4);
    QByteArray page(pageSize, '\0');
    const int at = pageSize - cell.size();
    page[0] = char(0x0d);
    page.replace(3, 2, bigEndian(quint32(pointers), 2));
    page.replace(5, 2, bigEndian(quint32(at), 2));
    for (int i = 0; i < pointers; ++i)
        page.replace(8 + 2 * i, 2, bigEndian(quint32(at), 2));
    page.replace(at, cell.size(), cell);
    return page;
}

// Grows the file to `pages` pages. The first half of the new pages (rounded down) become stray
// leaves, and the rest form one overflow chain that every leaf names. For example, with 10 pages
// and pages = 15: leaves = 2 (pages 11 and 12), chain = 3, head = 13. The overflow pages then name
// 14, 15 and finally 0 in their first 4 bytes. The file's size must be a whole number of pages.
void addStrayLeavesSharingOneChain(QByteArray &file, int pageSize, int pages, qint64 firstRowid)
{
    const int had = file.size() / pageSize;
    const int leaves = (pages - had) / 2, chain = pages - had - leaves;
    const quint32 head = quint32(had + leaves + 1);
    for (int i = 0; i < leaves; ++i)
        file += strayLeaf(pageSize, 1000, firstRowid + i, head, chain);
    for (int i = 0; i < chain; ++i) {
        QByteArray overflow(pageSize, '\x22');
        overflow.replace(0, 4, bigEndian(i + 1 < chain ? head + quint32(i) + 1 : 0, 4));
        file += overflow;
    }
    file.replace(28, 4, bigEndian(quint32(pages), 4));
}

} // namespace sqlite_shapes

namespace sqlite_shapes {

namespace {

// A varint at `at`, moving `at` past it.
quint64 readVarint(const QByteArray &bytes, int &at)
{
    quint64 v = 0;
    // Reads at most nine bytes: the first eight give 7 bits each and a ninth gives all 8. It stops
    // at a byte without the high bit, or at the end of the data, in which case it returns what was
    // read so far.
    for (int i = 0; i < 9 && at < bytes.size(); ++i) {
        const uchar b = uchar(bytes[at++]);
        if (i == 8)
            return (v << 8) | b;
        v = (v << 7) | (b & 0x7f);
        if (!(b & 0x80))
            break;
    }
    return v;
}

int twoBytes(const QByteArray &bytes, int at)
{
    // Reads the big-endian 16-bit value at `at` and `at + 1`.
    return (uchar(bytes[at]) << 8) | uchar(bytes[at + 1]);
}

} // namespace

QVector<QByteArray> leafCells(const QByteArray &page)
{
    QVector<QByteArray> cells;
    const int usable = page.size();
    // Reads the cell count at offset 3 and each cell pointer from offset 8, taking the whole page
    // as usable space. A payload above usable - 35 keeps only part of itself locally: k is the
    // local size that leaves whole overflow pages, least is the fallback, and 4 bytes for the
    // first overflow page number follow. With 4096 bytes and a payload of 489 + 2 * 4092, k = 489,
    // so the cell keeps 493 bytes after its varints.
    const int count = twoBytes(page, 3);
    for (int i = 0; i < count; ++i) {
        const int start = twoBytes(page, 8 + 2 * i);
        int at = start;
        const qint64 payload = qint64(readVarint(page, at));
        readVarint(page, at); // the row id
        qint64 local = payload;
        if (payload > usable - 35) {
            const qint64 least = (usable - 12) * 32 / 255 - 23;
            const qint64 k = least + (payload - least) % (usable - 4);
            local = (k <= usable - 35 ? k : least) + 4;
        }
        cells.append(page.mid(start, int(at - start + local)));
    }
    return cells;
}

QByteArray withRowid(const QByteArray &cell, qint64 rowid)
{
    // Skips the payload-size varint and then swaps in the new row id varint. A row id of a
    // different varint length changes the cell's length.
    int at = 0;
    readVarint(cell, at);
    const int rowidAt = at;
    readVarint(cell, at);
    return cell.left(rowidAt) + varint(quint64(rowid)) + cell.mid(at);
}

// Lays the cells from the page's end toward the front in the given order, with pointer i at offset
// 8 + 2i. Cells and pointers must fit in pageSize, because nothing is trimmed.
QByteArray leafPage(int pageSize, const QVector<QByteArray> &cells)
{
    QByteArray page(pageSize, '\0');
    page[0] = char(0x0d);
    int at = pageSize;
    for (int i = 0; i < cells.size(); ++i) {
        at -= cells[i].size();
        page.replace(at, cells[i].size(), cells[i]);
        page.replace(8 + 2 * i, 2, bigEndian(quint32(at), 2));
    }
    page.replace(3, 2, bigEndian(quint32(cells.size()), 2));
    page.replace(5, 2, bigEndian(quint32(at), 2));
    return page;
}

// Builds interior table pages bottom-up over `children` (each a page number and a key) until a
// level fits on one page, which is written at `root`. Lower-level pages take numbers from `spare`
// first and then new pages past the file's end. Each page's last child becomes its right-most
// pointer, and that child's key goes up as the page's key in the level above.
void writeInteriorTree(QByteArray &file, int pageSize, quint32 root, QVector<quint32> &spare,
                       const QVector<Child> &children)
{
    auto put = [&](quint32 number, const QByteArray &page) {
        // A page number beyond the end of the file extends it with zero bytes first.
        const int at = int(number - 1) * pageSize;
        if (file.size() < at + pageSize)
            file.append(QByteArray(at + pageSize - file.size(), '\0'));
        file.replace(at, pageSize, page);
    };
    // One page naming children[first, last]: cells for all but the last,
    // which is its right-most child.
    auto interior = [&](const QVector<Child> &level, int first, int last) {
        QByteArray page(pageSize, '\0');
        // An interior page has a 12-byte header: type 0x05 at 0, cell count at 3, content start at
        // 5 and the right-most child at 8. Its cell pointers start at 12.
        page[0] = char(0x05);
        int at = pageSize;
        for (int i = first; i < last; ++i) {
            const QByteArray cell = bigEndian(level[i].page, 4) + varint(quint64(level[i].key));
            at -= cell.size();
            page.replace(at, cell.size(), cell);
            page.replace(12 + 2 * (i - first), 2, bigEndian(quint32(at), 2));
        }
        page.replace(3, 2, bigEndian(quint32(last - first), 2));
        page.replace(5, 2, bigEndian(quint32(at), 2));
        page.replace(8, 4, bigEndian(level[last].page, 4));
        return page;
    };
    QVector<Child> level = children;
    for (;;) {
        // Greedy: as many children to a page as their cells and pointers
        // leave room for.
        QVector<QPair<int, int>> runs;
        for (int first = 0; first < level.size();) {
            // used starts at the 12-byte header. Each cell costs its 4-byte child number, a 2-byte
            // pointer and its key varint. For example, with 1000 children whose keys are all below
            // 128 on 4096 bytes, 7n <= 4084 allows n = 583 cells, so the first run covers children
            // 0 to 583.
            int used = 12, last = first;
            while (last + 1 < level.size() &&
                   used + 6 + varint(quint64(level[last].key)).size() <= pageSize) {
                used += 6 + varint(quint64(level[last].key)).size();
                ++last;
            }
            runs.append({first, last});
            first = last + 1;
        }
        // A level that fits on one page is the root. A single child gives a root with no cells and
        // that child as its right-most pointer.
        if (runs.size() == 1) {
            put(root, interior(level, 0, level.size() - 1));
            break;
        }
        QVector<Child> above;
        for (const auto &run : runs) {
            // Spare page numbers are used front first; when none are left, the next number after
            // the file's current end is used.
            const quint32 number = spare.isEmpty() ? quint32(file.size() / pageSize) + 1 : spare.takeFirst();
            put(number, interior(level, run.first, run.second));
            above.append({number, level[run.second].key});
        }
        level = above;
    }
    file.replace(28, 4, bigEndian(quint32(file.size() / pageSize), 4));
}

// Gathers the cells of every table leaf in treePages, keeping aside the one with row id bigRowid,
// then zeroes treePages and `clear`. It rebuilds the table with one row per leaf and new row ids
// 2, 4, 6 and so on, giving each row its own leaf. Between neighbouring rows, a child with the odd
// key in between names the single leaf holding the big row; with namedOnce, this happens only
// between the first two rows. The root stays at treePages[0].
void nameOneLeafBetweenEveryPair(QByteArray &file, int pageSize, const QVector<quint32> &treePages,
                                 const QVector<quint32> &clear, qint64 bigRowid, bool namedOnce)
{
    QByteArray big;
    QVector<QByteArray> rows;
    for (const quint32 page : treePages) {
        const QByteArray bytes = file.mid(int(page - 1) * pageSize, pageSize);
        // Only table leaves (type 0x0d) give rows; interior pages are skipped.
        if (bytes[0] != char(0x0d))
            continue;
        for (const QByteArray &cell : leafCells(bytes)) {
            int at = 0;
            readVarint(cell, at);
            if (qint64(readVarint(cell, at)) == bigRowid)
                big = cell;
            else
                rows.append(cell);
        }
    }
    for (const quint32 page : treePages + clear)
        file.replace(int(page - 1) * pageSize, pageSize, QByteArray(pageSize, '\0'));
    // treePages[0] is held back for the root, so only the other numbers are reused.
    QVector<quint32> spare = treePages.mid(1);
    auto place = [&](const QByteArray &page) {
        const quint32 number = spare.isEmpty() ? quint32(file.size() / pageSize) + 1 : spare.takeFirst();
        const int at = int(number - 1) * pageSize;
        if (file.size() < at + pageSize)
            file.append(QByteArray(at + pageSize - file.size(), '\0'));
        file.replace(at, pageSize, page);
        return number;
    };
    // The rows' cells were read in the tree's page order: sorted by row id
    // they are in key order again.
    std::sort(rows.begin(), rows.end(), [](const QByteArray &a, const QByteArray &b) {
        // Skips the payload-size varint of each cell and compares the row ids that follow.
        int i = 0, j = 0;
        readVarint(a, i);
        readVarint(b, j);
        return readVarint(a, i) < readVarint(b, j);
    });
    const quint32 bigLeaf = place(leafPage(pageSize, {big}));
    QVector<Child> children;
    for (int i = 0; i < rows.size(); ++i) {
        // For example, with three rows the keys run 2, 3 (big leaf), 4, 5 (big leaf), 6; with
        // namedOnce they run 2, 3, 4, 6.
        const qint64 rowid = 2 * (i + 1);
        children.append({place(leafPage(pageSize, {withRowid(rows[i], rowid)})), rowid});
        if (i + 1 < rows.size() && (!namedOnce || i == 0))
            children.append({bigLeaf, rowid + 1});
    }
    writeInteriorTree(file, pageSize, treePages.value(0), spare, children);
}

void copyPageOver(QByteArray &file, int pageSize, quint32 from, quint32 over)
{
    // Page numbers are 1-based, and both pages must already lie within the file.
    file.replace(int(over - 1) * pageSize, pageSize, file.mid(int(from - 1) * pageSize, pageSize));
}

} // namespace sqlite_shapes

namespace sqlite_shapes {

void chainAboveTableLeaf(QByteArray &file, int pageSize, quint32 root, int pages)
{
    // Turns the single leaf at `root` into a chain of interior pages that ends at a copy of that
    // leaf, so the file reaches `pages` pages. For example, with a 5-page file, root 2 and pages =
    // 8: levels = 3. Page 2 becomes interior(6, 1), page 6 becomes interior(7, 3), page 7 becomes
    // interior(8, 5), and page 8 is the leaf.
    const QByteArray leaf = file.mid(int(root - 1) * pageSize, pageSize);
    const quint32 had = quint32(file.size() / pageSize);
    const int levels = pages - int(had); // the root and the new pages, the leaf moved to the end
    // Two cells naming `next`, keys `firstKey` and the one above, and
    // `next` again as the right-most child.
    auto interior = [&](quint32 next, qint64 firstKey) {
        const QByteArray low = bigEndian(next, 4) + varint(quint64(firstKey));
        const QByteArray high = bigEndian(next, 4) + varint(quint64(firstKey + 1));
        const int lowAt = pageSize - low.size(), highAt = lowAt - high.size();
        QByteArray page(pageSize, '\0');
        page[0] = char(0x05);
        page.replace(3, 2, bigEndian(2, 2));
        page.replace(5, 2, bigEndian(quint32(highAt), 2));
        page.replace(8, 4, bigEndian(next, 4));
        page.replace(12, 2, bigEndian(quint32(lowAt), 2));
        page.replace(14, 2, bigEndian(quint32(highAt), 2));
        page.replace(lowAt, low.size(), low);
        page.replace(highAt, high.size(), high);
        return page;
    };
    // Level j (0 the root) names page `first + j`; the last of them names the leaf.
    const quint32 first = had + 1;
    file.replace(int(root - 1) * pageSize, pageSize, interior(first, 1));
    for (int level = 1; level < levels; ++level)
        file += interior(first + quint32(level), 1 + 2 * level);
    file += leaf;
    file.replace(28, 4, bigEndian(quint32(file.size() / pageSize), 4));
}

QByteArray cacheRecord(qint64 id, int channels)
{
    // Serial types: 0 NULL, 6 an 8-byte integer, 7 a double, 12 + 2n a
    // BLOB of n bytes, 13 + 2n a text of n bytes.
    QByteArray types, body;
    auto integer = [&](qint64 v) {
        types += varint(6);
        body += bigEndian(quint32(quint64(v) >> 32), 4) + bigEndian(quint32(v), 4);
    };
    auto real = [&](double v) {
        quint64 bits = 0;
        static_assert(sizeof bits == sizeof v, "IEEE double");
        std::memcpy(&bits, &v, sizeof v);
        types += varint(7);
        body += bigEndian(quint32(bits >> 32), 4) + bigEndian(quint32(bits), 4);
    };
    // The INTEGER PRIMARY KEY column is stored as the row id, so the record holds NULL for it.
    // With 4 channels, the header is 18 bytes (17 one-byte serial types plus the size byte) and
    // the body is 128 bytes, including a 20-byte BLOB of serial type 52.
    types += varint(0); // id: the row id
    integer(1712345678 + id);  // timestamp
    integer(1);                // groupId
    integer(id);               // spectId
    // The BLOB is the channel count followed by the values 0 to channels - 1, each as a 4-byte
    // big-endian integer.
    QByteArray spectrum = bigEndian(quint32(channels), 4);
    for (int c = 0; c < channels; ++c)
        spectrum += bigEndian(quint32(c), 4);
    types += varint(quint64(12 + 2 * spectrum.size()));
    body += spectrum;
    integer(id);         // liveTime
    integer(id + 100);   // clockTime
    real(7.5);           // fwhmCs137
    real(50.087654321);  // latitude
    real(14.421234567);  // longitude
    real(312.25);        // altitude
    real(305.5);         // barAltitude
    real(95.25);         // doseRate
    integer(0);          // doseRateUnits
    integer(0);          // uploaded
    types += varint(13 + 2 * 4);
    body += "A123";      // serial
    types += varint(0);  // checksum
    // The header's size counts itself: one byte while below 128.
    return varint(quint64(types.size() + 1)) + types + body;
}

namespace {

// A cell of a table leaf: payload size, row id, the payload or the part a
// leaf keeps and the first of the overflow pages `overflow` gets the rest
// on (numbered from `nextPage`).
QByteArray leafCell(int pageSize, qint64 rowid, const QByteArray &payload, quint32 nextPage,
                    QVector<QByteArray> *overflow)
{
    // Uses the same local-size rule as leafCells. The remainder goes to overflow pages in chunks
    // of usable - 4 bytes, each page starting with the next page's number, or 0 on the last.
    // Numbering counts from overflow's size, so it is expected to be empty on entry. For example,
    // with 4096 bytes and a 10000-byte payload, k = 489 + 9511 % 4092 = 1816 bytes stay local, and
    // two full pages hold the rest.
    const int usable = pageSize, most = usable - 35;
    QByteArray cell = varint(quint64(payload.size())) + varint(quint64(rowid));
    if (payload.size() <= most)
        return cell + payload;
    const int least = (usable - 12) * 32 / 255 - 23;
    const int k = least + (payload.size() - least) % (usable - 4);
    const int local = k <= most ? k : least;
    cell += payload.left(local) + bigEndian(nextPage, 4);
    for (int at = local; at < payload.size(); at += usable - 4) {
        const bool last = at + usable - 4 >= payload.size();
        QByteArray page = bigEndian(last ? 0 : nextPage + quint32(overflow->size()) + 1, 4) + payload.mid(at, usable - 4);
        page.resize(pageSize);
        overflow->append(page);
    }
    return cell;
}

// A b-tree page of `type` with its header at `header` and `cells`, the
// first at the page's end; `rightMost` for an interior page.
QByteArray btreePage(int pageSize, int header, char type, const QVector<QByteArray> &cells, quint32 rightMost)
{
    // header is 100 on page 1, after the database header, and 0 elsewhere. Cell pointers start 8
    // bytes after it on a leaf and 12 bytes after it on an interior page (type 0x05), whose
    // right-most child sits at header + 8. The content start is stored modulo 65536, so an empty
    // 65536-byte page stores 0.
    QByteArray page(pageSize, '\0');
    page[header] = type;
    int content = pageSize;
    const int pointers = header + (type == 0x05 ? 12 : 8);
    for (int i = 0; i < cells.size(); ++i) {
        content -= cells[i].size();
        page.replace(content, cells[i].size(), cells[i]);
        page.replace(pointers + 2 * i, 2, bigEndian(quint32(content), 2));
    }
    page.replace(header + 3, 2, bigEndian(quint32(cells.size()), 2));
    page.replace(header + 5, 2, bigEndian(quint32(content % 65536), 2));
    if (type == 0x05)
        page.replace(header + 8, 4, bigEndian(rightMost, 4));
    return page;
}

} // namespace

QByteArray tableFile(int pageSize, const QByteArray &name, const QByteArray &sql, const QVector<QByteArray> &records)
{
    // The schema's row: type, name, table name, root page, statement; the
    // root page is filled in once the table's pages are laid out.
    auto text = [](const QByteArray &t) { return varint(quint64(13 + 2 * t.size())); };
    // The root page is always a 4-byte integer (serial type 4), so the record's length does not
    // depend on its value.
    auto schemaRecord = [&](quint32 rootPage) {
        const QByteArray types = text("table") + text(name) + text(name) + varint(4) + text(sql);
        // The header's size counts itself: one byte while below 128.
        return varint(quint64(types.size() + 1)) + types + "table" + name + name + bigEndian(rootPage, 4) + sql;
    };
    // Pages: 1 the schema, its overflow pages, then the table's.
    QVector<QByteArray> overflow;
    // This first pass only counts the schema's overflow pages, which fixes the number of the first
    // table page. The cell itself is discarded and rebuilt with the real root further down.
    leafCell(pageSize, 1, schemaRecord(0), 2, &overflow);
    quint32 next = quint32(2 + overflow.size());
    QVector<QByteArray> tablePages;
    // The leaves, filled in order: each cell and its pointer.
    struct Child {
        quint32 page;
        qint64 lastRowid;
    };
    QVector<Child> level;
    QVector<QByteArray> cells;
    int used = 8;
    // Appends a page built from the pending cells, resets the space count to an empty page's
    // header and pointer start, and returns that page's number. Pages are numbered in the order
    // they are built, so the root gets the highest number.
    auto flush = [&](char type, quint32 rightMost) {
        tablePages.append(btreePage(pageSize, 0, type, cells, rightMost));
        cells.clear();
        used = type == 0x05 ? 12 : 8;
        return next++;
    };
    for (int i = 0; i < records.size(); ++i) {
        QVector<QByteArray> none;
        const QByteArray cell = leafCell(pageSize, i + 1, records[i], 0, &none); // rows fit on a page
        // A cell that would not fit closes the current leaf. That leaf's key is i, the row id of
        // its last cell, because rows are numbered i + 1.
        if (used + cell.size() + 2 > pageSize) {
            level.append({flush(0x0d, 0), i});
        }
        cells.append(cell);
        used += cell.size() + 2;
    }
    // With no records this still writes one empty leaf, which then becomes the root.
    level.append({flush(0x0d, 0), records.size()});
    // Interior levels until one page is left: the root.
    while (level.size() > 1) {
        QVector<Child> above;
        // Each pass builds one interior level from the one below. A closed page's key is its
        // right-most child's key, since that child has no cell of its own.
        used = 12;
        for (int i = 0; i < level.size(); ++i) {
            const QByteArray cell = bigEndian(level[i].page, 4) + varint(quint64(level[i].lastRowid));
            const bool last = i + 1 == level.size();
            // The last child, and one that does not fit, is the page's
            // right-most.
            if (last || used + cell.size() + 2 > pageSize) {
                above.append({flush(0x05, level[i].page), level[i].lastRowid});
                continue;
            }
            cells.append(cell);
            used += cell.size() + 2;
        }
        level = above;
    }
    const quint32 root = level[0].page;
    overflow.clear();
    // Rebuilt with the real root. The record has the same length as before, so the overflow pages
    // land exactly where the table pages were numbered to follow.
    const QByteArray schemaCell = leafCell(pageSize, 1, schemaRecord(root), 2, &overflow);
    QByteArray file = btreePage(pageSize, 100, 0x0d, {schemaCell}, 0);
    // The page size field has only 2 bytes, so a page size of 65536 is written as 1.
    QByteArray header = QByteArray("SQLite format 3\0", 16) + bigEndian(quint32(pageSize == 65536 ? 1 : pageSize), 2);
    header += QByteArray("\x01\x01\x00\x40\x20\x20", 6); // versions, no reserved bytes, payload fractions
    const quint32 pages = quint32(1 + overflow.size() + tablePages.size());
    header += bigEndian(1, 4) + bigEndian(pages, 4) + bigEndian(0, 4) + bigEndian(0, 4); // counter, pages, no freelist
    header += bigEndian(1, 4) + bigEndian(4, 4) + bigEndian(0, 4) + bigEndian(0, 4);     // cookie, format 4
    header += bigEndian(1, 4) + bigEndian(0, 4) + bigEndian(0, 4) + bigEndian(0, 4);     // UTF-8
    header += QByteArray(20, '\0') + bigEndian(1, 4) + bigEndian(3040001, 4);
    file.replace(0, 100, header);
    // Overflow pages follow page 1 and come before the table pages, matching the numbers counted
    // from 2.
    for (const QByteArray &page : overflow)
        file += page;
    for (const QByteArray &page : tablePages)
        file += page;
    return file;
}

QByteArray checkSchemaCache(qint64 bytes)
{
    // Builds a database with 4096-byte pages that is roughly `bytes` long. About half is a CREATE
    // TABLE statement padded with CASE branches, and half is rows from cacheRecord with 4
    // channels. The row ids are positive, so no row matches a WHEN -n branch. With bytes = 0 the
    // statement gets no branches and the table stays a single empty leaf.
    QByteArray table =
        "CREATE TABLE db_upload_data (id INTEGER PRIMARY KEY NOT NULL, timestamp INTEGER, groupId "
        "INTEGER,spectId INTEGER,spectData BLOB,liveTime INTEGER, clockTime INTEGER, fwhmCs137 FLOAT, "
        "latitude DOUBLE, longitude DOUBLE, altitude DOUBLE, barAltitude DOUBLE, doseRate "
        "FLOAT,doseRateUnits INTEGER, uploaded INTEGER, serial TEXT, checksum INTEGER, CHECK (CASE id";
    // Each branch adds a few bytes until the statement reaches half of `bytes`, so a large value
    // pushes the schema row onto a chain of overflow pages after page 1.
    for (qint64 branch = 1; table.size() < bytes / 2; ++branch)
        table += " WHEN -" + QByteArray::number(branch) + " THEN 0";
    table += " ELSE 1 END))";
    QVector<QByteArray> records;
    for (qint64 size = 0, id = 1; size < bytes / 2; ++id) {
        records.append(cacheRecord(id, 4));
        size += records.last().size() + 6;
    }
    return tableFile(4096, "db_upload_data", table, records);
}

} // namespace sqlite_shapes
