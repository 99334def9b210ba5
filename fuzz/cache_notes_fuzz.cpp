// The readers of what the cache notes beside itself: SQLite's write-ahead
// log as the start reads it (sqlite_log.h) and the note of a repair's
// message (repair_note.h). Input: the file's bytes. Each must end, read
// nothing past the file, and what it gives must hold: no more frames read or
// dropped than the file holds, and a note is whole only where its
// checksum is, with a moved-aside file in the cache's folder.
#include "data/cache/repair_note.h"
#include "data/cache/sqlite_log.h"
#include "fuzz/fuzz_files.h"

#include <QFileInfo>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    const QString wal = fuzz_files::write("cache-wal", bytes);
    const SqliteLogEnd end = readSqliteLogEnd(wal);
    if (end.framesRead + end.framesDropped > end.frames || end.commitsDropped > end.framesDropped + 1 ||
        end.frames * (24 + 512) > qint64(size))
        std::abort();

    const QString cache = fuzz_files::folder().filePath("cache");
    fuzz_files::write("cache.repair-message", bytes);
    const RepairNote note = readRepairNote(cache);
    if (!note.present || (note.whole && QFileInfo(note.moved.movedTo).absolutePath() !=
                                            QFileInfo(cache).absolutePath()))
        std::abort();
    return 0;
}
