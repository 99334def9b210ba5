// The one reader of the header of SQLite's write-ahead log: what it takes
// from the 32 bytes, and each check a header SQLite would not read fails.
// The bytes are written from the layout (sqlite_log_header.h), their
// checksums worked out by hand from its rule.
#include "data/cache/sqlite_log_header.h"

#include <QtEndian>

#include <gtest/gtest.h>

namespace {

QByteArray bytes(const char *hex)
{
    return QByteArray::fromHex(hex);
}

// magic 0x377f0683 (checksums read big-endian), format 3007000 (0x002de218),
// page size 4096, checkpoint sequence 7, salts 0x11111111 0x22222222:
//   s1 = 0x377f0683, s2 = 0x002de218 + s1 = 0x37ace89b
//   s1 += 0x00001000 + s2 = 0x6f2bff1e, s2 += 0x00000007 + s1 = 0xa6d8e7c0
//   s1 += 0x11111111 + s2 = 0x2715f7ef, s2 += 0x22222222 + s1 = 0xf01101d1
const char kSound[] = "377f0683" "002de218" "00001000" "00000007" "11111111" "22222222" "2715f7ef" "f01101d1";

TEST(SqliteLogHeader, WhatItTakesAndEachCheckAHeaderFails)
{
    const struct {
        const char *name;
        QByteArray header;
        bool whole, known, checksumHolds;
        qint64 pageSize;
        bool bigEndian;
    } cases[] = {
        {"sound, big-endian checksums", bytes(kSound), true, true, true, 4096, true},
        // The same words read little-endian (magic 0x377f0682).
        {"sound, little-endian checksums",
         bytes("377f0682" "002de218" "00001000" "00000007" "11111111" "22222222" "ecf81424" "ce020deb"), true, true,
         true, 4096, false},
        {"the largest page size",
         bytes("377f0683" "002de218" "00010000" "00000007" "11111111" "22222222" "2717d7ef" "f013d1d1"), true, true,
         true, 65536, true},
        // Checksums that hold over a page size SQLite never writes.
        {"a page size no power of two",
         bytes("377f0683" "002de218" "000003e8" "00000007" "11111111" "22222222" "2715dfbf" "f010dd89"), true, true,
         true, 0, true},
        {"a page size below 512",
         bytes("377f0683" "002de218" "00000100" "00000007" "11111111" "22222222" "2715d9ef" "f010d4d1"), true, true,
         true, 0, true},
        {"a bit of the checksum", bytes(kSound).replace(31, 1, "\xd0"), true, true, false, 4096, true},
        {"a bit of a salt", bytes(kSound).replace(19, 1, "\x10"), true, true, false, 4096, true},
        {"another magic", bytes(kSound).replace(0, 1, "\x36"), true, false, false, 4096, true},
        {"another format", bytes(kSound).replace(7, 1, "\x19"), true, false, false, 4096, true},
        {"cut short", bytes(kSound).left(31), false, false, false, 0, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const SqliteLogHeader h = readSqliteLogHeader(c.header);
        EXPECT_EQ(h.whole, c.whole);
        EXPECT_EQ(h.known, c.known);
        EXPECT_EQ(h.checksumHolds, c.checksumHolds);
        EXPECT_EQ(h.pageSize, c.pageSize);
        EXPECT_EQ(h.sound(), c.whole && c.known && c.checksumHolds && c.pageSize > 0);
        if (!c.whole)
            continue;
        EXPECT_EQ(h.bigEndian, c.bigEndian);
        EXPECT_EQ(h.salts, c.header.mid(16, 8));
        if (c.checksumHolds) {
            // The first frame's checksum goes on from the header's.
            EXPECT_EQ(h.sum.s1, qFromBigEndian<quint32>(c.header.constData() + 24));
            EXPECT_EQ(h.sum.s2, qFromBigEndian<quint32>(c.header.constData() + 28));
        }
    }
    const SqliteLogHeader sound = readSqliteLogHeader(bytes(kSound) + QByteArray(4096, 'x'));
    EXPECT_TRUE(sound.sound()) << "bytes past the header are the frames'";
    EXPECT_EQ(sound.salt1, 0x11111111u);
    EXPECT_EQ(sound.salt2, 0x22222222u);
}

} // namespace
