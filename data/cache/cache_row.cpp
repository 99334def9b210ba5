/*
 * Writes a record row's stored values in the tagged byte form its checksum covers, reads that form
 * back with every length checked, and sums it with CRC-32. kind gives encoding, decoding and check
 * one view of each value's storage class, so a NaN counts as NULL everywhere. check runs its type
 * and content rules before computing any checksum, so a row of wrong types is Garbage rather than
 * ChecksumFails.
 */
#include "data/cache/cache_row.h"

#include "data/cache/byte_order.h"
#include "data/cache/sqlite_helper.h"

#include <QByteArray>
#include <QtEndian>

#include <cmath>
#include <cstring>

namespace cache_row {

// Must follow the Column enum exactly, since values are indexed by Column.
const char *const kColumns = "timestamp, groupId, spectId, spectData, liveTime, clockTime, fwhmCs137, latitude, "
                             "longitude, altitude, barAltitude, doseRate, doseRateUnits, serial";

namespace {

enum class Kind { Null, Integer, Real, Text, Blob, Other };

// The storage class SQLite gives a value bound or read through Qt's driver.
Kind kind(const QVariant &v)
{
    if (!v.isValid() || v.isNull())
        return Kind::Null;
    switch (v.userType()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Bool:
        return Kind::Integer;
    case QMetaType::Double:
    case QMetaType::Float:
        // SQLite stores a NaN as NULL, so it is encoded and judged as NULL.
        return std::isnan(v.toDouble()) ? Kind::Null : Kind::Real;
    case QMetaType::QString:
        return Kind::Text;
    case QMetaType::QByteArray:
        return Kind::Blob;
    default:
        // Other is encoded as NULL and fails every type rule in check.
        return Kind::Other;
    }
}

// Eight bytes a step (slicing by eight): the same sums as a byte at a time,
// several times faster on the counts of a spectrum.
quint32 crc32(quint32 crc, const char *data, int size)
{
    // Built once, on the first call. t[k] extends t[k-1] by one zero byte, so t[k] handles a byte
    // k places before the end of an 8-byte step.
    static const auto tables = [] {
        std::array<std::array<quint32, 256>, 8> t{};
        for (quint32 n = 0; n < 256; ++n) {
            quint32 c = n;
            for (int k = 0; k < 8; ++k)
                c = c & 1 ? 0xedb88320u ^ (c >> 1) : c >> 1;
            t[0][n] = c;
        }
        for (quint32 n = 0; n < 256; ++n)
            for (int k = 1; k < 8; ++k)
                t[k][n] = t[0][t[k - 1][n] & 0xff] ^ (t[k - 1][n] >> 8);
        return t;
    }();
    const auto *p = reinterpret_cast<const uchar *>(data);
    // Inverted on entry and on exit, so a crc of 0 starts a fresh sum, and a returned sum passed
    // back in continues it.
    crc = ~crc;
    for (; size >= 8; size -= 8, p += 8) {
        // The first four bytes are read little-endian whatever the host's byte order.
        const quint32 low = crc ^ (quint32(p[0]) | quint32(p[1]) << 8 | quint32(p[2]) << 16 | quint32(p[3]) << 24);
        crc = tables[7][low & 0xff] ^ tables[6][(low >> 8) & 0xff] ^ tables[5][(low >> 16) & 0xff] ^
              tables[4][low >> 24] ^ tables[3][p[4]] ^ tables[2][p[5]] ^ tables[1][p[6]] ^ tables[0][p[7]];
    }
    // Any remaining 0 to 7 bytes go one at a time: 13 bytes make one 8-byte step and then 5 single
    // bytes.
    for (; size > 0; --size, ++p)
        crc = tables[0][(crc ^ *p) & 0xff] ^ (crc >> 8);
    return ~crc;
}

} // namespace

QByteArray encoded(const Values &stored)
{
    QByteArray bytes;
    bytes.reserve(4200);
    for (const QVariant &v : stored) {
        switch (kind(v)) {
        case Kind::Null:
        case Kind::Other:
            bytes += char(0);
            break;
        case Kind::Integer:
            bytes += char(1);
            // Bool and unsigned types are written through toLongLong, so true becomes 1, and -1
            // becomes eight 0xff bytes.
            byte_order::appendLittle(bytes, quint64(v.toLongLong()), 8);
            break;
        case Kind::Real: {
            double d = v.toDouble();
            // True for -0.0 as well, which this assignment turns into +0.0.
            if (d == 0)
                d = 0.0; // SQLite gives -0.0 back as 0.0
            quint64 bits;
            std::memcpy(&bits, &d, sizeof bits);
            bytes += char(2);
            byte_order::appendLittle(bytes, bits, 8);
            break;
        }
        case Kind::Text:
        case Kind::Blob: {
            // The length is in UTF-8 bytes, not characters: "é" is written with length 2.
            const QByteArray data = kind(v) == Kind::Text ? v.toString().toUtf8() : v.toByteArray();
            bytes += char(kind(v) == Kind::Text ? 3 : 4);
            byte_order::appendLittle(bytes, quint32(data.size()), 4);
            bytes += data;
            break;
        }
        }
    }
    return bytes;
}

bool decode(const char *data, int size, Values *values)
{
    int at = 0;
    auto little = [&](int bytes) {
        const quint64 v = byte_order::little(data + at, bytes);
        at += bytes;
        return v;
    };
    // Fills exactly ColumnCount values; running out of bytes, or an unknown tag, fails.
    for (QVariant &v : *values) {
        if (at >= size)
            return false;
        const char tag = data[at++];
        switch (tag) {
        case 0:
            v = QVariant();
            break;
        case 1:
            if (size - at < 8)
                return false;
            // Turns the 8 bytes back into a signed two's-complement value.
            v = qint64(little(8));
            break;
        case 2: {
            if (size - at < 8)
                return false;
            const quint64 bits = little(8);
            double d;
            std::memcpy(&d, &bits, sizeof d);
            v = d;
            break;
        }
        case 3:
        case 4: {
            if (size - at < 4)
                return false;
            const quint64 length = little(4);
            // Checked against what is left before it sizes anything.
            if (length > quint64(size - at))
                return false;
            const QByteArray bytes(data + at, int(length));
            at += int(length);
            if (tag == 3)
                v = QString::fromUtf8(bytes);
            else
                v = bytes;
            break;
        }
        default:
            return false;
        }
    }
    // Bytes left over after the last column make the input invalid too.
    return at == size;
}

quint32 crc32(const QByteArray &bytes)
{
    return crc32(0, bytes.constData(), bytes.size());
}

quint32 checksum(const Values &stored)
{
    return crc32(encoded(stored));
}

Verdict check(const QVariant &mark, const Values &stored, const QVariant &sum)
{
    // The uploaded mark must be an integer from Pending to Damaged, inclusive.
    if (kind(mark) != Kind::Integer || mark.toLongLong() < SqliteHelper::Pending ||
        mark.toLongLong() > SqliteHelper::Damaged)
        return Verdict::Garbage;
    for (const Column c : {Timestamp, GroupId, SpectId, LiveTime, ClockTime, DoseRateUnits})
        if (kind(stored[c]) != Kind::Integer)
            return Verdict::Garbage;
    for (const Column c : {Fwhm, Latitude, Longitude, Altitude, BarAltitude, DoseRate})
        if (kind(stored[c]) != Kind::Real && kind(stored[c]) != Kind::Null)
            return Verdict::Garbage;
    if (kind(stored[SpectData]) != Kind::Blob)
        return Verdict::Garbage;
    const QByteArray blob = stored[SpectData].toByteArray();
    // The blob is a big-endian 32-bit count followed by that many 4-byte values: a count of 1024
    // needs 4100 bytes. The qint64 keeps the product from overflowing, and a negative count never
    // matches.
    if (blob.size() < 4 ||
        4 + 4 * qint64(qFromBigEndian<qint32>(reinterpret_cast<const uchar *>(blob.constData()))) != blob.size())
        return Verdict::Garbage;
    // A NULL coordinate becomes NaN, which never equals 0, so only three exact zeros count as no
    // position.
    auto real = [&](Column c) { return kind(stored[c]) == Kind::Null ? std::nan("") : stored[c].toDouble(); };
    if (real(Latitude) == 0 && real(Longitude) == 0 && real(Altitude) == 0)
        return Verdict::Garbage;
    // No serial: stored before the unit's serial was known.
    const Kind serial = kind(stored[Serial]);
    if (serial != Kind::Null && (serial != Kind::Text || !SqliteHelper::validSerial(stored[Serial].toString())))
        return Verdict::Garbage;
    switch (kind(sum)) {
    case Kind::Null:
        return Verdict::Whole; // stored before rows carried one
    case Kind::Integer:
        // A negative stored sum never equals the unsigned 32-bit checksum.
        return quint64(sum.toLongLong()) == checksum(stored) ? Verdict::Whole : Verdict::ChecksumFails;
    default:
        // A sum stored as real, text or blob cannot be a checksum this code wrote.
        return Verdict::ChecksumFails;
    }
}

} // namespace cache_row
