// The readers of what the cache notes beside itself: SQLite's write-ahead
// log as the start reads it (sqlite_log.h) and the note of a repair's
// message and of the messages owed at quit (repair_note.h). Input: the
// file's bytes. Each must end, read nothing past the file, and what it
// gives must hold: no more frames read or dropped than the file holds, a
// note is whole only where its checksum is, with a moved-aside file in the
// cache's folder, and a message owed after whatever the note of owed
// messages held is read back last, whole.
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

    fuzz_files::write("cache.owed-messages", bytes);
    const OwedNote owed = readOwedNote(cache);
    if (!owed.present || owed.entries.size() > bytes.count('\n') + 1)
        std::abort();
    for (const OwedNote::Entry &entry : owed.entries)
        if (entry.unread != 0 && !entry.told.text.isEmpty())
            std::abort();
    const Told last{"owed \xc3\xa9 %20=\n sha256=", ToldKind::Information};
    if (oweMessage(cache, last)) {
        const OwedNote after = readOwedNote(cache);
        if (after.entries.isEmpty() || after.entries.last().unread != 0 ||
            after.entries.last().told.text != last.text || after.entries.last().told.kind != last.kind)
            std::abort();
    }
    return 0;
}
