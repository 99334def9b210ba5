#include "tests/support/sqlite_shapes.h"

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
