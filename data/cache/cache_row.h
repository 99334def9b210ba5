#pragma once
// What a cached record row must hold to be sent or carried over, one rule
// wherever a row is read back (the upload's selection, the rescue of a
// damaged file).
//
// Each row stored carries a checksum over the values it was stored with:
// damage that leaves SQLite's structures whole (an overwritten overflow
// page) changes the values, not the checksum. The checksum is the CRC-32
// (as zlib computes it) over the stored columns below in this order, each
// written as
//   NULL     0x00
//   integer  0x01, 8 bytes little-endian two's complement
//   real     0x02, 8 bytes little-endian IEEE-754 (-0.0 written as 0.0)
//   text     0x03, 4-byte little-endian length, the UTF-8 bytes
//   blob     0x04, 4-byte little-endian length, the bytes
// A NaN is stored by SQLite as NULL and counted so. Rows stored before the
// column existed have no checksum and are judged by their values alone.
#include <QVariant>

#include <array>

namespace cache_row {

// The stored columns of a record, in the order of the table.
enum Column {
    Timestamp, GroupId, SpectId, SpectData, LiveTime, ClockTime, Fwhm, Latitude, Longitude, Altitude,
    BarAltitude, DoseRate, DoseRateUnits, Serial, ColumnCount
};
using Values = std::array<QVariant, ColumnCount>;

// The column names, comma separated, in the order above.
extern const char *const kColumns;

quint32 checksum(const Values &stored);
// The values as the checksum covers them (above), and back: false when the
// bytes are not exactly that many values so written (every length checked
// against what is left).
QByteArray encoded(const Values &stored);
bool decode(const char *data, int size, Values *values);
// The CRC-32 the checksum is.
quint32 crc32(const QByteArray &bytes);

enum class Verdict {
    Whole,
    // Not a row the cache could have written: wrong types, counts not as
    // long as their number says, no position, a serial a store refuses.
    Garbage,
    // Its values are not those it was stored with.
    ChecksumFails,
};
// mark: the uploaded column; sum: the checksum column (null: none).
Verdict check(const QVariant &mark, const Values &stored, const QVariant &sum);

} // namespace cache_row
