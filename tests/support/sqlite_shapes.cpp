#include "tests/support/sqlite_shapes.h"

#include <algorithm>

namespace sqlite_shapes {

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

QByteArray bigEndian(quint32 v, int bytes)
{
    QByteArray out(bytes, '\0');
    for (int i = bytes - 1; i >= 0; --i, v >>= 8)
        out[i] = char(v & 0xff);
    return out;
}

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
    return (uchar(bytes[at]) << 8) | uchar(bytes[at + 1]);
}

} // namespace

QVector<QByteArray> leafCells(const QByteArray &page)
{
    QVector<QByteArray> cells;
    const int usable = page.size();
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
    int at = 0;
    readVarint(cell, at);
    const int rowidAt = at;
    readVarint(cell, at);
    return cell.left(rowidAt) + varint(quint64(rowid)) + cell.mid(at);
}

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

void writeInteriorTree(QByteArray &file, int pageSize, quint32 root, QVector<quint32> &spare,
                       const QVector<Child> &children)
{
    auto put = [&](quint32 number, const QByteArray &page) {
        const int at = int(number - 1) * pageSize;
        if (file.size() < at + pageSize)
            file.append(QByteArray(at + pageSize - file.size(), '\0'));
        file.replace(at, pageSize, page);
    };
    // One page naming children[first, last]: cells for all but the last,
    // which is its right-most child.
    auto interior = [&](const QVector<Child> &level, int first, int last) {
        QByteArray page(pageSize, '\0');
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
            int used = 12, last = first;
            while (last + 1 < level.size() &&
                   used + 6 + varint(quint64(level[last].key)).size() <= pageSize) {
                used += 6 + varint(quint64(level[last].key)).size();
                ++last;
            }
            runs.append({first, last});
            first = last + 1;
        }
        if (runs.size() == 1) {
            put(root, interior(level, 0, level.size() - 1));
            break;
        }
        QVector<Child> above;
        for (const auto &run : runs) {
            const quint32 number = spare.isEmpty() ? quint32(file.size() / pageSize) + 1 : spare.takeFirst();
            put(number, interior(level, run.first, run.second));
            above.append({number, level[run.second].key});
        }
        level = above;
    }
    file.replace(28, 4, bigEndian(quint32(file.size() / pageSize), 4));
}

void nameOneLeafBetweenEveryPair(QByteArray &file, int pageSize, const QVector<quint32> &treePages,
                                 const QVector<quint32> &clear, qint64 bigRowid, bool namedOnce)
{
    QByteArray big;
    QVector<QByteArray> rows;
    for (const quint32 page : treePages) {
        const QByteArray bytes = file.mid(int(page - 1) * pageSize, pageSize);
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
        int i = 0, j = 0;
        readVarint(a, i);
        readVarint(b, j);
        return readVarint(a, i) < readVarint(b, j);
    });
    const quint32 bigLeaf = place(leafPage(pageSize, {big}));
    QVector<Child> children;
    for (int i = 0; i < rows.size(); ++i) {
        const qint64 rowid = 2 * (i + 1);
        children.append({place(leafPage(pageSize, {withRowid(rows[i], rowid)})), rowid});
        if (i + 1 < rows.size() && (!namedOnce || i == 0))
            children.append({bigLeaf, rowid + 1});
    }
    writeInteriorTree(file, pageSize, treePages.value(0), spare, children);
}

void copyPageOver(QByteArray &file, int pageSize, quint32 from, quint32 over)
{
    file.replace(int(over - 1) * pageSize, pageSize, file.mid(int(from - 1) * pageSize, pageSize));
}

} // namespace sqlite_shapes
