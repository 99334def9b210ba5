#pragma once
// The side file of first-response records held while the cache's file is
// checked or rescued ("<cache>.held"): a journal that grows by one entry as
// each record is held, so that a crash, a kill or a power cut at any moment
// loses none of them. The next start takes it into the cache.
//
// Layout: a header, then entries, one after the other; every number is
// little-endian, every checksum the CRC-32 the cache's rows carry
// (cache_row.h).
//
//   header (32 bytes)
//     0  magic      8  "VXHELD\r\n" (56 58 48 45 4c 44 0d 0a)
//     8  version    2  1
//    10  owner      1  1: the cache this file belongs to carries the
//                      identity below; 2: that cache had none when the
//                      file was made: the take gives it this one
//    11  zero       1
//    12  identity  16  the cache's random identity (cache_identity)
//    28  checksum   4  over bytes 0..27
//
//   entry (16 bytes, then its body)
//     0  marker     4  c7 5e 48 44: where the reader finds the next entry
//                      after one that fails
//     4  length     4  bytes of the body, 11 .. 4 MiB
//     8  ~length    4  the length with every bit inverted
//    12  checksum   4  over the body
//    16  body:
//        0  kind    1  1: a record; 2: a clearing (the cache was cleared
//                      here of everything handed over before)
//        1  flags   1  bit 0: checkExist (a download's record, skipped
//                      where the cache holds it already); other bits 0
//        2  seq     8  1 for the file's first entry, then one more each
//                      (at most 2^62)
//       10  batchLength 1  1 .. 64
//       11  batch   batchLength bytes of UTF-8: one per run of the program
//                      and file, noted in the cache (held_taken) when its
//                      entries are taken, so that a file left by a crash
//                      after that is not taken twice
//        .. values  a record: the 14 stored columns of its cache row
//                      (timestamp ... serial), each as cache_row.h writes
//                      it for its checksum; nothing follows them.
//                      A clearing: none.
//
// Each entry is appended by one write(2) before addData returns (it
// outlives a kill at once) and synced at most a second later (it outlives
// a power cut). A reader checks every length against what is left; an
// entry that fails its checksum is skipped and counted, the next one found
// by its marker; a sequence number skipped counts an entry missing. An end
// cut inside the last entry (a crash inside its write, zeros a power cut
// left) is no damage: the entry was never whole, and was never promised;
// bytes after the last entry that show no frame are damage but no entry.
// The reading is bounded by the file's size whatever it holds: a body is
// checked once, unless it holds another frame (a length that claims bytes
// past the next entry), and such bodies share one budget of twice the
// file's size.
//
// Two layouts written before are still read; they name no cache:
//   SQLite, user_version 2: table entry (seq, batch, clearing, checkExist,
//     the 14 stored columns, checksum: the CRC-32 over those values only)
//   SQLite, earlier: about (batch TEXT, clearFirst INTEGER), one row;
//     held (seq, groupId, spectId, spectData (counts as 32-bit integers in
//     host order), liveTime, clockTime, fwhmCs137, latitude, longitude,
//     altitude, barAltitude, doseRate, doseRateUnits, year, month, day,
//     hour, minute, second, serial, checkExist); no checksum.
#include "data/cache/cache_record.h"
#include "data/cache/cache_row.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QString>
#include <QTimer>
#include <QVector>

#include <atomic>
#include <memory>

struct HeldEntry {
    qint64 seq = 0; // read back: its place in the file; appended: given there
    QString batch;
    bool clearing = false;
    bool checkExist = false;
    cache_row::Values values;
    // Held by this run: on disk nowhere (no file could take it yet).
    bool inMemoryOnly = false;

    // A record held: its row, as the cache would store it; false when its
    // values alone refuse it.
    static bool fromRecord(const CacheRecord &record, const QString &batch, HeldEntry *entry);
    static HeldEntry clearingEntry(const QString &batch);
};

