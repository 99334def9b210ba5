#include "data/cache/held_file.h"

#include "base/file_steps.h"
#include "data/cache/byte_order.h"
#include "data/cache/sqlite_helper.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const int kSyncMs = 1000;
const char kMagic[] = "VXHELD\r\n";
const uchar kMarker[4] = {0xc7, 0x5e, 0x48, 0x44};
const quint16 kVersion = 1;
enum : uchar { kRecord = 1, kClearing = 2 };
enum : uchar { kCheckExist = 1 };
// kind, flags, seq, batch length, one byte of batch at least.
constexpr int kLeastBody = 1 + 1 + 8 + 1 + 1;

using byte_order::appendLittle;
using byte_order::little;

bool markerAt(const QByteArray &bytes, qint64 at)
{
    return at + 4 <= bytes.size() && std::memcmp(bytes.constData() + at, kMarker, 4) == 0;
}

// The next marker at or after `from`, or -1.
qint64 nextMarker(const QByteArray &bytes, qint64 from)
{
    const QByteArray marker(reinterpret_cast<const char *>(kMarker), 4);
    return from >= bytes.size() ? -1 : bytes.indexOf(marker, int(from));
}

// A length and its inverse at `at` (a frame's bytes 4..11 when `at` is
// its marker's place + 4), and at most the largest body.
bool lengthWhole(const QByteArray &bytes, qint64 at, quint32 *length)
{
    if (at + 8 > bytes.size())
        return false;
    *length = quint32(little(bytes.constData() + at, 4));
    return (*length ^ quint32(little(bytes.constData() + at + 4, 4))) == 0xffffffffu &&
           *length <= quint32(held_journal::kMaxBody);
}

// The places of frames (a marker, then a whole length whose body fits in
// the file), asked for in rising order: each byte is looked at once
// however often it is asked.
class Frames
{
public:
    explicit Frames(const QByteArray &bytes) : m_bytes(bytes) {}
    // The first frame after `at`, or the file's size when none.
    qint64 after(qint64 at)
    {
        const qint64 from = at + 1;
        if (from >= m_from && from <= m_next)
            return m_next;
        m_from = from;
        m_next = m_bytes.size();
        for (qint64 found = nextMarker(m_bytes, from); found >= 0; found = nextMarker(m_bytes, found + 1)) {
            quint32 length = 0;
            if (lengthWhole(m_bytes, found + 4, &length) &&
                qint64(length) <= m_bytes.size() - found - held_journal::kFrameSize) {
                m_next = found;
                break;
            }
        }
        return m_next;
    }

private:
    const QByteArray &m_bytes;
    qint64 m_from = -1; // the last look began here, and found no frame before m_next
    qint64 m_next = -1;
};

// Bytes from `at` to the end that a crash inside the last write can leave:
// a beginning of the marker, or a frame whose own length is whole and
// reaches past the end, or zeros (a power cut's).
bool cutOffTail(const QByteArray &bytes, qint64 at, Frames &frames)
{
    const qint64 left = bytes.size() - at;
    const char *p = bytes.constData() + at;
    bool zeros = true;
    for (qint64 i = 0; i < left && zeros; ++i)
        zeros = p[i] == 0;
    if (zeros)
        return true;
    if (left < 4)
        return std::memcmp(p, kMarker, size_t(left)) == 0;
    if (std::memcmp(p, kMarker, 4) != 0)
        return false;
    if (left < 12)
        return true;
    quint32 length = 0;
    // Nothing is written after the last entry: a frame further on makes
    // this damage, not a write cut off. The part written may hold the
    // marker's bytes among its values.
    return lengthWhole(bytes, at + 4, &length) && qint64(length) > left - held_journal::kFrameSize &&
           frames.after(at) >= bytes.size();
}

