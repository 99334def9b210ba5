/*
 * Reads an SQLite database file directly as raw pages, without the SQLite library, and lists the
 * rows held in its table leaf pages. The constructor checks the 100-byte file header, derives page
 * size, usable size and page count, and walks the freelist into m_free. page() then serves whole
 * pages by number. tableLeaves() finds pages marked as table leaves, and leafRows() splits one
 * into cells with their rowids. On request, leafRows() gathers each cell's payload across overflow
 * pages with payload() and decodes it with sqliteRecordValues().
 */
#include "data/sqlite_pages.h"

#include <QtEndian>

#include <cstring>
#include <limits>

namespace {

// A varint at `at` of `bytes`, moving `at` past it; false when it runs off
// the end.
bool varint(const QByteArray &bytes, int end, int &at, qint64 *value)
{
    // Up to nine bytes are read: each of the first eight gives 7 bits while its top bit is set,
    // and a ninth gives all 8 bits; for example 0x81 0x00 yields (1 << 7) | 0 = 128.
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

} // namespace

bool sqliteLeafCellRowid(const QByteArray &page, int index, qint64 *rowid)
{
    const int size = page.size();
    // The type byte 0x0d marks a table b-tree leaf; its 8-byte header holds the cell count
    // big-endian at bytes 3 and 4, and the cell pointer array follows at byte 8.
    if (size < 8 || page[0] != 0x0d)
        return false;
    const auto *p = reinterpret_cast<const uchar *>(page.constData());
    const int cells = (p[3] << 8) | p[4];
    if (index < 0 || index >= cells || 10 + 2 * index > size)
        return false;
    int at = (p[8 + 2 * index] << 8) | p[9 + 2 * index];
    qint64 payloadSize = 0;
    // A leaf cell starts with its payload size and then its rowid; the size is read only to step
    // past it.
    return varint(page, size, at, &payloadSize) && varint(page, size, at, rowid);
}

bool sqliteRecordValues(const QByteArray &record, QVector<SqliteValue> *values)
{
    values->clear();
    const int size = record.size();
    int at = 0;
    qint64 headerSize = 0;
    // The header size counts its own varint, so it must reach past that varint and stay within the
    // record.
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
            // Big-endian two's complement: starting from all ones when the top bit is set extends
            // the sign, so type 1 with byte 0xff gives -1.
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
            // Even types from 12 are BLOBs and odd ones from 13 are text, each of (type - 12) / 2
            // bytes; for example type 19 is 3 bytes of text.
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
    // The values must fill the body exactly; leftover bytes fail the record.
    return body == size;
}

SqlitePages::SqlitePages(const QString &file) : m_file(file)
{
    if (!m_file.open(QIODevice::ReadOnly))
        return;
    const QByteArray header = m_file.read(100);
    if (header.size() < 100 || !header.startsWith(QByteArray("SQLite format 3\0", 16)))
        return;
    const auto *h = reinterpret_cast<const uchar *>(header.constData());
    // Page size is big-endian at offset 16, where 1 stands for 65536; byte 20 holds the reserved
    // bytes per page, and at least 480 bytes must stay usable.
    const qint64 pageSize = h[16] == 0 && h[17] == 1 ? 65536 : (h[16] << 8) | h[17];
    if (pageSize < 512 || (pageSize & (pageSize - 1)) != 0 || h[20] > pageSize - 480)
        return;
    m_pageSize = pageSize;
    m_usable = pageSize - h[20];
    // The file's own size bounds every page number; its header may lie.
    m_pages = qMin<qint64>(m_file.size() / pageSize, std::numeric_limits<quint32>::max());
    // The first freelist trunk and the freelist's page count lie at offsets 32 and 36.
    walkFreelist(qFromBigEndian<quint32>(h + 32), qFromBigEndian<quint32>(h + 36));
}

QByteArray SqlitePages::page(quint32 number)
{
    // Pages are numbered from 1, so page 3 of a file with 4096-byte pages starts at 8192.
    if (number < 1 || number > m_pages || !m_file.seek(qint64(number - 1) * m_pageSize))
        return QByteArray();
    const QByteArray bytes = m_file.read(m_pageSize);
    return bytes.size() == m_pageSize ? bytes : QByteArray();
}

void SqlitePages::walkFreelist(quint32 trunk, qint64 count)
{
    QSet<quint32> trunks;
    qint64 found = 0;
    // Each trunk holds the next trunk's number, its leaf count, then the leaf numbers; found
    // counts both trunks and leaves.
    while (trunk != 0 && found < count) {
        if (trunks.contains(trunk))
            return; // a loop: the list is not known
        trunks.insert(trunk);
        const QByteArray bytes = page(trunk);
        if (bytes.isEmpty())
            return;
        const auto *p = reinterpret_cast<const uchar *>(bytes.constData());
        const quint32 leaves = qFromBigEndian<quint32>(p + 4);
        if (leaves > (m_usable - 8) / 4)
            return;
        m_free.insert(trunk);
        ++found;
        for (quint32 i = 0; i < leaves; ++i) {
            const quint32 leaf = qFromBigEndian<quint32>(p + 8 + 4 * i);
            if (leaf < 2 || leaf > m_pages)
                return;
            m_free.insert(leaf);
            ++found;
        }
        trunk = qFromBigEndian<quint32>(p);
    }
    // The freelist is known only when the chain ends, the pages match the header's count and none
    // repeats; early returns set nothing.
    m_freelistKnown = trunk == 0 && found == count && m_free.size() == count;
}

QVector<quint32> SqlitePages::tableLeaves()
{
    QVector<quint32> leaves;
    char kind = 0;
    // Page 1 is skipped because its b-tree header follows the file header; only each page's type
    // byte is read.
    for (qint64 number = 2; number <= m_pages; ++number)
        if (m_file.seek((number - 1) * m_pageSize) && m_file.getChar(&kind) && kind == 0x0d)
            leaves.append(quint32(number));
    return leaves;
}

// The payload of the cell at `at` whose size is `size`: what lies on the
// leaf, then the overflow chain.
bool SqlitePages::payload(const QByteArray &leaf, int at, qint64 size, QByteArray *out)
{
    const qint64 most = m_usable - 35;
    qint64 local = size;
    if (size > most) {
        // With U = 4096, least is 489, and a 5000-byte payload keeps 489 + 4511 % 4092 = 908 bytes
        // on the leaf; the other 4092 bytes fill one overflow page.
        const qint64 least = (m_usable - 12) * 32 / 255 - 23;
        const qint64 k = least + (size - least) % (m_usable - 4);
        local = k <= most ? k : least;
    }
    // More than the file holds cannot be read from it, nor more than SQLite
    // lets one row hold (which a QByteArray holds too).
    const qint64 mostRowBytes = 1000000000;
    if (size > qMin(m_pages * m_usable, mostRowBytes) || at + local > m_usable || (local < size && at + local + 4 > m_usable))
        return false;
    out->clear();
    out->reserve(int(size));
    out->append(leaf.constData() + at, int(local));
    if (local == size)
        return true;
    // Each overflow page starts with the next page's number and carries up to U - 4 bytes.
    quint32 next = qFromBigEndian<quint32>(reinterpret_cast<const uchar *>(leaf.constData()) + at + local);
    QSet<quint32> visited;
    while (out->size() < size) {
        if (next == 0 || visited.contains(next))
            return false;
        visited.insert(next);
        const QByteArray overflow = page(next);
        if (overflow.isEmpty())
            return false;
        const qint64 take = qMin<qint64>(m_usable - 4, size - out->size());
        out->append(overflow.constData() + 4, int(take));
        next = qFromBigEndian<quint32>(reinterpret_cast<const uchar *>(overflow.constData()));
    }
    return true;
}

QVector<SqliteLeafRow> SqlitePages::leafRows(quint32 number, bool withValues)
{
    QVector<SqliteLeafRow> rows;
    const QByteArray bytes = page(number);
    if (bytes.isEmpty() || bytes[0] != 0x0d)
        return rows;
    const auto *p = reinterpret_cast<const uchar *>(bytes.constData());
    const int cells = (p[3] << 8) | p[4];
    // Each cell takes its 2-byte pointer and at least 2 bytes of cell.
    if (8 + 4 * qint64(cells) > m_usable)
        return rows;
    for (int i = 0; i < cells; ++i) {
        int at = (p[8 + 2 * i] << 8) | p[9 + 2 * i];
        // A pointer into the header or the pointer array, or past the usable area, skips only that
        // cell.
        if (at < 8 + 2 * cells || at >= m_usable)
            continue;
        SqliteLeafRow row;
        qint64 size = 0;
        if (!varint(bytes, int(m_usable), at, &size) || !varint(bytes, int(m_usable), at, &row.rowid) || size < 0)
            continue;
        QByteArray record;
        // Without withValues rows carry only rowids; whole needs the full payload decoded, and
        // partial values are dropped.
        row.whole = withValues && payload(bytes, at, size, &record) && sqliteRecordValues(record, &row.values);
        if (!row.whole)
            row.values.clear();
        rows.append(row);
    }
    return rows;
}