// What a side file holds, as read.
struct HeldContents {
    enum class State {
        Absent,      // no file at the name
        Read,        // read (whole or with damage counted below)
        NotASideFile,// its content is no side file of any layout: kept apart
        NotAFile,    // something other than a file has the name
        Failed,      // could not be read now (I/O, rights, a lock): tried again later
    };
    enum class Layout { Journal, EarlierEntries, EarlierAbout };
    State state = State::Absent;
    Layout layout = Layout::Journal;
    QString error; // NotASideFile, NotAFile, Failed: why
    // Journal: the cache named in its header. headerWhole false: the
    // header fails its checksum (it then names no cache for certain; its
    // magic may fail too where whole entries follow).
    QByteArray identity;
    bool adopt = false;
    bool headerWhole = true;
    QVector<HeldEntry> entries; // whole ones, in order
    int failing = 0;            // entries (or stretches of bytes) that fail their check
    int missing = 0;            // sequence numbers never seen
    // A stretch that failed after the last whole entry: entries lost that
    // no sequence number counts (at least one).
    bool failingAtEnd = false;
    bool hadClearing = false;   // a clearing was read (whole)
    // Journal: where a cut-off last entry begins (the file's size when
    // none), and the last sequence number read.
    qint64 wholeEnd = 0;
    qint64 lastSeq = 0;

    bool damaged() const { return failing > 0 || missing > 0 || !headerWhole; }
    // Entries known lost: those missing, and one for a stretch at the end.
    int unread() const { return missing + (failingAtEnd ? 1 : 0); }
};

namespace held_journal {
constexpr int kHeaderSize = 32;
constexpr int kFrameSize = 16;
constexpr int kIdentitySize = 16;
constexpr int kMaxBody = 4 << 20;
constexpr int kMaxBatch = 64;
QByteArray header(const QByteArray &identity, bool adopt);
// An entry's bytes; empty when it cannot be written (a batch too long).
QByteArray entry(const HeldEntry &entry);
// Sequence numbers run from 1 to this; one above it is no entry this
// layout writes (the next one after it could not be counted).
constexpr qint64 kMaxSeq = qint64(1) << 62;
// Reads a journal's bytes into `contents` (state Read, or NotASideFile).
// checked: adds the bytes checked against a checksum (the reader's work:
// at most a few times the file's size, whatever the bytes).
// stop: ends it early (state Failed).
void parse(const QByteArray &bytes, HeldContents *contents, qint64 *checked = nullptr,
           const std::atomic<bool> *stop = nullptr);
} // namespace held_journal

class HeldFile
{
public:
    explicit HeldFile(QString path);
    // Syncs what was appended, and closes.
    ~HeldFile();
    HeldFile(const HeldFile &) = delete;
    HeldFile &operator=(const HeldFile &) = delete;

    // What the file holds, in any layout.
    HeldContents read() const { return read(m_path); }
    // The same for any thread (it touches no HeldFile): a read that `stop`
    // ends early gives Failed.
    static HeldContents read(const QString &path, const std::atomic<bool> *stop = nullptr);

    // Makes the file (it must be absent) with a header naming the cache.
    bool create(const QByteArray &identity, bool adopt);
    // Goes on appending to a journal read whole enough: a cut-off last
    // entry goes first, and sequence numbers follow the last one read.
    bool reopen(const HeldContents &contents);
    bool isOpen() const { return m_fd >= 0; }
    // Appends an entry, its sequence number given here. False: error() says why.
    bool append(HeldEntry entry);
    // Makes what was appended outlive a power cut.
    void sync();
    // Closes and removes the file, synced; true also when it was absent.
    bool remove();
    // Closes the file, leaving it as it is.
    void close();

    QString error() const { return m_error; }
    QString path() const { return m_path; }

    // Test seam: read() meets this errno opening a file (0: none).
    static void setReadErrorForTest(int error);

private:
    bool fail(const QString &what);
    bool writeAll(const QByteArray &bytes);

    QString m_path;
    int m_fd = -1;
    qint64 m_nextSeq = 1;
    qint64 m_size = 0;
    QString m_error;
    bool m_unsynced = false;
    bool m_partLeft = false; // a failed write left a part of an entry the file could not lose
    bool m_folderUnsynced = false; // made here: its name is not yet synced
    QElapsedTimer m_sinceSync;
    std::unique_ptr<QTimer> m_syncTimer;
};
