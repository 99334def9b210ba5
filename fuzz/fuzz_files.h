#pragma once
// Helpers of the fuzz targets that read files: a private folder in /tmp
// (removed at exit) and the input cut into pieces.
#include <QByteArray>
#include <QFile>
#include <QList>
#include <QString>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>

namespace fuzz_files {

inline QTemporaryDir &folder()
{
    static QTemporaryDir dir;
    return dir;
}

// Writes the bytes to a file of that name in the folder; its path.
inline QString write(const QString &name, const QByteArray &bytes)
{
    const QString path = folder().filePath(name);
    QFile f(path);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.write(bytes);
    return path;
}

// The input cut at the byte values 0xff 0x00 0xff into at most n pieces.
inline QList<QByteArray> pieces(const uint8_t *data, size_t size, int n)
{
    QList<QByteArray> out;
    const QByteArray all(reinterpret_cast<const char *>(data), int(size));
    const QByteArray cut("\xff\x00\xff", 3);
    int at = 0;
    while (out.size() < n - 1) {
        const int next = all.indexOf(cut, at);
        if (next < 0)
            break;
        out << all.mid(at, next - at);
        at = next + cut.size();
    }
    out << all.mid(at);
    while (out.size() < n)
        out << QByteArray();
    return out;
}

} // namespace fuzz_files
