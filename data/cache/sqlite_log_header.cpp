/*
 * Parses the log header's fields and verifies its checksum, the same running sum that readers
 * carry on through every frame after it.
 */
#include "data/cache/sqlite_log_header.h"

#include <QtEndian>

void addToSqliteLogSum(SqliteLogSum *sum, const uchar *bytes, qint64 size, bool bigEndian)
{
    // Only whole 8-byte pairs count: a 24-byte header gives three rounds, and 1 to 7 trailing
    // bytes add nothing.
    for (qint64 i = 0; i + 8 <= size; i += 8) {
        const quint32 x0 = bigEndian ? qFromBigEndian<quint32>(bytes + i) : qFromLittleEndian<quint32>(bytes + i);
        const quint32 x1 =
            bigEndian ? qFromBigEndian<quint32>(bytes + i + 4) : qFromLittleEndian<quint32>(bytes + i + 4);
        sum->s1 += x0 + sum->s2;
        sum->s2 += x1 + sum->s1;
    }
}

SqliteLogHeader readSqliteLogHeader(const QByteArray &bytes)
{
    SqliteLogHeader header;
    if (bytes.size() < SqliteLogHeader::SIZE)
        return header;
    header.whole = true;
    const auto *h = reinterpret_cast<const uchar *>(bytes.constData());
    const quint32 magic = qFromBigEndian<quint32>(h);
    // The magic's low bit is masked off, so both checksum byte orders count as known.
    header.known = (magic & ~1u) == 0x377f0682 && qFromBigEndian<quint32>(h + 4) == 3007000;
    header.bigEndian = magic & 1;
    const qint64 pageSize = qFromBigEndian<quint32>(h + 8);
    // A size outside the range or not a power of two leaves 0: 1024 passes, 1000 fails.
    if (pageSize >= 512 && pageSize <= 65536 && (pageSize & (pageSize - 1)) == 0)
        header.pageSize = pageSize;
    header.salt1 = qFromBigEndian<quint32>(h + 16);
    header.salt2 = qFromBigEndian<quint32>(h + 20);
    header.salts = bytes.mid(16, 8);
    addToSqliteLogSum(&header.sum, h, 24, header.bigEndian);
    header.checksumHolds = header.sum.s1 == qFromBigEndian<quint32>(h + 24) && header.sum.s2 == qFromBigEndian<quint32>(h + 28);
    return header;
}
