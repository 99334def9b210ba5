#pragma once
// Little-endian integers in the cache's own byte layouts (the row checksum's
// values, the side file's journal), byte by byte whatever the host. SQLite's
// own structures are big-endian and read through qFromBigEndian.
#include <QByteArray>

namespace byte_order {

// The low `bytes` bytes of `value` (1 to 8), least significant first.
inline void appendLittle(QByteArray &out, quint64 value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out += char(value >> (8 * i));
}

// The `bytes` bytes (1 to 8) at `p`, least significant first; the caller
// has checked that they are there.
inline quint64 little(const char *p, int bytes)
{
    quint64 v = 0;
    for (int i = 0; i < bytes; ++i)
        v |= quint64(uchar(p[i])) << (8 * i);
    return v;
}

} // namespace byte_order
