// Parameter file reader fuzz target: any bytes read as a parameter file give
// a store that writes out and reads back without trouble, and a value read
// back from what was written is read the same way again.
#include "params/params_tree.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static QTemporaryDir dir;
    const QString in = dir.filePath("in.txt"), out = dir.filePath("out.txt"), again = dir.filePath("again.txt");
    {
        QFile f(in);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return 0;
        f.write(reinterpret_cast<const char *>(data), qint64(size));
    }
    SimpleParamsSerializer first(in);
    if (!first.saveAll(out))
        std::abort();
    // Written once, the file is stable: reading and writing it changes nothing.
    SimpleParamsSerializer second(out);
    if (!second.saveAll(again))
        std::abort();
    SimpleParamsSerializer third(again);
    QFile a(again), b(dir.filePath("third.txt"));
    third.saveAll(b.fileName());
    if (!a.open(QIODevice::ReadOnly) || !b.open(QIODevice::ReadOnly) || a.readAll() != b.readAll())
        std::abort();
    return 0;
}
