// The side file of held records: its bytes as the layout in held_file.h
// draws them, a reader that skips what fails and counts it, and the life
// of held records around it (the take's back-off, changes refused).
#include "data_test_support.h"

#include "data/cache/held_file.h"
#include "data/cache/held_records.h"
#include "data/cache/life_refusal.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaEnum>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QThread>

#include <atomic>
#include <cerrno>
#include <limits>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

using namespace data_test;

namespace {

QByteArray hex(const char *text)
{
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

// Written by hand from the layout: identity 00 01 .. 0f, owned.
const char *const kHeader = "56 58 48 45 4c 44 0d 0a" // magic
                            "01 00"                   // version 1
                            "01 00"                   // the cache carries it; zero
                            "00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f"
                            "28 2f ac ba"; // CRC-32 over the 28 bytes before

// A clearing, seq 3, batch "b1".
const char *const kClearing = "c7 5e 48 44"             // marker
                              "0d 00 00 00 f2 ff ff ff" // 13, ~13
                              "b9 48 5b f3"             // CRC-32 of the body
                              "02 00"                   // a clearing, no flags
                              "03 00 00 00 00 00 00 00" // seq 3
                              "02 62 31";               // "b1"

// A download's record, seq 1, batch "b1": the 14 values as cache_row.h
// writes them.
const char *const kRecord = "c7 5e 48 44 8d 00 00 00 72 ff ff ff" // 141, ~141
                            "61 f1 61 e9"                         // CRC-32 of the body
                            "01 01"                               // a record, checkExist
                            "01 00 00 00 00 00 00 00"             // seq 1
                            "02 62 31"                            // "b1"
                            "01 4e 52 10 66 00 00 00 00"          // timestamp 1712345678
                            "01 07 00 00 00 00 00 00 00"          // groupId 7
                            "01 09 00 00 00 00 00 00 00"          // spectId 9
                            "04 08 00 00 00 00 00 00 01 00 00 00 05" // counts {5}
                            "01 e8 03 00 00 00 00 00 00"          // liveTime 1000
                            "01 4c 04 00 00 00 00 00 00"          // clockTime 1100
                            "02 00 00 00 00 00 00 1e 40"          // fwhm 7.5
                            "02 00 00 00 00 00 20 49 40"          // latitude 50.25
                            "02 00 00 00 00 00 00 2d 40"          // longitude 14.5
                            "02 00 00 00 00 00 84 73 40"          // altitude 312.25
                            "02 00 00 00 00 00 18 73 40"          // barAltitude 305.5
                            "02 00 00 00 00 00 d0 57 40"          // doseRate 95.25
                            "01 00 00 00 00 00 00 00 00"          // units 0
                            "03 02 00 00 00 41 31";               // serial "A1"

HeldEntry goldenRecord()
{
    HeldEntry e;
    e.seq = 1;
    e.batch = "b1";
    e.checkExist = true;
    e.values = {qint64(1712345678), qint64(7), qint64(9), hex("00 00 00 01 00 00 00 05"), qint64(1000),
                qint64(1100), 7.5, 50.25, 14.5, 312.25, 305.5, 95.25, qint64(0), QString("A1")};
    return e;
}

TEST(HeldJournalTest, BytesAreTheLayoutsAndReadBack)
{
    const QByteArray identity = hex("00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f");
    EXPECT_EQ(held_journal::header(identity, false).toHex(' '), hex(kHeader).toHex(' '));
    HeldEntry clearing = HeldEntry::clearingEntry("b1");
    clearing.seq = 3;
    EXPECT_EQ(held_journal::entry(clearing).toHex(' '), hex(kClearing).toHex(' '));
    EXPECT_EQ(held_journal::entry(goldenRecord()).toHex(' '), hex(kRecord).toHex(' '));

    HeldContents c;
    held_journal::parse(hex(kHeader) + hex(kRecord) + hex(kClearing), &c);
    ASSERT_EQ(c.state, HeldContents::State::Read);
    EXPECT_TRUE(c.headerWhole);
    EXPECT_EQ(c.identity, identity);
    EXPECT_FALSE(c.adopt);
    ASSERT_EQ(c.entries.size(), 2);
    const HeldEntry &r = c.entries[0];
    EXPECT_FALSE(r.clearing);
    EXPECT_TRUE(r.checkExist);
    EXPECT_EQ(r.batch, "b1");
    EXPECT_EQ(cache_row::checksum(r.values), cache_row::checksum(goldenRecord().values)) << "every value as held";
    EXPECT_EQ(r.values[cache_row::Serial].toString(), "A1");
    EXPECT_TRUE(c.entries[1].clearing);
    EXPECT_EQ(c.missing, 1) << "seq 2 was never read";
    EXPECT_EQ(c.failing, 0);
}

// A journal of five records (seq 1..5), damaged at a place of one of them:
// what the reader makes of it.
TEST(HeldJournalTest, AnEntryThatFailsCostsOnlyItself)
{
    const QByteArray header = held_journal::header(QByteArray(16, 'i'), false);
    QVector<QByteArray> entries;
    for (int seq = 1; seq <= 5; ++seq) {
        HeldEntry e = goldenRecord();
        e.seq = seq;
        e.values[cache_row::SpectId] = qint64(seq);
        entries << held_journal::entry(e);
    }
    const int size = entries[0].size();
    auto at = [&](int entry, int offset) { return held_journal::kHeaderSize + entry * size + offset; };
    auto flip = [](QByteArray b, int offset, uchar bit = 0x10) {
        b[offset] = char(uchar(b[offset]) ^ bit);
        return b;
    };
    QByteArray whole = header;
    for (const QByteArray &e : entries)
        whole += e;
    auto withSeq = [](int spectId, qint64 seq) {
        HeldEntry e = goldenRecord();
        e.seq = seq;
        e.values[cache_row::SpectId] = qint64(spectId);
        return held_journal::entry(e);
    };
    // Entry 5 whose counts hold the marker's bytes.
    const QByteArray marker = hex("c7 5e 48 44");
    HeldEntry fifth = goldenRecord();
    fifth.seq = 5;
    fifth.values[cache_row::SpectId] = qint64(5);
    fifth.values[cache_row::SpectData] = hex("00 00 00 01") + marker + hex("00 00 00 07");
    const QByteArray markerInValues = held_journal::entry(fifth);
    const struct {
        const char *name;
        QByteArray bytes;
        QVector<int> read; // spectIds
        int failing, missing;
        bool atEnd;
        bool headerWhole;
    } cases[] = {
        {"whole", whole, {1, 2, 3, 4, 5}, 0, 0, false, true},
        {"a record turned into a clearing", flip(whole, at(2, 16), 0x03), {1, 2, 4, 5}, 1, 1, false, true},
        {"its checkExist flag flipped", flip(whole, at(2, 17), 0x01), {1, 2, 4, 5}, 1, 1, false, true},
        {"a bit of a value", flip(whole, at(2, 100)), {1, 2, 4, 5}, 1, 1, false, true},
        {"a bit of its marker", flip(whole, at(2, 1)), {1, 2, 4, 5}, 1, 1, false, true},
        {"a bit of its length", flip(whole, at(2, 5)), {1, 2, 4, 5}, 1, 1, false, true},
        {"a bit of its checksum", flip(whole, at(2, 13)), {1, 2, 4, 5}, 1, 1, false, true},
        {"a bit of its sequence number", flip(whole, at(2, 19)), {1, 2, 4, 5}, 1, 1, false, true},
        {"a bit of the first entry", flip(whole, at(0, 40)), {2, 3, 4, 5}, 1, 1, false, true},
        {"a bit of the last entry", flip(whole, at(4, 40)), {1, 2, 3, 4}, 1, 0, true, true},
        {"a bit of the last entry's length", flip(whole, at(4, 5)), {1, 2, 3, 4}, 1, 0, true, true},
        {"an entry gone", header + entries[0] + entries[1] + entries[3] + entries[4], {1, 2, 4, 5}, 0, 1, false,
         true},
        {"a bit of the header's version", flip(whole, 8, 0x02), {1, 2, 3, 4, 5}, 0, 0, false, false},
        {"a bit of the header's magic", flip(whole, 0, 0x40), {1, 2, 3, 4, 5}, 0, 0, false, false},
        {"a bit of the header's identity", flip(whole, 20), {1, 2, 3, 4, 5}, 0, 0, false, false},
        {"the last entry cut off inside its write", whole.left(whole.size() - 30), {1, 2, 3, 4}, 0, 0, false, true},
        {"cut off inside the last entry's frame", whole.left(at(4, 7)), {1, 2, 3, 4}, 0, 0, false, true},
        {"zeros a power cut left after the end", whole + QByteArray(4096, '\0'), {1, 2, 3, 4, 5}, 0, 0, false,
         true},
        // Shows no frame: bytes that are no entry, but no entry lost.
        {"junk after the end", whole + QByteArray(50, 'j'), {1, 2, 3, 4, 5}, 1, 0, false, true},
        {"the last entry's marker flipped", flip(whole, at(4, 0)), {1, 2, 3, 4}, 1, 0, true, true},
        {"the last entry cut off where its values hold the marker's bytes",
         whole.left(at(4, 0)) + markerInValues.left(markerInValues.indexOf(marker, 16) + 10), {1, 2, 3, 4}, 0, 0,
         false, true},
        {"the last sequence number past the top", whole.left(at(4, 0)) + withSeq(5, held_journal::kMaxSeq + 1),
         {1, 2, 3, 4}, 1, 0, true, true},
        {"a sequence number at the top of its range, then one that fails",
         whole.left(at(3, 0)) + withSeq(4, std::numeric_limits<qint64>::max() - 1) + entries[4].left(size - 1) + "x",
         {1, 2, 3}, 1, 0, true, true},
        {"the top sequence number", whole.left(at(4, 0)) + withSeq(5, held_journal::kMaxSeq), {1, 2, 3, 4, 5}, 0,
         1 << 30, false, true},
        {"a length as large as the file", whole.left(at(2, 4)) + hex("f0 ff 00 00 0f 00 ff ff") + whole.mid(at(2, 12)),
         {1, 2, 4, 5}, 1, 1, false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        HeldContents read;
        held_journal::parse(c.bytes, &read);
        ASSERT_EQ(read.state, HeldContents::State::Read);
        QVector<int> ids;
        for (const HeldEntry &e : read.entries) {
            EXPECT_FALSE(e.clearing);
            ids << e.values[cache_row::SpectId].toInt();
        }
        EXPECT_EQ(ids, c.read);
        EXPECT_EQ(read.failing, c.failing);
        EXPECT_EQ(read.missing, c.missing);
        EXPECT_EQ(read.failingAtEnd, c.atEnd);
        EXPECT_EQ(read.headerWhole, c.headerWhole);
        EXPECT_EQ(read.unread(), c.missing + (c.atEnd ? 1 : 0));
    }
    // Appended to after a read of the file with a sequence number at the
    // top: the next one stays within range and reads back.
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("held");
        {
            QFile f(path);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(whole.left(at(3, 0)) + withSeq(4, std::numeric_limits<qint64>::max() - 1) +
                    entries[4].left(size - 1) + "x");
        }
        HeldFile file(path);
        const HeldContents read = file.read();
        ASSERT_TRUE(file.reopen(read));
        ASSERT_TRUE(file.append(goldenRecord()));
        file.close();
        const HeldContents again = file.read();
        ASSERT_EQ(again.entries.size(), 4);
        EXPECT_EQ(again.entries.last().seq, 5) << "after the entries that fail, one counted missing";
    }
    // Not a side file at all (a header's magic fails, and no whole entry
    // follows), or one cut off inside its header.
    for (const QByteArray &bytes :
         {QByteArray(3000, 'x'), flip(header, 0, 0x40) + QByteArray(200, 'x'), QByteArray("VXHE"), QByteArray()}) {
        HeldContents read;
        held_journal::parse(bytes, &read);
        EXPECT_EQ(read.state, bytes.size() < 8 ? HeldContents::State::Read : HeldContents::State::NotASideFile)
            << bytes.left(8).toHex().toStdString();
        EXPECT_TRUE(read.entries.isEmpty());
        EXPECT_TRUE(read.state != HeldContents::State::Read || !read.damaged()) << "held nothing";
    }
}

// The reader's work (bytes checked against a checksum) is bounded by the
// file's size whatever the file holds: here files made to be slow, written
// by hand from the layout, where a reader that checks each frame's claimed
// body would check the square of the file's size.
TEST(HeldJournalTest, TheReadingIsBoundedByTheFilesSize)
{
    auto frame = [](quint32 length, quint32 checksum) {
        QByteArray f = hex("c7 5e 48 44");
        for (quint32 v : {length, ~length, checksum})
            for (int i = 0; i < 4; ++i)
                f += char(v >> (8 * i));
        return f;
    };
    auto recordEntry = [](qint64 seq) {
        HeldEntry e = goldenRecord();
        e.seq = seq;
        e.values[cache_row::SpectId] = qint64(seq);
        return held_journal::entry(e);
    };
    // Frames whose lengths claim every byte to the end (their checksums
    // fail), each one followed by a whole entry, or by nothing.
    auto claimingTheEnd = [&](int pairs, bool entryAfterEach) {
        const QByteArray entry = recordEntry(1);
        const qint64 total = held_journal::kHeaderSize +
                             qint64(pairs) * (held_journal::kFrameSize + (entryAfterEach ? entry.size() : 0));
        QByteArray bytes = held_journal::header(QByteArray(16, 'i'), false);
        for (int i = 0; i < pairs; ++i) {
            const qint64 body = total - bytes.size() - held_journal::kFrameSize;
            bytes += frame(quint32(body), 0);
            if (entryAfterEach)
                bytes += recordEntry(i + 1);
        }
        return bytes;
    };
    QByteArray wholeOnly = held_journal::header(QByteArray(16, 'i'), false);
    for (int seq = 1; seq <= 2000; ++seq)
        wholeOnly += recordEntry(seq);

    const struct {
        const char *name;
        QByteArray bytes;
        int entries, failing;
    } cases[] = {
        {"whole entries only", wholeOnly, 2000, 0},
        {"a failing frame claiming the end before each whole entry", claimingTheEnd(2000, true), 2000, 2000},
        {"failing frames claiming the end, one after the other", claimingTheEnd(20000, false), 0, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        HeldContents read;
        qint64 checked = 0;
        held_journal::parse(c.bytes, &read, &checked);
        ASSERT_EQ(read.state, HeldContents::State::Read);
        EXPECT_EQ(read.entries.size(), c.entries) << "every whole entry is read";
        EXPECT_EQ(read.failing, c.failing);
        EXPECT_EQ(read.missing, 0);
        EXPECT_LE(checked, 3 * qint64(c.bytes.size()) + held_journal::kMaxBody)
            << "bytes checked for a file of " << c.bytes.size();
    }
}

// A change of state the side file's life refuses fails the test that asks
// for it (FailOnRefusal, cache_life_test.cpp).
class HeldRecordsTest : public WorkDirTest
{
protected:
    void SetUp() override
    {
        WorkDirTest::SetUp();
        HeldRecords::setClock([this] { return m_now; });
    }
    void TearDown() override
    {
        HeldRecords::setClock({});
        HeldFile::setReadErrorForTest(0);
        WorkDirTest::TearDown();
    }
    qint64 m_now = 1000000;
};

// A take that fails (here: a cache that refuses writes) is tried again after
// a pause that doubles from 2 s to 5 minutes, by a timer as well as by a
// record that comes after the pause; one that succeeds starts over.
// A full disk cuts an entry short: the part written goes, and the next
// entry is written where that one began, with no gap of zeros before it
// that the next start would take for damage.
TEST_F(HeldRecordsTest, AnEntryAFullDiskCutShortLeavesNoGap)
{
    HeldFile side("firstResponse.sqlite.held");
    ASSERT_TRUE(side.create(QByteArray(16, 'i'), false));
    HeldEntry first = goldenRecord();
    ASSERT_TRUE(side.append(first));
    const qint64 before = QFileInfo("firstResponse.sqlite.held").size();
    {
        velox_test::FileSizeLimit limit(rlim_t(before + 40));
        ASSERT_TRUE(limit.ok());
        HeldEntry cut = goldenRecord();
        cut.values[cache_row::SpectId] = qint64(2);
        EXPECT_FALSE(side.append(cut)) << "the disk is full";
    }
    EXPECT_EQ(QFileInfo("firstResponse.sqlite.held").size(), before) << "the part written goes";
    HeldEntry next = goldenRecord();
    next.values[cache_row::SpectId] = qint64(3);
    ASSERT_TRUE(side.append(next));
    side.close();
    const HeldContents read = side.read();
    EXPECT_FALSE(read.damaged());
    ASSERT_EQ(read.entries.size(), 2);
    EXPECT_EQ(read.entries[1].values[cache_row::SpectId].toLongLong(), 3);
}

TEST_F(HeldRecordsTest, AFailedTakeIsTriedAgainAfterAPauseThatDoubles)
{
    SqliteHelper write("held-backoff");
    ASSERT_TRUE(write.openConnection("firstResponse.sqlite"));
    HeldRecords held("firstResponse.sqlite.held", "firstResponse.sqlite");
    QSignalSpy again(&held, &HeldRecords::takeAgain);
    held.readFile();
    held.waitForRead(); // read on a thread of its own
    Rec r;
    held.hold(r.record(), false);
    EXPECT_TRUE(held.takeDue());
    ASSERT_TRUE(QSqlQuery(*write.database()).exec("PRAGMA query_only = 1"));
    QVector<qint64> pauses;
    for (int i = 0; i < 10; ++i) {
        const HeldRecords::Taken taken = held.take(write, false);
        ASSERT_FALSE(taken.ok);
        pauses << held.takePauseMs();
        EXPECT_EQ(held.takeTimerMs(), held.takePauseMs()) << "tried again without a record";
        m_now += held.takePauseMs() - 1;
        EXPECT_FALSE(held.takeDue());
        m_now += 1;
        EXPECT_TRUE(held.takeDue());
    }
    EXPECT_EQ(pauses, (QVector<qint64>{2000, 4000, 8000, 16000, 32000, 64000, 128000, 256000, 300000, 300000}));
    EXPECT_EQ(held.state(), HeldRecords::State::TakeOwed);
    EXPECT_TRUE(QFileInfo::exists("firstResponse.sqlite.held")) << "kept meanwhile";

    ASSERT_TRUE(QSqlQuery(*write.database()).exec("PRAGMA query_only = 0"));
    const HeldRecords::Taken taken = held.take(write, false);
    ASSERT_TRUE(taken.ok);
    ASSERT_EQ(taken.results.size(), 1);
    EXPECT_EQ(taken.results[0].second, SqliteHelper::AddResult::Stored);
    EXPECT_EQ(held.takeTimerMs(), -1);
    EXPECT_EQ(held.takePauseMs(), HeldRecords::TAKE_PAUSE_MS);
    EXPECT_TRUE(held.takeDue());
    EXPECT_EQ(held.state(), HeldRecords::State::Absent);
    EXPECT_FALSE(QFileInfo::exists("firstResponse.sqlite.held"));
    write.closeConnection();
}

// A side file that cannot be opened now (an I/O error, no right, no file
// descriptor left) stays where it is and is read at the next take; only a
// content that is no side file is set apart.
TEST_F(HeldRecordsTest, APassingErrorDoesNotSetTheFileApart)
{
    SqliteHelper write("held-passing");
    ASSERT_TRUE(write.openConnection("firstResponse.sqlite"));
    const QByteArray id = SqliteHelper::newIdentity();
    ASSERT_TRUE(SqliteHelper::writeIdentity(*write.database(), {id, false}));
    {
        HeldFile side("firstResponse.sqlite.held");
        ASSERT_TRUE(side.create(id, false));
        Rec r;
        r.groupId = 77;
        for (int i : {1, 2}) {
            r.id = i;
            HeldEntry e;
            ASSERT_TRUE(HeldEntry::fromRecord(r.record(), "earlier", &e));
            ASSERT_TRUE(side.append(e));
        }
    }
    for (int error : {EIO, EACCES, EMFILE, EROFS}) {
        SCOPED_TRACE(error);
        HeldRecords held("firstResponse.sqlite.held", "firstResponse.sqlite");
        QStringList told;
        QObject::connect(&held, &HeldRecords::tell, [&](const QString &text, HeldRecords::Told) { told << text; });
        HeldFile::setReadErrorForTest(error);
        held.readFile();
        held.waitForRead(); // read on a thread of its own
        HeldFile::setReadErrorForTest(0);
        EXPECT_TRUE(told.isEmpty());
        EXPECT_TRUE(QFileInfo::exists("firstResponse.sqlite.held"));
        EXPECT_TRUE(QDir().entryList({"*.unreadable-*"}).isEmpty());
        if (error != EROFS)
            continue;
        // Read again at the take: taken, then gone.
        Rec r;
        r.groupId = 77;
        r.id = 3;
        held.hold(r.record(), false);
        ASSERT_TRUE(held.take(write, false).ok);
        EXPECT_EQ(told, QStringList("2 first-response records kept at the last exit were stored in the cache."));
    }
    EXPECT_EQ(cacheInts("SELECT spectId FROM db_upload_data WHERE groupId = 77 ORDER BY id"),
              (QVector<int>{1, 2, 3}));
    EXPECT_FALSE(QFileInfo::exists("firstResponse.sqlite.held"));
    write.closeConnection();
}

std::atomic<bool> readGo{false};
std::atomic<int> hungReads{0};

// Holds the read of the side file until readGo, or until it is stopped.
void readWhenGo(const std::atomic<bool> &stop)
{
    while (!readGo.load() && !stop.load())
        QThread::yieldCurrentThread();
}

// A storage that hangs: the read goes on only at readGo, stopped or not.
void readHung(const std::atomic<bool> &)
{
    ++hungReads;
    while (!readGo.load())
        QThread::yieldCurrentThread();
    --hungReads;
}

// The file an earlier run left is read on a thread of its own: readFile
// returns at once. A record held before the read's end waits for it and
// goes after the file's entries; a quit stops the read and leaves the file
// as it was found, for the next start.
TEST_F(HeldRecordsTest, TheFileLeftIsReadOnAThreadOfItsOwn)
{
    SqliteHelper write("held-thread");
    ASSERT_TRUE(write.openConnection("firstResponse.sqlite"));
    ASSERT_TRUE(write.upgrade());
    const QByteArray id = SqliteHelper::newIdentity();
    ASSERT_TRUE(SqliteHelper::writeIdentity(*write.database(), {id, false}));
    {
        HeldFile side("firstResponse.sqlite.held");
        ASSERT_TRUE(side.create(id, false));
        for (int i = 1; i <= 2; ++i) {
            Rec r;
            r.groupId = 77;
            r.id = i;
            HeldEntry e;
            ASSERT_TRUE(HeldEntry::fromRecord(r.record(), "earlier", &e));
            ASSERT_TRUE(side.append(e));
        }
    }
    auto bytes = [] {
        QFile f("firstResponse.sqlite.held");
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    };
    const QByteArray found = bytes();
    HeldRecords::setReadHook(readWhenGo);
    const auto unhook = qScopeGuard([] {
        readGo = true;
        HeldRecords::setReadHook(nullptr);
    });
    {
        readGo = false;
        HeldRecords held("firstResponse.sqlite.held", "firstResponse.sqlite");
        held.readFile();
        EXPECT_EQ(held.state(), HeldRecords::State::Reading);
        EXPECT_TRUE(held.reading());
        held.stopRead();
        EXPECT_EQ(held.state(), HeldRecords::State::Absent);
        EXPECT_FALSE(held.pending());
    }
    EXPECT_EQ(bytes(), found) << "a quit during the read leaves the file as it was";
    {
        // A read that does not stop does not hold the quit: left to end.
        readGo = false;
        HeldRecords::setReadHook(readHung);
        {
            HeldRecords held("firstResponse.sqlite.held", "firstResponse.sqlite");
            held.readFile();
            ASSERT_TRUE(velox_test::waitFor([] { return hungReads.load() == 1; }, std::chrono::minutes(1)));
            held.stopRead();
            EXPECT_EQ(held.state(), HeldRecords::State::Absent);
            EXPECT_EQ(hungReads.load(), 1) << "still under way";
        }
        readGo = true;
        EXPECT_TRUE(velox_test::waitFor([] { return hungReads.load() == 0; }, std::chrono::minutes(1)));
        HeldRecords::setReadHook(readWhenGo);
    }
    EXPECT_EQ(bytes(), found);
    {
        readGo = false;
        HeldRecords held("firstResponse.sqlite.held", "firstResponse.sqlite");
        QSignalSpy ended(&held, &HeldRecords::fileReadEnded);
        held.readFile();
        EXPECT_EQ(held.state(), HeldRecords::State::Reading);
        EXPECT_EQ(ended.count(), 0);
        Rec r;
        r.groupId = 77;
        r.id = 3;
        held.hold(r.record(), false);
        EXPECT_EQ(ended.count(), 0) << "the hold did not wait for the read";
        EXPECT_EQ(held.state(), HeldRecords::State::Reading);
        EXPECT_EQ(bytes(), found) << "nothing written before it is known whose the file is";
        readGo = true;
        ASSERT_TRUE(ended.wait(60000));
        EXPECT_EQ(held.state(), HeldRecords::State::TakeOwed);
        EXPECT_GT(bytes().size(), found.size()) << "written once the file is read";
        EXPECT_TRUE(held.writtenDown());
        ASSERT_TRUE(held.take(write, false).ok);
    }
    EXPECT_EQ(cacheInts("SELECT spectId FROM db_upload_data WHERE groupId = 77 ORDER BY id"),
              (QVector<int>{1, 2, 3}));
    write.closeConnection();
}

// A side file that still cannot be read at the take is still there, its
// batches unknown: the notes of what was taken before, and a loss of them,
// stay, so that the file is not taken twice once it can be read.
TEST_F(HeldRecordsTest, NotesStayWhileTheSideFileCannotBeRead)
{
    SqliteHelper write("held-notes");
    ASSERT_TRUE(write.openConnection("firstResponse.sqlite"));
    ASSERT_TRUE(write.upgrade());
    const QByteArray id = SqliteHelper::newIdentity();
    ASSERT_TRUE(SqliteHelper::writeIdentity(*write.database(), {id, true}));
    QSqlQuery q(*write.database());
    ASSERT_TRUE(q.exec(SqliteHelper::CREATE_HELD_TAKEN));
    ASSERT_TRUE(q.exec("INSERT INTO held_taken (batch) VALUES ('earlier')"));
    {
        HeldFile side("firstResponse.sqlite.held");
        ASSERT_TRUE(side.create(id, false));
        Rec r;
        r.groupId = 77;
        r.id = 1;
        HeldEntry e;
        ASSERT_TRUE(HeldEntry::fromRecord(r.record(), "earlier", &e));
        ASSERT_TRUE(side.append(e));
    }
    HeldRecords held("firstResponse.sqlite.held", "firstResponse.sqlite");
    HeldFile::setReadErrorForTest(EIO);
    held.readFile();
    held.waitForRead(); // read on a thread of its own
    Rec r;
    r.groupId = 78;
    r.id = 2;
    held.hold(r.record(), false);
    ASSERT_TRUE(held.take(write, false).ok);
    HeldFile::setReadErrorForTest(0);
    EXPECT_EQ(cacheRows("groupId = 78"), 1);
    EXPECT_EQ(cacheRows("groupId = 77"), 0);
    EXPECT_EQ(cacheInts("SELECT count(*) FROM held_taken WHERE batch = 'earlier'").value(0), 1);
    SqliteHelper::Identity cache;
    ASSERT_TRUE(SqliteHelper::readIdentity(*write.database(), &cache));
    EXPECT_TRUE(cache.notesLost);
    write.closeConnection();
}

// Records a full disk left in memory only and then stored by a take: the
// warning that they would be lost is withdrawn, and a full disk later is
// told again.
TEST_F(HeldRecordsTest, RecordsInMemoryOnlyThatATakeStoresAreToldSafe)
{
    SqliteHelper write("held-memory");
    ASSERT_TRUE(write.openConnection("firstResponse.sqlite"));
    ASSERT_TRUE(write.upgrade());
    HeldRecords held("firstResponse.sqlite.held", "firstResponse.sqlite");
    held.readFile();
    held.waitForRead(); // read on a thread of its own
    QStringList told;
    QObject::connect(&held, &HeldRecords::tell, [&](const QString &text, HeldRecords::Told) { told << text; });
    Rec r;
    r.groupId = 77;
    auto holdOnAFullDisk = [&](int id) {
        velox_test::FileSizeLimit full(1);
        ASSERT_TRUE(full.ok());
        r.id = id;
        held.hold(r.record(), false);
    };
    for (int round : {1, 2}) {
        SCOPED_TRACE(round);
        told.clear();
        holdOnAFullDisk(round);
        ASSERT_EQ(told.size(), 1);
        EXPECT_TRUE(told[0].contains("lost if the program stops")) << told[0].toStdString();
        ASSERT_TRUE(held.take(write, false).ok);
        EXPECT_EQ(told.value(1), "The first-response records held in memory only are now stored in the cache: "
                                 "they are no longer lost if the program stops.");
    }
    EXPECT_EQ(cacheRows("groupId = 77"), 2);
    write.closeConnection();
}

// Damage the take's own statements meet (here: the notes of batches taken)
// is damage, for the cache to check, not a failure to try again later.
TEST_F(HeldRecordsTest, DamageTheTakeMeetsIsToldAsDamage)
{
    fill(3, "A123", 1);
    sideExec(SqliteHelper::CREATE_HELD_TAKEN);
    sideExec("INSERT INTO held_taken (batch) VALUES ('earlier')");
    checkpointedSize();
    const int root = cacheInts("SELECT rootpage FROM sqlite_master WHERE name = 'held_taken'").value(0);
    ASSERT_GT(root, 1);
    const FilePages pages("firstResponse.sqlite");
    ASSERT_GT(pages.pageSize(), 0);
    overwrite("firstResponse.sqlite", pages.start(root), QByteArray(pages.pageSize(), 'Z'));

    SqliteHelper write("held-damage");
    ASSERT_TRUE(write.openConnection("firstResponse.sqlite"));
    HeldRecords held("firstResponse.sqlite.held", "firstResponse.sqlite");
    held.readFile();
    held.waitForRead(); // read on a thread of its own
    Rec r;
    r.groupId = 77;
    held.hold(r.record(), false);
    const HeldRecords::Taken taken = held.take(write, false);
    EXPECT_FALSE(taken.ok);
    EXPECT_TRUE(taken.damage) << taken.why.toStdString();
    EXPECT_EQ(held.takeTimerMs(), -1) << "not tried again on a timer";
    write.closeConnection();
}

// A side file of another cache that cannot be moved aside (here: the name
// it would be kept under is too long for the folder) is kept where it is:
// nothing of this run is written into it, and no take removes it.
TEST_F(HeldRecordsTest, AFileKeptApartWhereItIsStaysAsItIs)
{
    SqliteHelper write("held-in-place");
    ASSERT_TRUE(write.openConnection("firstResponse.sqlite"));
    ASSERT_TRUE(write.upgrade());
    ASSERT_TRUE(SqliteHelper::writeIdentity(*write.database(), {SqliteHelper::newIdentity(), false}));
    const QString side = QString(240, 'h');
    {
        HeldFile other(side);
        ASSERT_TRUE(other.create(SqliteHelper::newIdentity(), false));
        Rec r;
        r.groupId = 77;
        HeldEntry e;
        ASSERT_TRUE(HeldEntry::fromRecord(r.record(), "other", &e));
        ASSERT_TRUE(other.append(e));
    }
    QFile file(side);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray before = file.readAll();
    file.close();

    HeldRecords held(side, "firstResponse.sqlite");
    QStringList told;
    QObject::connect(&held, &HeldRecords::tell, [&](const QString &text, HeldRecords::Told) { told << text; });
    held.readFile();
    held.waitForRead(); // read on a thread of its own
    Rec r;
    r.groupId = 78;
    for (int id : {1, 2}) {
        r.id = id;
        held.hold(r.record(), false);
        ASSERT_TRUE(held.take(write, false).ok);
    }
    EXPECT_EQ(cacheRows("groupId = 78"), 2);
    EXPECT_EQ(cacheRows("groupId = 77"), 0);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << "removed: " << told.join(" | ").toStdString();
    EXPECT_TRUE(file.readAll() == before) << told.join(" | ").toStdString();
    write.closeConnection();
}

QByteArray bytesOf(const QString &file)
{
    QFile f(file);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void flipByte(const QString &file, qint64 at, uchar bit = 0x10)
{
    QByteArray bytes = bytesOf(file);
    ASSERT_LT(at, bytes.size());
    overwrite(file, at, QByteArray(1, char(uchar(bytes[int(at)]) ^ bit)));
}

// A start beside a side file, as FirstResponse runs it: the file read, then
// (after the cache's check) the take; what the user was told.
struct HeldStart {
    QStringList told;
    bool ok = false;
};
HeldStart startAndTake(SqliteHelper &write, const std::function<void(HeldRecords &)> &meanwhile = {})
{
    HeldStart out;
    HeldRecords held("firstResponse.sqlite.held", "firstResponse.sqlite");
    QObject::connect(&held, &HeldRecords::tell, [&](const QString &text, HeldRecords::Told) { out.told << text; });
    held.readFile();
    if (meanwhile)
        meanwhile(held);
    out.ok = held.take(write, false).ok;
    return out;
}

// A cache of nothing but its identity, the files of a case before gone,
// on the connection given.
QByteArray freshCache(SqliteHelper &write)
{
    for (const QFileInfo &old : QDir().entryInfoList({"firstResponse*"}, QDir::Files | QDir::Hidden))
        EXPECT_TRUE(QFile::remove(old.filePath()));
    const QByteArray id = SqliteHelper::newIdentity();
    EXPECT_TRUE(write.openConnection("firstResponse.sqlite"));
    EXPECT_TRUE(write.upgrade());
    EXPECT_TRUE(SqliteHelper::writeIdentity(*write.database(), {id, false}));
    return id;
}

QStringList keptApart()
{
    return QDir().entryList({"firstResponse.sqlite.held.unreadable-*"}, QDir::Files);
}

// Whose a side file's entries are cannot be told where its header fails
// (one bit of its magic or of its identity): each whole entry carries its
// own checksum, and is stored where the cache holds no row with its values;
// the user is told with counts, and the file kept as found. A file cut off
// inside its header held nothing and goes without a word; a whole header
// that names another cache is kept apart, as before.
TEST_F(HeldRecordsTest, AHeaderThatFailsCostsNoWholeEntry)
{
    const QString file = "firstResponse.sqlite.held";
    const QString damaged("The first-response records kept at the last exit in %1 are damaged: its header fails its "
                          "checksum. It names no cache for certain, so a record that could be read was stored only "
                          "where the cache did not hold it already: 7 records were stored in the cache and 1 was in "
                          "it already, and the file is kept.");
    const struct {
        const char *name;
        std::function<void(const QByteArray &id)> leave;
        int stored; // of group 77, the one the cache held before among them
        bool keptApart;
        QString told; // %1: the file kept apart
    } cases[] = {
        {"one bit of its magic", [&](const QByteArray &id) { leaveSideFile(id, {1, 2, 3, 4, 5, 6, 7, 8}); flipByte(file, 1); },
         8, true, damaged},
        {"one bit of its identity", [&](const QByteArray &id) { leaveSideFile(id, {1, 2, 3, 4, 5, 6, 7, 8}); flipByte(file, 20); },
         8, true, damaged},
        {"no byte", [&](const QByteArray &) { QFile f(file); ASSERT_TRUE(f.open(QIODevice::WriteOnly)); }, 1, false,
         QString()},
        {"cut off inside its header", [&](const QByteArray &id) { leaveSideFile(id, {}); QFile::resize(file, 20); }, 1,
         false, QString()},
        {"a whole header of another cache",
         [&](const QByteArray &) { leaveSideFile(SqliteHelper::newIdentity(), {1, 2, 3, 4, 5, 6, 7, 8}); }, 1, true,
         "The first-response records kept at the last exit in %1 belong to another cache (a file copied or restored "
         "beside this one): 8 records are not stored, and the file is kept."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SqliteHelper write("held-header");
        const QByteArray id = freshCache(write);
        Rec there;
        there.groupId = 77;
        there.id = 1;
        ASSERT_EQ(store(write, there), SqliteHelper::AddResult::Stored);
        c.leave(id);
        const QByteArray before = bytesOf(file);

        const HeldStart start = startAndTake(write);
        ASSERT_TRUE(start.ok);
        EXPECT_EQ(cacheRows("groupId = 77"), c.stored);
        EXPECT_EQ(cacheInts("SELECT count(*) FROM (SELECT spectId FROM db_upload_data GROUP BY spectId, groupId "
                            "HAVING count(*) > 1)").value(0), 0) << "none twice";
        EXPECT_FALSE(QFileInfo::exists(file));
        const QStringList apart = keptApart();
        ASSERT_EQ(apart.size(), c.keptApart ? 1 : 0);
        if (c.keptApart) {
            EXPECT_TRUE(bytesOf(apart[0]) == before) << "kept as found";
        }
        EXPECT_EQ(start.told.join("\n").toStdString(),
                  (c.keptApart ? c.told.arg(QFileInfo(apart[0]).absoluteFilePath()) : c.told).toStdString());
        std::cout << "[ figure ] side file, " << c.name << ": " << cacheRows("groupId = 77") - 1 << " records stored, "
                  << (c.keptApart ? "file kept apart" : "file removed") << ", told: "
                  << (start.told.isEmpty() ? "nothing" : "yes") << std::endl;
        write.closeConnection();
    }
}

// A side file that comes back after its take (a backup restored, a folder
// synced), here two runs later: none of its records is stored again, and
// nothing is said of it.
TEST_F(HeldRecordsTest, ASideFileThatComesBackIsNotTakenTwice)
{
    const QString file = "firstResponse.sqlite.held";
    SqliteHelper write("held-back");
    const QByteArray id = freshCache(write);
    QVector<int> ids;
    for (int i = 1; i <= 21; ++i)
        ids << i;
    leaveSideFile(id, ids, false, "taken, then restored");
    ASSERT_TRUE(QFile::copy(file, "backup.held"));
    const HeldStart first = startAndTake(write);
    ASSERT_TRUE(first.ok);
    EXPECT_EQ(first.told, QStringList("21 first-response records kept at the last exit were stored in the cache."));
    EXPECT_FALSE(QFileInfo::exists(file));
    // Runs that take side files of their own meanwhile.
    for (int run : {1, 2}) {
        const HeldStart later = startAndTake(write, [&](HeldRecords &held) {
            Rec r;
            r.groupId = 88;
            r.id = run;
            held.hold(r.record(), false);
        });
        ASSERT_TRUE(later.ok);
    }
    ASSERT_TRUE(QFile::copy("backup.held", file));
    const HeldStart back = startAndTake(write);
    ASSERT_TRUE(back.ok);
    const int twice = cacheInts("SELECT count(*) FROM (SELECT spectId FROM db_upload_data WHERE groupId = 77 "
                                "GROUP BY spectId HAVING count(*) > 1)").value(0);
    std::cout << "[ figure ] a side file back two runs after its take: " << twice << " of 21 records stored twice"
              << std::endl;
    EXPECT_EQ(twice, 0);
    EXPECT_EQ(cacheRows("groupId = 77"), 21);
    EXPECT_EQ(cacheRows("groupId = 88"), 2);
    EXPECT_TRUE(back.told.isEmpty()) << back.told.join("\n").toStdString();
    EXPECT_FALSE(QFileInfo::exists(file));
    write.closeConnection();
}

// A damaged side file is kept as it was found: the records held by this
// run before its take go into a new file, not after its damage; the whole
// entries of the damaged one are stored once, with this run's.
TEST_F(HeldRecordsTest, ADamagedSideFileIsKeptAsFoundWhileRecordsAreHeld)
{
    const QString file = "firstResponse.sqlite.held";
    const QString told("The first-response records kept at the last exit in %1 are damaged: %2. The %3 that could "
                       "be read are stored in the cache with those held now%4, and the file is kept as it was found.");
    const struct {
        const char *name;
        int entry;  // where the bit flipped is: in this entry (from 0), or in the header (-1)
        qint64 at;  // its offset there
        int stored; // of group 77
        QString said;
    } cases[] = {
        {"an entry", 2, 100, 4,
         told.arg("%1", "1 entry could not be read and is not stored", "4 records", QString())},
        {"its header's identity", -1, 20, 5,
         told.arg("%1", "its header fails its checksum", "5 records", ", where it does not hold them already")},
        {"its header's magic", -1, 2, 5,
         told.arg("%1", "its header fails its checksum", "5 records", ", where it does not hold them already")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SqliteHelper write("held-damaged");
        const QByteArray id = freshCache(write);
        leaveSideFile(id, {1, 2, 3, 4, 5});
        const qint64 entrySize = (QFileInfo(file).size() - held_journal::kHeaderSize) / 5;
        flipByte(file, c.entry < 0 ? c.at : held_journal::kHeaderSize + c.entry * entrySize + c.at);
        const QByteArray before = bytesOf(file);
        QStringList apartMeanwhile;
        const HeldStart start = startAndTake(write, [&](HeldRecords &held) {
            Rec r;
            r.groupId = 88;
            for (int id : {1, 2}) {
                r.id = id;
                held.hold(r.record(), false);
            }
            held.waitForRead(); // held during the read: written at its end
            apartMeanwhile = keptApart();
        });
        ASSERT_TRUE(start.ok);
        std::cout << "[ figure ] a damaged side file (" << c.name << ") while records are held: "
                  << (apartMeanwhile.size() == 1 && bytesOf(apartMeanwhile[0]) == before ? "kept as found"
                                                                                         : "written into")
                  << std::endl;
        ASSERT_EQ(apartMeanwhile.size(), 1);
        EXPECT_TRUE(bytesOf(apartMeanwhile[0]) == before) << "kept as found, nothing of this run after it";
        EXPECT_EQ(keptApart(), apartMeanwhile);
        EXPECT_EQ(cacheRows("groupId = 77"), c.stored);
        EXPECT_EQ(cacheRows("groupId = 88"), 2);
        EXPECT_FALSE(QFileInfo::exists(file));
        EXPECT_EQ(start.told.value(0).toStdString(),
                  c.said.arg(QFileInfo(apartMeanwhile[0]).absoluteFilePath()).toStdString());
        EXPECT_EQ(start.told.value(1), QString("%1 first-response records kept at the last exit were stored in the "
                                               "cache.").arg(c.stored));
        write.closeConnection();
    }
}

// The cache's identity could not be read at the start (here: the file read
// then is no database; a rescue puts a cache in its place): the identity
// kept is the one the side file's whole header names, and its records go in
// where the cache does not hold them, counted; no clearing of it is done.
TEST_F(HeldRecordsTest, RecordsBesideACacheWhoseIdentityCouldNotBeReadGoInWhereAbsent)
{
    const QString file = "firstResponse.sqlite.held";
    const QString told("The identity of the first-response cache could not be read, so the records kept at the last "
                       "exit%1 were taken only where the cache did not hold them already: 2 records were stored in "
                       "the cache and 1 was in it already%2");
    for (bool clearing : {false, true}) {
        SCOPED_TRACE(clearing ? "a clearing first" : "records only");
        SqliteHelper write("held-unread");
        const QByteArray id = freshCache(write);
        Rec r;
        r.groupId = 77;
        ASSERT_EQ(store(write, r), SqliteHelper::AddResult::Stored);
        r.groupId = 5;
        ASSERT_EQ(store(write, r), SqliteHelper::AddResult::Stored);
        leaveSideFile(id, {1, 2, 3}, clearing);
        overwrite("unread.sqlite", 0, QByteArray(4096, 'x'));
        HeldRecords held(file, "unread.sqlite");
        QStringList said;
        QObject::connect(&held, &HeldRecords::tell, [&](const QString &text, HeldRecords::Told) { said << text; });
        held.readFile();
        EXPECT_TRUE(held.identity() == id) << "the one the side file names, not a new one";
        ASSERT_TRUE(held.take(write, false).ok);
        EXPECT_EQ(cacheRows("groupId = 77"), 3);
        EXPECT_EQ(cacheRows("groupId = 5"), 1) << "not cleared";
        EXPECT_FALSE(QFileInfo::exists(file));
        const QStringList apart = keptApart();
        ASSERT_EQ(apart.size(), clearing ? 1 : 0);
        EXPECT_EQ(said.join("\n").toStdString(),
                  (clearing ? told.arg(" in " + QFileInfo(apart[0]).absoluteFilePath(),
                                       "; the clearing they ask for is not done, and the file is kept.")
                            : told.arg(QString(), "."))
                      .toStdString());
        write.closeConnection();
    }
}

using HS = HeldRecords::State;
using HE = HeldRecords::Event;

template <typename E>
const char *key(E value)
{
    return QMetaEnum::fromType<E>().valueToKey(int(value));
}

template <typename E>
std::vector<E> allOf()
{
    std::vector<E> all;
    const QMetaEnum meta = QMetaEnum::fromType<E>();
    for (int i = 0; i < meta.keyCount(); ++i)
        all.push_back(E(meta.value(i)));
    return all;
}

// The drawing in held_records.h, copied from it by hand as the steps it
// draws: the events each state takes, and where each leads (itself: a
// stay); it refuses every other. Taken with nothing held meanwhile.
const std::map<HS, std::map<HE, HS>> &heldDrawing()
{
    static const std::map<HS, std::map<HE, HS>> steps{
        {HS::Absent,
         {{HE::ReadBegan, HS::Reading}, {HE::FileLeft, HS::TakeOwed}, {HE::HeldAside, HS::HeldBeforeRead},
          {HE::Held, HS::Appending}, {HE::NotWritten, HS::Appending}, {HE::SetApart, HS::KeptApart},
          {HE::TakeBegan, HS::Taking}, {HE::WorkEnded, HS::Absent}, {HE::TakeFailed, HS::Absent}}},
        // Held during the start's pass, in a file of their own; a quit
        // leaves them there.
        {HS::HeldBeforeRead,
         {{HE::ReadBegan, HS::Reading}, {HE::ReadEnded, HS::Absent}, {HE::FileLeft, HS::TakeOwed},
          {HE::SetApart, HS::KeptApart}, {HE::Held, HS::Appending}, {HE::NotWritten, HS::Appending},
          {HE::HeldAside, HS::HeldBeforeRead}, {HE::WorkEnded, HS::HeldBeforeRead},
          {HE::TakeFailed, HS::HeldBeforeRead}}},
        // Records held during the read are written at its end: then Appending.
        {HS::Reading,
         {{HE::ReadEnded, HS::Absent}, {HE::FileLeft, HS::TakeOwed}, {HE::SetApart, HS::KeptApart},
          {HE::Held, HS::Appending}, {HE::NotWritten, HS::Appending}, {HE::HeldAside, HS::Reading},
          {HE::TakeAsked, HS::TakeAtReadEnd}, {HE::WorkEnded, HS::Reading}, {HE::TakeFailed, HS::Reading}}},
        // As Reading; each step out of it begins the take asked for.
        {HS::TakeAtReadEnd,
         {{HE::ReadEnded, HS::Absent}, {HE::FileLeft, HS::TakeOwed}, {HE::SetApart, HS::KeptApart},
          {HE::Held, HS::Appending}, {HE::NotWritten, HS::Appending}, {HE::HeldAside, HS::TakeAtReadEnd},
          {HE::TakeAsked, HS::TakeAtReadEnd}, {HE::WorkEnded, HS::TakeAtReadEnd},
          {HE::TakeFailed, HS::TakeAtReadEnd}}},
        {HS::Appending,
         {{HE::Held, HS::Appending}, {HE::NotWritten, HS::Appending}, {HE::TakeFailed, HS::Appending},
          {HE::WorkEnded, HS::TakeOwed}, {HE::SetApart, HS::KeptApart}}},
        {HS::TakeOwed,
         {{HE::Held, HS::TakeOwed}, {HE::NotWritten, HS::TakeOwed}, {HE::WorkEnded, HS::TakeOwed},
          {HE::TakeFailed, HS::TakeOwed}, {HE::TakeBegan, HS::Taking}, {HE::Taken, HS::TakenNotRemoved},
          {HE::SetApart, HS::KeptApart}}},
        // Held meanwhile, or the file found read again or set apart: the
        // take goes on.
        {HS::Taking,
         {{HE::TakeFailed, HS::TakeOwed}, {HE::Taken, HS::TakenNotRemoved}, {HE::Held, HS::Taking},
          {HE::NotWritten, HS::Taking}, {HE::WorkEnded, HS::Taking}, {HE::FileLeft, HS::Taking},
          {HE::SetApart, HS::Taking}, {HE::Removed, HS::Taking}}},
        {HS::TakenNotRemoved,
         {{HE::Removed, HS::Absent}, {HE::SetApart, HS::KeptApart}, {HE::Held, HS::Appending},
          {HE::NotWritten, HS::Appending}, {HE::WorkEnded, HS::TakenNotRemoved},
          {HE::TakeFailed, HS::TakenNotRemoved}}},
        {HS::KeptApart,
         {{HE::Removed, HS::Absent}, {HE::Held, HS::Appending}, {HE::NotWritten, HS::Appending},
          {HE::FileLeft, HS::TakeOwed}, {HE::TakeBegan, HS::Taking}, {HE::Taken, HS::TakenNotRemoved},
          {HE::WorkEnded, HS::KeptApart}, {HE::TakeFailed, HS::KeptApart}}},
    };
    return steps;
}

// The table the code runs has the drawing's changes, and no other.
TEST_F(HeldRecordsTest, DrawingAndTableHaveTheSameEdges)
{
    std::set<std::pair<HS, HS>> drawn;
    for (const auto &state : heldDrawing())
        for (const auto &step : state.second)
            if (step.second != state.first)
                drawn.insert({state.first, step.second});
    for (HS from : allOf<HS>())
        for (HS to : allOf<HS>()) {
            const bool inTable = HeldRecords::transitionAllowed(from, to);
            const bool inDrawing = drawn.count({from, to}) > 0;
            EXPECT_EQ(inTable, inDrawing) << key(from) << " -> " << key(to) << ": "
                                          << (inTable ? "allowed but not drawn" : "drawn but not allowed");
        }
}

TEST_F(HeldRecordsTest, EachStateTakesItsStepOnEachEvent)
{
    for (HS from : allOf<HS>())
        for (HE event : allOf<HE>()) {
            SCOPED_TRACE(std::string(key(from)) + " on " + key(event));
            const HeldRecords::Step step = HeldRecords::next(from, event, false);
            const auto &takes = heldDrawing().at(from);
            const auto it = takes.find(event);
            if (it == takes.end()) {
                EXPECT_TRUE(step.refused);
                continue;
            }
            EXPECT_FALSE(step.refused);
            EXPECT_STREQ(key(step.next), key(it->second));
            EXPECT_STRNE(step.why, "") << "every step says why";
            // A take asked for during the read begins as the life leaves it.
            const bool beginsTake = from == HS::TakeAtReadEnd && it->second != HS::TakeAtReadEnd;
            EXPECT_EQ(step.action, beginsTake ? HeldRecords::Action::BeginTake : HeldRecords::Action::None);
        }
    // Taken with records held meanwhile: a take follows.
    EXPECT_EQ(HeldRecords::next(HS::Taking, HE::Taken, true).next, HS::TakeOwed);
}

// An event the state does not take is refused, as is a step into a state
// whose needs do not hold: both are reported, and the state stays.
TEST_F(HeldRecordsTest, AChangeNoStateTakesIsRefused)
{
    static std::vector<std::vector<std::string>> refusals;
    refusals.clear();
    const LifeRefusal::Hook before = LifeRefusal::setHook(
        [](const char *life, const char *from, const char *to, const char *) { refusals.push_back({life, from, to}); });
    const auto restore = qScopeGuard([before] { LifeRefusal::setHook(before); });
    HeldRecords held("firstResponse.sqlite.held", "firstResponse.sqlite");
    held.readFile();
    held.waitForRead(); // read on a thread of its own
    ASSERT_EQ(held.state(), HS::Absent);
    for (HE event : {HE::Removed, HE::Taken}) {
        EXPECT_EQ(held.stepForTest(event), HS::Absent);
    }
    // A file left with nothing in memory or in it: its needs refuse it.
    EXPECT_EQ(held.stepForTest(HE::FileLeft), HS::Absent);
    const char *const life = "first response side file";
    const std::vector<std::vector<std::string>> expected{
        {life, "Absent", "Absent"}, {life, "Absent", "Absent"}, {life, "Absent", "TakeOwed"}};
    EXPECT_EQ(refusals, expected);
}

// What a take says of a side file it keeps apart or stored: the file's
// name is filled in last, by whoever moved it, so "%1" passes through.
TEST(HeldWordsTest, WhatATakeSaysOfTheFile)
{
    const QString start("The first-response records kept at the last exit in G ");
    const struct {
        const char *what;
        QString said;
        QString expected;
    } cases[] = {
        {"another cache's", CacheWords::heldOfReplacedCache("%1").arg("G"),
         start + "belong to another cache (the cache was replaced since): they are not stored, and the file is "
                 "kept."},
        {"earlier layout, one record failing", CacheWords::heldOfEarlierVersion("%1", 1, false, 1).arg("G"),
         start + "were written by an earlier version of the program and name no cache: 1 record not held here "
                 "already was stored; 1 record fails its checksum, and the file is kept."},
        {"earlier layout, records failing", CacheWords::heldOfEarlierVersion("%1", 0, false, 3).arg("G"),
         start + "were written by an earlier version of the program and name no cache: 0 records not held here "
                 "already were stored; 3 records fail its checksum, and the file is kept."},
        {"earlier layout, a clearing", CacheWords::heldOfEarlierVersion("%1", 2, true, 4).arg("G"),
         start + "were written by an earlier version of the program and name no cache: 2 records not held here "
                 "already were stored; the clearing it asks for is not done, and the file is kept."},
        {"a clearing maybe done", CacheWords::heldClearingMayBeDone("%1", 1).arg("G"),
         start + "ask for a clearing of the cache that may have been done already (the notes of what was taken "
                 "could not be read): the clearing is not done, 1 record not held here already was stored, and "
                 "the file is kept."},
        {"one stored", CacheWords::heldStored(1).text,
         "1 first-response record kept at the last exit was stored in the cache."},
        {"some stored", CacheWords::heldStored(12).text,
         "12 first-response records kept at the last exit were stored in the cache."},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.said, c.expected) << c.what;
    EXPECT_EQ(CacheWords::heldStored(2).kind, ToldKind::Information);
    EXPECT_EQ(CacheWords::heldNowStored().kind, ToldKind::Information);
}

} // namespace