// An entry's body; false when it is not one this layout writes.
bool parseBody(const char *p, int size, HeldEntry *e)
{
    if (size < kLeastBody)
        return false;
    const uchar kind = uchar(p[0]);
    const uchar flags = uchar(p[1]);
    if ((kind != kRecord && kind != kClearing) || (flags & ~kCheckExist) != 0)
        return false;
    e->clearing = kind == kClearing;
    e->checkExist = flags & kCheckExist;
    e->seq = qint64(little(p + 2, 8));
    if (e->seq < 1 || e->seq > held_journal::kMaxSeq)
        return false;
    const int batchLength = uchar(p[10]);
    if (batchLength < 1 || batchLength > held_journal::kMaxBatch || 11 + batchLength > size)
        return false;
    e->batch = QString::fromUtf8(p + 11, batchLength);
    const int at = 11 + batchLength;
    if (e->clearing)
        return at == size;
    return cache_row::decode(p + at, size - at, &e->values);
}

} // namespace

namespace held_journal {

QByteArray header(const QByteArray &identity, bool adopt)
{
    QByteArray h(kMagic, 8);
    appendLittle(h, kVersion, 2);
    h += char(adopt ? 2 : 1);
    h += char(0);
    QByteArray id = identity.left(kIdentitySize);
    id.append(QByteArray(kIdentitySize - id.size(), '\0'));
    h += id;
    appendLittle(h, cache_row::crc32(h), 4);
    return h;
}

QByteArray entry(const HeldEntry &e)
{
    const QByteArray batch = e.batch.toUtf8();
    if (batch.isEmpty() || batch.size() > kMaxBatch)
        return QByteArray();
    QByteArray body;
    body += char(e.clearing ? kClearing : kRecord);
    body += char(e.checkExist ? kCheckExist : 0);
    appendLittle(body, quint64(e.seq), 8);
    body += char(batch.size());
    body += batch;
    if (!e.clearing)
        body += cache_row::encoded(e.values);
    if (body.size() > kMaxBody)
        return QByteArray();
    QByteArray frame(reinterpret_cast<const char *>(kMarker), 4);
    appendLittle(frame, quint32(body.size()), 4);
    appendLittle(frame, ~quint32(body.size()), 4);
    appendLittle(frame, cache_row::crc32(body), 4);
    return frame + body;
}

void parse(const QByteArray &bytes, HeldContents *c, qint64 *checked, const std::atomic<bool> *stop)
{
    c->layout = HeldContents::Layout::Journal;
    c->state = HeldContents::State::Read;
    c->entries.clear();
    c->failing = c->missing = 0;
    c->failingAtEnd = false;
    c->lastSeq = 0;
    c->hadClearing = false;
    c->wholeEnd = bytes.size();
    if (bytes.size() < kHeaderSize) {
        // Made, and cut off before its header was whole: nothing was held in it.
        if (bytes.size() < 8 ? std::memcmp(bytes.constData(), kMagic, size_t(bytes.size())) == 0
                             : std::memcmp(bytes.constData(), kMagic, 8) == 0) {
            c->wholeEnd = 0;
            return;
        }
        c->state = HeldContents::State::NotASideFile;
        c->error = "not a side file of held records";
        return;
    }
    const char *p = bytes.constData();
    const QByteArray head = bytes.left(kHeaderSize);
    c->headerWhole = quint32(little(p + 28, 4)) == cache_row::crc32(head.left(28));
    if (c->headerWhole && (std::memcmp(p, kMagic, 8) != 0 || little(p + 8, 2) != kVersion ||
                           (p[10] != 1 && p[10] != 2) || p[11] != 0)) {
        c->state = HeldContents::State::NotASideFile;
        c->error = "not a side file of held records, or one of a later version";
        return;
    }
    // A header that fails names no cache for certain: its whole entries,
    // each with a checksum of its own, are what it holds.
    c->identity = head.mid(12, kIdentitySize);
    c->adopt = p[10] == 2;
    // Its magic fails too: a side file only where a whole entry says so.
    const bool magicFails = !c->headerWhole && std::memcmp(p, kMagic, 4) != 0;
    qint64 at = kHeaderSize;
    bool skipping = false;  // inside bytes that are no whole entry
    bool shownEntry = false; // that stretch shows an entry was there (a marker, a whole length)
    Frames frames(bytes);
    // Bodies that hold no other frame are checked once each: none of them
    // overlap. A body that holds another frame (damage, or a file made to
    // be slow: lengths that claim every byte to the end) is checked only
    // within this budget, so that every byte is checked a few times at most;
    // past it, such a frame is passed over as damage.
    qint64 overlapBudget = 2 * qint64(bytes.size()) + kMaxBody;
    while (at < bytes.size()) {
        if (stop && stop->load(std::memory_order_relaxed)) {
            c->state = HeldContents::State::Failed;
            c->error = "not read: the program quits";
            c->entries.clear();
            return;
        }
        const qint64 left = bytes.size() - at;
        if (cutOffTail(bytes, at, frames)) {
            c->wholeEnd = at;
            break;
        }
        bool whole = false;
        qint64 next = at + 1;
        quint32 length = 0;
        if (markerAt(bytes, at) && left >= kFrameSize && lengthWhole(bytes, at + 4, &length) &&
            qint64(length) <= left - kFrameSize) {
            const qint64 end = at + kFrameSize + length;
            const bool overlaps = frames.after(at) < end;
            if (!overlaps || overlapBudget >= qint64(length)) {
                if (overlaps)
                    overlapBudget -= length;
                if (checked)
                    *checked += length;
                const QByteArray body = QByteArray::fromRawData(p + at + kFrameSize, int(length));
                HeldEntry e;
                if (quint32(little(p + at + 12, 4)) == cache_row::crc32(body) &&
                    parseBody(body.constData(), body.size(), &e) && e.seq > c->lastSeq) {
                    whole = true;
                    skipping = false;
                    c->missing = int(qMin<qint64>(qint64(c->missing) + (e.seq - c->lastSeq - 1), 1 << 30));
                    c->lastSeq = e.seq;
                    c->hadClearing = c->hadClearing || e.clearing;
                    c->entries.append(e);
                }
                // Its length is whole: the next entry is where it says,
                // unless a stretch of damage goes on.
                if (whole || !skipping)
                    next = end;
            }
        }
        if (!whole) {
            quint32 ignored = 0;
            if (!skipping) {
                ++c->failing, skipping = true;
                shownEntry = markerAt(bytes, at) || lengthWhole(bytes, at + 4, &ignored);
            } else {
                shownEntry = shownEntry || markerAt(bytes, at);
            }
            if (!markerAt(bytes, next)) {
                const qint64 found = nextMarker(bytes, at + 1);
                next = found < 0 ? bytes.size() : found;
            }
        }
        at = next;
    }
    // Bytes after the last entry that show none (junk appended) are
    // damage, but no entry lost.
    c->failingAtEnd = skipping && shownEntry;
    if (magicFails && c->entries.isEmpty()) {
        c->state = HeldContents::State::NotASideFile;
        c->error = "not a side file of held records";
        c->failing = c->missing = 0;
        c->failingAtEnd = false;
    }
}

} // namespace held_journal

namespace {

std::atomic<int> connections{0};

// The tables of an SQLite file; false when it is no SQLite file.
bool tablesOf(const QSqlDatabase &db, QStringList *tables, QString *error)
{
    QSqlQuery q(db);
    if (!q.exec("SELECT name FROM sqlite_master WHERE type = 'table'")) {
        *error = q.lastError().databaseText();
        return false;
    }
    while (q.next())
        *tables << q.value(0).toString();
    if (q.lastError().type() != QSqlError::NoError) {
        *error = q.lastError().databaseText();
        return false;
    }
    return true;
}

const char *const kOldColumns =
    "groupId, spectId, spectData, liveTime, clockTime, fwhmCs137, latitude, longitude, altitude, barAltitude, "
    "doseRate, doseRateUnits, year, month, day, hour, minute, second, serial, checkExist";

// The records of the earliest layout, a clearing first where it asks for one.
bool readAbout(const QSqlDatabase &db, HeldContents *c, QString *error)
{
    QSqlQuery about(db);
    if (!about.exec("SELECT batch, clearFirst FROM about") || !about.next() ||
        about.value(0).toString().isEmpty()) {
        *error = about.lastError().type() != QSqlError::NoError ? about.lastError().databaseText()
                                                                 : QString("no batch");
        return false;
    }
    const QString batch = about.value(0).toString();
    if (about.value(1).toBool()) {
        c->entries.append(HeldEntry::clearingEntry(batch));
        c->hadClearing = true;
    }
    QSqlQuery rows(db);
    rows.setForwardOnly(true);
    if (!rows.exec(QString("SELECT seq, %1 FROM held ORDER BY seq").arg(kOldColumns))) {
        *error = rows.lastError().databaseText();
        return false;
    }
    while (rows.next()) {
        const QByteArray counts = rows.value(3).toByteArray();
        QVector<int> spect(counts.size() / int(sizeof(int)));
        std::memcpy(spect.data(), counts.constData(), size_t(spect.size()) * sizeof(int));
        CacheRecord r;
        r.groupId = rows.value(1).toInt();
        r.id = rows.value(2).toInt();
        r.spectData = spect;
        r.liveTime = rows.value(4).toULongLong();
        r.clockTime = rows.value(5).toULongLong();
        r.fwhmCs137 = rows.value(6).toFloat();
        r.latitude = rows.value(7).toDouble();
        r.longitude = rows.value(8).toDouble();
        r.altitude = rows.value(9).toFloat();
        r.barAltitude = rows.value(10).toFloat();
        r.doseRate = rows.value(11).toFloat();
        r.doseRateUnits = rows.value(12).toInt();
        r.year = rows.value(13).toInt();
        r.month = rows.value(14).toInt();
        r.day = rows.value(15).toInt();
        r.hour = rows.value(16).toInt();
        r.minute = rows.value(17).toInt();
        r.second = rows.value(18).toInt();
        r.serial = rows.value(19).toString();
        r.checkExist = rows.value(20).toBool();
        HeldEntry e;
        // One the cache would refuse was refused as it was stored, before.
        if (!HeldEntry::fromRecord(r, batch, &e)) {
            qWarning() << "first response side file: a record its values refuse left out" << r.groupId << r.id;
            continue;
        }
        e.seq = rows.value(0).toLongLong();
        c->entries.append(e);
    }
    if (rows.lastError().type() != QSqlError::NoError) {
        *error = rows.lastError().databaseText();
        return false;
    }
    return true;
}

// The SQLite layout with a table of entries; one whose values do not match
// their checksum is counted as failing.
bool readEntryTable(const QSqlDatabase &db, HeldContents *c, QString *error)
{
    QSqlQuery rows(db);
    rows.setForwardOnly(true);
    if (!rows.exec(QString("SELECT seq, batch, clearing, checkExist, %1, checksum FROM entry ORDER BY seq")
                       .arg(cache_row::kColumns))) {
        *error = rows.lastError().databaseText();
        return false;
    }
    while (rows.next()) {
        HeldEntry e;
        e.seq = rows.value(0).toLongLong();
        e.batch = rows.value(1).toString();
        e.clearing = rows.value(2).toLongLong() != 0;
        e.checkExist = rows.value(3).toLongLong() != 0;
        if (!e.clearing) {
            for (int col = 0; col < cache_row::ColumnCount; ++col)
                e.values[size_t(col)] = rows.value(4 + col);
            const QVariant sum = rows.value(4 + cache_row::ColumnCount);
            if (sum.isNull() ||
                cache_row::check(qint64(SqliteHelper::Pending), e.values, sum) != cache_row::Verdict::Whole) {
                ++c->failing;
                continue;
            }
        }
        c->hadClearing = c->hadClearing || e.clearing;
        c->entries.append(e);
    }
    if (rows.lastError().type() != QSqlError::NoError) {
        *error = rows.lastError().databaseText();
        return false;
    }
    return true;
}

// A layout written before: an SQLite file, read without a change to it.
void readEarlier(const QString &path, HeldContents *c)
{
    const QString name = QString("first-response-held-%1").arg(++connections);
    {
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", name);
        db.setDatabaseName(path);
        db.setConnectOptions("QSQLITE_OPEN_READONLY");
        QStringList tables;
        QString why;
        bool ok = db.open() && tablesOf(db, &tables, &why);
        if (!db.isOpen())
            why = db.lastError().databaseText();
        if (ok && tables.contains("entry")) {
            c->layout = HeldContents::Layout::EarlierEntries;
            ok = readEntryTable(db, c, &why);
        } else if (ok && tables.contains("about") && tables.contains("held")) {
            c->layout = HeldContents::Layout::EarlierAbout;
            ok = readAbout(db, c, &why);
        } else if (ok && !tables.isEmpty()) {
            ok = false, why = "not a side file of held records";
        }
        if (ok) {
            c->state = HeldContents::State::Read;
        } else {
            // Locked or busy: another try may read it.
            const bool passing = why.contains("locked") || why.contains("busy") || why.contains("disk I/O");
            c->state = passing ? HeldContents::State::Failed : HeldContents::State::NotASideFile;
            c->error = why;
            c->entries.clear();
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
}

} // namespace

bool HeldEntry::fromRecord(const CacheRecord &record, const QString &batch, HeldEntry *entry)
{
    qint64 timestamp = 0;
    if (SqliteHelper::refusal(record, &timestamp))
        return false;
    *entry = HeldEntry();
    entry->batch = batch;
    entry->checkExist = record.checkExist;
    entry->values = SqliteHelper::rowValues(record, timestamp);
    return true;
}

HeldEntry HeldEntry::clearingEntry(const QString &batch)
{
    HeldEntry e;
    e.batch = batch;
    e.clearing = true;
    return e;
}

HeldFile::HeldFile(QString path) : m_path(std::move(path)), m_syncTimer(new QTimer)
{
    m_syncTimer->setSingleShot(true);
    QObject::connect(m_syncTimer.get(), &QTimer::timeout, [this] { sync(); });
}

HeldFile::~HeldFile()
{
    close();
}

bool HeldFile::fail(const QString &what)
{
    m_error = what;
    qWarning() << "first response side file" << m_path << ":" << what;
    return false;
}

namespace {
std::atomic<int> readErrorSeam{0};
}

void HeldFile::setReadErrorForTest(int error)
{
    readErrorSeam.store(error);
}

HeldContents HeldFile::read(const QString &path, const std::atomic<bool> *stop)
{
    HeldContents contents;
    const QByteArray name = QFile::encodeName(path);
    struct stat st;
    if (::lstat(name.constData(), &st) != 0) {
        if (errno != ENOENT) {
            contents.state = HeldContents::State::Failed;
            contents.error = systemSays(errno);
        }
        return contents;
    }
    if (!S_ISREG(st.st_mode)) {
        contents.state = HeldContents::State::NotAFile;
        contents.error = S_ISDIR(st.st_mode) ? QString("a folder has its name")
                                             : QString("something other than a file has its name");
        return contents;
    }
    QFile file(path);
    // Whatever keeps it from being opened (I/O, rights, no descriptor
    // left) may pass: only its content can make it no side file.
    const int seam = readErrorSeam.load();
    if (seam != 0 || !file.open(QIODevice::ReadOnly)) {
        contents.state = HeldContents::State::Failed;
        contents.error = seam != 0 ? systemSays(seam) : file.errorString();
        return contents;
    }
    const QByteArray start = file.peek(16);
    if (start.startsWith("SQLite format 3")) {
        file.close();
        readEarlier(path, &contents);
        return contents;
    }
    // In pieces, so that a quit need not wait for the whole of a large file.
    QByteArray bytes;
    for (;;) {
        if (stop && stop->load()) {
            contents.state = HeldContents::State::Failed;
            contents.error = "not read: the program quits";
            return contents;
        }
        const QByteArray piece = file.read(1 << 20);
        if (piece.isEmpty())
            break; // the end, or an error (below)
        bytes += piece;
    }
    if (file.error() != QFileDevice::NoError) {
        contents.state = HeldContents::State::Failed;
        contents.error = file.errorString();
        return contents;
    }
    held_journal::parse(bytes, &contents, nullptr, stop);
    return contents;
}

bool HeldFile::writeAll(const QByteArray &bytes)
{
    // A part of an earlier entry that could not be cut off goes first.
    if (m_partLeft && ::ftruncate(m_fd, m_size) == 0)
        m_partLeft = false;
    qint64 done = 0;
    while (done < bytes.size()) {
        // Written where this entry begins, whatever a failed write left of
        // the file's offset: no gap opens before it.
        const ssize_t n = ::pwrite(m_fd, bytes.constData() + done, size_t(bytes.size() - done), m_size + done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const int error = n < 0 ? errno : ENOSPC;
            // Nothing half-written stays: the next entry goes where this
            // one began.
            if (done > 0 && ::ftruncate(m_fd, m_size) != 0) {
                m_partLeft = true;
                qWarning() << "first response side file: a part of an entry stays:" << systemSays(errno);
            }
            return fail(systemSays(error));
        }
        done += n;
    }
    m_size += done;
    return true;
}

bool HeldFile::create(const QByteArray &identity, bool adopt)
{
    close();
    m_fd = ::open(QFile::encodeName(m_path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (m_fd < 0)
        return fail(systemSays(errno));
    m_size = 0;
    m_partLeft = false;
    m_nextSeq = 1;
    m_folderUnsynced = true;
    if (!writeAll(held_journal::header(identity, adopt))) {
        const QString why = m_error;
        ::close(m_fd);
        m_fd = -1;
        QFile::remove(m_path);
        return fail(why);
    }
    m_unsynced = true;
    return true;
}

bool HeldFile::reopen(const HeldContents &contents)
{
    close();
    m_fd = ::open(QFile::encodeName(m_path).constData(), O_WRONLY | O_CLOEXEC);
    if (m_fd < 0)
        return fail(systemSays(errno));
    // A header cut off is written again whole; an entry cut off goes.
    const qint64 end = contents.wholeEnd < held_journal::kHeaderSize ? 0 : contents.wholeEnd;
    if (::ftruncate(m_fd, end) != 0 || ::lseek(m_fd, end, SEEK_SET) != end) {
        const QString why = systemSays(errno);
        close();
        return fail(why);
    }
    m_size = end;
    m_partLeft = false;
    // After entries that fail at the end, the next one shows one missing.
    m_nextSeq = qBound<qint64>(0, contents.lastSeq, held_journal::kMaxSeq) + (contents.failingAtEnd ? 2 : 1);
    if (end == 0 && !writeAll(held_journal::header(contents.identity, contents.adopt))) {
        close();
        return false;
    }
    m_unsynced = true;
    return true;
}

bool HeldFile::append(HeldEntry entry)
{
    if (m_fd < 0)
        return fail("not open");
    if (m_nextSeq > held_journal::kMaxSeq)
        return fail("its sequence numbers are used up");
    entry.seq = m_nextSeq;
    const QByteArray bytes = held_journal::entry(entry);
    if (bytes.isEmpty())
        return fail("an entry too large");
    if (!writeAll(bytes))
        return false;
    ++m_nextSeq;
    m_unsynced = true;
    if (!m_sinceSync.isValid() || m_sinceSync.elapsed() >= kSyncMs)
        sync();
    else if (!m_syncTimer->isActive())
        m_syncTimer->start(int(kSyncMs - m_sinceSync.elapsed()));
    return true;
}

void HeldFile::sync()
{
    m_sinceSync.start();
    if (m_fd < 0)
        return;
    // One that failed (an I/O error) is tried again at the next entry or
    // close.
    if (m_unsynced) {
        m_unsynced = ::fdatasync(m_fd) != 0;
        if (m_unsynced)
            qWarning() << "first response side file not synced:" << systemSays(errno);
    }
    if (m_folderUnsynced && syncFolder(m_path))
        m_folderUnsynced = false;
}

void HeldFile::close()
{
    sync();
    m_syncTimer->stop();
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

bool HeldFile::remove()
{
    close();
    const bool removed = !nameTaken(m_path) || QFile::remove(m_path);
    // What the earlier layout left beside it.
    for (const char *suffix : {"-wal", "-shm", "-journal"})
        QFile::remove(m_path + suffix);
    syncFolder(m_path);
    m_folderUnsynced = false;
    if (!removed)
        return fail("not removed");
    return true;
}
